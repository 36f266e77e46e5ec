/*
 * Exercises the module routes against real files and symbolic links in a temporary directory, with
 * a registry and modules built in memory. The fixture registers one module with files and one
 * whose directory does not exist, then calls the handler's methods through RunRoute and reads the
 * recorded answer. List bodies are compared as whole strings, so member order and the trailing
 * newline count. CleanPath is tested on its own, without the fixture.
 */
#include "api/modules/module_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/route.h"
#include "lib/http/testing.h"
#include "modulehost/manifest.h"
#include "modulehost/module.h"
#include "testing/temp_dir.h"

namespace oxvane::handlers {
namespace {

// Holds a manifest and a directory, the two things the handler reads; the call methods satisfy the
// interface and return an error.
class DirModule : public modulehost::Module {
 public:
  DirModule(modulehost::Manifest m, std::string dir) : m_(std::move(m)), dir_(std::move(dir)) {}
  const modulehost::Manifest& GetManifest() const override { return m_; }
  std::string Dir() const override { return dir_; }
  bool HasFunction(std::string_view) const override { return false; }
  Result<std::string> Call(std::string_view, std::string_view) override {
    return Errorf("no calls");
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    return Errorf("no calls");
  }

 private:
  modulehost::Manifest m_;
  std::string dir_;
};

// Owns the modules and hands out raw pointers, valid as long as the registry keeps them. Modules()
// follows insertion order, which the expected list body relies on.
class ListRegistry : public modulehost::Registry {
 public:
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    for (auto& m : modules) {
      if (m->GetManifest().ui_type == ui_type) return m.get();
    }
    return nullptr;
  }
  std::vector<modulehost::Module*> Modules() const override {
    std::vector<modulehost::Module*> out;
    for (auto& m : modules) out.push_back(m.get());
    return out;
  }
  std::vector<std::unique_ptr<DirModule>> modules;
};

void WriteFile(const std::string& path, std::string_view content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

class ModuleHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string mod = dir_.File("stars");
    WriteFile(mod + "/frontend/stars.js", "export const stars = 5;\n");
    WriteFile(mod + "/frontend/sub/deep.css", "a{}");
    WriteFile(mod + "/manifest.json", "{}");
    WriteFile(dir_.File("secret.txt"), "outside");
    // Three links for the containment check: leak.txt points at a file outside frontend, up at the
    // whole temporary directory, alias.js at a file inside. The first two must be refused and the
    // last served.
    std::filesystem::create_symlink(dir_.File("secret.txt"), mod + "/frontend/leak.txt");
    std::filesystem::create_directory_symlink(dir_.path(), mod + "/frontend/up");
    std::filesystem::create_symlink(mod + "/frontend/stars.js", mod + "/frontend/alias.js");
    modulehost::Manifest m;
    m.id = "stars";
    m.ui_type = "rating";
    m.version = "1.0.0";
    m.frontend = {"stars.js", "star-cell", "star-edit"};
    registry_.modules.push_back(std::make_unique<DirModule>(m, mod));
    // Has no entry, no edit tag and no directory on disk: the list must show empty strings, and an
    // asset request finds no base to resolve and gets 404.
    modulehost::Manifest bare;
    bare.id = "bare";
    bare.ui_type = "plain2";
    bare.version = "0.1";
    bare.frontend.cell_tag = "bare-cell";
    registry_.modules.push_back(std::make_unique<DirModule>(bare, dir_.File("bare")));
  }

  // RunRoute is handed the method itself, so the id and the "*" remainder are set by hand to match
  // the URL.
  http::ResponseRecorder Asset(std::string id, std::string rest,
                               std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request req = http::MakeRequest("GET", "/api/v1/modules/" + id + "/frontend/" + rest);
    for (auto& [k, v] : headers) req.headers.Set(k, v);
    req.params["id"] = id;
    req.params["*"] = rest;
    http::ResponseRecorder rec;
    RunRoute(h_, &ModuleHandler::ServeFrontendAsset, req, rec);
    return rec;
  }

  oxvane::testing::TempDir dir_;
  ListRegistry registry_;
  // Declared after registry_, whose address it keeps. The registry is still empty at this point;
  // SetUp can fill it later because the handler asks for Modules() on each request.
  ModuleHandler h_{ModuleHandler::Deps{.modules = &registry_}};
};

