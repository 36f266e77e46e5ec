/*
 * Checks the scripting layer, from its plain functions up to whole script runs. The first tests
 * feed tables of inputs to path matching, log formatting and the rules for answer headers, with no
 * database or script engine. The fixture further down builds a Registry over a migrated metadata
 * database; its tests send code through RunAdHoc or call TableAccess directly. A script run is
 * compared as one JSON string, so a change in key order, escaping or error wording fails here too.
 */
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "datasource/manager.h"
#include "datasource/sources.h"
#include "lib/http/answer_headers.h"
#include "lib/json/json.h"
#include "lib/mozjs/engine.h"
#include "metastore/auto_number_def_repo.h"
#include "recordstore/record_store.h"
#include "scripting/http_answer.h"
#include "scripting/log_format.h"
#include "scripting/path_pattern.h"
#include "scripting/registry.h"
#include "testing/meta_db.h"
#include "testing/table_models.h"

namespace oxvane::scripting {
namespace {

using boost::json::value;

// A valid pattern has an empty expected error, so one comparison covers both outcomes: a row fails
// if a good pattern is refused, a bad one passes or the wording changes.
TEST(PathPatternTest, Validation) {
  struct Case {
    const char* pattern;
    const char* error;  // "" when valid
  };
  const Case cases[] = {
      {"/", ""},
      {"/hello", ""},
      {"/orders/:id/items/*", ""},
      {"/a:b/c*", ""},  // ":" and "*" after the first character are literal
      {"//a//", ""},    // leading and trailing slashes do not count
      {"/a//b", "path_pattern must not contain empty segments (\"//\")"},
      {"/a/*/b", "\"*\" is only allowed as the last segment"},
      {"/a/:", "\":\" must be followed by a parameter name"},
      {"/:id/:id", "parameter name \"id\" is used more than once"},
  };
  for (const Case& c : cases) {
    Status st = ValidatePathPattern(c.pattern);
    EXPECT_EQ(st.ok() ? "" : st.message(), c.error) << c.pattern;
  }
}

// An empty expectation means no match, while "{}" means a match that bound nothing. The two must
// stay apart: "/" fits "/" with "{}" but does not fit "/x".
TEST(PathPatternTest, Matching) {
  struct Case {
    const char* pattern;
    const char* path;
    const char* params;  // JSON of the parameters, or "" for no match
  };
  const Case cases[] = {
      {"/demo/hello", "/demo/hello/", "{}"},
      {"/orders/:id", "/orders/7", "{\"id\":\"7\"}"},
      {"/orders/:id", "/orders", ""},
      {"/orders/:id", "/orders/7/x", ""},
      {"/files/*", "/files", "{\"*\":\"\"}"},
      {"/files/*", "/files/x/y", "{\"*\":\"x/y\"}"},
      {"/a/:x/b", "/a//b", "{\"x\":\"\"}"},  // "//" inside gives an empty parameter
      {"/a/:x/c", "/a/b//c", ""},
      {"/", "/", "{}"},
      {"/", "/x", ""},
      {"/Hello", "/hello", ""},
      {"/a/:", "/a/x", ""},      // a parameter needs a name
      {"/a/*/b", "/a/x/b", ""},  // "*" before the end is a literal
      {"/a/*/b", "/a/*/b", "{}"},
      {"/:x/:x", "/1/2", "{\"x\":\"2\"}"},
  };
  for (const Case& c : cases) {
    // Pattern and path are split by the same function, which is why the trailing slash of
    // "/demo/hello/" makes no difference. The pattern is not validated first, so rows such as
    // "/a/:" fix what the matcher does with patterns that ValidatePathPattern refuses.
    auto m = MatchPattern(SplitPattern(c.pattern), SplitPattern(c.path));
    std::string got;
    if (m) {
      boost::json::object o;
      // Assigning by name keeps the last value of a repeated parameter: "/:x/:x" on "/1/2" ends as
      // x = "2".
      for (const auto& [k, v] : *m) o[k] = v;
      got = json::Write(o);
    }
    EXPECT_EQ(got, c.params) << c.pattern << " " << c.path;
  }
}

TEST(PathPatternTest, TheOldestEndpointOfTheLowestClassWins) {
  // Fills in just the two fields these rows need; the ID doubles as the expected answer.
  auto ep = [](std::string id, std::string pattern) {
    metastore::CustomEndpointWithScript e;
    e.id = std::move(id);
    e.path_pattern = std::move(pattern);
    return e;
  };
  struct Case {
    // The order of the vector stands for age, as ep sets no creation time. Reordering the entries
    // of a row changes what it tests.
    std::vector<metastore::CustomEndpointWithScript> oldest_first;
    const char* path;
    const char* want;
  };
  const Case cases[] = {
      {{ep("param", "/orders/:id"), ep("literal", "/orders/new")}, "/orders/new", "literal"},
      {{ep("param", "/orders/:id"), ep("literal", "/orders/new")}, "/orders/5", "param"},
      {{ep("ax", "/a/:x"), ep("yb", "/:y/b")}, "/a/b", "ax"},
      {{ep("yb", "/:y/b"), ep("ax", "/a/:x")}, "/a/b", "yb"},
      {{ep("star", "/*"), ep("astar", "/a/*")}, "/a/b", "star"},
      {{ep("star", "/a/*"), ep("param", "/a/:x")}, "/a/b", "param"},
      {{ep("x", "/x")}, "/y", ""},
  };
  for (const Case& c : cases) {
    // No match is turned into an empty ID, so the row that asks "/x" for "/y" needs no check of
    // its own.
    auto m = MatchEndpoint(c.oldest_first, c.path);
    EXPECT_EQ(m ? m->endpoint->id : "", c.want) << c.path;
  }
}

// Both formatters get the same arguments and differ in where they put spaces. The stored form puts
// one between two neighbours when neither is a string, so "n=", 1, 2, "!" becomes "n=1 2!"; the
// test-run form separates all of them, giving "n= 1 2 !".
TEST(LogFormatTest, DefaultTextForm) {
  struct Case {
    std::vector<value> args;
    const char* stored;
    const char* test_run;
  };
  // Objects print with sorted keys: the row that gives b before a expects "map[a:[1] b:2]". An
  // exponent has at least two digits, so -1.5e-7 reads "-1.5e-07", and an empty argument list
  // gives an empty line.
  const Case cases[] = {
      {{"a", "b"}, "ab", "a b"},
      {{1, 2}, "1 2", "1 2"},
      {{"n=", 1, 2, "!"}, "n=1 2!", "n= 1 2 !"},
      {{nullptr}, "<nil>", "<nil>"},
      {{true, 0.5}, "true 0.5", "true 0.5"},
      {{value(boost::json::array{1, "x", nullptr})}, "[1 x <nil>]", "[1 x <nil>]"},
      {{value{{"b", 2}, {"a", value(boost::json::array{1})}}}, "map[a:[1] b:2]", "map[a:[1] b:2]"},
      {{1e21, -1.5e-7}, "1e+21 -1.5e-07", "1e+21 -1.5e-07"},
      {{}, "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(FormatLogLine(c.args), c.stored);
    EXPECT_EQ(FormatTestLogLine(c.args), c.test_run);
  }
}

TEST(HttpAnswerTest, HeaderNamesAndWhatScriptsMaySet) {
  // Letters after a hyphen and at the start become capitals, the others lower case. A space is not
  // allowed in a header name, so "bad name" comes back unchanged.
  EXPECT_EQ(CanonicalHeaderKey("content-TYPE"), "Content-Type");
  EXPECT_EQ(CanonicalHeaderKey("x-a-b"), "X-A-B");
  EXPECT_EQ(CanonicalHeaderKey("bad name"), "bad name");
  struct Case {
    const char* name;
    const char* value;
    bool allowed;
    // Matters for the Location rows, where the status decides: 302 and 307 may carry the header,
    // 200 and 201 may not.
    int status = 200;
  };
  // The value counts as well as the name: X-Custom is allowed with "1" but refused with a line
  // break, which would begin a second header. The Access-Control rule looks at the start of the
  // name, so "Access-Control" is refused and "X-Access-Control-Allow-Origin" is not.
  const Case cases[] = {
      {"X-Custom", "1", true},
      // What describes the answer's own content.
      {"Cache-Control", "max-age=60", true},
      {"ETag", "\"v1\"", true},
      {"Last-Modified", "Wed, 16 Dec 2026 10:00:00 GMT", true},
      {"Expires", "0", true},
      {"Vary", "Accept", true},
      {"Content-Language", "de", true},
      {"Location", "/elsewhere", true, 302},
      {"Location", "/elsewhere", true, 307},
      {"Location", "/elsewhere", false, 200},
      {"Location", "/elsewhere", false, 201},
      // Anything that acts beyond the answer: a worker's scope over the whole
      // origin, reloads, preloads, a proxy's internal redirects, our own.
      {"Service-Worker-Allowed", "/", false},
      {"service-worker-allowed", "/", false},
      {"Refresh", "0; url=https://evil.example", false},
      {"Link", "</sw.js>; rel=serviceworker", false},
      {"Cross-Origin-Resource-Policy", "cross-origin", false},
      {"Cross-Origin-Embedder-Policy", "unsafe-none", false},
      {"Origin-Agent-Cluster", "?0", false},
      {"Alt-Svc", "h2=\"evil.example:443\"", false},
      {"WWW-Authenticate", "Basic", false},
      {"X-Accel-Redirect", "/internal/meta.db", false},
      {"X-Sendfile", "/var/lib/oxvane/meta.db", false},
      {"X-LiteSpeed-Location", "/x", false},
      {"X-XSS-Protection", "0", false},
      {"X-Permitted-Cross-Domain-Policies", "all", false},
      {"X-DNS-Prefetch-Control", "on", false},
      {"X-Oxvane-Remote", "Prod", false},
      {"Content-Type", "text/html", true},
      {"Set-Cookie", "a=b", false},
      {"Content-Security-Policy", "default-src *", false},
      {"X-Frame-Options", "ALLOWALL", false},
      {"Strict-Transport-Security", "max-age=0", false},
      {"X-Content-Type-Options", "", false},
      {"Referrer-Policy", "unsafe-url", false},
      {"Permissions-Policy", "camera=*", false},
      {"Cross-Origin-Opener-Policy", "unsafe-none", false},
      {"Content-Length", "0", false},
      {"Transfer-Encoding", "chunked", false},
      {"X-Custom", "a\r\nSet-Cookie: x=y", false},
      {"Bad Name", "1", false},
      // What acts on the browser or the origin beyond this answer.
      {"Clear-Site-Data", "\"*\"", false},
      {"NEL", R"({"report_to":"x","max_age":86400})", false},
      {"Report-To", R"({"group":"x","endpoints":[{"url":"https://evil.example"}]})", false},
      {"Reporting-Endpoints", "x=\"https://evil.example\"", false},
      {"Access-Control-Allow-Origin", "*", false},
      {"Access-Control-Allow-Credentials", "true", false},
      {"Access-Control-Expose-Headers", "Set-Cookie", false},
      // Framing and hop-by-hop headers belong to the server.
      {"Content-Encoding", "gzip", false},
      {"Connection", "close", false},
      {"Keep-Alive", "timeout=1", false},
      {"Proxy-Connection", "close", false},
      {"Proxy-Authenticate", "Basic", false},
      {"Proxy-Authorization", "Basic eA==", false},
      {"TE", "trailers", false},
      {"Trailer", "X-Custom", false},
      {"Upgrade", "websocket", false},
      // Names are compared without regard to case (endpoint modules send any).
      {"clear-site-data", "\"cookies\"", false},
      {"SET-COOKIE", "a=b", false},
      {"access-control-allow-origin", "*", false},
      {"Access-Control", "1", false},
      {"X-Access-Control-Allow-Origin", "*", true},
      {"Content-Disposition", "attachment", true},
  };
  for (const Case& c : cases) {
    // The status is printed with the name because Location appears four times with different
    // results.
    EXPECT_EQ(ScriptMaySetHeader(c.name, c.value, c.status), c.allowed)
        << c.name << " " << c.status;
  }
  // Types a browser runs as documents get the sandbox; data and files do not.
  for (const char* type :
       {"text/html", "TEXT/HTML; charset=utf-8", " text/html ;x=1", "application/xhtml+xml",
        "image/svg+xml", "text/xml", "application/xml", "application/atom+xml"}) {
    // Case, surrounding blanks and parameters do not matter: " text/html ;x=1" counts as
    // text/html.
    EXPECT_TRUE(http::IsDocumentType(type)) << type;
  }
  for (const char* type : {"", "text/plain", "application/json", "text/csv", "image/png",
                           "application/octet-stream", "text/htmlx", "application/pdf"}) {
    // The whole type has to match, not just its beginning, so "text/htmlx" is no document; nor is
    // an empty type.
    EXPECT_FALSE(http::IsDocumentType(type)) << type;
  }
  // Only final statuses: an informational one is no answer.
  for (int64_t status : {100, 101, 103, 199, 600, 0, -1}) {
    // 199 and 600 lie just outside the accepted range, whose ends, 200 and 599, are checked below.
    EXPECT_FALSE(ScriptMayAnswerStatus(status)) << status;
  }
  for (int64_t status : {200, 204, 302, 404, 599}) EXPECT_TRUE(ScriptMayAnswerStatus(status));
}

// Test runs need no user table: everything but the table calls' successes.
class TestRunTest : public metastore::MigratedDbTest {
 protected:
  // The base class goes first because the repositories are built over its db_. After that the
  // order follows the references: sources before the store, the store before TableAccess, and the
  // Registry last, as its constructor starts the hook workers. InitEngine runs once per test of
  // this fixture, so it has to bear repeated calls in one process.
  void SetUp() override {
    MigratedDbTest::SetUp();
    mozjs::InitEngine();
    pools_ = std::make_unique<datasource::Manager>(std::chrono::seconds(5));
    meta_ = std::make_unique<metastore::MetaRepo>(db_);
    ds_ = std::make_unique<metastore::DataSourceRepo>(db_);
    perms_ = std::make_unique<metastore::TablePermissionRepo>(db_);
    group_perms_ = std::make_unique<metastore::GroupTablePermissionRepo>(db_);
    scripts_ = std::make_unique<metastore::ScriptRepo>(db_);
    hooks_ = std::make_unique<metastore::HookBindingRepo>(db_);
    // A fixed key of 32 bytes. The unreachable data source test relies on its stored password not
    // being sealed under this key.
    sources_ = std::make_unique<datasource::Sources>(datasource::Sources::Deps{
        .data_sources = *ds_, .manager = *pools_, .enc_key = std::string(32, 'k')});
    models_ = std::make_unique<testing::TableModelsOver>(db_);
    auto_numbers_ = std::make_unique<metastore::AutoNumberDefRepo>(db_);
    store_ = std::make_unique<recordstore::RecordStore>(recordstore::RecordStore::Deps{
        .models = models_->models, .sources = *sources_, .auto_numbers = *auto_numbers_});
    table_ = std::make_unique<TableAccess>(TableAccess::Deps{*store_, *perms_, *group_perms_});
    registry_ = std::make_unique<Registry>(Registry::Deps{*scripts_, *hooks_, *table_, timeout_});
  }
  // The Registry goes before the database is torn down, because its destructor joins the hook
  // workers, which work through repositories over that database.
  void TearDown() override {
    registry_.reset();
    MigratedDbTest::TearDown();
  }

  // The test run's answer in a compact text form.
  std::string Run(std::string_view code) {
    TestRunResult r = registry_->RunAdHoc(ctx_, code);
    boost::json::object o;
    // Missing logs become null and an empty list stays [], which keeps a compile failure apart
    // from a run that logged nothing.
    if (r.logs) {
      boost::json::array logs;
      for (const auto& l : *r.logs) logs.push_back(value(l));
      o["logs"] = std::move(logs);
    } else {
      o["logs"] = nullptr;
    }
    // The key is left out when there is no value, so "return null" and a script without a return
    // read the same.
    if (r.return_value) o["return"] = *r.return_value;
    if (r.response) {
      boost::json::object h;
      for (const auto& [k, v] : r.response->headers) h[k] = v;
      o["response"] = {{"status", r.response->status_code},
                       {"body", r.response->body},
                       {"json", r.response->as_json},
                       {"headers", h}};
    }
    if (!r.error.empty()) o["error"] = r.error;
    return json::Write(o);
  }

  // The endless loop test has bounds in milliseconds that fit this limit; change them together.
  std::chrono::milliseconds timeout_{3000};
  // Members are destroyed in reverse order, so an object that keeps references is declared after
  // the ones it refers to. Keep that order when adding a member.
  std::unique_ptr<datasource::Manager> pools_;
  std::unique_ptr<metastore::MetaRepo> meta_;
  std::unique_ptr<metastore::DataSourceRepo> ds_;
  std::unique_ptr<datasource::Sources> sources_;
  std::unique_ptr<metastore::TablePermissionRepo> perms_;
  std::unique_ptr<metastore::GroupTablePermissionRepo> group_perms_;
  std::unique_ptr<metastore::ScriptRepo> scripts_;
  std::unique_ptr<metastore::HookBindingRepo> hooks_;
  std::unique_ptr<testing::TableModelsOver> models_;
  std::unique_ptr<metastore::AutoNumberDefRepo> auto_numbers_;
  std::unique_ptr<recordstore::RecordStore> store_;
  std::unique_ptr<TableAccess> table_;
  std::unique_ptr<Registry> registry_;
};

TEST_F(TestRunTest, ScriptsAndWhatTheyGive) {
  struct Case {
    const char* code;
    const char* want;
  };
  const Case cases[] = {
      {"return 1 + 1", R"({"logs":[],"return":2})"},
      {"1 + 1", R"({"logs":[]})"},
      {"return null", R"({"logs":[]})"},
      {"log('a', 'b'); log(1, 2); log(null); log({b: 1, a: [true]})",
       R"({"logs":["a b","1 2","\u003cnil\u003e","map[a:[true] b:1]"]})"},
      {"return response.status(201).json({ok: true})",
       R"({"logs":[],"response":{"body":{"ok":true},"headers":{},"json":true,"status":201}})"},
      {"response.setHeader('X-A', 1).setHeader('X-A', 'two').send('hi'); return 5",
       R"({"logs":[],"response":{"body":"hi","headers":{"X-A":"two"},"json":false,"status":200},"return":5})"},
      {"response.send('t'); response.json([1]);",
       R"({"logs":[],"response":{"body":[1],"headers":{},"json":true,"status":200}})"},
      // Assigning the state does not count as writing.
      {"response.body = 'x'; response.statusCode = 404; return response.statusCode",
       R"({"logs":[],"return":404})"},
      {"return [request.method, request.path, request.body, event.name, event.table.id]",
       R"({"logs":[],"return":["GET","/",null,"record.created",""]})"},
      {"return typeof console", R"({"logs":[],"return":"undefined"})"},
      {"return 2 ** 64", R"({"logs":[],"return":18446744073709552000})"},
      {"log('before'); throw new Error('boom')",
       R"({"error":"run script: Error: boom at test-run:1:34","logs":["before"]})"},
      {"return (",
       R"({"error":"SyntaxError: expected expression, got '}' at test-run:2:0","logs":null})"},
      {"undeclared = 1",
       R"({"error":"run script: ReferenceError: assignment to undeclared variable undeclared at test-run:1:13","logs":[]})"},
      // Host failures are catchable; uncaught they end the run.
      {"try { oxvane.getRecord('nope', 1) } catch (e) { return [e.message, typeof e.value] }",
       R"({"logs":[],"return":["table not found","object"]})"},
      {"oxvane.deleteRecord('nope', 1)",
       R"({"error":"run script: Error: table not found at test-run:1:20","logs":[]})"},
      {"return (async () => { await null; log('later'); return 3 })()",
       R"({"logs":["later"],"return":3})"},
  };
  for (const Case& c : cases) {
    // Compares the complete answer, so an unexpected extra key, such as a response nobody wrote,
    // fails the row as well.
    EXPECT_EQ(Run(c.code), c.want) << c.code;
  }
}

// A table whose data source cannot be reached fails reads and writes alike,
// after the permission check and before any statement.
TEST_F(TestRunTest, TableCallsOnAnUnreachableDataSource) {
  // The password is what stops this source: it cannot be decrypted, and that error comes before
  // the missing file could matter.
  metastore::DataSource ds{.id = "sealed-wrong",
                           .name = "sealed wrong",
                           .db_type = sql::DbType::kSQLite,
                           .encrypted_password = "not sealed",
                           .file_path = "/nonexistent/user.db",
                           .status = "ready",
                           .created_at = "2026-01-01T00:00:00Z",
                           .updated_at = "2026-01-01T00:00:00Z"};
  OX_ASSERT_OK(ds_->Create(ctx_, ds));
  OX_ASSERT_OK(db_->Exec(ctx_, "PRAGMA foreign_keys = OFF", {}).status());
  struct Case {
    std::string data_source;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"sealed-wrong", "decrypt password: "},
      {"gone", "table references a missing data source"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.data_source);
    const std::string table_id = "t-" + c.data_source;
    OX_ASSERT_OK(db_->Exec(ctx_,
                           "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, "
                           "created_at) VALUES (?, ?, 'main', 'items', '2026-01-01T00:00:00Z')",
                           {sql::Text(table_id), sql::Text(c.data_source)})
                     .status());
    // The table needs a single primary key column; without it the calls would end at "table has no
    // primary key" and not reach the data source.
    metastore::MetaColumn pk;
    pk.id = table_id + "-id";
    pk.meta_table_id = table_id;
    pk.column_name = "id";
    pk.db_data_type = "INTEGER";
    pk.ui_type = schema::UIType::kNumber;
    pk.field_kind = metastore::FieldKind::kPhysical;
    pk.is_primary_key = true;
    OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, pk));
    // The administrator passes the permission check although the test grants nothing on the table.
    // A refusal would show as a different message and fail the prefix check.
    const metastore::User& admin = ScriptAdminUser();
    const boost::json::value key = 1;
    // The calls return different Result types; taking the status of each lets one array and one
    // loop check them all. The values given to the writes never reach a database.
    const Status got[] = {
        table_->GetRecord(ctx_, &admin, table_id, key).status(),
        table_->Query(ctx_, &admin, table_id, nullptr, 10, 0).status(),
        table_->CreateRecord(ctx_, &admin, table_id, boost::json::object{{"id", 2}}).status(),
        table_->UpdateRecord(ctx_, &admin, table_id, key, boost::json::object{{"id", 3}}).status(),
        table_->DeleteRecord(ctx_, &admin, table_id, key).status(),
    };
    for (const Status& st : got) {
      EXPECT_FALSE(st.ok());
      // rfind from position 0 can match only at the start, so this is a prefix test. What follows
      // "decrypt password: " comes from a lower layer and is not fixed here.
      EXPECT_EQ(st.message().rfind(c.error_prefix, 0), 0u) << st.message();
    }
  }
}

// The loop never returns to the host, so the engine itself has to be interrupted. The line logged
// before the loop must survive the timeout.
TEST_F(TestRunTest, EndlessLoopStopsAtTheLimitWithTheLinesSoFar) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("log('start'); while (true) {}"),
            R"({"error":"script execution timed out","logs":["start"]})");
  const auto took = std::chrono::steady_clock::now() - start;
  // The limit is 3000 ms. The lower bound shows that the run was not cut short, with 100 ms of
  // slack; the upper one leaves 1500 ms for setup and a slow machine.
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::milliseconds(4500));
}

}  // namespace
}  // namespace oxvane::scripting
