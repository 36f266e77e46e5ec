/*
 * Loads module directories written for each test and checks which modules the registry keeps, what
 * it logs about the others and when loading fails as a whole. Most tests follow one path: write
 * manifests, capture the log, load, then look at the size, the lookup and the log lines. Directory
 * names matter, since modules load in name order and the later one meets the earlier. The last
 * test goes on into a loaded module to check the time limit and the wording of call errors.
 */
#include "modulehost/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "modulehost/plugin_module.h"
#include "testing/module_dir.h"

namespace oxvane::modulehost {
namespace {

using ::testing::Contains;
using ::testing::StartsWith;

// An absent directory is a normal start without modules: the load succeeds and leaves only a
// warning.
TEST(Load, MissingDirectoryGivesAnEmptyRegistry) {
  testing::TempDir root;
  LogCapture log;
  auto r = MustLoad(root.File("absent"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size(), 0u);
  EXPECT_THAT(log.Lines(), Contains("WARNING: modulehost: " + root.File("absent") +
                                    " does not exist, no modules loaded -- set MODULES_DIR to the "
                                    "directory that holds them"));
}

// The path exists but is a plain file, so the listing fails for a cause other than absence. That
// is an error, unlike the absent directory above.
TEST(Load, UnlistableDirectoryFails) {
  testing::TempDir root;
  WriteFile(root.File("file"), "x");
  Result<std::unique_ptr<LoadedRegistry>> r = Load(Context::Background(), root.File("file"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), StartsWith("read modules dir " + root.File("file") + ": "));
}

// The rows follow the loading steps from reading the manifest to instantiating the code. In each
// one the load as a whole succeeds with an empty registry, and the reason stands in the skip line.
TEST(Load, ModulesThatCannotLoadAreSkippedWithTheReason) {
  // A row without host_api_version is reported as version 0, the default of the field. The memory
  // row allows 4 pages for a module that needs at least 10.
  struct Case {
    const char* manifest;  // "" = no manifest.json
    const char* wasm;      // test module copied in as module.wasm, "" = none
    const char* reason;    // the logged reason, up to its end or a prefix ending in "…"
  } cases[] = {
      {"", "kit_c", "read manifest.json: open "},
      {"{", "kit_c", "parse manifest.json: "},
      {R"({"id":5})", "kit_c", "parse manifest.json: \"id\" must be a string"},
      {"{}", "kit_c", "manifest.json: \"id\" is required"},
      // the checks run in order: ui_type is named though backend.entry is missing too
      {R"({"id":"a","host_api_version":1})", "kit_c", "manifest.json: \"ui_type\" is required"},
      {R"({"id":"a","ui_type":"t","host_api_version":1})", "kit_c",
       "manifest.json: \"backend.entry\" is required"},
      {R"({"id":"a","ui_type":"t","host_api_version":2,"backend":{"entry":"module.wasm"}})",
       "kit_c", "manifest.json: host_api_version 2 not supported by this build (expects 1)"},
      {R"({"id":"a","ui_type":"t","backend":{"entry":"module.wasm"}})", "kit_c",
       "manifest.json: host_api_version 0 not supported by this build (expects 1)"},
      {R"({"id":"a","ui_type":"t","host_api_version":1,"backend":{"entry":"module.wasm"}})", "",
       "backend entry \"module.wasm\": stat "},
      {R"({"id":"a","ui_type":"t","host_api_version":1,"backend":{"entry":"module.wasm","memory_limit_pages":-1}})",
       "kit_c", "parse manifest.json: \"memory_limit_pages\" must be an unsigned 32-bit integer"},
      // read_related_table is only offered with the capability
      {R"({"id":"a","ui_type":"t","host_api_version":1,"backend":{"entry":"module.wasm"}})", "host",
       "instantiate module.wasm: unknown import \"extism:host/user.read_related_table\""},
      {R"({"id":"a","ui_type":"t","host_api_version":1,"backend":{"entry":"module.wasm","memory_limit_pages":4}})",
       "big_memory",
       "instantiate module.wasm: memory needs at least 10 pages, over the limit of 4 pages"},
  };
  for (const Case& c : cases) {
    // A fresh root and log per row keep one row's module and messages out of the next.
    testing::TempDir root;
    const std::string dir = AddModule(root, "m", c.manifest, c.wasm);
    LogCapture log;
    auto r = MustLoad(root.path());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->Size(), 0u) << c.manifest;
    EXPECT_THAT(log.Lines(), Contains(StartsWith("modulehost: skipping " + dir + ": " + c.reason)))
        << c.manifest;
  }
}

// The keys are spelled in mixed case and "extra" is unknown, yet the values must arrive. The
// README lies beside the module directory and must not be taken for a module.
TEST(Load, ManifestKeysMatchWithoutCaseAndPlainFilesAreIgnored) {
  testing::TempDir root;
  WriteFile(root.File("README"), "not a module");
  const std::string dir = AddModule(
      root, "rating",
      R"({"ID":"stars","Ui_Type":"rating","HOST_API_VERSION":1,"extra":true,)"
      R"("Backend":{"Entry":"module.wasm","Capabilities":["read_related_table"],"memory_limit_pages":16},)"
      R"("frontend":{"entry":"main.js","cell_tag":"x-cell","edit_tag":"x-edit"}})");
  LogCapture log;
  auto r = MustLoad(root.path());
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Size(), 1u);
  Module* m = r->Lookup("rating");
  ASSERT_NE(m, nullptr);
  const auto& mf = m->GetManifest();
  EXPECT_EQ(mf.id, "stars");
  EXPECT_EQ(mf.backend.memory_limit_pages, 16u);
  EXPECT_TRUE(mf.HasCapability("read_related_table"));
  EXPECT_EQ(mf.frontend.edit_tag, "x-edit");
  // These two check the exports of the compiled code, which the manifest does not list.
  EXPECT_TRUE(m->HasFunction("echo"));
  EXPECT_FALSE(m->HasFunction("evaluate_batch"));
  EXPECT_EQ(r->Lookup("text"), nullptr);
  // The version is empty in the line because the manifest gives none and loading does not require
  // it.
  EXPECT_THAT(log.Lines(), Contains("modulehost: loaded module \"stars\" (ui_type=rating, "
                                    "version=) from " +
                                    dir));
}

// Directory a loads before b, so the rows cover both outcomes for the newcomer: b replaces a when
// its priority is higher and is turned away when it is lower. The row with -1 and 0 shows that
// priorities are signed and that a negative one ranks below the default.
TEST(Load, HigherPriorityWinsTheUIType) {
  struct Case {
    int a, b;
    const char* winner;  // directory name
    const char* line;    // with {a} and {b} for the directories
  } cases[] = {
      {1, 2, "b", "modulehost: {b} (priority 2) overrides {a} (priority 1) for ui_type \"rating\""},
      {2, 1, "a",
       "modulehost: {b} (priority 1) loses ui_type \"rating\" to {a} (priority 2), not registered"},
      {-1, 0, "b",
       "modulehost: {b} (priority 0) overrides {a} (priority -1) for ui_type \"rating\""},
  };
  for (const Case& c : cases) {
    testing::TempDir root;
    const std::string a = AddModule(root, "a", ManifestJson("ma", "rating", c.a));
    const std::string b = AddModule(root, "b", ManifestJson("mb", "rating", c.b));
    LogCapture log;
    auto r = MustLoad(root.path());
    ASSERT_TRUE(r);
    // Both modules load, but one UI type holds one module, so the count is 1 whichever wins.
    ASSERT_EQ(r->Size(), 1u);
    EXPECT_EQ(static_cast<PluginModule*>(r->Lookup("rating"))->Dir(), root.File(c.winner));
    EXPECT_THAT(log.Lines(),
                Contains(fmt::format(fmt::runtime(c.line), fmt::arg("a", a), fmt::arg("b", b))));
  }
}

// Both claim "rating" with priority 3, and the ids differ so that the id check does not reject the
// second one first. Load is called directly because the failed result itself is examined, down to
// the message that names both directories.
TEST(Load, EqualPrioritiesAreAConflict) {
  testing::TempDir root;
  const std::string a = AddModule(root, "a", ManifestJson("ma", "rating", 3));
  const std::string b = AddModule(root, "b", ManifestJson("mb", "rating", 3));
  Result<std::unique_ptr<LoadedRegistry>> r = Load(Context::Background(), root.path());
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrUITypeConflict));
  EXPECT_EQ(r.status().message(), "modulehost: ui_type \"rating\" is claimed by both " + a +
                                      " (priority 3) and " + b +
                                      " (priority 3) -- give one a higher priority or remove it");
}

