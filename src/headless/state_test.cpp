/*
 * Checks how the fixed flag and the run-time switch combine, what a null state answers, and which
 * tokens pass as the master token.
 */
#include "headless/state.h"

#include <string>

#include <gtest/gtest.h>

namespace oxvane::headless {
namespace {

TEST(StateTest, ActiveWhenForcedOrSwitchedOff) {
  auto forced = New(true, "", false);
  EXPECT_TRUE(forced->Active());
  EXPECT_TRUE(forced->Forced());
  forced->SetRuntimeDisabled(false);
  EXPECT_TRUE(forced->Active()) << "the switch cannot undo the environment";

  // Starts switched off, then goes on and off again, showing that without the forced flag the
  // switch alone decides.
  auto runtime = New(false, "", true);
  EXPECT_TRUE(runtime->Active());
  EXPECT_FALSE(runtime->Forced());
  runtime->SetRuntimeDisabled(false);
  EXPECT_FALSE(runtime->Active());
  runtime->SetRuntimeDisabled(true);
  EXPECT_TRUE(runtime->Active());
}

TEST(StateTest, AbsentStateIsNeverHeadlessAndHasNoMasterToken) {
  EXPECT_FALSE(Active(nullptr));
  EXPECT_FALSE(Forced(nullptr));
  EXPECT_FALSE(HasMasterToken(nullptr));
  EXPECT_FALSE(IsMasterToken(nullptr, ""));
  EXPECT_FALSE(IsMasterToken(nullptr, "anything"));
}

TEST(StateTest, MasterTokenComparison) {
  const std::string master(40, 'm');
  auto s = New(false, master, false);
  EXPECT_TRUE(HasMasterToken(s.get()));
  // A token of the right length that differs only in its last or first character gets past the
  // length check and has to be refused by the comparison itself.
  std::string last_differs = master;
  last_differs.back() = 'n';
  std::string first_differs = master;
  first_differs.front() = 'n';
  struct Case {
    std::string presented;
    bool want;
  } cases[] = {
      {master, true},         {last_differs, false},
      {first_differs, false}, {master.substr(1), false},
      {master + "m", false},  {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsMasterToken(s.get(), c.presented), c.want) << c.presented;
  }

  auto none = New(false, "", false);
  EXPECT_FALSE(none->HasMasterToken());
  EXPECT_FALSE(none->IsMasterToken("")) << "an empty token never matches a missing master token";
}

}  // namespace
}  // namespace oxvane::headless
