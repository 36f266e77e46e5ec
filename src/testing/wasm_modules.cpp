#include "testing/wasm_modules.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace oxvane::testing {

std::string TestModulePath(std::string_view name) {
  const char* bin = std::getenv("OXVANE_BINARY_DIR");
  std::string dir = bin != nullptr && *bin != '\0' ? bin : OXVANE_BUILD_DIR;
  return dir + "/tests/modules/" + std::string(name) + ".wasm";
}

std::string ReadTestModule(std::string_view name) {
  const std::string path = TestModulePath(name);
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read test module " << path;
    return "";
  }
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace oxvane::testing
