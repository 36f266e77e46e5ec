/*
 * Builds one tree of nested routers in a fixture and sends requests through it from the top. The
 * handlers write their own name and the path parameters into the body, so comparing status and
 * body shows which route was chosen and what it was given. The tests share that tree and cover the
 * route listing, the choice between fixed and parameter segments, the 404 and 405 answers, the
 * point at which guards run, and percent-decoding.
 */
#include "lib/router/router.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "lib/http/testing.h"

namespace oxvane::router {
namespace {

// Every handler answers "<name> <params...>" so a test sees which route ran
// with which values.
http::Handler Named(std::string name) {
  // Parameters are written in the iteration order of req.params, which is why the expected bodies
  // put pk before tableId although the path has tableId first.
  return [name](http::Request& req, http::ResponseWriter& w) {
    std::string body = name;
    for (const auto& [k, v] : req.params) body += " " + k + "=" + v;
    w.WriteHeader(200);
    w.Write(body);
  };
}

// A guard that refuses with `status` unless the request carries "X-Pass".
http::Middleware Guard(int status, std::string tag) {
  // Two layers: the outer function receives the next handler once, the inner one runs per request.
  // Both capture by copy, since they outlive the call to Guard.
  return [status, tag](http::Handler next) -> http::Handler {
    return [=](http::Request& req, http::ResponseWriter& w) {
      if (!req.headers.Has("X-Pass")) {
        w.WriteHeader(status);
        w.Write(tag);
        // Returning without calling next ends the chain, so the body holds only the guard's tag
        // and no route name.
        return;
      }
      next(req, w);
    };
  };
}

// Holds the router tree under test, which SetUp builds afresh for each test, and the helper that
// sends one request through it.
class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto api = std::make_shared<Router>();
    api->Handle("GET", "/auth/me", Named("me"));
    api->Handle("DELETE", "/auth/tokens/{id}", Named("delete-token"));
    // The pattern needs the slash: /scripts alone is a 404, while /scripts/ matches with an empty
    // rest.
    api->HandleAny("/scripts/*", Named("scripts"));

    auto tables = std::make_shared<Router>();
    tables->Handle("GET", "/{tableId}/records", Named("records"));
    // Only GET has the fixed segment "export" beside {pk}. PATCH on the same path therefore has to
    // fall back to {pk} with the value "export".
    tables->Handle("GET", "/{tableId}/records/export", Named("export"));
    tables->Handle("GET", "/{tableId}/records/{pk}", Named("get-record"));
    tables->Handle("PATCH", "/{tableId}/records/{pk}", Named("update-record"));
    // The same overlap across two methods: POST knows the fixed "formula", DELETE only {columnId},
    // so DELETE on columns/formula takes "formula" as the column id.
    tables->Handle("POST", "/{tableId}/columns/formula", Named("add-formula"));
    tables->Handle("DELETE", "/{tableId}/columns/{columnId}", Named("drop-column"));
    api->Mount("/tables", tables);

    auto groups = std::make_shared<Router>();
    // Use puts the guard around the whole groups router, so it answers before a route below
    // /groups is looked up.
    groups->Use(Guard(401, "auth"));
    // The "/" route of a mounted router answers at the bare prefix and with a trailing slash, and
    // is listed without the slash.
    groups->Handle("GET", "/", Named("list-groups"));
    groups->Handle("GET", "/{id}/members", Named("members"));
    api->Mount("/groups", groups);

    auto ds = std::make_shared<Router>();
    // admin registers its routes in ds but wraps them in the guard, while routes added through ds
    // itself, such as the listing, stay open.
    auto admin = ds->With({Guard(403, "admin")});
    ds->Handle("GET", "/", Named("list-ds"));
    admin.Handle("POST", "/sqlite", Named("create-sqlite"));
    admin.Handle("DELETE", "/{id}", Named("delete-ds"));
    api->Mount("/datasources", ds);

    // Set on the top router only, yet the tests expect this body for misses inside the mounts as
    // well.
    top_.NotFound([](http::Request&, http::ResponseWriter& w) {
      w.WriteHeader(404);
      w.Write("not found");
    });
    top_.Handle("GET", "/healthz", Named("healthz"));
    // Prefixes add up through the levels: /api/v1 here, /tables on api and /{tableId}/records on
    // tables make /api/v1/tables/{tableId}/records.
    top_.Mount("/api/v1", api);
  }

  // Sends one request through the whole tree and returns what was recorded. By default it carries
  // X-Pass, so guards stay out of the way; tests about guards pass false.
  http::ResponseRecorder Do(std::string method, std::string target, bool pass = true) {
    http::Request req = http::MakeRequest(method, target);
    if (pass) req.headers.Set("X-Pass", "1");
    http::ResponseRecorder rec;
    top_.Serve(req, rec);
    return rec;
  }

