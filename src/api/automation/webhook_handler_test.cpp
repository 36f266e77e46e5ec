// The webhook endpoints through the whole server on a SQLite data source, and
// deliveries fired by record writes through the API to a loopback receiver.

#include "api/automation/webhook_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "api/route.h"
#include "lib/crypto/hash.h"
#include "lib/http/testing.h"
#include "testing/receiving_server.h"
#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Runs each test against a server with two synced tables: "items", which webhooks name in
// table_ids, and "other", which stays outside that list.
class WebhookServerTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // A fatal failure in the base SetUp only returns from that function, so without this test the
    // rest would run on a half-built fixture.
    if (HasFatalFailure()) return;
    UserExec("CREATE TABLE " + Q("items") + " (id INTEGER PRIMARY KEY, name TEXT)");
    UserExec("CREATE TABLE " + Q("other") + " (id INTEGER PRIMARY KEY)");
    // Must follow both CREATE TABLE statements: the map leads from a table's base name to the ID
    // the API knows it by, and a table created later would be missing from it.
    ids_ = Sync();
    hooks_ = "/api/v1/datasources/" + ds_id_ + "/webhooks";
  }
  Reply Admin(std::string_view method, const std::string& target, std::string_view body = "") {
    return Call(method, target, body, admin_token_);
  }
  // `rest` is pasted in before the closing brace, so it has to start with a comma: passing
  // ,"enabled":true yields {"target_url":"...","events":["record.created"],"enabled":true}.
  std::string HookBody(const std::string& url, const std::string& rest = "") {
    return R"({"target_url":")" + url + R"(","events":["record.created"])" + rest + "}";
  }

  std::map<std::string, std::string> ids_;
  std::string hooks_;
};

