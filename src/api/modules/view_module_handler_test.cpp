// The view-module routes over modules in a temporary directory: the list
// answer byte for byte, and serving browser files without ever leaving a
// module's frontend/ directory, and the kit built into the executable.

#include "api/modules/view_module_handler.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/route.h"
#include "lib/http/testing.h"
#include "testing/temp_dir.h"

namespace oxvane::handlers {
namespace {

namespace fs = std::filesystem;

// The temporary stream closes at the end of the statement, so the text is on disk before Load or a
// request reads it.
void Write(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Gets its registry from viewmodule::Load, so the tests cover the way from manifest text to answer
// and not just the handler. handler_ keeps a reference to *registry_, which is therefore declared
// first and destroyed after it.
class ViewModuleHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory is wiki but the id is wiki-1, which lets a later case show that requests are
    // matched by id. The three schema fields differ in purpose: a default with an allowed list, a
    // true flag with an empty list, and plain options.
    Write(
        root_.File("wiki/manifest.json"),
        R"({"id":"wiki-1","view_type":"wiki","version":"2.0","label":"Wiki","pagination":"none",)"
        R"("capabilities":{"grouping":true},"frontend":{"entry":"dist/main.js","view_tag":"x-wiki"},)"
        R"("definition_schema":[{"key":"title","type":"column_ref","label":"Title","required":true,)"
        R"("allowed_field_kinds":["physical"],"default":"name"},)"
        R"({"key":"parent","type":"column_ref","require_self_reference_fk":true,"denied_ui_types":[]},)"
        R"({"key":"mode","type":"select","options":["a","b"]}]})");
    Write(root_.File("wiki/frontend/dist/main.js"), "export default 1;\n");
    Write(root_.File("wiki/frontend/dist/sub/style.css"), "a{}");
    Write(root_.File("wiki/secret.txt"), "outside frontend");
    // Leaves out version, label, capabilities and the schema, so the list shows what absent
    // settings turn into. No frontend directory is made for it, as no asset is requested from it.
    Write(
        root_.File("cal/manifest.json"),
        R"({"id":"cal","view_type":"calendar","pagination":"paged","frontend":{"entry":"c.js","view_tag":"x-cal"}})");
    // The link sits inside frontend and its target one level above, so the path looks harmless as
    // text and only link resolution shows where it leads.
    fs::create_symlink(root_.File("wiki/secret.txt"), root_.File("wiki/frontend/leak.txt"));
    Result<std::unique_ptr<viewmodule::Registry>> r =
        viewmodule::Load(Context::Background(), root_.path());
    // A fatal assertion leaves SetUp here, before value() is taken from a failed result.
    ASSERT_TRUE(r.ok()) << r.status().message();
    registry_ = std::move(r).value();
    handler_ = std::make_unique<ViewModuleHandler>(ViewModuleHandler::Deps{*registry_});
  }

  // The remainder goes both into the URL and into params: the handler looks for ".." in the
  // request path but takes the file from "*", so the two must agree.
  http::ResponseRecorder Asset(std::string_view id, std::string_view rest,
                               http::Headers headers = {}) {
    std::string target =
        "/api/v1/view-modules/" + std::string(id) + "/frontend/" + std::string(rest);
    http::Request req = http::MakeRequest("GET", target, "", std::move(headers));
    req.params["id"] = std::string(id);
    req.params["*"] = std::string(rest);
    http::ResponseRecorder rec;
    RunRoute(*handler_, &ViewModuleHandler::ServeFrontendAsset, req, rec);
    return rec;
  }

