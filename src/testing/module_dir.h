#pragma once

// Module directories for the tests of the module host: manifests written into a
// temporary directory with a test WebAssembly module as the backend entry.

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "modulehost/registry.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"
#include "testing/wasm_modules.h"

namespace oxvane::modulehost {

using ::oxvane::testing::LogCapture;

namespace fs = std::filesystem;

inline void WriteFile(const std::string& path, std::string_view text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// A module directory `name` with `manifest` and the test module `wasm` copied
// in as "module.wasm" (none when empty).
inline std::string AddModule(const testing::TempDir& root, const std::string& name,
                             std::string_view manifest, std::string_view wasm = "kit_c") {
  const std::string dir = root.File(name);
  fs::create_directories(dir);
  if (!manifest.empty()) WriteFile(dir + "/manifest.json", manifest);
  if (!wasm.empty()) fs::copy_file(testing::TestModulePath(wasm), dir + "/module.wasm");
  return dir;
}

inline std::string ManifestJson(std::string_view id, std::string_view ui_type, int priority = 0,
                                std::string_view extra_backend = "") {
  return fmt::format(
      R"({{"id":"{}","ui_type":"{}","version":"1.2","host_api_version":1,"priority":{},)"
      R"("backend":{{"entry":"module.wasm"{}}}}})",
      id, ui_type, priority, extra_backend);
}

inline std::unique_ptr<LoadedRegistry> MustLoad(const std::string& dir) {
  Result<std::unique_ptr<LoadedRegistry>> r = Load(Context::Background(), dir);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? std::move(r).value() : nullptr;
}

}  // namespace oxvane::modulehost