// Sends one refused creation per row and then checks that none of them stored a webhook. The end
// of the test flips the private-target setting to show that it takes effect between two requests.
TEST_P(WebhookServerTest, CreateValidatesEachField) {
  struct Case {
    std::string name;
    std::string target;  // "" = this data source's webhooks
    std::string body;
    int status;
    std::string code;
    std::string message;  // substring
  };
  const std::string items = ids_["items"];
  // Nearly every body breaks one rule. The row "URL checked before events" breaks two, an ftp URL
  // and an empty event list, and expects the URL's message, which pins the order of the checks.
  // "unknown table" puts a valid ID before "x" to show that the message names the wrong one.
  const std::vector<Case> cases = {
      {"ftp scheme", "", HookBody("ftp://example.com/x"), 400, "invalid_field",
       "target_url must use http or https"},
      {"bare path", "", HookBody("/hook"), 400, "invalid_field",
       "target_url must use http or https"},
      {"not a URL", "", HookBody("no url at all"), 400, "invalid_field",
       "target_url is not a valid URL"},
      {"metadata endpoint", "", HookBody("http://169.254.169.254/latest"), 400, "invalid_field",
       "target_url host \"169.254.169.254\" resolves to a link-local address (169.254.169.254)"},
      {"mapped metadata endpoint", "", HookBody("http://[::ffff:169.254.169.254]/"), 400,
       "invalid_field", "resolves to a link-local address (169.254.169.254)"},
      {"host that does not resolve", "", HookBody("http://no-such-host.invalid/in"), 400,
       "invalid_field", "could not resolve target_url host \"no-such-host.invalid\": "},
      {"no events", "", R"({"target_url":"http://127.0.0.1/","events":[]})", 400, "invalid_field",
       "at least one event is required"},
      {"events absent", "", R"({"target_url":"http://127.0.0.1/"})", 400, "invalid_field",
       "at least one event is required"},
      {"unknown event", "", R"({"target_url":"http://127.0.0.1/","events":["record.Created"]})",
       400, "invalid_field", "unknown event: \"record.Created\""},
      {"unknown table", "",
       HookBody("http://127.0.0.1/", R"(,"table_ids":[")" + items + R"(","x"])"), 400,
       "invalid_field", "unknown table_id: \"x\""},
      {"URL checked before events", "", R"({"target_url":"ftp://x/","events":[]})", 400,
       "invalid_field", "target_url must use http or https"},
      {"empty body", "", "", 400, "invalid_body", "request body is not valid JSON"},
      {"events not a list", "", R"({"target_url":"http://127.0.0.1/","events":"record.created"})",
       400, "invalid_body", "request body is not valid JSON"},
      {"unknown data source", "/api/v1/datasources/nope/webhooks", HookBody("http://127.0.0.1/"),
       404, "not_found", "data source not found"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Admin("POST", c.target.empty() ? hooks_ : c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code);
    // A substring is enough because some messages end in text that varies, such as the resolver's
    // own reason after "could not resolve target_url host".
    EXPECT_THAT(r.Message(), HasSubstr(c.message));
  }
  // Counted before the setting is changed, since the last request of this test does store a
  // webhook.
  EXPECT_EQ(Count("webhooks"), 0);

  // The live setting refuses loopback targets at once, and allows them again.
  ASSERT_EQ(Admin("PUT", "/api/v1/security-settings", R"({"webhook_allow_private_targets":false})")
                .status,
            200);
  // The same URL is refused here and accepted below, so the setting alone makes the difference. No
  // record is written in this test, so nothing has to listen on the port.
  Reply refused = Admin("POST", hooks_, HookBody("http://127.0.0.1:9/"));
  EXPECT_EQ(refused.status, 400);
  EXPECT_THAT(refused.Message(), HasSubstr("resolves to a loopback address (127.0.0.1)"));
  ASSERT_EQ(
      Admin("PUT", "/api/v1/security-settings", R"({"webhook_allow_private_targets":true})").status,
      200);
  EXPECT_EQ(Admin("POST", hooks_, HookBody("http://127.0.0.1:9/")).status, 201);
}

// Follows one webhook from creation through four updates to deletion. The steps build on each
// other: each PATCH starts from the secret the previous one left, so they cannot be reordered
// freely.
TEST_P(WebhookServerTest, LifecycleNeverShowsTheSecret) {
  const std::string items = ids_["items"];
  Reply created = Admin("POST", hooks_, HookBody("http://127.0.0.1:9/in", R"(,"secret":"s3")"));
  ASSERT_EQ(created.status, 201) << created.raw.body;
  const std::string id = created.Obj().at("id").as_string().c_str();
  // Matches the whole body, so key order, the null fields and the closing newline are pinned too.
  // IDs are 36 characters of lower-case hex and dashes; times are 20 characters, from a date of
  // 10, a T, a time of 8 and a Z.
  EXPECT_TRUE(std::regex_match(
      created.raw.body,
      std::regex(R"(\{"id":"[0-9a-f-]{36}","data_source_id":"[0-9a-f-]{36}","target_url":)"
                 R"("http://127.0.0.1:9/in","events":\["record.created"\],"table_ids":null,)"
                 R"("has_secret":true,"enabled":true,"last_triggered_at":null,)"
                 R"("last_status_code":null,"last_error":null,"created_at":"[0-9T:Z-]{20}",)"
                 R"("updated_at":"[0-9T:Z-]{20}","version":1\}\n)")))
      << created.raw.body;
  // Read straight from the metadata database because the API does not return it. The steps below
  // search their answers for this sealed text.
  const std::string stored_secret =
      sql::AsText(QueryValue("SELECT encrypted_secret FROM webhooks WHERE id = ?", {id}));
  ASSERT_FALSE(stored_secret.empty());

  struct Step {
    std::string name;
    std::string body;
    bool has_secret;
    bool enabled;
    std::string table_ids;  // printed
  };
  // The secret goes from set to kept, kept, removed and set again, so has_secret reads true, true,
  // false, true. Only the second step sends enabled, so the other three switch the webhook off.
  // The first step narrows the tables to one and the second, by leaving table_ids out, widens them
  // to all.
  const std::vector<Step> steps = {
      {"secret absent keeps it, enabled absent disables",
       HookBody("http://127.0.0.1:9/in", R"(,"table_ids":[")" + items + R"("])"), true, false,
       R"([")" + items + R"("])"},
      {"secret null keeps it, table_ids absent widens",
       HookBody("http://127.0.0.1:9/in", R"(,"secret":null,"enabled":true)"), true, true, "null"},
      {"empty secret removes it", HookBody("http://127.0.0.1:9/in", R"(,"secret":"")"), false,
       false, "null"},
      {"a new secret sets it", HookBody("http://127.0.0.1:9/in", R"(,"secret":"n")"), true, false,
       "null"},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    Reply r = Admin("PATCH", hooks_ + "/" + id, s.body);
    ASSERT_EQ(r.status, 200) << r.raw.body;
    EXPECT_EQ(r.Obj().at("has_secret").as_bool(), s.has_secret);
    EXPECT_EQ(r.Obj().at("enabled").as_bool(), s.enabled);
    // Compared in printed form so that one string field can expect either a JSON list or null.
    EXPECT_EQ(Reply::Printed(r.Obj().at("table_ids")), s.table_ids);
    EXPECT_THAT(r.raw.body, Not(HasSubstr("s3")));
    // The opening quote matters: "has_secret" is in each answer, but there an underscore and not a
    // quote stands before secret.
    EXPECT_THAT(r.raw.body, Not(HasSubstr("\"secret\"")));
    EXPECT_THAT(r.raw.body, Not(HasSubstr(stored_secret)));
  }
  Reply list = Admin("GET", hooks_);
  ASSERT_EQ(list.status, 200);
  EXPECT_THAT(list.raw.body, Not(HasSubstr(stored_secret)));
  // Still one webhook after four updates: PATCH replaces the row and adds none.
  EXPECT_EQ(list.Obj().at("webhooks").as_array().size(), 1u);

  // Another data source's path does not reach it.
  const std::string wrong = "/api/v1/datasources/other-ds/webhooks/" + id;
  // The webhook ID is real and only the data source is wrong, so this exercises the comparison in
  // PathWebhook. The DELETE on the same path must not remove the row either, or the deletion
  // further down would not answer 200.
  EXPECT_EQ(Admin("PATCH", wrong, HookBody("http://127.0.0.1:9/")).Code(), "not_found");
  EXPECT_EQ(Admin("DELETE", wrong).Code(), "not_found");
  EXPECT_EQ(Admin("PATCH", hooks_ + "/nope", HookBody("http://127.0.0.1:9/")).Message(),
            "webhook not found");
  Reply del = Admin("DELETE", hooks_ + "/" + id);
  EXPECT_EQ(del.status, 200);
  EXPECT_EQ(del.raw.body, "{\"status\":\"ok\"}\n");
  // A second deletion finds no row and answers 404, not another 200.
  EXPECT_EQ(Admin("DELETE", hooks_ + "/" + id).status, 404);
  // An empty list prints as [] and not as null.
  EXPECT_EQ(Admin("GET", hooks_).raw.body, "{\"webhooks\":[]}\n");
}

// Writes four records' worth of changes through the API: three on the listed table and one on
// another. Three signed deliveries must arrive, each with its event, table and record.
TEST_P(WebhookServerTest, RecordWritesAreDeliveredSigned) {
  testing::ReceivingServer receiver;
  const std::string items = ids_["items"];
  Reply hook = Admin("POST", hooks_,
                     R"({"target_url":")" + receiver.URL() +
                         R"(","events":["record.created","record.updated","record.deleted"],)"
                         R"("table_ids":[")" +
                         items + R"("],"secret":"topsecret"})");
  ASSERT_EQ(hook.status, 201) << hook.raw.body;
  const std::string records = "/api/v1/tables/" + items + "/records";
  ASSERT_EQ(Admin("POST", records, R"({"id":1,"name":"a<b"})").status, 201);
  ASSERT_EQ(Admin("PATCH", records + "/1", R"({"name":"c"})").status, 200);
  ASSERT_EQ(Admin("DELETE", records + "/1").status, 204);
  // Another table of the same data source is outside the webhook's list.
  ASSERT_EQ(Admin("POST", "/api/v1/tables/" + ids_["other"] + "/records", R"({"id":5})").status,
            201);
  // Deliveries are not part of the API's answer, so the test waits for three requests before it
  // looks at them.
  ASSERT_TRUE(receiver.WaitFor(3));

  auto got = receiver.Requests();
  std::vector<std::string> seen;
  for (const auto& r : got) {
    // The HMAC is taken over the body exactly as received, before any parsing, since printing it
    // again could change bytes. Its key is the plain secret from the request, not the encrypted
    // text that is stored.
    EXPECT_EQ(r.headers.Get("X-Webhook-Signature"),
              "sha256=" + crypto::HexEncode(crypto::HmacSha256("topsecret", r.body)));
    auto v = json::Parse(r.body);
    ASSERT_TRUE(v.ok()) << r.body;
    const json::Object& o = v->get_object();
    // T gives the table's name in the data source, which may differ from the base name; "main" is
    // SQLite's default schema.
    EXPECT_EQ(Reply::Printed(o.at("table")),
              R"({"schema_name":"main","table_name":")" + T("items") + R"("})");
    // Event and record are joined into one string, so a right record under the wrong event would
    // fail.
    seen.push_back(std::string(o.at("event").as_string()) + " " + Reply::Printed(o.at("record")));
  }
  // Unordered, because the order of arrival is not pinned. The deleted record carries the values
  // it last had, with the name "c" from the PATCH.
  EXPECT_THAT(seen, ::testing::UnorderedElementsAre(R"(record.created {"id":1,"name":"a\u003cb"})",
                                                    R"(record.updated {"id":1,"name":"c"})",
                                                    R"(record.deleted {"id":1,"name":"c"})"));
  // The outcome is written after the answer arrived.
  for (int i = 0; i < 100; ++i) {
    // Polls for at most 100 times 20 ms, about 2 seconds. Running out of tries is no failure here;
    // the checks below then report it. The query needs no WHERE because this test creates a single
    // webhook.
    if (sql::AsText(QueryValue("SELECT last_status_code FROM webhooks")) == "200") break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  Reply list = Admin("GET", hooks_);
  const json::Object& w = list.Obj().at("webhooks").as_array()[0].as_object();
  EXPECT_EQ(Reply::Printed(w.at("last_status_code")), "200");
  EXPECT_TRUE(w.at("last_error").is_null());
  EXPECT_TRUE(w.at("last_triggered_at").is_string());
  // Counted again at the end, when a delivery for the write to "other" would have had more time to
  // show up.
  EXPECT_EQ(receiver.Requests().size(), 3u);
}

