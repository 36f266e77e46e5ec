// Endpoint modules: manifests and loading, pattern matching, every host
// function with its grant rule, and the pool of instances under load, time-outs
// and traps. The modules are the test plug-ins of tests/modules.

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "endpointmodule/host_functions.h"
#include "endpointmodule/registry.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wasm_modules.h"

namespace oxvane::endpointmodule {
namespace {

using ::oxvane::testing::LogCapture;

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Probes for one module, ep_reflect, and takes the answer for the whole set built with clang.
bool HaveCModules() { return std::ifstream(testing::TestModulePath("ep_reflect")).good(); }

// GTEST_SKIP returns from the function it stands in, so this has to be a macro used in the test
// body; inside a helper it would end only the helper and the test would run on.
#define REQUIRE_C_MODULES() \
  if (!HaveCModules()) GTEST_SKIP() << "no clang for wasm32"

// `extra` lands after host_api_version and `backend_extra` after the entry, both as raw text, so
// each must start with its own comma, as in `,"method":"post"`. Nothing is escaped, so `id` and
// `path` must not contain quotes or backslashes. Doubled braces are how fmt prints a single one.
std::string Manifest(std::string_view id, std::string_view path, std::string_view extra = "",
                     std::string_view backend_extra = "") {
  return fmt::format(
      R"({{"id":"{}","path":"{}","host_api_version":1{},"backend":{{"entry":"module.wasm"{}}}}})",
      id, path, extra, backend_extra);
}

// A module directory `name` under `root` with `manifest` and the test module
// `wasm` as module.wasm (none when empty).
void AddModule(const testing::TempDir& root, const std::string& name, std::string_view manifest,
               std::string_view wasm) {
  const std::string dir = root.File(name);
  fs::create_directories(dir);
  // The stream is a temporary that closes at the end of the statement, so the manifest is on disk
  // before a loader reads it.
  std::ofstream(dir + "/manifest.json") << manifest;
  if (!wasm.empty()) fs::copy_file(testing::TestModulePath(wasm), dir + "/module.wasm");
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. A failed load
// therefore comes back as null, and callers check the pointer before they use it.
std::unique_ptr<Registry> MustLoad(const std::string& dir, const HostServices& services = {}) {
  Result<std::unique_ptr<Registry>> r = Load(Context::Background(), dir, services);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

// The input "handle" gets, keys in the order the dispatcher writes them.
std::string Input(std::string_view body) {
  // The body is written as a JSON string, so a request that itself contains quotes arrives in the
  // module unchanged.
  return R"({"method":"GET","path":"/","params":{},"query":{},"headers":{},"body":)" +
         json::Write(json::Value(std::string(body))) + "}";
}

// Each failing case shows which check speaks first. A missing id is reported before a missing
// path, then the entry, then the version. A key of the wrong type stops the parse earlier still:
// `{"id":7,"path":"/a"}` also lacks an entry, yet only the type is named. An absent
// host_api_version counts as 0. The last case loads although its keys differ in case and one is
// unknown.
TEST(EndpointManifest, ChecksInOrderAndDefaultsTheMethod) {
  struct Case {
    const char* manifest;
    const char* error;  // "" loads
  };
  const Case cases[] = {
      {R"({"path":"/a","host_api_version":1,"backend":{"entry":"m.wasm"}})",
       "manifest.json: \"id\" is required"},
      {R"({"id":"a","host_api_version":1,"backend":{"entry":"m.wasm"}})",
       "manifest.json: \"path\" is required"},
      {R"({"id":"a","path":"/a","host_api_version":1})",
       "manifest.json: \"backend.entry\" is required"},
      {R"({"id":"a","path":"/a","host_api_version":2,"backend":{"entry":"m.wasm"}})",
       "manifest.json: host_api_version 2 not supported by this build (expects 1)"},
      {R"({"id":"a","path":"/a","backend":{"entry":"m.wasm"}})",
       "manifest.json: host_api_version 0 not supported by this build (expects 1)"},
      {R"({"id":7,"path":"/a"})", "parse manifest.json: \"id\" has the wrong JSON type"},
      {R"({"id":"a","path":"/a","host_api_version":1,"backend":{"entry":"m.wasm","call_timeout_ms":-1}})",
       "parse manifest.json: \"backend.call_timeout_ms\" must be an unsigned integer"},
      {R"([1])", "parse manifest.json: the manifest must be a JSON object"},
      {R"({"ID":"a","Path":"/a","host_api_version":1,"backend":{"Entry":"m.wasm"},"extra":[]})",
       ""},
  };
  testing::TempDir dir;
  for (const Case& c : cases) {
    // All cases share one directory; opening the stream truncates the manifest of the case before.
    std::ofstream(dir.File("manifest.json")) << c.manifest;
    // The type needs its namespace here because the helper function Manifest hides the plain name.
    Result<endpointmodule::Manifest> m = LoadManifest(dir.path());
    EXPECT_EQ(m.ok() ? "" : m.status().message(), c.error) << c.manifest;
    if (m.ok()) {
      EXPECT_EQ(m->method, "GET");
    }
  }
  EXPECT_THAT(LoadManifest(dir.File("none")).status().message(), HasSubstr("read manifest.json: "));
}

// One load over a directory where each entry stands for one outcome. A module that cannot load
// costs a log line and is left out, while the load as a whole succeeds and the others keep their
// name order.
TEST(EndpointRegistry, LoadsInNameOrderAndSkipsWhatCannotLoad) {
  REQUIRE_C_MODULES();
  testing::TempDir root;
  AddModule(root, "a_first", Manifest("first", "/same"), "ep_trivial");
  AddModule(root, "b_second", Manifest("second", "/same"), "ep_reflect");
  AddModule(root, "c_post", Manifest("post", "/orders/:id", R"(,"method":"post")"), "ep_reflect");
  // Written out by hand because the Manifest helper fixes the version at 1.
  AddModule(root, "d_v2",
            R"({"id":"v2","path":"/x","host_api_version":2,"backend":{"entry":"module.wasm"}})",
            "ep_trivial");
  AddModule(root, "e_no_file", Manifest("nofile", "/y"), "");
  // Imports query_table without being granted it.
  AddModule(root, "f_ungranted", Manifest("ungranted", "/z"), "ep_host");
  // Grants what ep_host imports, plus a capability nobody knows, which must not stop the module
  // from loading.
  AddModule(
      root, "g_granted",
      Manifest(
          "granted", "/h", "",
          R"(,"capabilities":["log","query_table","list_document_templates","get_document_template_meta","render_document","validate_bearer_token","validate_session_cookie","unknown"])"),
      "ep_host");
  std::ofstream(root.File("plain-file")) << "ignored";
  // Must exist before the load, since the lines checked below are logged while loading.
  LogCapture log;
  std::unique_ptr<Registry> reg = MustLoad(root.path());
  ASSERT_TRUE(reg);
  std::vector<std::string> ids;
  for (Module* m : reg->Modules()) ids.push_back(m->manifest().id);
  // The ids follow the directory names a_, b_, c_, g_, not the ids themselves, which would sort
  // differently.
  EXPECT_EQ(ids, (std::vector<std::string>{"first", "second", "post", "granted"}));
  const std::string lines = log.Text();
  EXPECT_THAT(lines, HasSubstr("endpointmodule: loaded module \"post\" (post /orders/:id) from " +
                               root.File("c_post")));
  EXPECT_THAT(lines, HasSubstr("endpointmodule: skipping " + root.File("d_v2") +
                               ": manifest.json: host_api_version 2 not supported"));
  EXPECT_THAT(lines, HasSubstr("endpointmodule: skipping " + root.File("e_no_file") +
                               ": backend entry \"module.wasm\": stat "));
  // Instances are created during the load, so a missing import shows up here at instance 1 of 4
  // and not at the first request.
  EXPECT_THAT(lines, HasSubstr("endpointmodule: skipping " + root.File("f_ungranted") +
                               ": instantiate module.wasm (pool instance 1/4): "));
  // A function that was not granted is not offered to the module at all, so its import cannot be
  // resolved.
  EXPECT_THAT(lines, HasSubstr("unknown import \"extism:host/user.query_table\""));

  // The first in name order answers a shared pattern; methods ignore case.
  auto m = reg->Match("GET", "/same");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->module->manifest().id, "first");
  // The path fits the pattern of c_post, but that module answers POST only.
  EXPECT_FALSE(reg->Match("GET", "/orders/7"));
  // The manifest says "post" in lower case and the path ends in a slash; both still match, and the
  // slash does not become part of the id.
  m = reg->Match("POST", "/orders/7/");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->params, (std::map<std::string, std::string>{{"id", "7"}}));
}

// A directory that does not exist gives an empty registry and a warning, so a server without
// modules can start. A path that exists but is no directory is an error.
TEST(EndpointRegistry, MissingDirectoryIsEmptyAndUnreadableFails) {
  LogCapture log;
  testing::TempDir root;
  std::unique_ptr<Registry> reg = MustLoad(root.File("absent"));
  ASSERT_TRUE(reg);
  EXPECT_EQ(reg->Size(), 0u);
  EXPECT_THAT(log.Text(), HasSubstr("WARNING: endpointmodule: " + root.File("absent") +
                                    " does not exist, no endpoint modules loaded -- set "
                                    "ENDPOINT_MODULES_DIR to the directory that holds them"));
  std::ofstream(root.File("file")) << "x";
  Result<std::unique_ptr<Registry>> r = Load(Context::Background(), root.File("file"), {});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("read modules dir " + root.File("file") + ": "));
}

// A leading slash in the pattern and trailing slashes on either side make no difference. An empty
// segment in the middle can fill a parameter, so "/a//b" gives x as "", but "/items//" leaves
// nothing for :id. A final * takes the rest of the path, even none of it; anywhere else it is an
// ordinary segment that matches only a literal "*".
TEST(EndpointRegistry, PatternsMatchBySegments) {
  struct Case {
    const char* pattern;
    const char* path;
    // A match without parameters is "{}", which keeps it apart from no match.
    const char* params;  // "" for no match
  };
  const Case cases[] = {
      {"/items/:id", "/items/42", R"({"id":"42"})"},
      {"/items/:id", "/items", ""},
      {"/items/:id", "/items/42/x", ""},
      {"items/:id", "/items/42/", R"({"id":"42"})"},
      {"/items/:id/", "/items//", ""},
      {"/a/:x/b", "/a//b", R"({"x":""})"},
      {"/files/*", "/files", R"({"*":""})"},
      {"/files/*", "/files/a/b", R"({"*":"a/b"})"},
      {"/a/*/b", "/a/x/b", ""},
      {"/a/*/b", "/a/*/b", "{}"},
      {"/", "/", "{}"},
  };
  for (const Case& c : cases) {
    testing::TempDir root;
    // A fresh registry for each case, so that no earlier pattern can answer the path.
    Registry reg;
    AddModule(root, "m", Manifest("m", c.pattern), "ep_trivial");
    ASSERT_TRUE(reg.LoadOne(root.File("m"), {}).ok());
    auto m = reg.Match("GET", c.path);
    std::string got;
    if (m) {
      json::Object o;
      for (const auto& [k, v] : m->params) o[k] = v;
      got = json::Write(o);
    }
    EXPECT_EQ(got, c.params) << c.pattern << " " << c.path;
  }
}

// --- host functions -------------------------------------------------------

class FakeTables : public TableReader {
 public:
  // Stands in for the table access: it returns one row that echoes the arguments, so a test can
  // see what the host function passed on, and it records how many calls overlap.
  Result<records::Records> Query(const Context& ctx, const metastore::User* caller,
                                 std::string_view table_id, const boost::json::object* filter,
                                 int64_t limit, int64_t offset) override {
    const int now = ++in_flight;
    int seen = max_in_flight.load();
    // Raises the maximum to `now` without a lock. When another thread changes it first, the failed
    // exchange reloads `seen`: with now 3 and a stored 2 it writes 3, but if 4 has been stored
    // meanwhile the loop ends and 4 stays.
    while (now > seen && !max_in_flight.compare_exchange_weak(seen, now)) {
    }
    // Sleeps while still counted as in flight, so that parallel calls really overlap.
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    --in_flight;
    // Counted after the sleep, so a test must join its threads before it compares this number.
    ++calls;
    // Recorded before the caller is checked, so a refused call counts too. Each call overwrites
    // the value of the one before.
    saw_deadline = ctx.Deadline().has_value();
    if (caller == nullptr) return Status::Error("permission denied: insufficient table permission");
    records::Record r{{"table", std::string(table_id)},
                      {"limit", limit},
                      {"offset", offset},
                      {"caller", caller->id}};
    if (filter != nullptr) r["filter"] = *filter;
    return records::Records{r};
  }
  // Not atomic: tests set it before they start any thread.
  std::chrono::milliseconds delay{0};
  std::atomic<int> in_flight{0}, max_in_flight{0}, calls{0};
  std::atomic<bool> saw_deadline{false};
};

// One object plays all three document and login services, so the tests pass the same pointer three
// times.
class FakeDocuments : public DocumentCapabilities,
                      public BearerTokenValidator,
                      public SessionValidator {
 public:
  Result<std::optional<DocumentTemplateMeta>> GetTemplateMeta(const Context&,
                                                              std::string_view id) override {
    // Three outcomes the host function must keep apart: a template, a failed lookup, and a lookup
    // that worked but found nothing, which is an empty optional and not an error.
    if (id == "t1") return std::optional(DocumentTemplateMeta{"t1", "Invoice", "tab", true});
    if (id == "broken") return Status::Error("lookup template: disk gone");
    return std::optional<DocumentTemplateMeta>();
  }
  Result<std::vector<DocumentTemplateMeta>> ListTemplatesForTable(const Context&,
                                                                  std::string_view table) override {
    if (table != "tab") return std::vector<DocumentTemplateMeta>{};
    return std::vector<DocumentTemplateMeta>{{"t1", "Invoice", "tab", true},
                                             {"t2", "Letter", "tab", false}};
  }
  Result<RenderedDocument> RenderDocument(const Context&, const metastore::User* caller,
                                          std::string_view template_id, std::string_view,
                                          std::string_view, std::string_view) override {
    if (template_id == "huge") {
      // One byte over the limit, the smallest size that must be refused: 16 MiB is 16777216 bytes,
      // so this has 16777217.
      return RenderedDocument{"application/pdf", std::string(kMaxRenderedDocumentBytes + 1, 'x')};
    }
    // Private template t2 is refused only without a caller, which shows whether the caller reaches
    // this service.
    if (template_id == "t2" && caller == nullptr) {
      return Status::Error(
          "permission denied: insufficient table permission: authentication required for a "
          "private template");
    }
    return RenderedDocument{"application/pdf", "%PDF-1"};
  }
  bool ValidateBearerToken(const Context&, std::string_view token) override {
    return token == "master";
  }
  bool ValidateSessionCookie(const Context&, std::string_view header) override {
    return header.find("oxvane_session=live") != std::string_view::npos;
  }
};

// Goes into the backend part of the manifest, hence the leading comma. "log" is not listed because
// it is offered without a grant.
constexpr std::string_view kAllCapabilities =
    R"(,"capabilities":["query_table","list_document_templates","get_document_template_meta","render_document","validate_bearer_token","validate_session_cookie"])";

class HostFunctionTest : public ::testing::Test {
 protected:
  // Loads ep_host as the only module and returns it; reg_ owns it. The host functions keep the raw
  // service pointers, so the fakes must outlive the last call made through the module.
  Module& Load(const HostServices& services, std::string_view caps = kAllCapabilities) {
    AddModule(root_, "host", Manifest("host", "/h", "", caps), "ep_host");
    reg_ = MustLoad(root_.path(), services);
    EXPECT_TRUE(reg_ && reg_->Size() == 1);
    return *reg_->Modules().at(0);
  }
  // The answer of one host function as the module hands it back.
  std::string Ask(Module& m, std::string_view fn, std::string_view request,
                  const metastore::User* caller = nullptr) {
    // ep_host reads the body as a function name, a space and the request text, and calls that host
    // function with the rest.
    Result<std::string> out =
        m.Call(Context::Background(), Input(std::string(fn) + " " + std::string(request)), caller);
    EXPECT_TRUE(out.ok()) << out.status().message();
    if (!out.ok()) return "";
    Result<json::Value> v = json::Parse(*out);
    EXPECT_TRUE(v.ok()) << *out;
    // The module wraps the answer as {"body": <answer>}: unwrap the raw text.
    const std::string prefix = "{\"body\":";
    EXPECT_TRUE(out->rfind(prefix, 0) == 0) << *out;
    // Cuts the raw text instead of writing the parsed value again, so the tests also see the key
    // order. For `{"body":{"valid":true}}`, 23 characters, this drops the 8 of the prefix and the
    // closing brace and leaves the 14 of `{"valid":true}`.
    return out->substr(prefix.size(), out->size() - prefix.size() - 1);
  }

