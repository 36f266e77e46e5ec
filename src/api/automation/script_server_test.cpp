// Scripts end to end over loopback: table access as the acting user, custom
// endpoints, hooks after record writes, the administration routes.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "metastore/table_permission_repo.h"
#include "scripting/http_answer.h"
#include "testing/log_capture.h"
#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

using ::oxvane::testing::LogCapture;

// Runs scripts the way callers reach them: code is stored through the administration routes, bound
// to a path or a record event, and then set off by a request or a record write. Each test gets two
// user tables of its own: `items` is what scripts read and write, and `hooklog` is where hooks
// leave messages, because a hook's outcome does not show in the answer of the write that set it
// off. Tests look scripts and tables up by ID, so the tables must be created and synced before any
// script code is formatted. Checks that something did not happen wait a moment and then count the
// rows of `hooklog` again.
class ScriptServerTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // An ASSERT or a skip inside the base SetUp returns from that function alone. Without this
    // check the code below would go on to create tables for a test that has already failed or been
    // skipped.
    if (HasFatalFailure() || IsSkipped()) return;
    // The defaults are SQLite's, where INTEGER PRIMARY KEY numbers new rows by itself. The server
    // databases need their own auto-increment types for that, and the tests rely on it: they
    // insert rows without an id throughout.
    std::string key = "INTEGER PRIMARY KEY", text = "TEXT", bytes = "BLOB";
    if (type_ == "postgres") {
      key = "BIGSERIAL PRIMARY KEY";
      bytes = "BYTEA";
    } else if (type_ == "mysql") {
      key = "BIGINT AUTO_INCREMENT PRIMARY KEY";
      text = "VARCHAR(200)";
    }
    UserExec("CREATE TABLE " + Q("items") + " (id " + key + ", name " + text + ", note " + text +
             ", data " + bytes + ")");
    Created("items");
    UserExec("CREATE TABLE " + Q("hooklog") + " (id " + key + ", msg " + text + ")");
    Created("hooklog");
    // Sync comes after both tables exist and gives the ID under which the server knows each of
    // them, keyed by table name. The record routes and the script calls take these IDs, not the
    // names.
    ids_ = Sync();
    items_ = ids_["items"];
    hooklog_ = ids_["hooklog"];
  }

  // The test run's JSON answer.
  json::Value TestRun(const std::string& code) {
    // The route answers 200 for code that throws or does not compile as well, and puts the failure
    // in the `error` member. The status check therefore concerns the route alone, and callers must
    // look into the returned object to learn how the script fared.
    Reply r = Call("POST", "/api/v1/scripts-admin/run", json::Write(json::Object{{"code", code}}),
                   admin_token_);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return r.body;
  }
  // Enables the script unless told otherwise, because the route itself stores a script disabled
  // when `enabled` is left out, and a disabled script is neither served nor run by hooks. The
  // returned ID is the text to use in paths and in `script_id`.
  std::string NewScript(const std::string& name, const std::string& code, bool enabled = true) {
    Reply r = Call("POST", "/api/v1/scripts-admin/",
                   json::Write(json::Object{{"name", name}, {"code", code}, {"enabled", enabled}}),
                   admin_token_);
    EXPECT_EQ(r.status, 201) << r.raw.body;
    return Reply::Printed(r.Obj().at("id"));
  }
  // Returns an empty string when the endpoint was refused, besides recording the failure. The
  // deletion race test uses this to see whether a method and path can be taken again.
  std::string NewEndpoint(const std::string& method, const std::string& pattern,
                          const std::string& script_id, const std::string& auth = "public") {
    Reply r = Call("POST", "/api/v1/scripts-admin/endpoints",
                   json::Write(json::Object{{"method", method},
                                            {"path_pattern", pattern},
                                            {"script_id", script_id},
                                            {"auth_mode", auth}}),
                   admin_token_);
    EXPECT_EQ(r.status, 201) << r.raw.body;
    return r.status == 201 ? Reply::Printed(r.Obj().at("id")) : "";
  }
  // An endpoint of its own for `code`, under a fresh path.
  std::string Serve(const std::string& code, const std::string& method = "GET",
                    const std::string& auth = "public") {
    // The counter is raised once and used for both names, so the first call of a test stores
    // script "s1" under the pattern /t1 and returns /api/v1/scripts/t1. Patterns are stored
    // without the prefix under which they are served, so the prefix is added here for the caller.
    const std::string path = "/t" + std::to_string(++paths_);
    NewEndpoint(method, path, NewScript("s" + std::to_string(paths_), code), auth);
    return "/api/v1/scripts" + path;
  }
  // Sends a request over a connection of its own with exactly the headers given, so a caller who
  // wants to be signed in must pass the Authorization header. It is for tests that look at
  // response headers or at the exact bytes of the body.
  testing::HttpResponse Raw(std::string_view method, const std::string& target,
                            std::string_view body, std::vector<std::string> headers) {
    auto client = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(client.ok());
    if (!client.ok()) return {};
    // The client has to wait longer than a script may run. Otherwise the endless loop in
    // EndpointAnswers would end in a client timeout instead of the 504 the test expects.
    client->set_timeout(std::chrono::seconds(30));
    auto resp = client->Do(method, target, body, headers);
    EXPECT_TRUE(resp.ok()) << resp.status().message();
    return resp.ok() ? *resp : testing::HttpResponse{};
  }
  // Polls until at least `want` messages are there, sleeping 100 times 50 ms, about 5 s, before it
  // gives up. It then returns what it has, so that the caller's comparison shows which message is
  // missing. Sorting by id gives the order of writing. Since it stops as soon as `want` is
  // reached, a surplus message that comes later goes unseen, which is why callers count again
  // after a pause.
  std::vector<std::string> HookLog(size_t want) {
    std::vector<std::string> msgs;
    for (int i = 0; i < 100; ++i) {
      Reply r = Get("/api/v1/tables/" + hooklog_ + "/records?sort=id&limit=100");
      msgs = r.Column("msg");
      if (msgs.size() >= want) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return msgs;
  }

  std::map<std::string, std::string> ids_;
  // These hold table IDs, not table names. SQL sent straight to the user's database needs
  // Q("items") instead.
  std::string items_, hooklog_;
  int paths_ = 0;
};