// SQLite alone, which fits the "main" schema expected above; the lambda makes the parameter the
// suffix of the test names.
INSTANTIATE_TEST_SUITE_P(SQLite, WebhookServerTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

// The handler alone over the metadata store, for what the server cannot be
// brought to: the fallback key and a failing table listing.
class WebhookHandlerTest : public metastore::MigratedDbTest {
 protected:
  // Stores the data source "ds-1" that Call puts in each request, since CreateWebhook answers 404
  // without it.
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    ds_repo_.emplace(db_);
    meta_.emplace(db_);
    webhooks_.emplace(db_);
    metastore::DataSource ds;
    ds.id = "ds-1";
    ds.name = "d";
    ds.db_type = sql::DbType::kSQLite;
    ds.status = "ready";
    ds.created_at = ds.updated_at = NowText();
    OX_ASSERT_OK(ds_repo_->Create(ctx_, ds));
  }
  // The handler keeps references to the fixture's repositories and rule, so it must not outlive
  // the test. It can be returned by value although it cannot be copied, because the returned
  // temporary is built directly in the caller's variable.
  WebhookHandler Handler(bool fallback_key) {
    return WebhookHandler(WebhookHandler::Deps{.ds_repo = *ds_repo_,
                                               .meta_repo = *meta_,
                                               .webhooks = *webhooks_,
                                               .rule = rule_,
                                               .enc_key = std::string(32, 'f'),
                                               .enc_key_is_fallback = fallback_key});
  }
  // Runs one handler method without a router: the path parameters are set by hand, and the POST
  // and "/" are placeholders that the methods under test do not read. A failed Status comes back
  // as the recorded error answer, so callers see a code and a body in either case.
  std::pair<int, std::string> Call(WebhookHandler& h,
                                   Status (WebhookHandler::*fn)(http::Request&,
                                                                http::ResponseWriter&),
                                   std::string body, std::string webhook_id = "") {
    http::Request req = http::MakeRequest("POST", "/", std::move(body));
    req.params = {{"id", "ds-1"}, {"webhookId", webhook_id}};
    http::ResponseRecorder w;
    RunRoute(h, fn, req, w);
    return {w.code(), w.body()};
  }
  // As with HookBody, `rest` must be empty or start with a comma.
  static std::string Body(std::string rest) {
    return R"({"target_url":"http://127.0.0.1/","events":["record.created"])" + rest + "}";
  }

  // Built in SetUp, once the database is open.
  std::optional<metastore::DataSourceRepo> ds_repo_;
  std::optional<metastore::MetaRepo> meta_;
  std::optional<metastore::WebhookRepo> webhooks_;
  webhook::TargetRule rule_{nullptr};
};

