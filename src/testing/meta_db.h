#pragma once

// Test support: a fresh, fully migrated metadata database in a temporary
// directory for each test, and assertions for Status/Result.

#include <filesystem>
#include <memory>
#include <string>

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

// The path of a database file migrated once per test process; tests start from
// a copy of it, which is much faster than migrating afresh every time.
inline const std::string& MigratedTemplatePath() {
  static oxvane::testing::TempDir dir;
  static const std::string path = [] {
    std::string file = dir.File("template.db");
    Result<std::shared_ptr<sql::Db>> db = Open(file);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (db.ok()) {
      Status st = Migrate(**db);
      EXPECT_TRUE(st.ok()) << st.message();
      // Closing the last connection checkpoints the write-ahead log into the file.
      (*db)->Close();
    }
    return file;
  }();
  return path;
}

class MigratedDbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::error_code ec;
    std::filesystem::copy_file(MigratedTemplatePath(), dir_.File("meta.db"), ec);
    ASSERT_FALSE(ec) << ec.message();
    Result<std::shared_ptr<sql::Db>> db = Open(dir_.File("meta.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    // Nothing pending: confirms the copy is a complete, migrated database.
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