TEST_P(ScriptServerTest, TableCallsAsTheAdministrator) {
  const std::string t = items_;
  struct Case {
    std::string code;
    std::string want;  // canonical JSON of return_value, or of error
  };
  // The cases share one table and build on each other, so their order matters. The first two
  // create rows a and b; the null filter finds a only while its note is still unset, which ends
  // when a later case sets it to 'x'; and b is deleted near the end. A limit of 0 or -1 does not
  // mean "no rows", a negative offset starts at the first row, and a fractional limit such as 1.9
  // is accepted. A missing row gives null or false, while a wrong column or table throws.
  const std::vector<Case> cases = {
      {fmt::format("const r = oxvane.createRecord('{}', {{name: 'a'}}); return [r.name, r.note, "
                   "typeof r.id]",
                   t),
       R"(["a",null,"number"])"},
      {fmt::format("oxvane.createRecord('{}', {{name: 'b', note: 'n'}}); return oxvane.query('{}')"
                   ".map(r => r.name)",
                   t, t),
       R"(["a","b"])"},
      // A null filter value finds the rows that hold none.
      {fmt::format("return oxvane.query('{}', {{filter: {{note: null}}}}).map(r => r.name)", t),
       R"(["a"])"},
      {fmt::format("return oxvane.query('{}', {{filter: {{note: 'n'}}, limit: 0}}).length", t),
       "1"},
      {fmt::format("return oxvane.query('{}', {{limit: 1.9, offset: 1}}).map(r => r.name)", t),
       R"(["b"])"},
      {fmt::format("return oxvane.query('{}', {{limit: -1, offset: -1}}).map(r => r.name)", t),
       R"(["a","b"])"},
      {fmt::format("const id = oxvane.query('{}', {{filter: {{name: 'a'}}}})[0].id; "
                   "return [oxvane.getRecord('{}', id).name, oxvane.getRecord('{}', 99999)]",
                   t, t, t),
       R"(["a",null])"},
      {fmt::format("const id = oxvane.query('{}', {{filter: {{name: 'a'}}}})[0].id; "
                   "return [oxvane.updateRecord('{}', id, {{note: 'x'}}).note, "
                   "oxvane.updateRecord('{}', 99999, {{note: 'x'}})]",
                   t, t, t),
       R"(["x",null])"},
      {fmt::format("const id = oxvane.query('{}', {{filter: {{name: 'b'}}}})[0].id; "
                   "return [oxvane.deleteRecord('{}', id), oxvane.deleteRecord('{}', id)]",
                   t, t, t),
       "[true,false]"},
      {fmt::format("try {{ oxvane.createRecord('{}', {{bogus: 1}}) }} catch (e) {{ return "
                   "e.message }}",
                   t),
       R"("unknown column: \"bogus\"")"},
      {fmt::format("try {{ oxvane.createRecord('{}', {{}}) }} catch (e) {{ return e.message }}", t),
       R"("at least one field is required")"},
      {"try { oxvane.query('no-such-table') } catch (e) { return e.message }",
       R"("table not found")"},
  };
  for (const Case& c : cases) {
    json::Value r = TestRun(c.code);
    const json::Object& o = r.as_object();
    std::string got =
        o.contains("error")
            ? json::Write(o.at("error"))
            : (o.contains("return_value") ? json::Write(o.at("return_value")) : "<none>");
    EXPECT_EQ(got, c.want) << c.code;
  }
  // At most 1000 rows a query, whatever limit is asked for.
  std::string many = "INSERT INTO " + Q("hooklog") + " (msg) VALUES ('m')";
  // One row stands in the statement already and the loop adds 1099, which makes 1100, more than
  // the cap of 1000. An offset of 1099 then leaves a single row, so the third query returns 1
  // although it asks for 2. That also shows that the offset may lie beyond the cap.
  for (int i = 1; i < 1100; ++i) many += ", ('m')";
  UserExec(many);
  EXPECT_EQ(json::Write(TestRun(fmt::format(
                "return [oxvane.query('{0}').length, oxvane.query('{0}', {{limit: 5000}}).length, "
                "oxvane.query('{0}', {{limit: 2, offset: 1099}}).length]",
                hooklog_))),
            R"({"logs":[],"return_value":[1000,1000,1]})");
  // Binary values reach scripts as the record routes give them, "\x" and hex
  // digits, and are written back in that form.
  UserExec("INSERT INTO " + Q("items") + " (name, data) VALUES ('bin', " +
           (type_ == "postgres" ? std::string("'\\x6869'::bytea") : std::string("X'6869'")) + ")");
  // The script returns the row's id along with the data, so that the same row can be fetched
  // through the record route and updated below without assuming which id the database gave it.
  json::Value r = TestRun(fmt::format(
      "const rec = oxvane.query('{}', {{filter: {{name: 'bin'}}}})[0]; return [rec.id, rec.data]",
      t));
  const json::Array& got = r.as_object().at("return_value").as_array();
  // This has to be an ASSERT, because the lines below index into the array.
  ASSERT_EQ(got.size(), 2u) << json::Write(r);
  EXPECT_TRUE(got[1].is_string()) << json::Write(r);
  // The expected text is a backslash, the letter x and four hex digits, for the bytes 0x68 and
  // 0x69. It is not the two-character string "hi".
  EXPECT_EQ(Reply::Printed(got[1]), "\\x6869");
  Reply rest = Get("/api/v1/tables/" + t + "/records/" + Reply::Printed(got[0]));
  ASSERT_EQ(rest.status, 200) << rest.raw.body;
  EXPECT_EQ(json::Write(rest.Obj().at("data")), json::Write(got[1]));
  // The backslash passes two layers of escaping. Four of them in the C++ source become two in the
  // script, and JavaScript reads those as one, so the value sent is \x00ff as text. With a single
  // backslash in the script, \x00 would be read as an escape for the NUL character.
  json::Value written = TestRun(fmt::format(
      "return oxvane.updateRecord('{}', {}, {{data: '\\\\x00ff'}}).data", t, json::Write(got[0])));
  EXPECT_EQ(json::Write(written.as_object().at("return_value")), R"("\\x00ff")")
      << json::Write(written);
  // Reading the row back through the record route shows that the bytes were stored, and not merely
  // echoed by updateRecord.
  EXPECT_EQ(
      Printed(Get("/api/v1/tables/" + t + "/records/" + Reply::Printed(got[0])).Obj(), "data"),
      "\\x00ff");
}

// Scripts write through the lean road of the record store: values as given
// (no auto-number claim, no foreign-key cycle check) and no record event, so
// no hook follows; the record routes on the same table still check, claim
// and fire.
TEST_P(ScriptServerTest, ScriptWritesAreAsGivenAndFireNoEvent) {
  // The parent column must have the type of the key it refers to, or the server databases may
  // refuse the foreign key: BIGSERIAL is a BIGINT column with a sequence behind it, hence BIGINT
  // on both servers.
  std::string key = "INTEGER PRIMARY KEY", text = "TEXT", parent = "INTEGER";
  if (type_ == "postgres") {
    key = "BIGSERIAL PRIMARY KEY";
    parent = "BIGINT";
  } else if (type_ == "mysql") {
    key = "BIGINT AUTO_INCREMENT PRIMARY KEY";
    text = "VARCHAR(200)";
    parent = "BIGINT";
  }
  // SQLite takes no schema in a reference.
  const std::string self = type_ == "sqlite" ? "\"" + T("nodes") + "\"" : Q("nodes");
  UserExec("CREATE TABLE " + Q("nodes") + " (id " + key + ", name " + text + ", parent_id " +
           parent + ", FOREIGN KEY (parent_id) REFERENCES " + self + " (id))");
  Created("nodes");
  // A second sync is needed because `nodes` was created after the one in SetUp, and the ID map
  // kept there does not know it.
  const std::string nodes = Sync()["nodes"];
  ASSERT_FALSE(nodes.empty());
  const std::string records = "/api/v1/tables/" + nodes + "/records";
  ASSERT_EQ(Call("POST", "/api/v1/tables/" + nodes + "/columns/auto-number",
                 json::Write(json::Object{{"name", "seq"}}), admin_token_)
                .status,
            201);
  // The message holds the event and the record's name, so each line in `hooklog` tells whose write
  // caused it: the script's records are called sa, sb and sc, the one written through the route is
  // called ra.
  const std::string seen = NewScript(
      "seen",
      fmt::format("oxvane.createRecord('{}', {{msg: event.name + ' ' + event.record.name}})",
                  hooklog_));
  // All three events are bound, so that a create, an update or a delete made by the script would
  // each leave a line if it raised an event.
  for (const char* event : {"record.created", "record.updated", "record.deleted"}) {
    Reply r = Call("POST", "/api/v1/scripts-admin/hooks",
                   json::Write(json::Object{
                       {"event_name", event}, {"meta_table_id", nodes}, {"script_id", seen}}),
                   admin_token_);
    ASSERT_EQ(r.status, 201) << r.raw.body;
  }

  // Two records that name each other as parent, a third written and deleted.
  json::Value ran =
      TestRun(fmt::format("const a = oxvane.createRecord('{0}', {{name: 'sa'}});"
                          "const b = oxvane.createRecord('{0}', {{name: 'sb', parent_id: a.id}});"
                          "const u = oxvane.updateRecord('{0}', a.id, {{parent_id: b.id}});"
                          "const c = oxvane.createRecord('{0}', {{name: 'sc', seq: 7}});"
                          "return [a.id, b.id, a.seq, b.seq, u.parent_id === b.id, c.seq, "
                          "oxvane.deleteRecord('{0}', c.id)]",
                          nodes));
  ASSERT_TRUE(ran.as_object().contains("return_value")) << json::Write(ran);
  const json::Array& got = ran.as_object().at("return_value").as_array();
  ASSERT_EQ(got.size(), 7u);
  // The two ids in front are left out because the database chooses them. Of the rest, the two
  // nulls are `seq` of a and b, which show that no number was claimed. Then come the accepted
  // cyclic parent, the 7 stored as given, and the successful deletion of c.
  EXPECT_EQ(json::Write(json::Array(got.begin() + 2, got.end())), "[null,null,true,7,true]");
  const std::string a = Reply::Printed(got[0]), b = Reply::Printed(got[1]);
  // Read through the route, a has b as its parent, while b was created with a as its parent. The
  // cycle is therefore really stored when the PATCH below is tried.
  EXPECT_EQ(Printed(Get(records + "/" + a).Obj(), "parent_id"), b);

  // The routes refuse the cycle, claim the number and fire their events.
  Reply cycle =
      Call("PATCH", records + "/" + b, json::Write(json::Object{{"parent_id", a}}), admin_token_);
  EXPECT_EQ(cycle.status, 400) << cycle.raw.body;
  EXPECT_EQ(cycle.Code(), "fk_cycle");
  Reply created = Call("POST", records, json::Write(json::Object{{"name", "ra"}}), admin_token_);
  ASSERT_EQ(created.status, 201) << created.raw.body;
  // The first number claimed is 1. The 7 that the script wrote, in a row that is deleted by now,
  // has not moved the numbering.
  EXPECT_EQ(Printed(created.Obj(), "seq"), "1");
  Reply unknown = Call("POST", records, json::Write(json::Object{{"bogus", 1}}), admin_token_);
  EXPECT_EQ(unknown.status, 400) << unknown.raw.body;
  EXPECT_EQ(unknown.Code(), "invalid_field");
  ASSERT_EQ(Call("DELETE", records + "/" + Reply::Printed(created.Obj().at("id")), "", admin_token_)
                .status,
            204);
  // Created and deleted are events of two separate writes and may be handled in either order, so
  // the messages are sorted before they are compared. The refused cycle and the refused unknown
  // field must not appear among them.
  std::vector<std::string> log = HookLog(2);
  std::sort(log.begin(), log.end());
  EXPECT_EQ(log, (std::vector<std::string>{"record.created ra", "record.deleted ra"}));
  // Nothing of the script's writes arrives later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Get("/api/v1/tables/" + hooklog_ + "/records").Records().size(), 2u);
}

