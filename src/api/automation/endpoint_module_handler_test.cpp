// The dispatch endpoint over a real endpoint module that answers what the
// request body tells it (tests/modules/ep_reflect.c): the request the module
// receives, and how each kind of module answer becomes the HTTP answer.

#include "api/automation/endpoint_module_handler.h"

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/route.h"
#include "lib/http/testing.h"
#include "lib/json/json.h"
#include "scripting/http_answer.h"
#include "testing/temp_dir.h"
#include "testing/wasm_modules.h"

namespace oxvane::handlers {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Drives Dispatch directly, with no server, router or outer chain around it. The tests therefore
// fill the wildcard parameter themselves, and a security header is present only where a test has
// put it on the recorder first.
class DispatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The wasm module exists only where clang could build it. A skip in SetUp keeps the test body
    // from running, so the null registry_ and handler_ are not touched then.
    if (!std::ifstream(testing::TestModulePath("ep_reflect"))) GTEST_SKIP() << "no clang";
    // Two manifests over the same binary: "orders" has a path parameter and a method in lower
    // case, while "any" names no method and takes whatever lies below /r/. Both texts stop after a
    // comma, and the shared tail written below completes the JSON.
    for (auto [name, manifest] :
         {std::pair{"a", R"({"id":"orders","path":"/orders/:id","method":"post",)"},
          std::pair{"b", R"({"id":"any","path":"/r/*",)"}}) {
      const std::string dir = root_.File(name);
      fs::create_directories(dir);
      // The stream is a temporary, so the manifest is flushed and closed at the end of this
      // statement, before Load reads the directory.
      std::ofstream(dir + "/manifest.json")
          << manifest << R"("host_api_version":1,"backend":{"entry":"m.wasm"}})";
      fs::copy_file(testing::TestModulePath("ep_reflect"), dir + "/m.wasm");
    }
    Result<std::unique_ptr<endpointmodule::Registry>> r =
        endpointmodule::Load(Context::Background(), root_.path(), {});
    ASSERT_TRUE(r.ok()) << r.status().message();
    registry_ = std::move(r).value();
    // Both modules must be loaded, so that a 404 in a later test speaks of matching and not of a
    // module that was left out.
    ASSERT_EQ(registry_->Size(), 2u);
    // Deps holds a reference into *registry_, so the registry has to outlive the handler.
    handler_ = std::make_unique<EndpointModuleHandler>(EndpointModuleHandler::Deps{*registry_});
  }

  // Sends one request through the handler and returns what was recorded. The target has to begin
  // with the full API prefix, because the wildcard is cut out by length.
  http::ResponseRecorder Serve(std::string_view method, std::string_view target,
                               std::string body = {}, http::Headers headers = {}) {
    http::Request req = http::MakeRequest(method, target, std::move(body), std::move(headers));
    constexpr std::string_view kPrefix = "/api/v1/endpoint-modules/";
    // Does the router's part: "/api/v1/endpoint-modules/orders/7" gives "orders/7", and the bare
    // prefix gives an empty string. A path shorter than the prefix would make substr throw.
    req.params["*"] = req.path.substr(kPrefix.size());
    http::ResponseRecorder rec;
    RunRoute(*handler_, &EndpointModuleHandler::Dispatch, req, rec);
    return rec;
  }
  // The module's answer to a body that is the answer itself.
  http::ResponseRecorder Answer(std::string_view module_answer) {
    // Goes to the module "any", whose manifest names no method, so a GET matches it although it
    // carries a body.
    return Serve("GET", "/api/v1/endpoint-modules/r/x", std::string(module_answer));
  }

  // Members are destroyed in reverse order: the handler, then the registry it refers to, then the
  // directory the modules were loaded from.
  testing::TempDir root_;
  std::unique_ptr<endpointmodule::Registry> registry_;
  std::unique_ptr<EndpointModuleHandler> handler_;
};

TEST_F(DispatchTest, TheModuleReceivesTheRequestAsOneObject) {
  // The empty body makes the module answer with the request it received. The path arrives without
  // the API prefix but with its leading slash. Of the repeated query key x and the header given in
  // two spellings, the first value is kept; a key without "=" becomes an empty string. The Cookie
  // header is passed on to the module.
  http::ResponseRecorder rec = Serve("POST", "/api/v1/endpoint-modules/orders/7?x=1&x=2&flag", "",
                                     {{"x-trace", "a"}, {"X-Trace", "b"}, {"Cookie", "c=d"}});
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(rec.body(),
            R"({"method":"POST","path":"/orders/7","params":{"id":"7"},)"
            R"("query":{"flag":"","x":"1"},"headers":{"Cookie":"c=d","X-Trace":"a"},"body":""})");
}

TEST_F(DispatchTest, ModuleAnswersBecomeHTTPAnswers) {
  struct Case {
    const char* module_answer;
    int status;
    const char* content_type;
    const char* body;
  };
  // The rows fix the precedence as well as the plain cases: body_base64 wins over body, and
  // content_type wins over a content-type among the headers. Keys match in either case, and a null
  // answer or a status of 0 means 200 with an empty body. A status written as a string is refused
  // as a malformed answer, not converted.
  const Case cases[] = {
      {R"({"status":201,"body":{"b":1,"a":[1, 2]}})", 201, "application/json",
       R"({"b":1,"a":[1, 2]})"},  // the module's JSON text as written
      {R"({"body":"just \"text\""})", 200, "application/json", R"("just \"text\"")"},
      {R"({"body":null})", 200, "application/json", "null"},
      {"null", 200, "application/json", ""},
      {R"({"status":0})", 200, "application/json", ""},
      {R"({"body_base64":"aGVsbG8=","content_type":"text/plain"})", 200, "text/plain", "hello"},
      {R"({"body_base64":"aGk=","body":{"ignored":true}})", 200, "application/octet-stream", "hi"},
      {R"({"BODY":{"k":"v"},"Status":202})", 202, "application/json", R"({"k":"v"})"},
      {R"({"body":1,"content_type":"text/csv","headers":{"content-type":"x/y"}})", 200, "text/csv",
       "1"},
      {R"({"body_base64":"!!"})", 500, "application/json",
       R"({"error":{"code":"invalid_module_response","message":"module returned invalid base64 body"}})"},
      {"", 500, "application/json",
       R"({"error":{"code":"invalid_module_response","message":"module did not return {status, body}"}})"},
      {"[1]", 500, "application/json",
       R"({"error":{"code":"invalid_module_response","message":"module did not return {status, body}"}})"},
      {R"({"status":"201"})", 500, "application/json",
       R"({"error":{"code":"invalid_module_response","message":"module did not return {status, body}"}})"},
      {R"({"status":700})", 500, "application/json",
       R"({"error":{"code":"invalid_module_response","message":"module returned invalid status 700"}})"},
      {R"({"status":99})", 500, "application/json",
       R"({"error":{"code":"invalid_module_response","message":"module returned invalid status 99"}})"},
      {R"({"status":100})", 500, "application/json",
       R"({"error":{"code":"invalid_module_response","message":"module returned invalid status 100"}})"},
  };
  for (const Case& c : cases) {
    // An empty body would make the module answer the request itself: the
    // empty output comes from a body of one blank, which it echoes.
    http::ResponseRecorder rec = Answer(*c.module_answer ? c.module_answer : " ");
    EXPECT_EQ(rec.code(), c.status) << c.module_answer;
    EXPECT_EQ(rec.headers().Get("Content-Type"), c.content_type) << c.module_answer;
    // Error answers end in a newline after their JSON, while a module's own body is compared byte
    // for byte with nothing added.
    EXPECT_EQ(rec.body(), std::string(c.body) + (c.status == 500 ? "\n" : "")) << c.module_answer;
  }
}

TEST_F(DispatchTest, ModulesCannotReplaceSecurityHeadersOrSetCookies) {
  // Built by hand instead of through Answer, because the recorder must already carry the outer
  // headers when the handler runs. The names come in mixed case to show that matching ignores it,
  // and X-Bad decodes to a value with a real line break in it.
  http::Request req = http::MakeRequest(
      "GET", "/api/v1/endpoint-modules/r/x",
      R"({"headers":{"x-frame-options":"ALLOWALL","Content-Security-Policy":"default-src *",)"
      R"("Set-Cookie":"oxvane_session=evil","Referrer-Policy":"unsafe-url","X-Mine":"ok",)"
      R"("X-Bad":"a\r\nSet-Cookie: b=c","clear-site-data":"\"*\"",)"
      R"("access-control-allow-origin":"*","content-encoding":"gzip"}})");
  req.params["*"] = "r/x";
  http::ResponseRecorder rec;
  rec.Header().Set("X-Frame-Options", "DENY");  // as the outer chain sets them
  rec.Header().Set("Content-Security-Policy", "default-src 'self'");
  rec.Header().Set("Referrer-Policy", "strict-origin");
  RunRoute(*handler_, &EndpointModuleHandler::Dispatch, req, rec);
  // A refused header does not spoil the answer: the status is still 200 and the rest goes through.
  ASSERT_EQ(rec.code(), 200) << rec.body();
  EXPECT_EQ(rec.headers().Get("X-Frame-Options"), "DENY");
  EXPECT_EQ(rec.headers().Get("Content-Security-Policy"), "default-src 'self'");
  EXPECT_EQ(rec.headers().Get("Referrer-Policy"), "strict-origin");
  EXPECT_FALSE(rec.headers().Has("Set-Cookie"));
  EXPECT_FALSE(rec.headers().Has("X-Bad"));
  // Nothing set these beforehand, so their mere presence would mean that the module's value got
  // through.
  for (const char* refused :
       {"Clear-Site-Data", "Access-Control-Allow-Origin", "Content-Encoding"}) {
    EXPECT_FALSE(rec.headers().Has(refused)) << refused;
  }
  // An ordinary header passes, which shows that the headers are filtered one by one and not
  // dropped together.
  EXPECT_EQ(rec.headers().Get("X-Mine"), "ok");
}

// What a browser would run as a document is sandboxed, beside the outer
// chain's policy; data and plain files are not. A module cannot name the
// scope of a service worker either.
TEST_F(DispatchTest, DocumentAnswersOfModulesAreSandboxed) {
  struct Case {
    const char* module_answer;
    bool sandboxed;
  };
  // The first row has a charset after the type, so the media type has to be recognised without its
  // parameters. SVG and XHTML count as documents too, since a browser can run script in them.
  const Case cases[] = {
      {R"({"body_base64":"PHA+","content_type":"text/html; charset=utf-8"})", true},
      {R"({"body":"x","content_type":"image/svg+xml"})", true},
      {R"({"body":"x","content_type":"application/xhtml+xml"})", true},
      {R"({"body":{"a":1}})", false},
      {R"({"body_base64":"aGk=","content_type":"text/plain"})", false},
      {R"({"body_base64":"aGk=","headers":{"Service-Worker-Allowed":"/","Refresh":"0"}})", false},
  };
  for (const Case& c : cases) {
    http::Request req = http::MakeRequest("GET", "/api/v1/endpoint-modules/r/x", c.module_answer);
    req.params["*"] = "r/x";
    http::ResponseRecorder rec;
    rec.Header().Set("Content-Security-Policy", "default-src 'self'");  // the outer chain's
    RunRoute(*handler_, &EndpointModuleHandler::Dispatch, req, rec);
    ASSERT_EQ(rec.code(), 200) << rec.body();
    // The sandbox policy is expected as a second header value after the outer one, neither merged
    // into it nor in its place. Browsers enforce each policy they receive, so the module's
    // document is held to both.
    std::vector<std::string> want = {"default-src 'self'"};
    if (c.sandboxed) want.emplace_back(scripting::kScriptDocumentPolicy);
    EXPECT_EQ(rec.headers().Values("Content-Security-Policy"), want) << c.module_answer;
    EXPECT_FALSE(rec.headers().Has("Service-Worker-Allowed")) << c.module_answer;
    EXPECT_FALSE(rec.headers().Has("Refresh")) << c.module_answer;
  }
}

TEST_F(DispatchTest, RequestsThatCannotReachAModule) {
  struct Case {
    const char* method;
    const char* target;
    std::string body;
    int status;
    const char* error;
  };
  // One byte past the limit, 1048577 bytes, is the smallest body that must be refused.
  const std::string big(kMaxEndpointModuleBody + 1, 'a');
  // The second row matches the pattern of "orders" but not its POST, and gets the same 404 as an
  // unknown path instead of a 405. The last row holds bytes that never occur in UTF-8 and is
  // refused before the module could echo it.
  const Case cases[] = {
      {"GET", "/api/v1/endpoint-modules/", "", 404,
       R"({"code":"endpoint_module_not_found","message":"no endpoint module matches this method/path"})"},
      {"GET", "/api/v1/endpoint-modules/orders/7", "", 404,
       R"({"code":"endpoint_module_not_found","message":"no endpoint module matches this method/path"})"},
      {"GET", "/api/v1/endpoint-modules/r/x", big, 413,
       R"({"code":"body_too_large","message":"request body exceeds 1 MiB"})"},
      {"GET", "/api/v1/endpoint-modules/r/x", "ok \xff\xfe", 400,
       R"({"code":"invalid_body","message":"request body is not valid UTF-8"})"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec = Serve(c.method, c.target, c.body);
    EXPECT_EQ(rec.code(), c.status) << c.target;
    // The rows list only the inner object; the envelope and the closing newline are the same for
    // all of them.
    EXPECT_EQ(rec.body(), std::string(R"({"error":)") + c.error + "}\n") << c.target;
  }
}

TEST_F(DispatchTest, ABodyOfExactlyTheLimitReachesTheModuleWhole) {
  const std::string head = R"({"body":")", tail = R"("})";
  // The JSON around the filler counts towards the limit: 1048576 less 9 bytes of head and 2 of
  // tail leaves 1048565 bytes of filler.
  const std::string filler(kMaxEndpointModuleBody - head.size() - tail.size(), 'z');
  http::ResponseRecorder rec = Answer(head + filler + tail);
  // Cuts the failure message to 200 bytes, as the body may be about a megabyte long.
  ASSERT_EQ(rec.code(), 200) << rec.body().substr(0, 200);
  EXPECT_EQ(rec.body(), "\"" + filler + "\"");
}

}  // namespace
}  // namespace oxvane::handlers
