// A server started in a checkout, as `make run` starts it, finds the
// repository's view and endpoint modules under ./modules with the default
// settings, and the endpoint module answers over HTTP.

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "e2e/harness.h"

namespace oxvane::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class ShippedModulesTest : public ServerTest {};

TEST_F(ShippedModulesTest, AServerStartedInTheCheckoutLoadsTheRepositorysModules) {
  ASSERT_EQ(::symlink(OXVANE_SOURCE_DIR "/modules", Path("modules").c_str()), 0);
  auto server = StartServer();
  const std::string out = server->output();
  for (const char* type : {"wiki", "cms", "documents"}) {
    EXPECT_THAT(out, HasSubstr(std::string("viewmodule: loaded module \"") + type +
                               "\" (view_type=" + type + ","))
        << out;
  }
  EXPECT_THAT(out, HasSubstr("endpointmodule: loaded module \"table-summary\" (GET "
                             "/table-summary/:table_id) from ./modules/endpoints/table-summary"));
  EXPECT_THAT(out, Not(HasSubstr("skipping")));
  // The view modules' shared kit is there for signed-in users only, as their own files are.
  HttpAnswer kit = HttpRequest(port_, "GET", "/api/v1/view-modules/kit.js");
  EXPECT_EQ(kit.status, 401) << kit.body;
  EXPECT_THAT(kit.body, HasSubstr("not_authenticated"));
  // Without credentials the module reads nothing and says why.
  HttpAnswer anonymous = HttpRequest(port_, "GET", "/api/v1/endpoint-modules/table-summary/t1");
  EXPECT_EQ(anonymous.status, 403) << anonymous.body;
  EXPECT_EQ(anonymous.Header("Content-Type"), "application/json");
  EXPECT_EQ(anonymous.body,
            R"({"error":{"code":"forbidden","message":"permission denied: insufficient table )"
            R"(permission"}})");
}

}  // namespace
}  // namespace oxvane::e2e