  // Declared before reg_ and so destroyed after it: the registry is gone before the directory
  // object is.
  testing::TempDir root_;
  std::unique_ptr<Registry> reg_;
};

// Goes through the answers of each granted function: success, refusal by the service, and bad
// requests. Keys missing from a request are no error in themselves, so the "huge" case gets by
// with a template_id, and a null request counts as one without keys.
TEST_F(HostFunctionTest, EachFunctionAnswersItsRequest) {
  REQUIRE_C_MODULES();
  FakeTables tables;
  FakeDocuments docs;
  Module& m = Load({&tables, &docs, &docs, &docs});
  metastore::User alice{.id = "u-alice", .role = metastore::Role::kViewer};
  struct Case {
    const char* fn;
    const char* request;
    const metastore::User* caller;
    const char* answer;
  };
  // The limit of 5000 must arrive as sent, since the host function does not cap it. Row keys are
  // expected in alphabetical order, template keys in declared order.
  const Case cases[] = {
      {"query_table", R"({"table_id":"tab","filter":{"a":1},"limit":5000,"offset":3})", &alice,
       R"({"rows":[{"caller":"u-alice","filter":{"a":1},"limit":5000,"offset":3,"table":"tab"}]})"},
      {"query_table", R"({"table_id":"tab"})", nullptr,
       R"({"error":"permission denied: insufficient table permission"})"},
      {"query_table", R"({"table_id":""})", &alice, R"({"error":"table_id is required"})"},
      {"query_table", R"({"table_id":7})", &alice,
       R"({"error":"invalid request JSON: a key has the wrong JSON type"})"},
      {"query_table", "not json", &alice, ""},  // prefix checked below
      {"list_document_templates", R"({"table_id":"tab"})", nullptr,
       R"({"templates":[{"id":"t1","name":"Invoice","table_id":"tab","is_public":true},)"
       R"({"id":"t2","name":"Letter","table_id":"tab","is_public":false}]})"},
      {"list_document_templates", R"({"table_id":"other"})", nullptr, R"({"templates":[]})"},
      {"get_document_template_meta", R"({"template_id":"t1"})", nullptr,
       R"({"id":"t1","name":"Invoice","table_id":"tab","is_public":true})"},
      {"get_document_template_meta", R"({"template_id":"zz"})", nullptr,
       R"({"error":"not_found"})"},
      {"get_document_template_meta", R"({"template_id":"broken"})", nullptr,
       R"({"error":"lookup template: disk gone"})"},
      {"render_document", R"({"template_id":"t1","table_id":"tab","row_id":"1","format":"pdf"})",
       nullptr, R"({"content_type":"application/pdf","body_base64":"JVBERi0x"})"},
      {"render_document", R"({"template_id":"t2","table_id":"tab","row_id":"1","format":"pdf"})",
       nullptr,
       R"({"error":"permission denied: insufficient table permission: authentication required for a private template"})"},
      {"render_document", R"({"template_id":"huge"})", nullptr,
       R"({"error":"rendered document of 16777217 bytes exceeds the limit of 16 MiB"})"},
      {"validate_bearer_token", R"({"token":""})", nullptr, R"({"valid":false})"},
      {"validate_bearer_token", R"({"token":"master"})", nullptr, R"({"valid":true})"},
      {"validate_session_cookie", R"({"cookie_header":"a=b; oxvane_session=live"})", nullptr,
       R"({"valid":true})"},
      {"validate_session_cookie", R"(null)", nullptr, R"({"valid":false})"},
  };
  for (const Case& c : cases) {
    std::string got = Ask(m, c.fn, c.request, c.caller);
    // An empty answer marks the case where the parser's own wording follows, so only the start is
    // compared.
    if (std::string_view(c.answer).empty()) {
      EXPECT_THAT(got, HasSubstr(R"({"error":"invalid request JSON: )")) << c.fn;
    } else {
      EXPECT_EQ(got, c.answer) << c.fn << " " << c.request;
    }
  }
  // The functions see the call's context, bounded by the module's time limit.
  EXPECT_TRUE(tables.saw_deadline);
}

// "not json" and "{}" get the same answer, which shows that the request is never parsed when the
// service is absent. The document functions report an error, while the two validators simply say
// that nothing is valid.
TEST_F(HostFunctionTest, MissingServicesAnswerWithoutReadingTheRequest) {
  REQUIRE_C_MODULES();
  Module& m = Load({});
  const std::string none = R"({"error":"document generator is not configured on this server"})";
  EXPECT_EQ(Ask(m, "list_document_templates", "not json"), none);
  EXPECT_EQ(Ask(m, "get_document_template_meta", "{}"), none);
  EXPECT_EQ(Ask(m, "render_document", "{}"), none);
  EXPECT_EQ(Ask(m, "validate_bearer_token", "not json"), R"({"valid":false})");
  EXPECT_EQ(Ask(m, "validate_session_cookie", "{}"), R"({"valid":false})");
}

TEST(EndpointHostFunctions, LogNeedsNoGrantAndNamesTheModule) {
  REQUIRE_C_MODULES();
  testing::TempDir root;
  AddModule(root, "quiet", Manifest("quiet", "/q"), "ep_reflect");
  std::unique_ptr<Registry> reg = MustLoad(root.path());
  ASSERT_TRUE(reg && reg->Size() == 1);
  // Created after the load, so it captures only what the call logs.
  LogCapture log;
  Result<std::string> out =
      reg->Modules()[0]->Call(Context::Background(), Input("log hello there"), nullptr);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, R"({"status":204})");
  EXPECT_THAT(log.Text(), HasSubstr("endpointmodule[quiet]: hello there\n"));
}

// Builds the list directly from a manifest in memory, so it needs no module file. The grants stand
// in another order than the result, "Query_Table" shows that names are case-sensitive, and
// query_table is offered even though no table reader is set.
TEST(EndpointHostFunctions, OfferedInTheirOrderOnlyWhenGranted) {
  endpointmodule::Manifest m;
  m.id = "x";
  m.backend.capabilities = {"validate_session_cookie", "query_table", "Query_Table", "nope"};
  std::vector<std::string> names;
  for (const wasm::HostFunction& f : BuildHostFunctions(m, {})) names.push_back(f.name);
  EXPECT_EQ(names, (std::vector<std::string>{"log", "query_table", "validate_session_cookie"}));
}

// --- the pool ---------------------------------------------------------------

TEST_F(HostFunctionTest, SixteenConcurrentCallsShareFourInstances) {
  REQUIRE_C_MODULES();
  FakeTables tables;
  // Long enough for the calls to pile up: 16 calls on 4 instances take about four rounds of 50 ms.
  tables.delay = 50ms;
  Module& m = Load({.tables = &tables});
  metastore::User u{.id = "u"};
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    // Takes `i` by value because the loop changes it while the threads run. Each thread asks for
    // its own table, so an answer handed to the wrong caller would not be counted.
    threads.emplace_back([&, i] {
      Result<std::string> out = m.Call(
          Context::Background(), Input(fmt::format(R"(query_table {{"table_id":"t{}"}})", i)), &u);
      // The closing quote is part of the search, so "t1" is not found in an answer for "t10".
      if (out.ok() && out->find(fmt::format(R"("table":"t{}")", i)) != std::string::npos) ++ok;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 16);
  EXPECT_EQ(tables.calls, 16);
  // Equality checks both sides: more would mean that an instance was shared, fewer that some
  // instances stood idle while callers waited.
  EXPECT_EQ(tables.max_in_flight, kPoolSize);
}

TEST_F(HostFunctionTest, AWaiterWhoseRequestEndsGivesUpWithoutRunning) {
  REQUIRE_C_MODULES();
  FakeTables tables;
  // Far longer than the waiter's 50 ms, so no instance comes free before its deadline.
  tables.delay = 400ms;
  Module& m = Load({.tables = &tables});
  metastore::User u{.id = "u"};
  std::vector<std::thread> busy;
  for (int i = 0; i < kPoolSize; ++i) {
    busy.emplace_back(
        [&] { (void)m.Call(Context::Background(), Input(R"(query_table {"table_id":"t"})"), &u); });
  }
  while (tables.in_flight < kPoolSize) std::this_thread::sleep_for(1ms);
  // Starts only once all instances are inside Query, so the 50 ms are spent waiting for an
  // instance.
  Context ctx = Context::Background().WithTimeout(50ms);
  Result<std::string> out = m.Call(ctx, Input(R"(query_table {"table_id":"t"})"), &u);
  ASSERT_FALSE(out.ok());
  // The plain context error, without the "module ...: call handle" prefix of a call that ran.
  EXPECT_EQ(out.status().message(), "context deadline exceeded");
  for (auto& t : busy) t.join();
  // Only the busy calls reached the table; the one that gave up was not run later.
  EXPECT_EQ(tables.calls, kPoolSize);
}

// Loads ep_reflect with a time limit of 300 ms, so that a call that never returns ends quickly.
// The bodies sent by the tests are commands to that module: "spin", "count" and "trap".
class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so m_ is not used while it is null.
    if (!HaveCModules()) GTEST_SKIP() << "no clang for wasm32";
    AddModule(root_, "faults", Manifest("faults", "/f", "", R"(,"call_timeout_ms":300)"),
              "ep_reflect");
    reg_ = MustLoad(root_.path());
    ASSERT_TRUE(reg_ && reg_->Size() == 1);
    m_ = reg_->Modules()[0];
  }
  // Turns both outcomes into one string, with errors marked by "error: ", so a test needs a single
  // comparison.
  std::string Run(std::string_view body) {
    Result<std::string> out = m_->Call(Context::Background(), Input(body), nullptr);
    return out.ok() ? *out : "error: " + out.status().message();
  }
  testing::TempDir root_;
  std::unique_ptr<Registry> reg_;
  Module* m_ = nullptr;
};

