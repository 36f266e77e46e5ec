#pragma once

// The command line: one boolean flag, -enable-admin, in the usual single-dash
// syntax (also "--enable-admin", "-enable-admin=false"). Parsing stops at the
// first argument that is not a flag or after "--"; the rest is ignored.

#include <string>
#include <string_view>
#include <vector>

namespace oxvane::server {

struct CommandLine {
  bool enable_admin = false;
};

struct FlagParse {
  // Whether to go on with start-up; when false, print `output` to standard
  // error and end the process with `exit_status`.
  bool run = true;
  int exit_status = 0;
  std::string output;
  CommandLine command_line;
};

// The usage text ("Usage of oxvane:\n  -enable-admin\n    \t...\n").
std::string Usage();

// `args` without the program name. An unknown flag, a bad value or bad syntax
// gives exit status 2 with the message and the usage; -h, -help (with one or
// two dashes) give the usage and exit status 0.
FlagParse ParseFlags(const std::vector<std::string_view>& args);

}  // namespace oxvane::server
