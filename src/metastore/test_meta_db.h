#pragma once

// Test support: a fresh, fully migrated metadata database in a temporary
// directory for each test, and assertions for Status/Result.

#include <memory>

#include <gtest/gtest.h>

#include "lib/base/context.h"
#include "lib/sql/sql.h"
#include "metastore/db.h"
#include "testing/temp_dir.h"

#define OX_ASSERT_OK(expr)                        \
  do {                                            \
    const ::oxvane::Status ox_st_ = (expr);       \
    ASSERT_TRUE(ox_st_.ok()) << ox_st_.message(); \
  } while (0)
#define OX_EXPECT_OK(expr)                        \
  do {                                            \
    const ::oxvane::Status ox_st_ = (expr);       \
    EXPECT_TRUE(ox_st_.ok()) << ox_st_.message(); \
  } while (0)

namespace oxvane::metastore {

// The value of an OK result; fails the current test otherwise.
template <typename T>
T Must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << r.status().message();
  if (!r.ok()) return T{};
  return std::move(r).value();
}

class MetaDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Result<std::shared_ptr<sql::Db>> db = Open(dir_.File("meta.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    OX_ASSERT_OK(Migrate(*db_));
  }

  // Runs a statement directly, for fixtures and for looking behind the stores.
  void Exec(std::string_view sql, const sql::Args& args = {}) {
    Result<sql::ExecResult> r = db_->Exec(ctx_, sql, args);
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  sql::Value QueryValue(std::string_view sql, const sql::Args& args = {}) {
    Result<sql::ResultSet> rs = db_->Query(ctx_, sql, args);
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    if (!rs.ok() || rs->empty()) return sql::Null{};
    return rs->rows[0][0];
  }
  int64_t Count(std::string_view table) {
    return sql::AsInt(QueryValue(std::string("SELECT COUNT(*) FROM ") + std::string(table)));
  }

  oxvane::testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  Context ctx_ = Context::Background();
};

}  // namespace oxvane::metastore
