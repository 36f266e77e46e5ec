#include "metastore/write_turn.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "metastore/group_repo.h"
#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

class WriteTurnTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    groups_ = std::make_unique<GroupRepo>(db_);
    OX_ASSERT_OK(groups_->Create(ctx_, "g1", "Buyers", "t", "t"));
    Exec("INSERT INTO users VALUES ('u1', 'a@x', 'h', 'editor', 't', 't', 1)");
  }

  std::string Name() { return sql::AsText(QueryValue("SELECT name FROM groups WHERE id = 'g1'")); }
  int64_t Version() { return sql::AsInt(QueryValue("SELECT version FROM groups WHERE id = 'g1'")); }

  std::unique_ptr<GroupRepo> groups_;
};

TEST_F(WriteTurnTest, WritesShowAtCommitAndNotBefore) {
  Result<WriteTurn> turn = WriteTurn::Begin(ctx_, *groups_);
  OX_ASSERT_OK(turn.status());
  GroupRepo bound = turn->Bind(*groups_);
  OX_ASSERT_OK(bound.Update(ctx_, "g1", "Sellers", "t2"));
  // The turn reads its own write; the pool still sees the committed state.
  EXPECT_EQ((*bound.GetByID(ctx_, "g1"))->name, "Sellers");
  EXPECT_EQ(Name(), "Buyers");
  OX_ASSERT_OK(turn->Commit());
  EXPECT_EQ(Name(), "Sellers");
  EXPECT_EQ(Version(), 2);
  // The turn is over for it and for the stores bound to it.
  EXPECT_TRUE(bound.Update(ctx_, "g1", "Late", "t3").Is(sql::kErrTxDone));
  EXPECT_TRUE(turn->Commit().Is(sql::kErrTxDone));
  EXPECT_EQ(Name(), "Sellers");
}

TEST_F(WriteTurnTest, AnUncommittedTurnLeavesNothingEvenWhileABoundStoreLives) {
  std::optional<GroupRepo> outlives;
  {
    Result<WriteTurn> turn = WriteTurn::Begin(ctx_, *groups_);
    OX_ASSERT_OK(turn.status());
    outlives.emplace(turn->Bind(*groups_));
    OX_ASSERT_OK(outlives->Update(ctx_, "g1", "Sellers", "t2"));
  }
  EXPECT_EQ(Name(), "Buyers");
  EXPECT_TRUE(outlives->Update(ctx_, "g1", "Late", "t3").Is(sql::kErrTxDone));
  // The lock went with it: a write through the pool goes through at once.
  OX_ASSERT_OK(groups_->Update(ctx_, "g1", "Traders", "t4"));
  EXPECT_EQ(Name(), "Traders");
}

TEST_F(WriteTurnTest, AStoresOwnTransactionBecomesASavepoint) {
  OX_ASSERT_OK(groups_->SetMembers(ctx_, "g1", {"u1"}, "t"));
  Result<WriteTurn> turn = WriteTurn::Begin(ctx_, *groups_);
  OX_ASSERT_OK(turn.status());
  GroupRepo bound = turn->Bind(*groups_);
  OX_ASSERT_OK(bound.Update(ctx_, "g1", "Sellers", "t2"));
  // A user given twice fails the replacement: only its own part is undone.
  EXPECT_FALSE(bound.SetMembers(ctx_, "g1", {"u2", "u2"}, "t").ok());
  OX_ASSERT_OK(turn->Commit());
  EXPECT_EQ(Name(), "Sellers");
  // 1, the first member list, the rename; the failed list counts nothing.
  EXPECT_EQ(Version(), 3);
  EXPECT_EQ(sql::AsText(QueryValue("SELECT user_id FROM user_groups WHERE group_id = 'g1'")), "u1");
}

TEST_F(WriteTurnTest, ASecondTurnWaitsForTheFirstAndReadsWhatItWrote) {
  Result<WriteTurn> first = WriteTurn::Begin(ctx_, *groups_);
  OX_ASSERT_OK(first.status());
  std::atomic<bool> second_began{false};
  std::string second_read;
  std::thread second([&] {
    Result<WriteTurn> turn = WriteTurn::Begin(ctx_, *groups_);
    second_began = true;
    ASSERT_TRUE(turn.ok()) << turn.status().message();
    GroupRepo bound = turn->Bind(*groups_);
    second_read = (*bound.GetByID(ctx_, "g1"))->name;
  });
  GroupRepo bound = first->Bind(*groups_);
  OX_ASSERT_OK(bound.Update(ctx_, "g1", "Sellers", "t2"));
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_FALSE(second_began);
  OX_ASSERT_OK(first->Commit());
  second.join();
  EXPECT_EQ(second_read, "Sellers");
}

}  // namespace
}  // namespace oxvane::metastore
