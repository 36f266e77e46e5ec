#pragma once

#include <cstddef>
#include <map>
#include <string>

namespace oxvane::templ {

// One running `for` loop, as `forloop` shows it to the template.
struct LoopState {
  size_t index = 0;  // 0-based
  size_t length = 0;
  const LoopState* parent = nullptr;
  // What each `ifchanged` inside this loop printed or compared last; reset
  // with every run of the loop, as the tag compares within one loop run.
  mutable std::map<const void*, std::string> last_changed;
};

}  // namespace oxvane::templ