// A script deleted while an endpoint or a hook of it is saved either refuses
// the new one or takes it along: nothing is left behind naming a script that
// is gone, and its method and path can be had again.
TEST_P(ScriptServerTest, AScriptDeletedWhileItsUsersAreSavedLeavesNoneBehind) {
  // Scripts, endpoints and bindings live in the metadata, so one run is enough. The 30 rounds are
  // there because the outcome depends on how the four requests happen to interleave, and a single
  // round would often show just one order.
  if (type_ != "sqlite") GTEST_SKIP() << "the metadata does not depend on the user's database";
  const std::string kept = NewScript("kept", "1");
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string doomed = NewScript("doomed" + std::to_string(round), "1");
    const std::string path = "/race" + std::to_string(round);
    // This endpoint starts out with the script that stays, and is moved to the doomed one during
    // the race. It covers the update path, where a row that exists already could end up naming a
    // deleted script.
    const std::string moved = NewEndpoint("GET", path + "/moved", kept);
    // Each thread fills one Reply of its own, and they are read only after all threads are joined,
    // so no lock is needed here.
    Reply endpoint, hook, moving, deleted;
    std::vector<std::thread> writers;
    writers.emplace_back([&] {
      endpoint = Call("POST", "/api/v1/scripts-admin/endpoints",
                      json::Write(json::Object{{"method", "GET"},
                                               {"path_pattern", path},
                                               {"script_id", doomed},
                                               {"auth_mode", "public"}}),
                      admin_token_);
    });
    writers.emplace_back([&] {
      hook = Call(
          "POST", "/api/v1/scripts-admin/hooks",
          json::Write(json::Object{
              {"event_name", "record.created"}, {"meta_table_id", items_}, {"script_id", doomed}}),
          admin_token_);
    });
    writers.emplace_back([&] {
      moving = Call("PATCH", "/api/v1/scripts-admin/endpoints/" + moved,
                    json::Write(json::Object{{"method", "GET"},
                                             {"path_pattern", path + "/moved"},
                                             {"script_id", doomed},
                                             {"auth_mode", "public"}}),
                    admin_token_);
    });
    writers.emplace_back(
        [&] { deleted = Call("DELETE", "/api/v1/scripts-admin/" + doomed, "", admin_token_); });
    // The joins come before the first ASSERT. A failing ASSERT returns from the test, and
    // destroying a std::thread that has not been joined ends the whole process.
    for (auto& t : writers) t.join();
    ASSERT_EQ(deleted.status, 204) << deleted.raw.body;
    for (const Reply* r : {&endpoint, &hook, &moving}) {
      // Either side may win. A create that came first answers 201 and a move 200; one that came
      // after the deletion answers 400, because the script is no longer there to be named. Any
      // other status, such as a 500 from a constraint in the database, counts as a failure.
      EXPECT_TRUE(r->status == 201 || r->status == 200 || r->status == 400) << r->raw.body;
    }
    for (const char* table : {"custom_endpoints", "hook_bindings"}) {
      // The metadata is queried directly, because a row whose script is gone might not show up in
      // the listing routes.
      auto left = db_->Query(ctx_,
                             std::string("SELECT COUNT(*) FROM ") + table +
                                 " WHERE script_id NOT IN (SELECT id FROM scripts)",
                             {});
      ASSERT_TRUE(left.ok()) << left.status().message();
      EXPECT_EQ(sql::AsText(left->rows[0][0]), "0") << table;
    }
    // A refused move leaves the endpoint with its script; a saved one went
    // with the script.
    Reply listed = Call("GET", "/api/v1/scripts-admin/endpoints", "", admin_token_);
    ASSERT_EQ(listed.status, 200);
    // The two conditions must agree in both directions: the endpoint is still listed exactly when
    // its move was refused with 400. Listed after a successful move would mean an orphan, and
    // missing after a refusal would mean that an endpoint of the kept script was lost.
    EXPECT_EQ(listed.raw.body.find(moved) != std::string::npos, moving.status == 400)
        << moving.raw.body;
    // Whether the racing create was refused or its row was deleted with the script, the pair GET
    // and `path` must be free now. A leftover row would make this a duplicate.
    EXPECT_NE(NewEndpoint("GET", path, kept), "");
  }
}

TEST_P(ScriptServerTest, EndpointsActAsTheCallerAndNobodyWithoutCredentials) {
  // Each call has its own try block, so one answer shows the read and the write separately. The
  // query stands before the create, and the administrator is asked last, which is why both the
  // viewer and the administrator count 0 rows.
  const std::string url = Serve(fmt::format(
      "const out = [];"
      "try {{ out.push(oxvane.query('{0}').length) }} catch (e) {{ out.push(e.message) }}"
      "try {{ out.push(oxvane.createRecord('{0}', {{name: 'w'}}).name) }}"
      "catch (e) {{ out.push(e.message) }}"
      "return out",
      items_));
  const std::string denied = "permission denied: insufficient table permission";
  Reply anonymous = Call("GET", url, "", "");
  EXPECT_EQ(json::Write(anonymous.body),
            json::Write(json::Array{json::Value(denied), json::Value(denied)}));
  Reply viewer = Call("GET", url, "", viewer_token_);
  EXPECT_EQ(json::Write(viewer.body), json::Write(json::Array{0, json::Value(denied)}));
  Reply admin = Call("GET", url, "", admin_token_);
  EXPECT_EQ(json::Write(admin.body), R"([0,"w"])");
}

// A public endpoint called by nobody is held to the run's memory budget like
// any other: copying a 2 GB buffer is refused at once, with its own message.
TEST_P(ScriptServerTest, EndpointScriptsKeepToTheMemoryBudget) {
  const std::string url = Serve("return new ArrayBuffer(2**31-1).slice(0).byteLength");
  Reply admin = Call("GET", url, "", admin_token_);
  EXPECT_EQ(admin.status, 500) << admin.raw.body;
  EXPECT_EQ(admin.Code(), "script_error");
  EXPECT_EQ(admin.Message(), "run script: the script needed more than 128 MiB of memory");
  // For this caller the status alone is compared, because the outer chain scrubs the text of 5xx
  // answers for callers who are not administrators.
  EXPECT_EQ(Call("GET", url, "", "").status, 500);
}

