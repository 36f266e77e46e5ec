#pragma once

#include <string>
#include <string_view>

namespace oxvane::testing {

// The path of a test WebAssembly module assembled at build time from
// tests/modules/<name>.wat.
std::string TestModulePath(std::string_view name);
// Its bytes; fails the calling test (and returns "") when it cannot be read.
std::string ReadTestModule(std::string_view name);

}  // namespace oxvane::testing
