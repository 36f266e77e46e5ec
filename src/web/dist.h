#pragma once

#include "lib/embed/embed.h"

namespace oxvane::embed {

// The built web interface (the SvelteKit output, or the stand-in page of builds
// without it), rooted at its index.html. Defined by the build (cmake/embed.cmake).
const Tree& WebDist();

}  // namespace oxvane::embed