// Every table call under every kind of caller: administrators and "write"
// overrides may do all, a viewer without override reads, a "none" override or
// no caller at all gets nothing. The permission is checked before the table
// is looked up.
TEST_P(ScriptServerTest, EveryTableCallWithItsPermissionAnswer) {
  if (type_ != "sqlite") GTEST_SKIP() << "permissions do not depend on the database";
  // The first row of the fresh table gets id 1, which the `get` call below asks for by number.
  UserExec("INSERT INTO " + Q("items") + " (name) VALUES ('seed')");
  // The calls are written so that callers do not disturb each other's results. The query filters
  // on 'seed', so it still counts 1 after another caller has created a row 'w', and update and
  // delete aim at id 99999, where permission shows as null or false instead of a changed row.
  const std::string url =
      Serve(fmt::format("const out = {{}};"
                        "const calls = {{"
                        "  get: () => oxvane.getRecord('{0}', 1).name,"
                        "  query: () => oxvane.query('{0}', {{filter: {{name: 'seed'}}}}).length,"
                        "  create: () => oxvane.createRecord('{0}', {{name: 'w'}}).name,"
                        "  update: () => oxvane.updateRecord('{0}', 99999, {{note: 'x'}}),"
                        "  delete: () => oxvane.deleteRecord('{0}', 99999),"
                        "  readMissing: () => oxvane.getRecord('no-such-table', 1),"
                        "  writeMissing: () => oxvane.createRecord('no-such-table', {{a: 1}}),"
                        "}};"
                        "for (const [k, f] of Object.entries(calls)) {{"
                        "  try {{ out[k] = f() }} catch (e) {{ out[k] = e.message }}"
                        "}}"
                        "return out",
                        items_));
  metastore::User editor = AddUser("editor@example.com", "viewer");
  metastore::User blocked = AddUser("blocked@example.com", "viewer");
  metastore::TablePermissionRepo perms(db_);
  OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), editor.id, items_, "write", NowText()));
  OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), blocked.id, items_, "none", NowText()));
  const std::string denied = "\"permission denied: insufficient table permission\"";
  // The keys stand in alphabetical order, not in the order in which the script adds them, because
  // the answer is compared in canonical form.
  const std::string all_denied = fmt::format(
      R"({{"create":{0},"delete":{0},"get":{0},"query":{0},"readMissing":{0},"update":{0},)"
      R"("writeMissing":{0}}})",
      denied);
  const std::string all_allowed =
      R"({"create":"w","delete":false,"get":"seed","query":1,"readMissing":"table not found",)"
      R"("update":null,"writeMissing":"table not found"})";
  struct Case {
    const char* who;
    std::string token;
    std::string want;
  };
  // The missing table shows which check comes first. A caller without credentials is denied even
  // there and so learns nothing about which tables exist. The blocked user is denied on `items`
  // alone; elsewhere the viewer role still applies, so a read gets as far as "table not found" and
  // a write is denied. The editor's "write" likewise ends at `items`, which is why `writeMissing`
  // is denied for that user and looked up for the administrator.
  const std::vector<Case> cases = {
      {"nobody", "", all_denied},
      {"blocked", AddToken(blocked.id),
       fmt::format(R"({{"create":{0},"delete":{0},"get":{0},"query":{0},)"
                   R"("readMissing":"table not found","update":{0},)"
                   R"("writeMissing":{0}}})",
                   denied)},
      {"viewer", viewer_token_,
       fmt::format(R"({{"create":{0},"delete":{0},"get":"seed","query":1,)"
                   R"("readMissing":"table not found","update":{0},"writeMissing":{0}}})",
                   denied)},
      // The override is on this table only.
      {"editor", AddToken(editor.id),
       fmt::format(R"({{"create":"w","delete":false,"get":"seed","query":1,)"
                   R"("readMissing":"table not found","update":null,"writeMissing":{0}}})",
                   denied)},
      {"admin", admin_token_, all_allowed},
  };
  for (const Case& c : cases) {
    Reply r = Call("GET", url, "", c.token);
    EXPECT_EQ(r.status, 200) << c.who << " " << r.raw.body;
    EXPECT_EQ(json::Write(r.body), c.want) << c.who;
  }
}

TEST_P(ScriptServerTest, HooksRunInOrderAfterRecordWrites) {
  if (type_ != "sqlite") GTEST_SKIP() << "the hook chain does not depend on the database";
  // Every table: the hook's own write into hooklog must not run it again.
  const std::string first =
      NewScript("first", fmt::format("oxvane.createRecord('{}', {{msg: '1 ' + event.name + ' ' + "
                                     "event.record.name}}); event.record.name = 'changed'",
                                     hooklog_));
  // A hook that throws must not stop the ones behind it, so this one sits between two that leave
  // messages.
  const std::string second = NewScript("second", "throw new Error('second fails')");
  // The message also records two facts about the surroundings of a hook: `request` does not exist
  // there, so typeof gives "undefined", and event.table.id is the ID that the routes use.
  const std::string third = NewScript(
      "third", fmt::format("oxvane.createRecord('{}', {{msg: '3 ' + event.record.name + ' ' + "
                           "typeof request + ' ' + (event.table.id === '{}')}})",
                           hooklog_, items_));
  const std::string off = NewScript("off", "throw new Error('disabled ran')", false);
  auto bind = [&](const std::string& script, int position, json::Value table) {
    Reply r = Call("POST", "/api/v1/scripts-admin/hooks",
                   json::Write(json::Object{{"event_name", "record.created"},
                                            {"meta_table_id", table},
                                            {"script_id", script},
                                            {"position", position}}),
                   admin_token_);
    EXPECT_EQ(r.status, 201) << r.raw.body;
  };
  // The hooks are bound in the reverse of their positions, so the expected order can come only
  // from `position` and not from the order of creation. The disabled script has the lowest
  // position and would run first if it ran at all.
  bind(third, 3, json::Value(items_));
  bind(second, 2, json::Value(items_));
  bind(first, 1, nullptr);
  bind(off, 0, nullptr);
  // The capture must start before the write, since hooks may log at any time after it.
  LogCapture logs;
  Reply w = Call("POST", "/api/v1/tables/" + items_ + "/records",
                 json::Write(json::Object{{"name", "n1"}}), admin_token_);
  ASSERT_EQ(w.status, 201) << w.raw.body;
  EXPECT_EQ(Reply::Printed(w.Obj().at("name")), "n1");
  EXPECT_EQ(HookLog(2), (std::vector<std::string>{"1 record.created n1", "3 n1 undefined true"}));
  // The failing hook is named once in the log; the others write nothing there.
  std::vector<std::string> failures = logs.StartingWith("scripting: hook ");
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_TRUE(StartsWith(
      failures[0], "scripting: hook \"second\" (" + second +
                       ") on record.created: run script: Error: second fails at " + second + ":1:"))
      << failures[0];
  // Nothing more arrives later.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Get("/api/v1/tables/" + hooklog_ + "/records").Records().size(), 2u);
}

