// The custom-endpoint dispatcher through the router over the server's own
// services: which stored endpoint answers, the sign-in rule of an endpoint and
// the answers of a failed lookup or run.

#include "api/automation/custom_endpoint_handler.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "auth/token.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/testing.h"
#include "lib/mozjs/engine.h"
#include "testing/api_services.h"
#include "testing/meta_db.h"

namespace oxvane::handlers {
namespace {

// Gives each test a migrated database, the server's services over it and their router. AddEndpoint
// writes directly to the stores, and Serve then sends a request through the full route, sign-in
// steps included.
class CustomEndpointHandlerTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so it has to be checked
    // here before the database is used.
    if (HasFatalFailure()) return;
    // The script engine is brought up before the services that run scripts on it.
    mozjs::InitEngine();
    api_ = std::make_unique<testing::ApiServices>(db_, dir_);
    router_ = api_->Router();
  }

  // A stored script bound to `method` and `pattern`.
  void AddEndpoint(std::string method, std::string pattern, std::string code,
                   metastore::EndpointAuth auth_mode = metastore::EndpointAuth::kPublic,
                   bool enabled = true) {
    // The script is stored first because the endpoint refers to it by id. Its name is derived from
    // the pattern, so different patterns give different names.
    metastore::Script s{NewUUID(), "s-" + pattern, std::move(code), enabled, NowText(), NowText()};
    OX_ASSERT_OK(api_->services().stores.scripts.Create(ctx_, s));
    OX_ASSERT_OK(api_->services().stores.custom_endpoints.Create(
        ctx_, {NewUUID(), std::move(method), std::move(pattern), s.id, auth_mode, NowText()}));
  }

  http::ResponseRecorder Serve(const std::string& method, const std::string& target,
                               const std::string& bearer = "") {
    http::Request req = http::MakeRequest(method, target);
    // An empty `bearer` sends no header at all, which is a different case from a bad token: the
    // first is answered `not_authenticated`, the second `invalid_token`.
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    http::ResponseRecorder rec;
    router_(req, rec);
    return rec;
  }

  // Declared before router_ and therefore destroyed after it, so the services outlive the handler
  // made from them.
  std::unique_ptr<testing::ApiServices> api_;
  http::Handler router_;
};

TEST_F(CustomEndpointHandlerTest, WhoAnswersAndWithWhat) {
  AddEndpoint("GET", "/hello", "return {hello: request.path};");
  AddEndpoint("POST", "/only-post", "return 1;");
  AddEndpoint("GET", "/off", "return 1;", metastore::EndpointAuth::kPublic, false);
  AddEndpoint("GET", "/signed-in", "return 'in';", metastore::EndpointAuth::kAuthenticated);
  AddEndpoint("GET", "/boom", "throw new Error('boom')");
  // A stored mode naming neither mode (here in the wrong letter case) asks
  // for a signed-in caller.
  AddEndpoint("GET", "/damaged", "return 'in';");
  // Written in SQL because AddEndpoint takes the enum, which has no way to express a damaged
  // value.
  Exec("UPDATE custom_endpoints SET auth_mode = 'Public' WHERE path_pattern = '/damaged'");
  const std::string no_endpoint =
      R"({"error":{"code":"not_found","message":"no custom endpoint registered for this method )"
      R"(and path"}})"
      "\n";
  struct Case {
    std::string method;
    std::string target;
    std::string bearer;
    int status;
    std::string body;  // the whole body, or with a trailing "*" its start
  };
  // The first row shows that "/hello/" reaches the pattern "/hello" while the script still sees
  // the path as sent. A wrong method and a disabled script give the same 404 body as an unknown
  // path, so the caller cannot tell the three apart.
  const std::vector<Case> cases = {
      {"GET", "/api/v1/scripts/hello/", "", 200, "{\"hello\":\"/hello/\"}\n"},
      {"GET", "/api/v1/scripts/nothing", "", 404, no_endpoint},
      {"GET", "/api/v1/scripts/only-post", "", 404, no_endpoint},
      {"GET", "/api/v1/scripts/off", "", 404, no_endpoint},
      {"GET", "/api/v1/scripts/signed-in", "", 401,
       R"({"error":{"code":"not_authenticated","message":"login required"}})"
       "\n"},
      {"GET", "/api/v1/scripts/damaged", "", 401,
       R"({"error":{"code":"not_authenticated","message":"login required"}})"
       "\n"},
      {"GET", "/api/v1/scripts/signed-in", "not-a-token", 401,
       R"({"error":{"code":"invalid_token","message":"API token is invalid or has been revoked"}})"
       "\n"},
      {"GET", "/api/v1/scripts/boom", "", 500,
       R"({"error":{"code":"script_error","message":"run script: Error: boom*)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    http::ResponseRecorder rec = Serve(c.method, c.target, c.bearer);
    EXPECT_EQ(rec.code(), c.status);
    // The star is a marker and not part of the text, so both sides are cut to the length before
    // it. This leaves open whatever follows the script's message, such as further error detail.
    if (!c.body.empty() && c.body.back() == '*') {
      EXPECT_EQ(rec.body().substr(0, c.body.size() - 1), c.body.substr(0, c.body.size() - 1));
    } else {
      EXPECT_EQ(rec.body(), c.body);
    }
  }
}

TEST_F(CustomEndpointHandlerTest, AnUnreadableEndpointListAnswersLookupFailed) {
  // Without the table the lookup itself fails, so no endpoint has to be stored for this request.
  Exec("DROP TABLE custom_endpoints");
  http::ResponseRecorder rec = Serve("GET", "/api/v1/scripts/hello");
  EXPECT_EQ(rec.code(), 500);
  EXPECT_NE(rec.body().find(R"("code":"lookup_failed")"), std::string::npos) << rec.body();
  // The table's name can only come from the store's error, which shows that its message is passed
  // on in the answer.
  EXPECT_NE(rec.body().find("custom_endpoints"), std::string::npos) << rec.body();
}

}  // namespace
}  // namespace oxvane::handlers
