// Two administrators editing the same stored object at once, over loopback
// against the whole API: every change answered 2xx is there afterwards, and a
// whole object sent back from a stale copy is refused with 412, not stored.

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/base/random.h"
#include "lib/base/time.h"
#include "testing/api_test_server.h"
#include "testing/concurrent_writers.h"

namespace oxvane::handlers {
namespace {

// Rounds run for each case of the first test. The same number is the floor for acknowledged writes
// there, so changing it moves both.
constexpr int kRounds = 40;
// How often a writer that sends the whole object reloads and tries again
// after its copy was refused as stale.
constexpr int kReloads = 50;

// Builds one object of each kind that the tests edit, and offers two sorts of writer over them.
// Partial sends a single field without a version; Whole reads, changes and sends back everything
// under the version it read. Both return whether the write was answered 2xx, and Stored then shows
// what the database really holds.
class ConcurrentEditsTest : public AuthServerTest {
 protected:
  void SetUp() override {
    AuthServerTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before the server is used.
    if (HasFatalFailure()) return;
    // Has to be set before the first Admin or Created call, since both send this token.
    admin_ = As::Bearer(TokenFor(AddUser("admin@example.com", "admin")));
    for (int i = 0; i < 2; ++i) {
      members_.push_back(AddUser(fmt::format("member{}@example.com", i), "editor").id);
    }
    // Rows are written straight into the tables, the data source first because the meta tables
    // name it. The timestamps are filler text.
    Exec(
        "INSERT INTO data_sources (id, name, db_type, host, port, database, username, "
        "encrypted_password, ssl_mode, file_path, status, created_at, updated_at) VALUES ('ds1', "
        "'Sales', 'sqlite', '', 0, '', '', '', '', 'sales.db', 'connected', 't', 't')");
    Exec(
        "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
        "VALUES ('t1', 'ds1', 'main', 'Order Lines', 't'), ('t2', 'ds1', 'main', 'Stock', 't')");
    // The column starts as a number with a plain format, the same state the format and UI type
    // case restores before each of its rounds.
    metastore::MetaColumn c;
    c.id = "c1";
    c.meta_table_id = "t1";
    c.column_name = "unit price";
    c.db_data_type = "NUMERIC";
    c.ui_type = schema::UIType::kNumber;
    c.field_kind = metastore::FieldKind::kPhysical;
    c.display_format = "plain";
    c.format_config = "{}";
    OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, c));
    ASSERT_EQ(
        Admin("PUT", "/security-settings", R"({"webhook_allow_private_targets":true})").status,
        200);
    view_id_ = Created("POST", "/tables/t1/views", R"({"name":"Open lines"})");
    group_id_ = Created("POST", "/groups", R"({"name":"Buyers"})");
    webhook_id_ = Created("POST", "/datasources/ds1/webhooks",
                          R"({"target_url":"http://127.0.0.1:9/start","events":["record.created"],)"
                          R"("enabled":true})");
    // The script comes before the endpoint and the hook, whose bodies carry its id.
    script_id_ =
        Created("POST", "/scripts-admin", R"({"name":"start","code":"return 1;","enabled":true})");
    endpoint_id_ = Created("POST", "/scripts-admin/endpoints",
                           R"({"method":"GET","path_pattern":"/stock","script_id":")" + script_id_ +
                               R"(","auth_mode":"authenticated"})");
    hook_id_ = Created(
        "POST", "/scripts-admin/hooks",
        R"({"event_name":"record.created","script_id":")" + script_id_ + R"(","position":0})");
    clerk_id_ = AddUser("clerk@example.com", "viewer").id;
    template_id_ = Created("POST", "/document-templates-admin",
                           R"({"name":"Invoice","table_id":"t1","content":"<p>start</p>"})");
    Exec(
        "INSERT INTO remote_connections (id, name, url, token_encrypted, token_prefix, "
        "created_at, updated_at) VALUES ('r1', 'Branch', 'https://branch.example.com', 'x', "
        "'x', 't', 't')");
    // Created reports problems with EXPECT, which lets SetUp run on. Asserting on HasFailure, not
    // HasFatalFailure, turns such a problem into a fatal one, and googletest then skips the test
    // body.
    ASSERT_FALSE(HasFailure()) << "the objects to edit could not be made";
  }

  // Sends a request as the administrator. Only status 0, which is no HTTP status, fails here;
  // judging a refusal such as 412 is left to the caller, because the writers and the version test
  // expect some.
  ServerAnswer Admin(std::string_view method, std::string_view path, std::string_view body = {},
                     std::vector<std::string> headers = {}) {
    ServerAnswer a = Call(method, path, body, admin_, std::move(headers));
    EXPECT_NE(a.status, 0) << method << " " << path << " " << body;
    return a;
  }

  // Returns the new object's id. An answer other than 201 is recorded as a non-fatal failure and
  // the id is still read, so SetUp checks for failures at its end.
  std::string Created(std::string_view method, std::string_view path, std::string_view body) {
    ServerAnswer a = Admin(method, path, body);
    EXPECT_EQ(a.status, 201) << path << ": " << a.raw.body;
    return a.Text("id");
  }

  bool Ok(const ServerAnswer& a) { return a.status >= 200 && a.status < 300; }

  // Reads one value from the database as text, past the API, so that a check does not rest on what
  // an answer claims.
  std::string Stored(std::string_view sql) { return sql::AsText(QueryValue(sql)); }

  // A writer that sends only its own field.
  std::function<bool(const std::string&)> Partial(std::string method, std::string path,
                                                  std::function<std::string(std::string)> body) {
    // Captures copies of the method, path and body builder, since the returned writer runs after
    // Partial has returned.
    return [this, method, path, body](const std::string& v) {
      return Ok(Admin(method, path, body(v)));
    };
  }

  // A writer that reads the whole object, changes its field and sends the
  // object back with the version it read, reloading while that is stale.
  std::function<bool(const std::string&)> Whole(
      std::string read_path, std::string method, std::string path,
      std::function<json::Object(const json::Object&, const std::string&)> change) {
    return [=, this](const std::string& v) {
      // Example: both writers read version 7. The first is stored and makes 8; the second still
      // sends 7 and gets 412, reads again, now sees version 8 with the other's change in it, and
      // sends its own field on top of that.
      for (int attempt = 0; attempt < kReloads; ++attempt) {
        ServerAnswer got = Admin("GET", read_path);
        // A failed read ends the writer as not acknowledged; only a 412 on the write leads to
        // another attempt.
        if (!Ok(got) || !got.body.is_object()) return false;
        json::Object object = got.body.get_object();
        // A list answers with all objects of its kind: take ours. It is
        // copied out once found, since the copy replaces the list it is in.
        for (const char* key : {"scripts", "webhooks", "endpoints", "hooks", "users"}) {
          // The first key found decides. An answer with none of these keys, such as a group's
          // member list or a single template, is used as it stands.
          const json::Value* list = object.if_contains(key);
          if (list == nullptr) continue;
          const json::Object* ours = nullptr;
          for (const json::Value& o : list->get_array()) {
            const std::string id(o.get_object().at("id").get_string());
            // Comparing against the ids of all kinds is enough, because one list holds objects of
            // one kind. A new kind edited through its list needs its key above and its id here.
            if (id == script_id_ || id == webhook_id_ || id == endpoint_id_ || id == hook_id_ ||
                id == clerk_id_) {
              ours = &o.get_object();
              break;
            }
          }
          if (ours != nullptr) object = json::Object(*ours);
          break;
        }
        // `change` returns just the fields to send. The version is added here from the same read
        // those fields came from; taking it from a later read would let a stale copy overwrite the
        // other writer's change.
        json::Object sent = change(object, v);
        sent["version"] = object.at("version");
        ServerAnswer put = Admin(method, path, json::Write(sent));
        // Any status but 412 is final: 2xx counts as acknowledged, anything else as refused.
        if (put.status != 412) return Ok(put);
        EXPECT_EQ(put.Code(), "version_mismatch");
      }
      // Each attempt was refused as stale, so the change was not stored and must not be reported
      // as acknowledged.
      return false;
    };
  }

  As admin_;
  std::vector<std::string> members_;
  std::string view_id_, group_id_, webhook_id_, script_id_, endpoint_id_, hook_id_;
  std::string clerk_id_, template_id_;
};