TEST_F(FaultTest, ALoopIsCutAtTheTimeLimitAndTheNextRequestIsServed) {
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(Run("spin"), "error: module faults: call handle: call timed out after 300 ms");
  // Ten times the limit, to leave room for a slow machine while still catching a loop that is not
  // cut.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(Run(R"({"body":"next"})"), R"({"body":"next"})");
}

TEST_F(FaultTest, ATrappedInstanceIsReplacedByAFreshOne) {
  // The pool hands instances out in turn: two rounds count up to 2 on each.
  for (int round = 1; round <= 2; ++round) {
    // The counter lives in the instance, so four calls in a row each print the round number: 1
    // four times, then 2 four times.
    for (int i = 0; i < kPoolSize; ++i)
      EXPECT_EQ(Run("count"), fmt::format(R"({{"body":{}}})", round));
  }
  EXPECT_THAT(Run("trap"), HasSubstr("error: module faults: call handle: "));
  // Three instances count on; the replacement starts over.
  std::vector<std::string> next;
  // The trap hit the instance whose turn it was, and its replacement joins at the back. The three
  // others therefore answer 3 first, and the fresh one comes last with 1.
  for (int i = 0; i < kPoolSize; ++i) next.push_back(Run("count"));
  EXPECT_EQ(next, (std::vector<std::string>{R"({"body":3})", R"({"body":3})", R"({"body":3})",
                                            R"({"body":1})"}));
}

}  // namespace
}  // namespace oxvane::endpointmodule
