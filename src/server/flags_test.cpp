/*
 * Checks ParseFlags through tables of command lines: those that let start-up go on, requests for
 * help, and refused lines. Output is compared whole, so a change of wording in the parser or the
 * usage must be made here as well.
 */
#include "server/flags.h"

#include <gtest/gtest.h>

namespace oxvane::server {
namespace {

TEST(FlagsTest, AcceptedCommandLines) {
  struct Case {
    std::vector<std::string_view> args;
    bool enable_admin;
  } cases[] = {
      {{}, false},
      {{"-enable-admin"}, true},
      {{"--enable-admin"}, true},
      {{"-enable-admin=true"}, true},
      {{"-enable-admin=1"}, true},
      {{"-enable-admin=false"}, false},
      {{"-enable-admin", "-enable-admin=F"}, false},
      {{"-enable-admin", "extra"}, true},
      {{"extra", "-enable-admin"}, false},  // flags end at the first other argument
      {{"--", "-enable-admin"}, false},
      {{"-", "-nope"}, false},
      {{"-enable-admin", "false"}, true},  // a boolean flag takes no separate value
  };
  // Where the flag is given twice the last one wins: "-enable-admin" then "-enable-admin=F" ends
  // as false. After a lone "-", the unknown "-nope" goes unread and causes no error.
  for (const auto& c : cases) {
    FlagParse p = ParseFlags(c.args);
    EXPECT_TRUE(p.run) << p.output;
    EXPECT_EQ(p.command_line.enable_admin, c.enable_admin) << (c.args.empty() ? "" : c.args[0]);
  }
}

TEST(FlagsTest, HelpPrintsUsageAndExitsZero) {
  for (std::string_view h : {"-h", "-help", "--help", "--h", "-h=1"}) {
    FlagParse p = ParseFlags({h});
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.exit_status, 0);
    // The usage is spelled out here; the next test compares with Usage() itself and would not
    // notice a change in it.
    EXPECT_EQ(p.output,
              "Usage of oxvane:\n  -enable-admin\n    \tswitch the admin UI back on (undo headless "
              "mode set via Settings) and exit\n");
  }
}

TEST(FlagsTest, BadCommandLinesExitTwoWithMessageAndUsage) {
  struct Case {
    std::vector<std::string_view> args;
    std::string message;
  } cases[] = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--x=1"}, "flag provided but not defined: -x"},
      {{"-enable-admin", "-port=80"}, "flag provided but not defined: -port"},
      {{"-enable-admin=yes"}, "invalid boolean value \"yes\" for -enable-admin: parse error"},
      {{"-enable-admin="}, "invalid boolean value \"\" for -enable-admin: parse error"},
      {{"---enable-admin"}, "bad flag syntax: ---enable-admin"},
      {{"-=true"}, "bad flag syntax: -=true"},
  };
  for (const auto& c : cases) {
    FlagParse p = ParseFlags(c.args);
    EXPECT_FALSE(p.run);
    EXPECT_EQ(p.exit_status, 2);
    // Unknown flags are reported with one dash and without their value, so "--x=1" gives "-x",
    // while bad syntax quotes the argument as typed.
    EXPECT_EQ(p.output, c.message + "\n" + Usage());
  }
}

}  // namespace
}  // namespace oxvane::server
