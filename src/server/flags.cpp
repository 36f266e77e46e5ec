/*
 * Turns the arguments into a decision to start or stop. ParseFlags reads from left to right, and a
 * later -enable-admin overwrites an earlier one; Help and Fail return a fresh FlagParse, so
 * settings read before them are dropped.
 */
#include "server/flags.h"

#include <fmt/format.h>

#include "config/env.h"
#include "lib/base/strings.h"

namespace oxvane::server {
namespace {

constexpr std::string_view kEnableAdmin = "enable-admin";

FlagParse Fail(std::string message) {
  FlagParse p;
  p.run = false;
  p.exit_status = 2;
  p.output = std::move(message) + "\n" + Usage();
  return p;
}

FlagParse Help() {
  FlagParse p;
  p.run = false;
  p.exit_status = 0;
  p.output = Usage();
  return p;
}

}  // namespace

std::string Usage() {
  return "Usage of oxvane:\n"
         "  -enable-admin\n"
         "    \tswitch the admin UI back on (undo headless mode set via Settings) and exit\n";
}

FlagParse ParseFlags(const std::vector<std::string_view>& args) {
  FlagParse result;
  for (std::string_view arg : args) {
    // A lone "-" and an empty argument are too short to be flags and end the parsing as well.
    if (arg.size() < 2 || arg[0] != '-') break;  // not a flag: the rest are arguments
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = arg.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return Fail(fmt::format("bad flag syntax: {}", arg));
    }
    std::optional<std::string_view> value;
    // The first "=" splits, so "-enable-admin=" has an empty value, which ParseBool must judge,
    // while "-enable-admin" has none and means true.
    if (size_t eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // Tested after the value is cut off, so "-h=1" asks for help too.
    if (name == "h" || name == "help") return Help();
    if (name != kEnableAdmin) {
      return Fail(fmt::format("flag provided but not defined: -{}", name));
    }
    if (!value) {
      result.command_line.enable_admin = true;
      continue;
    }
    std::optional<bool> b = config::ParseBool(*value);
    if (!b) {
      return Fail(
          fmt::format("invalid boolean value {} for -{}: parse error", Quote(*value), name));
    }
    result.command_line.enable_admin = *b;
  }
  return result;
}

}  // namespace oxvane::server