TEST_F(ModuleHandlerTest, ListsModulesWithTheirEntry) {
  http::Request req = http::MakeRequest("GET", "/api/v1/modules");
  http::ResponseRecorder rec;
  RunRoute(h_, &ModuleHandler::List, req, rec);
  EXPECT_EQ(rec.code(), 200);
  EXPECT_EQ(rec.body(),
            R"({"modules":[{"id":"stars","ui_type":"rating","version":"1.0.0","frontend":)"
            R"({"entry_url":"/api/v1/modules/stars/frontend/stars.js","cell_tag":"star-cell",)"
            R"("edit_tag":"star-edit"}},{"id":"bare","ui_type":"plain2","version":"0.1",)"
            R"("frontend":{"entry_url":"","cell_tag":"bare-cell","edit_tag":""}}]})"
            "\n");
  // Default Deps hold a null registry, which must give an empty array rather than null.
  ModuleHandler none(ModuleHandler::Deps{});
  http::ResponseRecorder empty;
  RunRoute(none, &ModuleHandler::List, req, empty);
  EXPECT_EQ(empty.body(), "{\"modules\":[]}\n");
}

TEST_F(ModuleHandlerTest, ServesAssetsWithValidators) {
  http::ResponseRecorder js = Asset("stars", "stars.js");
  ASSERT_EQ(js.code(), 200) << js.body();
  EXPECT_EQ(js.body(), "export const stars = 5;\n");
  EXPECT_EQ(js.headers().Get("Content-Type"), "text/javascript; charset=utf-8");
  EXPECT_EQ(js.headers().Get("Cache-Control"), "no-cache");
  const std::string modified = js.headers().Get("Last-Modified");
  ASSERT_FALSE(modified.empty());
  // The date sent back equals the file's own whole-second time, and equal counts as unmodified.
  // The 1990 date below is older than the file, so the content is sent.
  EXPECT_EQ(Asset("stars", "stars.js", {{"If-Modified-Since", modified}}).code(), 304);
  EXPECT_EQ(
      Asset("stars", "stars.js", {{"If-Modified-Since", "Mon, 01 Jan 1990 00:00:00 GMT"}}).code(),
      200);
  // Both ends of a byte range are inclusive: 0-5 is six bytes.
  http::ResponseRecorder part = Asset("stars", "stars.js", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(part.code(), 206);
  EXPECT_EQ(part.body(), "export");
  EXPECT_EQ(Asset("stars", "sub/deep.css").body(), "a{}");
  // A link that stays inside the directory is followed.
  EXPECT_EQ(Asset("stars", "alias.js").code(), 200);
}

// The body tells which check refused: JSON for an unknown module or a path not strictly inside the
// directory, plain text for a ".." element or something that is no regular file. "sub/.." holds a
// ".." element yet gets the JSON answer, as containment is tested first.
TEST_F(ModuleHandlerTest, RefusesWhatLiesOutside) {
  struct Case {
    std::string id;
    std::string rest;
    int status;
    std::string body;
  } cases[] = {
      {"nope", "stars.js", 404,
       R"({"error":{"code":"module_not_found","message":"no such module"}})"},
      {"stars", "", 400, R"({"error":{"code":"invalid_path","message":"invalid asset path"}})"},
      // Cleaned to the directory itself.
      {"stars", "sub/..", 400,
       R"({"error":{"code":"invalid_path","message":"invalid asset path"}})"},
      // Stays inside after cleaning, then the file serving refuses the element.
      {"stars", "sub/../stars.js", 400, "invalid URL path\n"},
      // Cannot climb above the directory: the cleaned path names a missing file.
      {"stars", "../../secret.txt", 400, "invalid URL path\n"},
      {"stars", "missing.js", 404, "404 page not found\n"},
      // Symbolic links are resolved before the containment check.
      {"stars", "leak.txt", 400,
       R"({"error":{"code":"invalid_path","message":"invalid asset path"}})"},
      {"stars", "up/secret.txt", 400,
       R"({"error":{"code":"invalid_path","message":"invalid asset path"}})"},
      // Directories are not listed.
      {"stars", "sub", 404, "404 page not found\n"},
      {"stars", "sub/", 404, "404 page not found\n"},
      {"bare", "x.js", 404, "404 page not found\n"},
  };
  for (const Case& c : cases) {
    http::ResponseRecorder rec = Asset(c.id, c.rest);
    EXPECT_EQ(rec.code(), c.status) << c.id << "/" << c.rest;
    std::string body = rec.body();
    // JSON answers end in a newline that the table leaves out, while plain-text rows include
    // theirs. The emptiness test comes first because front() and back() need a character.
    if (!body.empty() && body.back() == '\n' && body.front() == '{') body.pop_back();
    EXPECT_EQ(body, c.body) << c.id << "/" << c.rest;
  }
}

// "a/../.." pops "a" and then keeps the second "..", having no root to stop at, while
// "/a/b/../../.." drops its third. "./" leaves no parts and falls back to ".".
TEST(CleanPathTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "."},          {"/", "/"},
      {"a/b", "a/b"},     {"/a//b/", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},
      {"/../../x", "/x"}, {"a/../..", ".."},
      {"./", "."},        {"/a/b/../../..", "/"},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace oxvane::handlers
