/*
 * Checks the audit log against a migrated database holding two data sources and one user. The
 * tests add entries through the repository, then compare listings, counts and raw column values.
 * Raw queries are needed where the repository hides a difference, such as NULL against empty text
 * in user_id.
 */
#include "metastore/audit_log_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class AuditLogRepoTest : public MigratedDbTest {
 protected:
  // The base class must run first: the repository and the inserts below use the database it
  // prepares.
  void SetUp() override {
    MigratedDbTest::SetUp();
    repo_ = AuditLogRepo(db_);
    Exec(
        "INSERT INTO data_sources (id, name, db_type, created_at, updated_at) "
        "VALUES ('ds1', 'Sales', 'sqlite', 't', 't'), ('ds2', 'HR', 'sqlite', 't', 't')");
    Exec(
        "INSERT INTO users (id, email, password_hash, role, created_at, updated_at) "
        "VALUES ('u1', 'ann@example.com', 'h', 'admin', 't', 't')");
  }
  // Target and details are fixed; the tests vary just the fields that filters, joins and ordering
  // depend on.
  void Add(std::string id, std::string ds, std::string user, std::string action,
           std::string created) {
    OX_ASSERT_OK(
        repo_.Record(ctx_, AuditLogEntry{std::move(id), std::move(ds), std::move(user),
                                         std::move(action), "target", "", std::move(created)}));
  }
  std::vector<std::string> ListIds(const AuditLogFilter& f, int64_t limit = 100,
                                   int64_t offset = 0) {
    std::vector<std::string> out;
    for (const AuditLogEntryView& e : Must(repo_.List(ctx_, f, limit, offset))) {
      out.push_back(e.id);
    }
    return out;
  }

  // Built with a null handle as a placeholder until SetUp assigns the real one.
  AuditLogRepo repo_{nullptr};
};

TEST_F(AuditLogRepoTest, ListsNewestFirstWithNamesOfSurvivingRows) {
  // The three entries cover a full match, no acting user, and a data source and user that do not
  // exist. The last two share a time, so their order rests on the ID.
  Add("a", "ds1", "u1", "create_table", "2024-01-01T00:00:00Z");
  Add("b", "ds2", "", "execute_sql", "2024-01-02T00:00:00Z");
  Add("c", "gone-ds", "gone-user", "execute_sql", "2024-01-02T00:00:00Z");
  // List would show an empty user ID for NULL and for empty text alike, so the stored value is
  // read directly.
  EXPECT_TRUE(sql::IsNull(QueryValue("SELECT user_id FROM audit_log WHERE id = 'b'")));
  EXPECT_EQ(sql::AsText(QueryValue("SELECT details FROM audit_log WHERE id = 'b'")), "");

  std::vector<AuditLogEntryView> all = Must(repo_.List(ctx_, {}, 10, 0));
  ASSERT_EQ(all.size(), 3u);
  // Same second: ID descending.
  EXPECT_EQ(all[0].id, "c");
  // Both joins find nothing for this entry, yet it is listed and keeps the user ID it was written
  // with.
  EXPECT_EQ(all[0].data_source_name, "");
  EXPECT_EQ(all[0].actor_email, "");
  EXPECT_EQ(all[0].user_id, "gone-user");
  EXPECT_EQ(all[1].id, "b");
  EXPECT_EQ(all[1].user_id, "");
  EXPECT_EQ(all[1].actor_email, "");
  EXPECT_EQ(all[1].data_source_name, "HR");
  EXPECT_EQ(all[2].id, "a");
  EXPECT_EQ(all[2].actor_email, "ann@example.com");
  EXPECT_EQ(all[2].data_source_name, "Sales");
  EXPECT_EQ(all[2].action, "create_table");
  EXPECT_EQ(all[2].target, "target");
}

TEST_F(AuditLogRepoTest, FiltersAndPagesAgreeWithCount) {
  Add("a", "ds1", "u1", "create_table", "2024-01-01T00:00:00Z");
  Add("b", "ds1", "u1", "execute_sql", "2024-01-02T00:00:00Z");
  Add("c", "ds2", "u1", "execute_sql", "2024-01-03T00:00:00Z");
  // Filters give the data source first, then the action. The last case pairs two values that each
  // occur in the log but not in one entry, so it shows that the conditions are joined by AND.
  struct Case {
    AuditLogFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {"c", "b", "a"}},           {{"", "execute_sql"}, {"c", "b"}}, {{"ds1", ""}, {"b", "a"}},
      {{"ds1", "execute_sql"}, {"b"}}, {{"ds2", "create_table"}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ListIds(c.filter), c.want) << c.filter.data_source_id << "/" << c.filter.action;
    EXPECT_EQ(Must(repo_.Count(ctx_, c.filter)), static_cast<int64_t>(c.want.size()));
  }
  // The full order is c, b, a: skipping one and taking one leaves b.
  EXPECT_THAT(ListIds({}, 1, 1), ElementsAre("b"));
  // An offset beyond the three entries gives an empty page and no error.
  EXPECT_THAT(ListIds({}, 10, 5), IsEmpty());
}

TEST_F(AuditLogRepoTest, RecordAuditEntryStoresAnEntryWithoutUser) {
  // No data source has the ID "ds"; the entry is stored all the same.
  OX_ASSERT_OK(RecordAuditEntry(ctx_, repo_, "ds", "", "create_table", "main.t", "CREATE TABLE t"));
  EXPECT_EQ(Count("audit_log"), 1);
  EXPECT_TRUE(sql::IsNull(QueryValue("SELECT user_id FROM audit_log")));
}

}  // namespace
}  // namespace oxvane::metastore