TEST_P(ScriptServerTest, HooksSeeTheRecordOfUpdatesAndDeletions) {
  if (type_ != "sqlite") GTEST_SKIP() << "the hook chain does not depend on the database";
  const std::string seen = NewScript(
      "seen", fmt::format("oxvane.createRecord('{}', {{msg: [event.name, event.record.name, "
                          "event.record.note].join(' ')}})",
                          hooklog_));
  // If an empty table ID were taken to mean every table, as null does, this script would leave its
  // message on the PATCH below.
  const std::string never = NewScript(
      "never", fmt::format("oxvane.createRecord('{}', {{msg: 'empty table ID ran'}})", hooklog_));
  struct Binding {
    const char* event;
    json::Value table;
    std::string script;
  };
  const std::vector<Binding> bindings = {
      {"record.updated", json::Value(items_), seen},
      {"record.deleted", json::Value(items_), seen},
      // An empty table ID names no table.
      {"record.updated", json::Value(""), never},
  };
  for (const Binding& b : bindings) {
    Reply r =
        Call("POST", "/api/v1/scripts-admin/hooks",
             json::Write(json::Object{
                 {"event_name", b.event}, {"meta_table_id", b.table}, {"script_id", b.script}}),
             admin_token_);
    ASSERT_EQ(r.status, 201) << r.raw.body;
  }
  Reply c = Call("POST", "/api/v1/tables/" + items_ + "/records",
                 json::Write(json::Object{{"name", "n"}, {"note", "a"}}), admin_token_);
  ASSERT_EQ(c.status, 201) << c.raw.body;
  const std::string pk = Reply::Printed(c.Obj().at("id"));
  // The create above is bound to no hook, so the two messages expected come from the PATCH and the
  // DELETE on this path.
  const std::string rec = "/api/v1/tables/" + items_ + "/records/" + pk;
  ASSERT_EQ(Call("PATCH", rec, json::Write(json::Object{{"note", "b"}}), admin_token_).status, 200);
  ASSERT_EQ(Call("DELETE", rec, "", admin_token_).status, 204);
  // Events of different writes may run on different workers, in any order.
  std::vector<std::string> got = HookLog(2);
  std::sort(got.begin(), got.end());
  // The deleted record is the row as it was before the deletion.
  EXPECT_EQ(got, (std::vector<std::string>{"record.deleted n b", "record.updated n b"}));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(Get("/api/v1/tables/" + hooklog_ + "/records").Records().size(), 2u);
}

TEST_P(ScriptServerTest, EndpointAnswers) {
  if (type_ != "sqlite") GTEST_SKIP() << "answers do not depend on the database";
  struct Case {
    std::string code;
    std::string method, query, body;
    int status;
    std::string content_type, answer;
  };
  // A returned value becomes JSON with a line feed at the end, while send() writes text without
  // one. json() sets its own content type over one the script chose, and send() keeps the
  // script's. Of the statuses tried, 200 to 599 pass, while 99, 101, 103, 600 and 999 turn into a
  // 500. A repeated query parameter gives its first value, so ?a=1&a=2 yields "1". A body that is
  // not valid JSON arrives as plain text, and an empty one as null.
  const std::vector<Case> cases = {
      {"return {a: 1}", "GET", "", "", 200, "application/json", "{\"a\":1}\n"},
      {"response.status(201).json([1])", "POST", "", "", 201, "application/json", "[1]\n"},
      {"response.send('hi <b>')", "GET", "", "", 200, "text/plain; charset=utf-8", "hi <b>"},
      {"response.setHeader('content-type', 'text/html').send('<p>')", "GET", "", "", 200,
       "text/html", "<p>"},
      {"response.setHeader('Content-Type', 'text/html').json(1)", "GET", "", "", 200,
       "application/json", "1\n"},
      {"response.status(204)", "GET", "", "", 204, "", ""},
      {"return response.status(999)", "GET", "", "", 500, "application/json",
       "{\"error\":{\"code\":\"script_error\",\"message\":\"the script set an invalid status "
       "code 999\"}}\n"},
      {"return response.status(600)", "GET", "", "", 500, "application/json",
       "{\"error\":{\"code\":\"script_error\",\"message\":\"the script set an invalid status "
       "code 600\"}}\n"},
      {"return response.status(99)", "GET", "", "", 500, "application/json",
       "{\"error\":{\"code\":\"script_error\",\"message\":\"the script set an invalid status "
       "code 99\"}}\n"},
      {"response.status(101).setHeader('Upgrade', 'websocket').send('')", "GET", "", "", 500,
       "application/json",
       "{\"error\":{\"code\":\"script_error\",\"message\":\"the script set an invalid status "
       "code 101\"}}\n"},
      {"return response.status(103)", "GET", "", "", 500, "application/json",
       "{\"error\":{\"code\":\"script_error\",\"message\":\"the script set an invalid status "
       "code 103\"}}\n"},
      {"response.status(599).send('odd')", "GET", "", "", 599, "text/plain; charset=utf-8", "odd"},
      {"return [request.query.a, request.path, request.method]", "GET", "?a=1&a=2", "", 200,
       "application/json", "[\"1\",\"/PATH\",\"GET\"]\n"},
      {"return [request.body]", "POST", "", "42", 200, "application/json", "[42]\n"},
      {"return [request.body]", "POST", "", "hello", 200, "application/json", "[\"hello\"]\n"},
      {"return [request.body]", "POST", "", "{bad", 200, "application/json", "[\"{bad\"]\n"},
      {"return [request.body]", "POST", "", "", 200, "application/json", "[null]\n"},
      {"throw new Error('x')", "GET", "", "", 500, "application/json", ""},
      {"while (true) {}", "GET", "", "", 504, "application/json",
       "{\"error\":{\"code\":\"script_timeout\",\"message\":\"the script exceeded its execution "
       "time limit\"}}\n"},
      {"oxvane.query('nope')", "GET", "", "", 500, "application/json",
       "{\"error\":{\"code\":\"script_error\",\"message\":\"the script failed while accessing "
       "data\"}}\n"},
  };
  for (const Case& c : cases) {
    std::string url = Serve(c.code, c.method);
    std::string want_answer = c.answer;
    if (size_t p = want_answer.find("/PATH"); p != std::string::npos) {
      // Puts the path of this case's endpoint in for the five characters of "/PATH". For a URL of
      // /api/v1/scripts/t12 that is /t12, since `request.path` does not include the prefix.
      want_answer.replace(p, 5, url.substr(std::string("/api/v1/scripts").size()));
    }
    // As an administrator, whose 5xx answers the outer chain does not scrub.
    testing::HttpResponse r =
        Raw(c.method, url + c.query, c.body, {"Authorization: Bearer " + admin_token_});
    EXPECT_EQ(r.status, c.status) << c.code;
    EXPECT_EQ(r.Header("Content-Type"), c.content_type) << c.code;
    // An empty `answer` together with a 500 means that the body is left unchecked, as in the case
    // that throws. For the 204 an empty answer is a real expectation and is compared.
    if (c.status != 500 || !c.answer.empty()) {
      EXPECT_EQ(r.body, want_answer) << c.code;
    }
  }
  // Security headers and cookies stay the server's.
  std::string url = Serve(
      "response.setHeader('X-Frame-Options', 'ALLOWALL').setHeader('Set-Cookie', 'a=b')"
      ".setHeader('X-Mine', 'yes').send('ok')");
  testing::HttpResponse r = Raw("GET", url, "", {});
  EXPECT_EQ(r.Header("X-Mine"), "yes");
  EXPECT_NE(r.Header("X-Frame-Options"), "ALLOWALL");
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  // A script cannot make itself the origin's service worker, and what it
  // answers as a document runs sandboxed, loading nothing (the outer chain
  // puts its own policy only on the interface's pages).
  auto policies = [](const testing::HttpResponse& answer) {
    std::vector<std::string> out;
    for (const auto& [k, v] : answer.headers) {
      if (EqualFold(k, "Content-Security-Policy")) out.push_back(v);
    }
    return out;
  };
  r = Raw("GET",
          Serve("response.setHeader('Content-Type', 'text/javascript')"
                ".setHeader('Service-Worker-Allowed', '/').setHeader('Refresh', '0')"
                ".send('self.onfetch = () => {}')"),
          "", {});
  EXPECT_EQ(r.status, 200);
  EXPECT_FALSE(r.HasHeader("Service-Worker-Allowed"));
  EXPECT_FALSE(r.HasHeader("Refresh"));
  // A plain script file is not a document and gets no policy. The loop below covers types that a
  // browser would open as a page with scripts in it.
  EXPECT_EQ(policies(r), std::vector<std::string>{});
  for (const char* type : {"text/html", "image/svg+xml", "application/xhtml+xml"}) {
    SCOPED_TRACE(type);
    r = Raw("GET",
            Serve(std::string("response.setHeader('Content-Type', '") + type +
                  "').send('<script>register()</script>')"),
            "", {});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(policies(r), std::vector<std::string>{std::string(scripting::kScriptDocumentPolicy)});
  }
  // Header names in canonical form, path parameters and the rest of the path.
  NewEndpoint("GET", "/p/:id/*",
              NewScript("params",
                        "return [request.params.id, request.params['*'], request.path, "
                        "request.headers['X-Test-Header']]"));
  r = Raw("GET", "/api/v1/scripts/p/7/a/b", "", {"x-test-header: v"});
  EXPECT_EQ(r.body, "[\"7\",\"a/b\",\"/p/7/a/b\",\"v\"]\n");
  // A stored script's log lines carry its name.
  {
    LogCapture logs;
    // The server log joins arguments differently from the test run. Two strings are written
    // without a gap, "ab", where the `logs` of a test run have "a b"; two numbers get a space
    // between them. Null and objects are printed as <nil> and map[b:[1]].
    NewEndpoint("GET", "/logs",
                NewScript("logger", "log('a', 'b'); log(1, 2); log(null, {b: [1]})"));
    EXPECT_EQ(Call("GET", "/api/v1/scripts/logs", "", "").status, 200);
    EXPECT_EQ(logs.StartingWith("[script:"),
              (std::vector<std::string>{"[script:logger] ab", "[script:logger] 1 2",
                                        "[script:logger] <nil> map[b:[1]]"}));
  }
  // The sign-in rule of an endpoint, and a disabled script. A refused caller
  // runs nothing.
  std::string guarded =
      Serve(fmt::format("oxvane.createRecord('{}', {{msg: 'guarded ran'}}); return 1", hooklog_),
            "GET", "authenticated");
  EXPECT_EQ(Call("GET", guarded, "", "").status, 401);
  // The token belongs to the administrator, who may write to `hooklog`, so nothing but its age can
  // keep the script from leaving its row. It is stored through the repository so that its creation
  // time can be set years back.
  metastore::APIToken expired;
  const std::string expired_token = Must(auth::GenerateToken());
  expired.id = NewUUID();
  expired.user_id = admin_.id;
  expired.name = "expired";
  // The row holds the hash, while the request must send the token itself, so both are needed here.
  expired.token_hash = auth::HashToken(expired_token);
  expired.created_at = "2020-01-01T00:00:00Z";
  OX_ASSERT_OK(metastore::ApiTokenRepo(db_).Create(ctx_, expired));
  // Past the age limit; the other tokens are from today.
  ASSERT_EQ(
      Call("PUT", "/api/v1/security-settings", R"({"api_token_max_age_days":30})", admin_token_)
          .status,
      200);
  Reply refused = Call("GET", guarded, "", expired_token);
  EXPECT_EQ(refused.status, 401);
  EXPECT_EQ(refused.Code(), "token_expired");
  // This check has to come before the administrator's call below, which does run the script and
  // writes a row.
  EXPECT_TRUE(Get("/api/v1/tables/" + hooklog_ + "/records").Records().empty());
  EXPECT_EQ(Call("GET", guarded, "", admin_token_).status, 200);
  NewEndpoint("GET", "/off", NewScript("off", "return 1", false));
  Reply off = Call("GET", "/api/v1/scripts/off", "", "");
  // A disabled script answers just as a path that was never registered, message included.
  EXPECT_EQ(off.status, 404);
  EXPECT_EQ(off.Message(), "no custom endpoint registered for this method and path");
  // A disabled best match is not passed over for a less specific one.
  NewEndpoint("GET", "/*", NewScript("catch-all", "return 'caught'"));
  EXPECT_EQ(Call("GET", "/api/v1/scripts/off", "", "").status, 404);
  EXPECT_EQ(Call("GET", "/api/v1/scripts/elsewhere", "", "").raw.body, "\"caught\"\n");
}