  Router top_;
};

TEST_F(RouterTest, ListsEveryRouteUnderItsMountPrefix) {
  std::vector<std::string> routes = top_.Routes();
  std::vector<std::string> scripts;
  // HandleAny is listed as one route per entry of kMethods, so the expected lines are built from
  // that array and follow it when it changes.
  for (std::string_view m : kMethods) scripts.push_back(std::string(m) + " /api/v1/scripts/*");
  const std::vector<std::string> wanted = {
      "GET /healthz",
      "GET /api/v1/auth/me",
      "DELETE /api/v1/auth/tokens/{id}",
      "GET /api/v1/tables/{tableId}/records",
      "GET /api/v1/tables/{tableId}/records/export",
      "PATCH /api/v1/tables/{tableId}/records/{pk}",
      "DELETE /api/v1/tables/{tableId}/columns/{columnId}",
      "GET /api/v1/groups",
      "GET /api/v1/groups/{id}/members",
      "GET /api/v1/datasources",
      "POST /api/v1/datasources/sqlite",
      "DELETE /api/v1/datasources/{id}",
      "GET /api/v1/tables/{tableId}/records/{pk}",
      "POST /api/v1/tables/{tableId}/columns/formula",
  };
  for (const std::string& want : wanted) {
    // The wanted list is not in sorted order, so each entry is searched for. Together with the
    // size check below this also rules out extra routes.
    EXPECT_TRUE(std::find(routes.begin(), routes.end(), want) != routes.end()) << want;
  }
  for (const std::string& want : scripts) {
    EXPECT_TRUE(std::find(routes.begin(), routes.end(), want) != routes.end()) << want;
  }
  // Exactly these: no mount shows up as a route of its own, nothing twice.
  EXPECT_EQ(routes.size(), wanted.size() + scripts.size()) << ::testing::PrintToString(routes);
  // The listing comes back sorted as plain strings, method first, whatever the order of
  // registration.
  EXPECT_TRUE(std::is_sorted(routes.begin(), routes.end()));
}

TEST_F(RouterTest, ResolvesWithPrecedenceAndBacktracking) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/healthz", 200, "healthz"},
      {"GET", "/api/v1/auth/me", 200, "me"},
      {"GET", "/api/v1/tables/t1/records/export", 200, "export tableId=t1"},
      {"PATCH", "/api/v1/tables/t1/records/export", 200, "update-record pk=export tableId=t1"},
      {"GET", "/api/v1/tables/t1/records/7", 200, "get-record pk=7 tableId=t1"},
      {"DELETE", "/api/v1/tables/t1/columns/formula", 200,
       "drop-column columnId=formula tableId=t1"},
      {"POST", "/api/v1/tables/t1/columns/formula", 200, "add-formula tableId=t1"},
      {"DELETE", "/api/v1/datasources/sqlite", 200, "delete-ds id=sqlite"},
      {"GET", "/api/v1/tables//records", 200, "records tableId="},
      {"DELETE", "/api/v1/auth/tokens/", 404, "not found"},
      {"GET", "/api/v1/auth/me/", 404, "not found"},
      {"GET", "/api/v1/scripts", 404, "not found"},
      {"GET", "/api/v1/scripts/", 200, "scripts *="},
      {"QUERY", "/api/v1/scripts/a/b", 200, "scripts *=a/b"},
      {"GET", "/api/v1", 404, "not found"},
      {"GET", "/api/v1/", 404, "not found"},
      {"GET", "/api", 404, "not found"},
      {"GET", "/api/v1/groups", 200, "list-groups"},
      {"GET", "/api/v1/groups/", 200, "list-groups"},
      {"GET", "/api/v1/groups/g/members", 200, "members id=g"},
  };
  // An empty segment in the middle counts as a value, so tables//records gives an empty tableId,
  // but an empty last segment does not fill {id} in auth/tokens/. A trailing slash after a fixed
  // route such as auth/me is a miss too, unlike one after a mount prefix that has a "/" route.
  for (const auto& c : cases) {
    auto rec = Do(c.method, c.target);
    EXPECT_EQ(rec.code(), c.status) << c.method << " " << c.target;
    EXPECT_EQ(rec.body(), c.body) << c.method << " " << c.target;
  }
}

