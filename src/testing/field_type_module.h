#pragma once

// Test support of the composition root's tests: a field-type module on disk.

#include <filesystem>
#include <fstream>
#include <string>

#include "testing/wasm_modules.h"

namespace oxvane::server {

// A field-type module directory `name` under `root` claiming the UI type
// "rating" at `priority`.
inline void AddFieldTypeModule(const std::string& root, const std::string& name, int priority) {
  const std::string dir = root + "/" + name;
  std::filesystem::create_directories(dir);
  std::ofstream(dir + "/manifest.json")
      << R"({"id":")" << name << R"(","ui_type":"rating","host_api_version":1,"priority":)"
      << priority << R"(,"backend":{"entry":"m.wasm"}})";
  std::filesystem::copy_file(oxvane::testing::TestModulePath("kit_c"), dir + "/m.wasm");
}

}  // namespace oxvane::server
