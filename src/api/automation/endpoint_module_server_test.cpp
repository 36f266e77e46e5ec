// Endpoint and view modules in the built server over loopback: a module reads a
// table as the request's caller and reaches the document host, answers pass
// the outer security chain, and the view-module routes need a signed-in user.

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/records_fixture.h"
#include "testing/wasm_modules.h"

namespace oxvane::handlers::records_testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs against the built server, once for each database in the suite below. Configure lays the
// module directories out on disk and points the configuration at them; SetUp then creates the
// table that the module reads.
class EndpointModuleServerTest : public RecordsServerTest {
 protected:
  // The manifest's capabilities include each host call the tests make through ep_host; a new test
  // that calls something else has to add it here.
  void Configure(config::ServerConfig& cfg) override {
    cfg.endpoint_modules_dir = dir_.File("endpoints");
    cfg.view_modules_dir = dir_.File("views");
    const std::string ep = cfg.endpoint_modules_dir + "/host";
    fs::create_directories(ep);
    std::ofstream(ep + "/manifest.json")
        << R"({"id":"host","path":"/call","method":"POST","host_api_version":1,)"
           R"("backend":{"entry":"m.wasm","capabilities":["query_table","list_document_templates",)"
           R"("get_document_template_meta","render_document","validate_bearer_token",)"
           R"("validate_session_cookie"]}})";
    if (have_modules_) fs::copy_file(testing::TestModulePath("ep_host"), ep + "/m.wasm");
    // The view module needs no wasm: a manifest and one script under frontend/, which the server
    // offers as /api/v1/view-modules/wiki/frontend/w.js.
    const std::string vm = cfg.view_modules_dir + "/wiki";
    fs::create_directories(vm + "/frontend");
    std::ofstream(vm + "/manifest.json")
        << R"({"id":"wiki","view_type":"wiki","pagination":"none",)"
           R"("frontend":{"entry":"w.js","view_tag":"x-wiki"}})";
    std::ofstream(vm + "/frontend/w.js") << "export {};";
  }
  void SetUp() override {
    // Has to be set before Configure reads it to decide whether there is a module to copy.
    have_modules_ = std::ifstream(testing::TestModulePath("ep_host")).good();
    if (!have_modules_) GTEST_SKIP() << "no clang for wasm32";
    RecordsServerTest::SetUp();
    // A fatal failure or skip inside the base SetUp returns from that function alone, so it is
    // checked here before the database is used.
    if (HasFatalFailure() || IsSkipped()) return;
    // Each database spells a self-numbering key in its own way; the default is the SQLite form.
    std::string key = "INTEGER PRIMARY KEY", text = "TEXT";
    if (type_ == "postgres") key = "BIGSERIAL PRIMARY KEY";
    if (type_ == "mysql") {
      key = "BIGINT AUTO_INCREMENT PRIMARY KEY";
      text = "VARCHAR(200)";
    }
    UserExec("CREATE TABLE " + Q("items") + " (id " + key + ", name " + text + ")");
    Created("items");
    // Two separate inserts give "a" the id 1 and "b" the id 2, which the expected rows below rely
    // on.
    UserExec("INSERT INTO " + Q("items") + " (name) VALUES ('a')");
    UserExec("INSERT INTO " + Q("items") + " (name) VALUES ('b')");
    items_ = Sync()["items"];
  }
  // What the module's query_table call answered.
  std::string Query(const std::string& token, const std::string& filter = "{}") {
    // The request body is the name of the host call, a blank and its JSON argument. The doubled
    // braces print as single ones, giving for example query_table
    // {"table_id":"...","filter":{"name":"b"}}.
    Reply r =
        Call("POST", "/api/v1/endpoint-modules/call",
             fmt::format(R"(query_table {{"table_id":"{}","filter":{}}})", items_, filter), token);
    // The status is 200 even when the host refuses the call, because the module returns the
    // refusal as its own body.
    EXPECT_EQ(r.status, 200) << r.raw.body;
    return r.raw.body;
  }

  bool have_modules_ = false;
  std::string items_;
};

TEST_P(EndpointModuleServerTest, AModuleReadsTablesAsTheRequestsCaller) {
  EXPECT_EQ(Query(admin_token_, R"({"name":"b"})"), R"({"rows":[{"id":2,"name":"b"}]})");
  EXPECT_EQ(Query(viewer_token_, R"({"name":"a"})"), R"({"rows":[{"id":1,"name":"a"}]})");
  // No token and an unknown token end the same way: the request still reaches the module, and it
  // is the table read that is denied.
  EXPECT_EQ(Query(""), R"({"error":"permission denied: insufficient table permission"})");
  EXPECT_EQ(Query("not-a-token"),
            R"({"error":"permission denied: insufficient table permission"})");
  // Documents and credential checks go to the document host.
  Reply docs = Call("POST", "/api/v1/endpoint-modules/call",
                    R"(list_document_templates {"table_id":"x"})", "");
  EXPECT_EQ(docs.raw.body, R"({"templates":[]})");
  auto ask = [&](const std::string& request) {
    return Call("POST", "/api/v1/endpoint-modules/call", request, "").raw.body;
  };
  EXPECT_EQ(ask(R"(get_document_template_meta {"template_id":"none"})"),
            R"({"error":"not_found"})");
  // The token under test travels in the argument while the request itself is anonymous, so the
  // answer depends on the argument alone.
  EXPECT_EQ(ask(R"(validate_bearer_token {"token":")" + viewer_token_ + R"("})"),
            R"({"valid":true})");
  EXPECT_EQ(ask(R"(validate_bearer_token {"token":"not-a-token"})"), R"({"valid":false})");
  EXPECT_EQ(ask(R"(validate_session_cookie {"cookie_header":"oxvane_session=nope"})"),
            R"({"valid":false})");
  // The outer chain's security headers stay on module answers.
  EXPECT_EQ(docs.raw.Header("X-Content-Type-Options"), "nosniff");
  // The manifest declares POST only, so a GET on the same path finds no module.
  EXPECT_EQ(Call("GET", "/api/v1/endpoint-modules/call", "", "").status, 404);
}

TEST_P(EndpointModuleServerTest, ViewModulesAreListedToSignedInUsersOnly) {
  EXPECT_EQ(Call("GET", "/api/v1/view-modules", "", "").status, 401);
  Reply list = Call("GET", "/api/v1/view-modules", "", viewer_token_);
  ASSERT_EQ(list.status, 200) << list.raw.body;
  EXPECT_THAT(list.raw.body, HasSubstr(R"("entry_url":"/api/v1/view-modules/wiki/frontend/w.js")"));
  // The script file is guarded like the list, so knowing its URL is not enough to fetch it.
  EXPECT_EQ(Call("GET", "/api/v1/view-modules/wiki/frontend/w.js", "", "").status, 401);
  Reply js = Call("GET", "/api/v1/view-modules/wiki/frontend/w.js", "", viewer_token_);
  EXPECT_EQ(js.status, 200);
  EXPECT_EQ(js.raw.body, "export {};");
  EXPECT_EQ(js.raw.Header("Cache-Control"), "no-cache");
}

// Names each instance after its database, so a failure shows which one it came from.
INSTANTIATE_TEST_SUITE_P(Databases, EndpointModuleServerTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
