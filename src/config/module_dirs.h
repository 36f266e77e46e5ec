#pragma once

// Where the plug-in module directories are when their variables are unset.
//
// A run from the checkout finds the modules under ./modules, as the relative
// defaults say. An installed binary (`make install`) keeps them in
// <prefix>/share/oxvane/modules beside <prefix>/bin, which a start from any
// other working directory must still find.

#include <string>
#include <string_view>

namespace oxvane::config {

// <directory of the running executable>/../share/oxvane/modules; "" when the
// executable's path cannot be read.
std::string InstalledModulesRoot();

// The module directory for `var`: its value when set; else `relative_default`
// when that directory exists; else `installed_root`/<last part of the
// default> when that directory exists; else `relative_default` (whose absence
// the module registry reports). Reads the environment and the file system.
std::string ModuleDir(std::string_view var, const std::string& relative_default,
                      const std::string& installed_root);

}  // namespace oxvane::config