TEST_F(WebhookHandlerTest, SecretsAreRefusedUnderTheFallbackKey) {
  WebhookHandler h = Handler(true);
  auto refused = Call(h, &WebhookHandler::CreateWebhook, Body(R"(,"secret":"x")"));
  EXPECT_EQ(refused.first, 400);
  EXPECT_THAT(refused.second, HasSubstr("\"insecure_encryption_key\""));
  EXPECT_EQ(Count("webhooks"), 0);
  auto plain = Call(h, &WebhookHandler::CreateWebhook, Body(""));
  ASSERT_EQ(plain.first, 201) << plain.second;
  std::string id = std::string(json::Parse(plain.second)->at("id").as_string());
  // Removing a secret encrypts nothing, so it works under the fallback key; setting a new one on
  // the next line is refused.
  EXPECT_EQ(Call(h, &WebhookHandler::UpdateWebhook, Body(R"(,"secret":"")"), id).first, 200);
  EXPECT_EQ(Call(h, &WebhookHandler::UpdateWebhook, Body(R"(,"secret":"y")"), id).first, 400);
}

TEST_F(WebhookHandlerTest, FailedTableListingIsAServerError) {
  WebhookHandler h = Handler(false);
  // Makes the table listing fail while the data source lookup before it still works.
  Exec("DROP TABLE meta_tables");
  auto r = Call(h, &WebhookHandler::CreateWebhook, Body(R"(,"table_ids":["t1"])"));
  EXPECT_EQ(r.first, 500);
  EXPECT_THAT(r.second, HasSubstr("\"lookup_failed\""));
  // Both layers show: the handler's "look up tables" in front of the repository's own message.
  EXPECT_THAT(r.second, HasSubstr("look up tables: list tables for data source:"));
  // Without table IDs nothing is looked up.
  EXPECT_EQ(Call(h, &WebhookHandler::CreateWebhook, Body("")).first, 201);
}