// In load order b (5) replaces a (1), and then c (1) meets only b and loses. The equal priorities
// of a and c are never compared, so the load succeeds.
TEST(Load, TieBelowAHigherPriorityIsNotSeen) {
  testing::TempDir root;
  AddModule(root, "a", ManifestJson("ma", "rating", 1));
  AddModule(root, "b", ManifestJson("mb", "rating", 5));
  AddModule(root, "c", ManifestJson("mc", "rating", 1));
  auto r = MustLoad(root.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Lookup("rating")->GetManifest().id, "mb");
}

// The UI types differ, so nothing but the shared id can keep the second module out. The first in
// name order stays, and "text" remains without a module.
TEST(Load, ASecondModuleWithTheSameIdIsSkipped) {
  testing::TempDir root;
  const std::string a = AddModule(root, "a", ManifestJson("same", "rating"));
  const std::string b = AddModule(root, "b", ManifestJson("same", "text"));
  LogCapture log;
  auto r = MustLoad(root.path());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Size(), 1u);
  EXPECT_EQ(r->Lookup("text"), nullptr);
  EXPECT_THAT(log.Lines(), Contains("modulehost: skipping " + b +
                                    ": module id \"same\" is already used by " + a));
}

// Checks that a call that does not return is stopped by the time limit and leaves the module
// usable.
TEST(ModuleCall, SlowCallIsCutAtFiveSecondsAndTheNextCallWorks) {
  testing::TempDir root;
  AddModule(root, "m", ManifestJson("slow", "text"), "misbehave");
  auto r = MustLoad(root.path());
  ASSERT_TRUE(r);
  Module* m = r->Lookup("text");
  ASSERT_NE(m, nullptr);
  // A steady clock is not moved by changes to the system time, so the measured span can be held
  // against the limit.
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> out = m->Call("spin", "");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.status().message(), "module slow: call spin: call timed out after 5000 ms");
  // The lower bound shows the call was not cut early; the upper one leaves three seconds of slack
  // for a busy machine.
  EXPECT_GE(took, std::chrono::milliseconds(5000));
  EXPECT_LT(took, std::chrono::milliseconds(8000));
  // Run on the same module pointer, without loading again, so the module has to recover by itself
  // from the call that was cut.
  EXPECT_TRUE(m->Call("ok", "").ok());
  // An unknown export is an error of the call, with the same module and call prefix as the
  // timeout.
  EXPECT_EQ(m->Call("absent", "").status().message(),
            "module slow: call absent: no exported function \"absent\"");
}

}  // namespace
}  // namespace oxvane::modulehost
