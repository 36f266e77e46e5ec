#pragma once

// How the views step tells whether a saved view already has the settings the
// demo wants.

#include <string>
#include <vector>

#include "lib/json/json.h"

namespace oxvane::demo {

// The keys of `want` whose value the view `have` (as the view routes answer
// it) does not hold, in ascending byte order. Both sides are compared in their
// plain JSON form (25 and 25.0 alike; object keys in any order, list elements
// in theirs). "module_config" matches when every wanted setting is there with
// the same value, whatever further settings the module added; any other key
// matches when both are empty (null, "", [], {} or absent) or structurally
// equal. Keys only `have` holds are ignored.
std::vector<std::string> ViewDiff(const json::Object& want, const json::Object& have);

}  // namespace oxvane::demo