// The member list of a group with `user` in it or not, the rest as read.
json::Object WithMember(const json::Object& read, const std::string& user, bool in) {
  // The user is left out of the copy first and appended afterwards if wanted, so it is never
  // listed twice. With members A and B, putting A in gives B, A and taking A out gives B.
  json::Array ids;
  for (const json::Value& m : read.at("members").get_array()) {
    const std::string id(m.get_object().at("id").get_string());
    if (id != user) ids.emplace_back(id);
  }
  if (in) ids.emplace_back(user);
  json::Object out;
  out["user_ids"] = std::move(ids);
  return out;
}

// The value as a JSON string, with quotes and escapes. Cases whose field setter parses its value
// use it on both the written value and the one read back, so the two compare equal as text.
std::string Quoted(const std::string& v) { return json::Write(json::Value(v)); }

// Each case pairs two fields of one object. A field is a label, a writer, a reader and a function
// giving the value for a round; the reader has to return exactly the text that function gives, or
// a stored write would look lost. The cases run one after another on the same fixture, so later
// ones start from what earlier ones left.
TEST_F(ConcurrentEditsTest, TwoWritersOfOneObjectLoseNoAcknowledgedField) {
  const std::string view = "/views/" + view_id_;
  const std::string view_row = "FROM meta_views WHERE id = '" + view_id_ + "'";
  const std::string column = "/tables/t1/columns/c1/";
  const std::string members = "/groups/" + group_id_ + "/members";
  // Left open inside the quoted user id; `membership` appends the id and the closing quote.
  const std::string member_of =
      "SELECT count(*) FROM user_groups WHERE group_id = '" + group_id_ + "' AND user_id = '";
  const std::string webhook = "/datasources/ds1/webhooks/" + webhook_id_;
  const std::string webhook_row = "FROM webhooks WHERE id = '" + webhook_id_ + "'";
  const std::string script = "/scripts-admin/" + script_id_;
  const std::string script_row = "FROM scripts WHERE id = '" + script_id_ + "'";
  // The index is captured by value because the returned reader outlives this call; the other names
  // are locals of the test and live until it ends.
  auto membership = [&](int i) {
    return
        [&, i] { return Stored(member_of + members_[i] + "'") == "1" ? std::string("in") : "out"; };
  };
  // Even rounds put the first member in and odd rounds take it out, while the second member's
  // values run the other way. In round 1 one writer removes member 0 as the other adds member 1,
  // so a list sent from a stale copy would undo one of the two.
  auto toggle = [](int round) { return std::string(round % 2 == 0 ? "in" : "out"); };
  // Copies the four fields from the read and then replaces one, so the other writer's field goes
  // back as it was read. `v` has to be valid JSON: a quoted string for target_url, an array for
  // events.
  auto webhook_field = [](const char* key) {
    return [key](const json::Object& read, const std::string& v) {
      json::Object out;
      for (const char* k : {"target_url", "events", "table_ids", "enabled"}) out[k] = read.at(k);
      out[key] = json::Parse(v).value();
      return out;
    };
  };
  // The object as read with `key` set to the JSON `v`, the other `keys` kept.
  auto whole_field = [](std::vector<const char*> keys, const char* key) {
    // The copy has to come before the replacement, or the old value would win. Each key must be
    // present in the answer, since it is fetched with `at`.
    return [keys, key](const json::Object& read, const std::string& v) {
      json::Object out;
      for (const char* k : keys) out[k] = read.at(k);
      out[key] = json::Parse(v).value();
      return out;
    };
  };
  // Quotes the value itself, so the script cases can work with plain text such as "nightly 3" and
  // compare it directly with the column.
  auto script_field = [&](const char* key) {
    auto set = whole_field({"name", "code", "enabled"}, key);
    return [set](const json::Object& read, const std::string& v) { return set(read, Quoted(v)); };
  };
  auto endpoint_field = [&](const char* key) {
    return whole_field({"method", "path_pattern", "script_id", "auth_mode"}, key);
  };
  // The hook was made without a meta_table_id, yet the key is copied too, so the hook list has to
  // show it even when no table is set.
  auto hook_field = [&](const char* key) {
    return whole_field({"event_name", "meta_table_id", "script_id", "position"}, key);
  };
  const std::string endpoint = "/scripts-admin/endpoints/" + endpoint_id_;
  const std::string endpoint_row = "FROM custom_endpoints WHERE id = '" + endpoint_id_ + "'";
  const std::string hook = "/scripts-admin/hooks/" + hook_id_;
  const std::string hook_row = "FROM hook_bindings WHERE id = '" + hook_id_ + "'";
  const std::string templ = "/document-templates-admin/" + template_id_;
  auto template_field = [&](const char* key) {
    return whole_field({"name", "table_id", "is_public", "content"}, key);
  };
  // Reads through the API, unlike the readers that query a table, and quotes the text to match the
  // values written.
  auto template_read = [&](const char* key) {
    return [this, templ, key] { return Quoted(Admin("GET", templ).Text(key)); };
  };
  const std::string clerk = "/auth/users/" + clerk_id_;
  const std::string clerk_row = "FROM users WHERE id = '" + clerk_id_ + "'";
  auto user_field = [&](const char* key) { return whole_field({"email", "role"}, key); };

  // `v` goes in unquoted as a number: "3" gives "decimals":3. The style and separator stay fixed
  // so that format_read can recognise this format.
  auto format_writer = Partial("PUT", column + "format", [](std::string v) {
    return R"({"display_format":"number_format","format_config":{"style":"plain",)"
           R"("decimals":)" +
           v + R"(,"thousands_separator":false}})";
  });
  auto format_read = [&] {
    Result<json::Value> config =
        json::Parse(Stored("SELECT format_config FROM meta_columns WHERE id = 'c1'"));
    // The whole format has to be the one format_writer sent. Anything else reads as "a default",
    // which equals none of the values 1 to 4 and so shows up as a lost write.
    if (Stored("SELECT display_format FROM meta_columns WHERE id = 'c1'") != "number_format" ||
        !config.ok() || !config->is_object() ||
        config->get_object().at("thousands_separator") != json::Value(false)) {
      return std::string("a default");
    }
    return json::Write(config->get_object().at("decimals"));
  };
  // Cycles through 1 to 4: round 0 gives 1, round 3 gives 4, round 4 gives 1 again. Neighbouring
  // rounds always differ, so a value left over from the round before is noticed.
  auto decimals = [](int r) { return std::to_string(r % 4 + 1); };
  auto setting = [&](const char* key) {
    // As stored, which is what a restart starts from.
    return [this, key] {
      // Settings are stored as one JSON document, so two writers of different keys meet in the
      // same value. Unreadable settings or a missing key read as "absent", which matches no number
      // written.
      Result<json::Value> stored = json::Parse(Stored("SELECT settings FROM security_settings"));
      const json::Value* v =
          stored.ok() && stored->is_object() ? stored->get_object().if_contains(key) : nullptr;
      return v ? json::Write(*v) : std::string("absent");
    };
  };
  auto set_setting = [&](const char* key) {
    // The doubled braces are literal ones in fmt, so login_rate_limit with 103 becomes
    // {"login_rate_limit":103}. Only the one key is sent, and the other writer's key must survive.
    return Partial("PUT", "/security-settings",
                   [key](std::string v) { return fmt::format(R"({{"{}":{}}})", key, v); });
  };
  // One table's permission override of the first member, or of the group.
  auto permission_writer = [&](std::string path, std::string table) {
    // The body names a single table. The override of the table it does not mention has to stay,
    // which is what the two writers of these cases check against each other.
    return Partial("PUT", path, [table](std::string v) {
      return R"({"permissions":[{"meta_table_id":")" + table + R"(","permission":")" + v +
             R"("}]})";
    });
  };
  auto permission_read = [&](std::string from, std::string owner, std::string id,
                             std::string table) {
    return [=, this] {
      // An empty result is reported as "inherit". The writers send only "none" and "read", so an
      // override that was dropped cannot pass for a stored one.
      std::string got = Stored("SELECT permission FROM " + from + " WHERE " + owner + " = '" + id +
                               "' AND meta_table_id = '" + table + "'");
      return got.empty() ? std::string("inherit") : got;
    };
  };
  // Opposite values in the same round: in round 0 the first table gets "none" and the second
  // "read", in round 1 the reverse. Mixing up the two tables would therefore be seen.
  auto none_or_read = [](int r) { return std::string(r % 2 == 0 ? "none" : "read"); };
  auto read_or_none = [](int r) { return std::string(r % 2 == 0 ? "read" : "none"); };
  const std::string user_perms = "/auth/users/" + members_[0] + "/table-permissions";
  const std::string group_perms = "/groups/" + group_id_ + "/table-permissions";

  // `before_round` defaults to a function that does nothing, so only a case that needs a fixed
  // starting state has to give one.
  struct Case {
    std::string route;
    testing::ConcurrentField a, b;
    std::function<void()> before_round = [] {};
  };
  // The lambdas refer to locals of this test by reference, so the cases must not be kept beyond
  // its body.
  std::vector<Case> cases = {
      {"view: name and page size",
       {"name",
        Partial("PATCH", view, [](std::string v) { return R"({"name":)" + Quoted(v) + "}"; }),
        [&] { return Stored("SELECT name " + view_row); },
        [](int r) { return fmt::format("Open lines {}", r); }},
       {"page_size",
        Partial("PATCH", view, [](std::string v) { return R"({"page_size":)" + v + "}"; }),
        [&] { return Stored("SELECT page_size " + view_row); },
        [](int r) { return std::to_string(10 + r); }}},
      {"column: format and UI type",
       {"format", format_writer, format_read, decimals},
       {"ui_type",
        Partial("PUT", column + "ui-type",
                [](std::string v) { return R"({"ui_type":)" + Quoted(v) + "}"; }),
        [&] { return Stored("SELECT ui_type FROM meta_columns WHERE id = 'c1'"); },
        [](int r) { return std::string(r % 2 == 0 ? "decimal" : "number"); }},
       // Each round starts from a plain format, where a type change sets the
       // type's default format.
       [&] {
         // Goes straight to the row, past the API. An even round then writes the type decimal and
         // an odd one number, each beside a new format that must not be replaced by a default.
         Exec(
             "UPDATE meta_columns SET display_format = 'plain', format_config = '{}', "
             "ui_type = 'number' WHERE id = 'c1'");
       }},
      {"group: two members of the member list",
       {"first member",
        Whole(members, "PUT", members,
              [&](const json::Object& read, const std::string& v) {
                // Built from the list just read and not from a fixed one, so the other member
                // stays as the other writer left it.
                return WithMember(read, members_[0], v == "in");
              }),
        membership(0), toggle},
       {"second member",
        Whole(members, "PUT", members,
              [&](const json::Object& read, const std::string& v) {
                return WithMember(read, members_[1], v == "in");
              }),
        membership(1), [](int r) { return std::string(r % 2 == 0 ? "out" : "in"); }}},
      {"webhook: target and events",
       {"target_url",
        Whole("/datasources/ds1/webhooks", "PATCH", webhook, webhook_field("target_url")),
        [&] { return Quoted(Stored("SELECT target_url " + webhook_row)); },
        [](int r) { return Quoted(fmt::format("http://127.0.0.1:9/hook{}", r)); }},
       {"events", Whole("/datasources/ds1/webhooks", "PATCH", webhook, webhook_field("events")),
        [&] { return Stored("SELECT events " + webhook_row); },
        [](int r) {
          // Compared as text with the stored column, so spacing and order of the events count.
          return std::string(r % 2 == 0 ? R"(["record.updated"])"
                                        : R"(["record.created","record.deleted"])");
        }}},
      {"script: name and code",
       {"name", Whole("/scripts-admin", "PATCH", script, script_field("name")),
        [&] { return Stored("SELECT name " + script_row); },
        [](int r) { return fmt::format("nightly {}", r); }},
       {"code", Whole("/scripts-admin", "PATCH", script, script_field("code")),
        [&] { return Stored("SELECT code " + script_row); },
        [](int r) { return fmt::format("return {};", r); }}},
      {"custom endpoint: path and access",
       {"path_pattern",
        Whole("/scripts-admin/endpoints", "PATCH", endpoint, endpoint_field("path_pattern")),
        [&] { return Quoted(Stored("SELECT path_pattern " + endpoint_row)); },
        [](int r) { return Quoted(fmt::format("/stock/{}", r)); }},
       {"auth_mode",
        Whole("/scripts-admin/endpoints", "PATCH", endpoint, endpoint_field("auth_mode")),
        [&] { return Quoted(Stored("SELECT auth_mode " + endpoint_row)); },
        [](int r) { return Quoted(r % 2 == 0 ? "public" : "authenticated"); }}},
      {"hook binding: event and position",
       {"event_name", Whole("/scripts-admin/hooks", "PATCH", hook, hook_field("event_name")),
        [&] { return Quoted(Stored("SELECT event_name " + hook_row)); },
        [](int r) { return Quoted(r % 2 == 0 ? "record.updated" : "record.deleted"); }},
       {"position", Whole("/scripts-admin/hooks", "PATCH", hook, hook_field("position")),
        [&] { return Stored("SELECT position " + hook_row); },
        [](int r) { return std::to_string(r + 1); }}},
      {"document template: name and content",
       {"name", Whole(templ, "PATCH", templ, template_field("name")), template_read("name"),
        [](int r) { return Quoted(fmt::format("Invoice {}", r)); }},
       {"content", Whole(templ, "PATCH", templ, template_field("content")),
        template_read("content"), [](int r) { return Quoted(fmt::format("<p>{}</p>", r)); }}},
      {"user: e-mail and role",
       {"email", Whole("/auth/users", "PATCH", clerk, user_field("email")),
        [&] { return Quoted(Stored("SELECT email " + clerk_row)); },
        [](int r) { return Quoted(fmt::format("clerk{}@example.com", r)); }},
       {"role", Whole("/auth/users", "PATCH", clerk, user_field("role")),
        [&] { return Quoted(Stored("SELECT role " + clerk_row)); },
        [](int r) { return Quoted(r % 2 == 0 ? "admin" : "viewer"); }}},
      {"column: display name and format",
       {"display_name",
        Partial("PUT", column + "display-name",
                [](std::string v) { return R"({"display_name":)" + Quoted(v) + "}"; }),
        [&] { return Stored("SELECT display_name FROM meta_columns WHERE id = 'c1'"); },
        [](int r) { return fmt::format("Unit price {}", r); }},
       {"format", format_writer, format_read, decimals}},
      {"security settings: two limits",
       {"login_rate_limit", set_setting("login_rate_limit"), setting("login_rate_limit"),
        [](int r) { return std::to_string(100 + r); }},
       {"session_duration_hours", set_setting("session_duration_hours"),
        setting("session_duration_hours"), [](int r) { return std::to_string(24 + r); }}},
      {"user table permissions: two tables",
       {"first table", permission_writer(user_perms, "t1"),
        permission_read("table_permissions", "user_id", members_[0], "t1"), none_or_read},
       {"second table", permission_writer(user_perms, "t2"),
        permission_read("table_permissions", "user_id", members_[0], "t2"), read_or_none}},
      {"group table permissions: two tables",
       {"first table", permission_writer(group_perms, "t1"),
        permission_read("group_table_permissions", "group_id", group_id_, "t1"), none_or_read},
       {"second table", permission_writer(group_perms, "t2"),
        permission_read("group_table_permissions", "group_id", group_id_, "t2"), read_or_none}},
      {"remote connection: name and address",
       {"name",
        Partial("PATCH", "/remote/connections/r1",
                [](std::string v) { return R"({"name":)" + Quoted(v) + "}"; }),
        [&] { return Stored("SELECT name FROM remote_connections WHERE id = 'r1'"); },
        [](int r) { return fmt::format("Branch {}", r); }},
       {"url",
        Partial("PATCH", "/remote/connections/r1",
                [](std::string v) { return R"({"url":)" + Quoted(v) + "}"; }),
        [&] { return Stored("SELECT url FROM remote_connections WHERE id = 'r1'"); },
        [](int r) { return fmt::format("https://branch{}.example.com", r); }}},
  };
  for (Case& c : cases) {
    // Names the case in a failure, since all of them share the assertions below.
    SCOPED_TRACE(c.route);
    testing::ConcurrentOutcome out =
        testing::RunConcurrentWriters(c.a, c.b, kRounds, c.before_round);
    EXPECT_THAT(out.losses, ::testing::IsEmpty());
    // Both writers got through most rounds: the route did not pass by
    // refusing everything.
    EXPECT_GE(out.acknowledged, kRounds) << c.route;
  }
}