TEST_P(ScriptServerTest, ASaveWithinTheSameSecondRunsTheNewCode) {
  if (type_ != "sqlite") GTEST_SKIP() << "the cache does not depend on the database";
  const std::string id = NewScript("v", "return 1");
  NewEndpoint("GET", "/v", id);
  // This first call matters: it lets the server compile and keep version 1, so that the calls
  // below would show stale code if a save did not replace it.
  EXPECT_EQ(Call("GET", "/api/v1/scripts/v", "", "").raw.body, "1\n");
  for (int v = 2; v <= 3; ++v) {
    // Timestamps written in whole seconds can be equal for saves made this close together, so a
    // new time alone would not give the change away. The PATCH replaces all three fields, and
    // without `enabled` the script would be switched off and the next call would answer 404.
    Reply u = Call("PATCH", "/api/v1/scripts-admin/" + id,
                   json::Write(json::Object{
                       {"name", "v"}, {"code", "return " + std::to_string(v)}, {"enabled", true}}),
                   admin_token_);
    ASSERT_EQ(u.status, 200);
    EXPECT_EQ(Call("GET", "/api/v1/scripts/v", "", "").raw.body, std::to_string(v) + "\n");
  }
}

TEST_P(ScriptServerTest, TimeLimitEndsAScriptBlockedInASlowQuery) {
  if (type_ == "sqlite") GTEST_SKIP() << "a lock that blocks readers needs a server database";
  const std::string url = Serve(fmt::format("return oxvane.query('{}').length", items_));
  // Another session holds the table so that the script's read waits.
  auto tx = user_->Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  // In PostgreSQL, ACCESS EXCLUSIVE is the one mode that also makes a plain SELECT wait. MySQL's
  // WRITE lock keeps other sessions from reading the table too.
  const std::string lock = type_ == "postgres"
                               ? "LOCK TABLE " + Q("items") + " IN ACCESS EXCLUSIVE MODE"
                               : "LOCK TABLES " + Q("items") + " WRITE";
  ASSERT_TRUE((*tx)->Exec(ctx_, lock, {}).ok());
  const auto start = std::chrono::steady_clock::now();
  Reply r = Call("GET", url, "", admin_token_);
  // The time is taken before the lock is released, and the release comes before the checks, so the
  // measurement covers the request alone.
  const auto took = std::chrono::steady_clock::now() - start;
  // MySQL's table locks belong to the session, and a rollback does not release them, so they need
  // this statement. In PostgreSQL the lock ends with the transaction.
  if (type_ == "mysql") (void)(*tx)->Exec(ctx_, "UNLOCK TABLES", {});
  (void)(*tx)->Rollback();
  EXPECT_EQ(r.status, 504) << r.raw.body;
  EXPECT_EQ(r.Code(), "script_timeout");
  // The bound is looser than the time limit, to leave room for a slow machine, yet a script that
  // waited for the lock would go far past it, since the lock is released only after the answer.
  EXPECT_LT(took, std::chrono::seconds(6));
}

