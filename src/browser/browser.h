#pragma once

#include <string>

#include "lib/base/status.h"

namespace oxvane::browser {

// Asks the desktop to open `url` in the default browser ("xdg-open <url>") and
// returns without waiting for it. Fails only when the opener cannot be started
// (for example, xdg-open is not installed). The opener is reaped in the
// background, so no zombie process is left behind.
Status Open(const std::string& url);

// Open with another opener program (looked up on PATH); for tests.
Status OpenWith(const std::string& program, const std::string& url);

}  // namespace oxvane::browser