// The versions of the objects a client sends back whole: shown in answers and
// as the ETag, checked from If-Match or the body, refused with 412 when stale.
TEST_F(ConcurrentEditsTest, StaleVersionsAreRefused) {
  // The two group cases read the version from the same member list, so a change of the name and a
  // change of the members have to count on one version. An empty read_path skips the check by
  // reading; those objects show their version in the lists checked at the end.
  struct Case {
    std::string object;
    std::string read_path;  // answers the object (or its list) with its version
    std::string method, path;
    std::string body;  // a whole object, without a version
  };
  const std::vector<Case> cases = {
      {"group members", "/groups/" + group_id_ + "/members", "PUT",
       "/groups/" + group_id_ + "/members", R"({"user_ids":[")" + members_[0] + R"("]})"},
      {"group name", "/groups/" + group_id_ + "/members", "PATCH", "/groups/" + group_id_,
       R"({"name":"Buyers 2"})"},
      {"webhook", "", "PATCH", "/datasources/ds1/webhooks/" + webhook_id_,
       R"({"target_url":"http://127.0.0.1:9/v","events":["record.deleted"],"enabled":true})"},
      {"script", "", "PATCH", "/scripts-admin/" + script_id_,
       R"({"name":"versioned","code":"return 2;","enabled":true})"},
      {"custom endpoint", "", "PATCH", "/scripts-admin/endpoints/" + endpoint_id_,
       R"({"method":"POST","path_pattern":"/versioned","script_id":")" + script_id_ +
           R"(","auth_mode":"public"})"},
      {"hook binding", "", "PATCH", "/scripts-admin/hooks/" + hook_id_,
       R"({"event_name":"record.deleted","meta_table_id":"t1","script_id":")" + script_id_ +
           R"(","position":3})"},
      {"document template", "/document-templates-admin/" + template_id_, "PATCH",
       "/document-templates-admin/" + template_id_,
       R"({"name":"Versioned","table_id":"t1","content":"<p>v</p>"})"},
      {"user", "", "PATCH", "/auth/users/" + clerk_id_,
       R"({"email":"versioned@example.com","role":"admin"})"},
  };
  // Drops the closing brace and appends the version and a new one: {"name":"Buyers 2"} with 3
  // becomes {"name":"Buyers 2","version":3}. The body has to end in its brace and hold at least
  // one field, or the comma would break the JSON. It is taken by value, so the case keeps its own.
  auto with_version = [](std::string body, int64_t v) {
    body.pop_back();
    return body + fmt::format(R"(,"version":{}}})", v);
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.object);
    // The write's own answer carries the version it made.
    ServerAnswer first = Admin(c.method, c.path, c.body);
    ASSERT_EQ(first.status, 200) << first.raw.body;
    const json::Value* v = first.body.get_object().if_contains("version");
    ASSERT_NE(v, nullptr) << first.raw.body;
    const int64_t now = v->as_int64();
    // The tag is the version in double quotes: version 5 is sent as "5".
    EXPECT_EQ(first.raw.Header("ETag"), fmt::format("\"{}\"", now));
    if (!c.read_path.empty()) {
      ServerAnswer read = Admin("GET", c.read_path);
      EXPECT_EQ(read.raw.Header("ETag"), fmt::format("\"{}\"", now));
      EXPECT_EQ(read.body.get_object().at("version").as_int64(), now);
    }

    struct Attempt {
      std::string name;
      std::vector<std::string> headers;
      std::string body;
      int status;
    };
    // The order matters, as versions are worked out ahead from `now`. With now at 5, the three
    // stale attempts leave it there; the weak tag for 5 is accepted and makes 6, the body version
    // 6 makes 7, the list holding 7 makes 8, and the last two make 9 and 10. Another accepted
    // attempt placed among them would shift the offsets of those after it.
    const std::vector<Attempt> attempts = {
        {"stale If-Match", {fmt::format("If-Match: \"{}\"", now - 1)}, c.body, 412},
        {"If-Match that is no version", {"If-Match: \"abc\""}, c.body, 412},
        {"stale body version", {}, with_version(c.body, now - 1), 412},
        {"If-Match wins over the body",
         {fmt::format("If-Match: W/\"{}\"", now)},
         with_version(c.body, now - 1),
         200},
        {"current body version", {}, with_version(c.body, now + 1), 200},
        {"current If-Match among others",
         {fmt::format("If-Match: \"1000\", \"{}\"", now + 2)},
         c.body,
         200},
        {"any version", {"If-Match: *"}, c.body, 200},
        {"none: unconditional", {}, c.body, 200},
    };
    // The version the object should have before each attempt. It moves only on success, so the
    // refusal message has to name this one and not the version the client sent.
    int64_t expected = now;
    for (const Attempt& at : attempts) {
      SCOPED_TRACE(at.name);
      ServerAnswer a = Admin(c.method, c.path, at.body, at.headers);
      EXPECT_EQ(a.status, at.status) << a.raw.body;
      if (at.status == 412) {
        EXPECT_EQ(a.Code(), "version_mismatch");
        EXPECT_EQ(a.Message(), fmt::format("the object was changed since it was read; it is now "
                                           "at version {}",
                                           expected));
        continue;
      }
      // The attempts keep sending the same fields, so a write that changes nothing still has to
      // raise the version by exactly one.
      ++expected;
      EXPECT_EQ(a.raw.Header("ETag"), fmt::format("\"{}\"", expected));
    }
  }
  // Lists show every object's version too.
  for (const auto& [path, key] : std::vector<std::pair<std::string, std::string>>{
           {"/groups", "groups"},
           {"/datasources/ds1/webhooks", "webhooks"},
           {"/scripts-admin", "scripts"},
           {"/scripts-admin/endpoints", "endpoints"},
           {"/scripts-admin/hooks", "hooks"},
           {"/document-templates-admin", "templates"}}) {
    ServerAnswer list = Admin("GET", path);
    ASSERT_EQ(list.status, 200) << list.raw.body;
    for (const json::Value& o : list.body.get_object().at(key).get_array()) {
      // Each object had its first write and five accepted attempts, six in all, so 6 is a lower
      // bound without fixing the starting version. It holds for each listed object, so one added
      // to the fixture but not edited above would fail here.
      EXPECT_GE(o.get_object().at("version").as_int64(), 6) << path;
    }
  }
  // The user list shows each user's own: the edited one's moved on, the
  // others' stayed at the first.
  ServerAnswer users = Admin("GET", "/auth/users");
  ASSERT_EQ(users.status, 200) << users.raw.body;
  for (const json::Value& u : users.body.get_object().at("users").get_array()) {
    const json::Object& o = u.get_object();
    const int64_t version = o.at("version").as_int64();
    // The clerk is the only user among the cases; the administrator and the two members are never
    // edited, so a version above 1 on them would mean that a write touched the wrong row.
    if (o.at("id").get_string() == clerk_id_) {
      EXPECT_GE(version, 6);
    } else {
      EXPECT_EQ(version, 1) << o.at("email");
    }
  }
}

}  // namespace
}  // namespace oxvane::handlers
