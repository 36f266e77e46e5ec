/*
 * Checks that registering a missing file stores nothing, and that an existing file ends as a ready
 * record with its catalogue.
 */
#include "datasource/sqlite_registrar.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/sources_fixture.h"

namespace oxvane::datasource::testing {
namespace {

using ::testing::StartsWith;

TEST_F(SourcesTest, ProvisionFromExistingFile) {
  auto missing = registrar_->ProvisionFromExistingFile(ctx_, "Handbuch", dir_.File("none.db"));
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.status().message(), StartsWith("stat " + dir_.File("none.db") + ": "));
  // The file is checked before the record is created, so the failure leaves no row.
  EXPECT_EQ(Count("data_sources"), 0);

  std::string path = dir_.File("manual.db");
  auto user = OpenUserDb(path);
  // One table with the columns id and body gives the counts 1 and 2 expected below.
  OX_ASSERT_OK(user->ExecScript(ctx_, "CREATE TABLE pages_de (id INTEGER PRIMARY KEY, body TEXT)"));
  auto got = registrar_->ProvisionFromExistingFile(ctx_, "Handbuch", path);
  ASSERT_TRUE(got.ok()) << got.status().message();
  EXPECT_EQ(got->data_source.status, "ready");
  EXPECT_EQ(got->data_source.file_path, path);
  ASSERT_EQ(got->tables.size(), 1u);
  ASSERT_EQ(got->columns.size(), 2u);
  // The column must name its table by the stored ID, and the lookup that follows shows that the
  // store knows the table by it.
  EXPECT_EQ(got->columns[0].meta_table_id, got->tables[0].id);
  EXPECT_TRUE(metastore::Must(meta_->GetTable(ctx_, got->tables[0].id)).has_value());
  EXPECT_EQ(Count("audit_log"), 0);
}

}  // namespace
}  // namespace oxvane::datasource::testing