// Drives each handler method into a failing or vanished webhooks table and checks status, code and
// message. One webhook is created first and serves all cases, so each case has to leave it as it
// was.
TEST_F(WebhookHandlerTest, StoreFailuresAndRowsGoneMeanwhile) {
  WebhookHandler h = Handler(false);
  auto created = Call(h, &WebhookHandler::CreateWebhook, Body(""));
  ASSERT_EQ(created.first, 201) << created.second;
  const std::string id = std::string(json::Parse(created.second)->at("id").as_string());
  using Method = Status (WebhookHandler::*)(http::Request&, http::ResponseWriter&);
  struct Case {
    std::string name;
    std::string setup;     // run on the metadata database before the call
    std::string teardown;  // and after it
    Method method;
    int status;
    std::string code;
    std::string message;  // substring
  };
  // A trigger that ignores the statement stands for another request that
  // removed the row between the lookup and the write.
  const std::string keep_rows =
      "CREATE TRIGGER keep_rows BEFORE DELETE ON webhooks BEGIN SELECT RAISE(IGNORE); END; "
      "CREATE TRIGGER keep_values BEFORE UPDATE ON webhooks BEGIN SELECT RAISE(IGNORE); END";
  const std::string drop_triggers = "DROP TRIGGER keep_rows; DROP TRIGGER keep_values";
  // Renaming the table makes statements on it fail, yet keeps its rows, so the reverse rename
  // restores everything for the next case.
  const std::string hide = "ALTER TABLE webhooks RENAME TO webhooks_away";
  const std::string unhide = "ALTER TABLE webhooks_away RENAME TO webhooks";
  // With the triggers in place the lookup still finds the row but the write changes none, which
  // the store reports as not found, hence 404. With the table hidden, update and delete already
  // fail at the lookup, so they answer `lookup_failed`; creation gets past its data source lookup
  // and fails at the insert.
  const std::vector<Case> cases = {
      {"deleted before the delete", keep_rows, drop_triggers, &WebhookHandler::DeleteWebhook, 404,
       "not_found", "webhook not found"},
      {"deleted before the update", keep_rows, drop_triggers, &WebhookHandler::UpdateWebhook, 404,
       "not_found", "webhook not found"},
      {"list fails", hide, unhide, &WebhookHandler::ListWebhooks, 500, "list_failed",
       "list webhooks:"},
      {"insert fails", hide, unhide, &WebhookHandler::CreateWebhook, 500, "create_failed",
       "insert webhook:"},
      {"lookup before update fails", hide, unhide, &WebhookHandler::UpdateWebhook, 500,
       "lookup_failed", "get webhook:"},
      {"lookup before delete fails", hide, unhide, &WebhookHandler::DeleteWebhook, 500,
       "lookup_failed", "get webhook:"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OX_ASSERT_OK(db_->ExecScript(ctx_, c.setup));
    auto [status, body] = Call(h, c.method, Body(""), id);
    // Undone before the answer is checked, so the next case starts from an intact table whatever
    // this one returned.
    OX_ASSERT_OK(db_->ExecScript(ctx_, c.teardown));
    EXPECT_EQ(status, c.status) << body;
    EXPECT_THAT(body, HasSubstr("\"code\":\"" + c.code + "\""));
    EXPECT_THAT(body, HasSubstr(c.message));
  }
  // The row is still there, unchanged.
  auto stored = Must(webhooks_->Get(ctx_, id));
  ASSERT_TRUE(stored.has_value());
  // The update sent no enabled flag and would have switched the webhook off, so a value still true
  // shows that nothing was written.
  EXPECT_TRUE(stored->enabled);
}

}  // namespace
}  // namespace oxvane::handlers::records_testing