  testing::TempDir root_;
  std::unique_ptr<viewmodule::Registry> registry_;
  std::unique_ptr<ViewModuleHandler> handler_;
};

// The empty denied_ui_types of "parent" is dropped like the lists that were not given, while an
// absent version or label stays as "". cal has no schema and shows null. The expected order is cal
// before wiki-1, though SetUp writes wiki first.
TEST_F(ViewModuleHandlerTest, ListsEveryModuleWithItsSchemaAndEntryURL) {
  http::Request req = http::MakeRequest("GET", "/api/v1/view-modules");
  http::ResponseRecorder rec;
  RunRoute(*handler_, &ViewModuleHandler::List, req, rec);
  ASSERT_EQ(rec.code(), 200);
  EXPECT_EQ(
      rec.body(),
      R"({"view_modules":[)"
      R"({"id":"cal","view_type":"calendar","version":"","label":"","pagination":"paged",)"
      R"("capabilities":{"columns_menu":false,"grouping":false},"definition_schema":null,)"
      R"("frontend":{"entry_url":"/api/v1/view-modules/cal/frontend/c.js","view_tag":"x-cal"}},)"
      R"({"id":"wiki-1","view_type":"wiki","version":"2.0","label":"Wiki","pagination":"none",)"
      R"("capabilities":{"columns_menu":false,"grouping":true},"definition_schema":[)"
      R"({"key":"title","type":"column_ref","label":"Title","required":true,)"
      R"("allowed_field_kinds":["physical"],"default":"name"},)"
      R"({"key":"parent","type":"column_ref","label":"","required":false,)"
      R"("require_self_reference_fk":true},)"
      R"({"key":"mode","type":"select","label":"","required":false,"options":["a","b"]}],)"
      R"("frontend":{"entry_url":"/api/v1/view-modules/wiki-1/frontend/dist/main.js",)"
      R"("view_tag":"x-wiki"}}]})"
      "\n");
}

// Two kinds of 400 are told apart by their bodies: plain text when the path holds "..", JSON when
// the remainder is empty or a link leads outside. "dist/sub/../main.js" names an existing file
// inside frontend and is still refused.
TEST_F(ViewModuleHandlerTest, ServesFilesBelowFrontendOnly) {
  struct Case {
    const char* id;
    const char* rest;
    int status;
    const char* body;  // prefix of the answer body
  };
  const Case cases[] = {
      {"wiki-1", "dist/main.js", 200, "export default 1;\n"},
      {"wiki-1", "dist/./sub//style.css", 200, "a{}"},
      {"wiki-1", "dist/sub/../main.js", 400, "invalid URL path"},
      {"wiki-1", "", 400, R"({"error":{"code":"invalid_path","message":"invalid asset path"}})"},
      {"wiki-1", "../secret.txt", 400, "invalid URL path"},
      {"wiki-1", "leak.txt", 400, R"({"error":{"code":"invalid_path")"},
      {"wiki-1", "dist", 404, "404 page not found"},
      {"wiki-1", "dist/", 404, "404 page not found"},
      {"wiki-1", "missing.js", 404, "404 page not found"},
      {"wiki", "dist/main.js", 404,
       R"({"error":{"code":"module_not_found","message":"no such view module"}})"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec = Asset(c.id, c.rest);
    EXPECT_EQ(rec.code(), c.status) << c.rest;
    // Cuts the answer to the expected length, so text after it, such as a closing newline, is
    // ignored; a shorter answer still fails.
    EXPECT_EQ(rec.body().substr(0, std::string_view(c.body).size()), c.body) << c.rest;
    if (c.status == 200) {
      EXPECT_EQ(rec.headers().Get("Cache-Control"), "no-cache") << c.rest;
    }
  }
  http::ResponseRecorder js = Asset("wiki-1", "dist/main.js");
  EXPECT_EQ(js.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  // Both ends of the range count, so 0-5 yields the six bytes of "export".
  http::ResponseRecorder part = Asset("wiki-1", "dist/main.js", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "export");
}

// The kit is the repository's modules/views/kit.js, byte for byte, with the
// headers a module's own scripts get: the shipped modules import it as one.
TEST_F(ViewModuleHandlerTest, ServesTheKitAsAModuleScript) {
  const char* root = std::getenv("OXVANE_SOURCE_DIR");
  // Has to end the test here, since building a std::string from a null pointer is undefined.
  ASSERT_NE(root, nullptr) << "OXVANE_SOURCE_DIR is not set";
  std::ifstream in(std::string(root) + "/modules/views/kit.js", std::ios::binary);
  const std::string source((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // A file that could not be opened reads as an empty string; this check keeps that from becoming
  // the expected body.
  ASSERT_THAT(source, ::testing::HasSubstr("export function el("));

  struct Case {
    const char* name;
    const char* method;
    http::Headers headers;
    int status;
    std::string body;
  };
  // HEAD gets the same status and headers as the whole file but no body. The range 0-1 is
  // inclusive, hence the two bytes of substr(0, 2).
  const Case cases[] = {
      {"whole file", "GET", {}, 200, source},
      {"headers only", "HEAD", {}, 200, ""},
      {"a range", "GET", {{"Range", "bytes=0-1"}}, 206, source.substr(0, 2)},
  };
  for (const Case& c : cases) {
    http::Request req = http::MakeRequest(c.method, "/api/v1/view-modules/kit.js", "", c.headers);
    http::ResponseRecorder rec;
    RunRoute(*handler_, &ViewModuleHandler::ServeKit, req, rec);
    EXPECT_EQ(rec.code(), c.status) << c.name;
    EXPECT_EQ(rec.body(), c.body) << c.name;
    // Checked for each case, so the type and caching rule must also hold for HEAD and partial
    // answers.
    EXPECT_EQ(rec.headers().Get("Content-Type"), "text/javascript; charset=utf-8") << c.name;
    EXPECT_EQ(rec.headers().Get("Cache-Control"), "no-cache") << c.name;
  }
}

}  // namespace
}  // namespace oxvane::handlers