// A hook's database work has the run's deadline too: a hook blocked behind
// another session's lock ends at the time limit, not when the lock goes.
TEST_P(ScriptServerTest, TimeLimitEndsAHookBlockedInASlowQuery) {
  if (type_ == "sqlite") GTEST_SKIP() << "a lock that blocks readers needs a server database";
  const std::string slow = NewScript("slow", fmt::format("oxvane.query('{}')", items_));
  // The hook is bound to `hooklog` and reads `items`. The two must differ: with `items` locked, a
  // write to that table would itself be blocked and would never raise the event.
  Reply b = Call("POST", "/api/v1/scripts-admin/hooks",
                 json::Write(json::Object{{"event_name", "record.created"},
                                          {"meta_table_id", json::Value(hooklog_)},
                                          {"script_id", json::Value(slow)}}),
                 admin_token_);
  ASSERT_EQ(b.status, 201) << b.raw.body;
  auto tx = user_->Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  const std::string lock = type_ == "postgres"
                               ? "LOCK TABLE " + Q("items") + " IN ACCESS EXCLUSIVE MODE"
                               : "LOCK TABLES " + Q("items") + " WRITE";
  ASSERT_TRUE((*tx)->Exec(ctx_, lock, {}).ok());
  LogCapture logs;
  const auto start = std::chrono::steady_clock::now();
  // The write is answered while the hook is still waiting, since hooks run after the write and not
  // as part of it. The clock therefore runs on until the hook's log line appears.
  Reply w = Call("POST", "/api/v1/tables/" + hooklog_ + "/records",
                 json::Write(json::Object{{"msg", "go"}}), admin_token_);
  std::vector<std::string> ended;
  // The lock is held for 9 s unless the hook gives up first.
  while (ended.empty() && std::chrono::steady_clock::now() - start < std::chrono::seconds(9)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Seeing the line ends the loop early. If the hook waited for the lock, the loop would run its
    // full 9 s with nothing found, and the size check below would fail.
    ended = logs.StartingWith("scripting: hook \"slow\"");
  }
  // The lock is released right after this and before the ASSERT below, so that a failing check
  // does not leave the table locked for whatever follows.
  const auto took = std::chrono::steady_clock::now() - start;
  if (type_ == "mysql") (void)(*tx)->Exec(ctx_, "UNLOCK TABLES", {});
  (void)(*tx)->Rollback();
  EXPECT_EQ(w.status, 201) << w.raw.body;
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], "scripting: hook \"slow\" (" + slow +
                          ") on record.created: script execution timed out");
  EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_P(ScriptServerTest, AdministrationChecks) {
  if (type_ != "sqlite") GTEST_SKIP() << "the checks do not depend on the database";
  // The blanks are deliberate: a name made of blanks alone is refused, but blanks around a name
  // are stored as they are, which the listing further down confirms.
  const std::string script = NewScript("  spaced  ", "return 1");
  struct Case {
    std::string method, path;
    json::Value body;
    int status;
    std::string code, message;
  };
  auto ep = [&](std::string method, std::string pattern, std::string sid, std::string auth) {
    return json::Value(json::Object{
        {"method", method}, {"path_pattern", pattern}, {"script_id", sid}, {"auth_mode", auth}});
  };
  // The order matters for the entries on /dup. " post " is trimmed and stored as POST, so the
  // plain POST after it is a duplicate, while FETCH on the same path is accepted: another method
  // makes another pair, and methods are not held to a fixed list. These two are the endpoints
  // counted afterwards. A field of the wrong type, such as the name 5, is reported as invalid
  // JSON. A hook may name a table that does not exist, but not such a script.
  const std::vector<Case> cases = {
      {"POST", "/", json::Object{{"name", "   "}}, 400, "missing_field", "name is required"},
      {"POST", "/", json::Object{{"name", 5}}, 400, "invalid_body",
       "request body is not valid JSON"},
      {"POST", "/run", json::Object{{"code", " "}}, 400, "missing_field", "code is required"},
      {"POST", "/endpoints", ep(" ", "/a", script, "public"), 400, "missing_field",
       "method is required"},
      {"POST", "/endpoints", ep("GET", "a", script, "public"), 400, "invalid_field",
       "path_pattern must start with \"/\""},
      {"POST", "/endpoints", ep("GET", "/a//b", script, "public"), 400, "invalid_field",
       "path_pattern must not contain empty segments (\"//\")"},
      {"POST", "/endpoints", ep("GET", "/a/*/b", script, "public"), 400, "invalid_field",
       "\"*\" is only allowed as the last segment"},
      {"POST", "/endpoints", ep("GET", "/:id/:id", script, "public"), 400, "invalid_field",
       "parameter name \"id\" is used more than once"},
      {"POST", "/endpoints", ep("GET", "/a", "", "public"), 400, "missing_field",
       "script_id is required"},
      {"POST", "/endpoints", ep("GET", "/a", script, "open"), 400, "invalid_field",
       "auth_mode must be \"public\" or \"authenticated\""},
      {"POST", "/endpoints", ep("GET", "/a", "nope", "public"), 400, "invalid_field",
       "script_id does not name an existing script"},
      {"POST", "/endpoints", ep(" post ", "/dup", script, "public"), 201, "", ""},
      {"POST", "/endpoints", ep("POST", "/dup", script, "public"), 409, "duplicate_endpoint",
       "an endpoint for this method and path already exists"},
      {"POST", "/endpoints", ep("FETCH", "/dup", script, "public"), 201, "", ""},
      {"PATCH", "/endpoints/nope", ep("GET", "/x", script, "public"), 404, "not_found",
       "custom endpoint not found"},
      {"POST", "/hooks", json::Object{{"event_name", "record.changed"}, {"script_id", script}}, 400,
       "invalid_field", "event_name must be one of record.created, record.updated, record.deleted"},
      {"POST", "/hooks", json::Object{{"event_name", "record.deleted"}}, 400, "missing_field",
       "script_id is required"},
      {"POST", "/hooks", json::Object{{"event_name", "record.deleted"}, {"script_id", "nope"}}, 400,
       "invalid_field", "script_id does not name an existing script"},
      {"POST", "/hooks",
       json::Object{{"event_name", "record.deleted"},
                    {"script_id", script},
                    {"meta_table_id", "no-such-table"}},
       201, "", ""},
      {"PATCH", "/nope", json::Object{{"name", "x"}}, 404, "not_found", "script not found"},
      {"DELETE", "/hooks/nope", nullptr, 404, "not_found", "hook binding not found"},
  };
  for (const Case& c : cases) {
    Reply r = Call(c.method, "/api/v1/scripts-admin" + c.path,
                   c.body.is_null() ? "" : json::Write(c.body), admin_token_);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << r.raw.body;
    EXPECT_EQ(r.Code(), c.code) << r.raw.body;
    EXPECT_EQ(r.Message(), c.message) << r.raw.body;
  }
  // The name keeps its blanks; the method was stored in upper case.
  Reply list = Get("/api/v1/scripts-admin/");
  // The first entry can be taken without searching, because each attempt to create another script
  // in the table above was refused.
  EXPECT_EQ(Reply::Printed(list.Obj().at("scripts").as_array()[0].as_object().at("name")),
            "  spaced  ");
  Reply eps = Get("/api/v1/scripts-admin/endpoints");
  ASSERT_EQ(eps.Obj().at("endpoints").as_array().size(), 2u);
  // Deleting the script takes its endpoints and bindings, and frees the pair.
  EXPECT_EQ(Call("DELETE", "/api/v1/scripts-admin/" + script, "", admin_token_).status, 204);
  EXPECT_TRUE(Get("/api/v1/scripts-admin/endpoints").Obj().at("endpoints").as_array().empty());
  EXPECT_TRUE(Get("/api/v1/scripts-admin/hooks").Obj().at("hooks").as_array().empty());
  // NewEndpoint expects a 201 itself, so this line fails if the deleted script's POST on /dup
  // still held the pair.
  NewEndpoint("POST", "/dup", NewScript("again", "return 1"));
  // Administrators only.
  EXPECT_EQ(Call("GET", "/api/v1/scripts-admin/", "", viewer_token_).status, 403);
  EXPECT_EQ(Call("GET", "/api/v1/scripts-admin/", "", "").status, 401);
}

