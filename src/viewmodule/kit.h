#pragma once

#include "lib/embed/embed.h"

namespace oxvane::embed {

// The browser helpers every view module may import (modules/views/kit.js),
// rooted so that the one file is "kit.js". Built into the executable rather
// than read from the view-module directory, so a module finds it whichever
// directory the instance runs with. Defined by the build (cmake/embed.cmake).
const Tree& ViewKit();

}  // namespace oxvane::embed