TEST_F(RouterTest, MethodNotAllowedListsEveryMethod) {
  // Two patterns match this path: the fixed sqlite has POST and {id} has DELETE. Allow must join
  // the methods of both, not just those of the closer match.
  auto rec = Do("GET", "/api/v1/datasources/sqlite");
  EXPECT_EQ(rec.code(), 405);
  // The empty body shows that the NotFound handler does not answer when the path exists under
  // another method.
  EXPECT_EQ(rec.body(), "");
  auto allow = rec.headers().Values("Allow");
  // Sorted first so that the check does not depend on the order in which the values were added.
  std::sort(allow.begin(), allow.end());
  EXPECT_EQ(allow, (std::vector<std::string>{"DELETE", "POST"}));

  auto put = Do("PUT", "/api/v1/auth/me");
  EXPECT_EQ(put.code(), 405);
  EXPECT_EQ(put.headers().Values("Allow"), std::vector<std::string>{"GET"});

  // No route here registers this method name. The answer is still 405 because the path exists, but
  // unlike PUT above it carries no Allow header.
  auto unknown = Do("BREW", "/api/v1/auth/me");
  EXPECT_EQ(unknown.code(), 405);
  EXPECT_FALSE(unknown.headers().Has("Allow"));
}

TEST_F(RouterTest, MountGuardsRunBeforeResolutionRouteGuardsAfter) {
  // The guard on the groups mount answers even for unknown paths and methods.
  EXPECT_EQ(Do("GET", "/api/v1/groups/x/y", false).code(), 401);
  // The groups router has no DELETE route at its root, yet the answer is 401 rather than 405,
  // because the guard comes first.
  EXPECT_EQ(Do("DELETE", "/api/v1/groups", false).code(), 401);
  // With the pass the guard steps aside, and only then does the lookup find that no route fits.
  EXPECT_EQ(Do("GET", "/api/v1/groups/x/y", true).code(), 404);
  // The admin guard on datasource routes runs only for matched routes.
  EXPECT_EQ(Do("POST", "/api/v1/datasources/sqlite", false).code(), 403);
  // Two segments below the mount match no pattern there, so the admin guard is never reached and
  // the answer is 404, not 403.
  EXPECT_EQ(Do("GET", "/api/v1/datasources/a/b", false).code(), 404);
  // The path matches but GET does not, and without a matched route the guard stays silent here
  // too.
  EXPECT_EQ(Do("GET", "/api/v1/datasources/sqlite", false).code(), 405);
}

TEST_F(RouterTest, EachSegmentIsDecodedOnceAfterSplitting) {
  struct Case {
    std::string target;
    std::string want;
  };
  // Splitting has to come before decoding: records/a%2Fb is one value, a/b, whereas decoding first
  // would give two segments that no tables route matches. Decoding a%252Fb once gives a%2Fb; a
  // second pass would wrongly turn it into a/b.
  const std::vector<Case> cases = {
      // An encoded "/" stays inside its segment.
      {"/api/v1/tables/t/records/a%2Fb", "get-record pk=a/b tableId=t"},
      {"/api/v1/tables/a%2Fb/records", "records tableId=a/b"},
      {"/api/v1/tables/t/records/ann%40example.com", "get-record pk=ann@example.com tableId=t"},
      {"/api/v1/tables/t/records/ann@example.com", "get-record pk=ann@example.com tableId=t"},
      {"/api/v1/tables/t/records/a%3Db", "get-record pk=a=b tableId=t"},
      {"/api/v1/tables/t/records/a=b", "get-record pk=a=b tableId=t"},
      {"/api/v1/tables/t/records/a%26b%2Bc%3Ad%2Ce%3Bf", "get-record pk=a&b+c:d,e;f tableId=t"},
      // "+" is itself in a path, never a blank.
      {"/api/v1/tables/t/records/a+b", "get-record pk=a+b tableId=t"},
      {"/api/v1/tables/t/records/a%20b", "get-record pk=a b tableId=t"},
      // Decoded once: an encoded "%" stays a "%".
      {"/api/v1/tables/t/records/100%25", "get-record pk=100% tableId=t"},
      {"/api/v1/tables/t/records/a%252Fb", "get-record pk=a%2Fb tableId=t"},
      {"/api/v1/tables/caf%C3%A9/records", "records tableId=caf\xc3\xa9"},
      // Static segments match their decoded text.
      {"/api/v1/tables/t/records/%65xport", "export tableId=t"},
      {"/api/v1/auth/tokens/x%2Fy", "delete-token id=x/y"},
      // A catch-all holds the rest decoded once.
      {"/api/v1/scripts/a/b%20c", "scripts *=a/b c"},
      // Through a mount whose guards run first, and at a mount's own prefix.
      {"/api/v1/groups/a%2Fb/members", "members id=a/b"},
      {"/api/v1/groups/%2F%2F/members", "members id=//"},
      {"/api/v1/groups", "list-groups"},
      {"/api/v1/groups/", "list-groups"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    // The method follows from the expected handler: delete-token is the only route in these cases
    // that is not reached by GET.
    std::string method = c.want.starts_with("delete-token") ? "DELETE" : "GET";
    auto rec = Do(method, c.target);
    EXPECT_EQ(rec.code(), 200);
    EXPECT_EQ(rec.body(), c.want);
  }
}

}  // namespace
}  // namespace oxvane::router