// What the administration routes store and answer, and the mirror files of
// scripts.
TEST_P(ScriptServerTest, StoredRowsAnswersAndMirrorFiles) {
  if (type_ != "sqlite") GTEST_SKIP() << "the routes do not depend on the database";
  // Gives the members in the order of the answer. Comparing them as a list fixes that order too,
  // so a member that is added or moved fails the test.
  auto keys = [](const Reply& r) {
    std::vector<std::string> out;
    for (const auto& kv : r.Obj()) out.emplace_back(kv.key());
    return out;
  };
  // Keeps a missing file apart from an empty one. Both occur below: a script whose code is emptied
  // still has a file with nothing in it, while a deleted script has none. Binary mode compares the
  // bytes as written.
  auto mirror = [&](const std::string& id) -> std::optional<std::string> {
    std::ifstream f(dir_.File("scripts") + "/" + id + ".js", std::ios::binary);
    if (!f) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(f), {});
  };
  // Without "enabled" a script is stored disabled.
  Reply created =
      Call("POST", "/api/v1/scripts-admin/",
           json::Write(json::Object{{"name", "m"}, {"code", "return 7"}}), admin_token_);
  ASSERT_EQ(created.status, 201) << created.raw.body;
  EXPECT_EQ(keys(created), (std::vector<std::string>{"id", "name", "code", "enabled", "created_at",
                                                     "updated_at", "version"}));
  EXPECT_FALSE(created.Obj().at("enabled").as_bool());
  const std::string id = Reply::Printed(created.Obj().at("id"));
  EXPECT_EQ(mirror(id), "return 7");
  // A change without code empties it; without "enabled" disables it.
  Call("PATCH", "/api/v1/scripts-admin/" + id,
       json::Write(json::Object{{"name", "m"}, {"code", "return 8"}, {"enabled", true}}),
       admin_token_);
  EXPECT_EQ(mirror(id), "return 8");
  // A PATCH replaces the whole script and does not merge. Sending a name alone therefore turns
  // "return 8" and enabled into an empty code and disabled, and the mirror file follows.
  Reply patched = Call("PATCH", "/api/v1/scripts-admin/" + id,
                       json::Write(json::Object{{"name", "m2"}}), admin_token_);
  ASSERT_EQ(patched.status, 200) << patched.raw.body;
  EXPECT_EQ(Reply::Printed(patched.Obj().at("code")), "");
  EXPECT_FALSE(patched.Obj().at("enabled").as_bool());
  EXPECT_EQ(Reply::Printed(patched.Obj().at("created_at")),
            Reply::Printed(created.Obj().at("created_at")));
  EXPECT_EQ(mirror(id), "");

  // Endpoints: the method trimmed and in upper case; an update keeps the ID
  // and creation time and refuses a taken pair.
  auto endpoint = [&](const std::string& method, const std::string& path, const char* mode) {
    return json::Write(json::Object{
        {"method", method}, {"path_pattern", path}, {"script_id", id}, {"auth_mode", mode}});
  };
  Reply a = Call("POST", "/api/v1/scripts-admin/endpoints", endpoint(" post ", "/a", "public"),
                 admin_token_);
  ASSERT_EQ(a.status, 201) << a.raw.body;
  EXPECT_EQ(keys(a),
            (std::vector<std::string>{"id", "method", "path_pattern", "script_id", "auth_mode",
                                      "created_at", "script_name", "version"}));
  EXPECT_EQ(Reply::Printed(a.Obj().at("method")), "POST");
  EXPECT_EQ(Reply::Printed(a.Obj().at("script_name")), "m2");
  Reply b = Call("POST", "/api/v1/scripts-admin/endpoints", endpoint("GET", "/b", "public"),
                 admin_token_);
  ASSERT_EQ(b.status, 201) << b.raw.body;
  const std::string b_url = "/api/v1/scripts-admin/endpoints/" + Reply::Printed(b.Obj().at("id"));
  // This tries to move the second endpoint onto POST /a, which the first one holds because its "
  // post " was stored as POST.
  Reply taken = Call("PATCH", b_url, endpoint("POST", "/a", "public"), admin_token_);
  EXPECT_EQ(taken.status, 409);
  EXPECT_EQ(taken.Code(), "duplicate_endpoint");
  Reply moved = Call("PATCH", b_url, endpoint("put", "/c/:id", "authenticated"), admin_token_);
  ASSERT_EQ(moved.status, 200) << moved.raw.body;
  // The whole answer is compared in canonical form, so the order of members does not matter here
  // as it does with `keys`. The version goes from 1 at creation to 2 with this update.
  EXPECT_EQ(json::Write(moved.body),
            json::Write(json::Object{{"auth_mode", "authenticated"},
                                     {"created_at", b.Obj().at("created_at")},
                                     {"id", b.Obj().at("id")},
                                     {"method", "PUT"},
                                     {"path_pattern", "/c/:id"},
                                     {"script_id", json::Value(id)},
                                     {"script_name", "m2"},
                                     // the refused update counted nothing
                                     {"version", 2}}));

  // Hook bindings: a null table stays null; an update keeps the creation time.
  Reply h = Call("POST", "/api/v1/scripts-admin/hooks",
                 json::Write(json::Object{{"event_name", "record.updated"},
                                          {"meta_table_id", json::Value(items_)},
                                          {"script_id", json::Value(id)}}),
                 admin_token_);
  ASSERT_EQ(h.status, 201) << h.raw.body;
  EXPECT_EQ(keys(h),
            (std::vector<std::string>{"id", "event_name", "meta_table_id", "script_id", "position",
                                      "created_at", "script_name", "version"}));
  // A binding that names no position is stored with 0.
  EXPECT_EQ(h.Obj().at("position").as_int64(), 0);
  // The null turns a binding for one table into one for every table. It has to come back as null
  // and not as an empty string, which would name no table.
  Reply hp = Call("PATCH", "/api/v1/scripts-admin/hooks/" + Reply::Printed(h.Obj().at("id")),
                  json::Write(json::Object{{"event_name", "record.deleted"},
                                           {"meta_table_id", nullptr},
                                           {"script_id", json::Value(id)},
                                           {"position", 4}}),
                  admin_token_);
  ASSERT_EQ(hp.status, 200) << hp.raw.body;
  EXPECT_TRUE(hp.Obj().at("meta_table_id").is_null());
  EXPECT_EQ(hp.Obj().at("position").as_int64(), 4);
  EXPECT_EQ(Reply::Printed(hp.Obj().at("created_at")), Reply::Printed(h.Obj().at("created_at")));

  // Deleting the script removes its mirror file.
  EXPECT_EQ(Call("DELETE", "/api/v1/scripts-admin/" + id, "", admin_token_).status, 204);
  EXPECT_EQ(mirror(id), std::nullopt);
  // The second deletion finds no row and answers 404, so deleting is not silently repeatable.
  EXPECT_EQ(Call("DELETE", "/api/v1/scripts-admin/" + id, "", admin_token_).status, 404);

  // A mirror that cannot be written is logged and changes no answer.
  std::filesystem::remove_all(dir_.File("scripts"));
  // A plain file now stands where the directory should be, so creating the directory fails
  // whatever rights the test runs with. The directory had to be removed first, as a file cannot be
  // opened for writing under the name of a directory.
  std::ofstream(dir_.File("scripts")) << "in the way";
  LogCapture logs;
  Reply kept = Call("POST", "/api/v1/scripts-admin/",
                    json::Write(json::Object{{"name", "k"}, {"code", "1"}}), admin_token_);
  EXPECT_EQ(kept.status, 201) << kept.raw.body;
  // The script is stored and answered with 201 all the same. Exactly one line is expected, so a
  // single failed save must not be logged twice.
  EXPECT_EQ(logs.StartingWith("scripts: mkdir " + dir_.File("scripts") + ": ").size(), 1u);
}

// The test run's answer, byte for byte: members left out when empty.
TEST_P(ScriptServerTest, TestRunAnswers) {
  if (type_ != "sqlite") GTEST_SKIP() << "test runs do not depend on the database";
  struct Case {
    const char* code;
    const char* answer;
  };
  const Case cases[] = {
      {"return 1 + 1", R"({"logs":[],"return_value":2})"},
      {"log('a', 'b'); return response.status(201).json({ok: true})",
       R"({"logs":["a b"],"response":{"status":201,"body":{"ok":true}}})"},
      {"response.setHeader('X-A', '1').send(''); return null",
       R"({"logs":[],"response":{"status":200,"body":"","headers":{"X-A":"1"}}})"},
      {"response.json(null)", R"({"logs":[],"response":{"status":200}})"},
      {"return (",
       R"({"logs":null,"error":"SyntaxError: expected expression, got '}' at test-run:2:0"})"},
  };
  for (const Case& c : cases) {
    Reply r = Call("POST", "/api/v1/scripts-admin/run", json::Write(json::Object{{"code", c.code}}),
                   admin_token_);
    EXPECT_EQ(r.status, 200);
    // The raw body is compared, not the parsed one, so the order of members and the line feed at
    // the end count as well.
    EXPECT_EQ(r.raw.body, std::string(c.answer) + "\n") << c.code;
  }
}

// Each test runs once for every database named here, and the last argument puts that name into the
// test's own, as in Databases/ScriptServerTest.EndpointAnswers/sqlite. Tests about behaviour that
// does not depend on the database skip the two servers.
INSTANTIATE_TEST_SUITE_P(Databases, ScriptServerTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
