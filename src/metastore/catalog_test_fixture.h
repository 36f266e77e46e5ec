#pragma once

// Test support for the catalogue, definition and view stores: a migrated
// metadata database in a temporary directory and small row builders.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/random.h"
#include "lib/sql/sql.h"
#include "metastore/db.h"
#include "metastore/meta_repo.h"
#include "testing/temp_dir.h"

namespace oxvane::metastore {

class CatalogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Open(dir_.File("meta.db"));
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    Status st = Migrate(*db_);
    ASSERT_TRUE(st.ok()) << st.message();
    repo_ = NewMetaRepo(db_);
  }

  // Runs a statement that must succeed.
  void Exec(std::string_view sql, const sql::Args& args = {}) {
    auto res = db_->Exec(ctx_, sql, args);
    ASSERT_TRUE(res.ok()) << res.status().message() << " in " << sql;
  }

  // The single integer a query yields (-1 when it fails or yields no row).
  int64_t Int(std::string_view sql, const sql::Args& args = {}) {
    auto rs = db_->Query(ctx_, sql, args);
    if (!rs.ok() || rs->rows.empty()) {
      ADD_FAILURE() << (rs.ok() ? "no row" : rs.status().message()) << " in " << sql;
      return -1;
    }
    return sql::AsInt(rs->rows[0][0]);
  }

  // The single text a query yields ("<none>" when it yields no row).
  std::string Text(std::string_view sql, const sql::Args& args = {}) {
    auto rs = db_->Query(ctx_, sql, args);
    if (!rs.ok()) {
      ADD_FAILURE() << rs.status().message() << " in " << sql;
      return "<error>";
    }
    if (rs->rows.empty()) return "<none>";
    return sql::AsText(rs->rows[0][0]);
  }

  int64_t CountWhere(std::string_view table, std::string_view where, const sql::Args& args) {
    return Int("SELECT COUNT(*) FROM " + std::string(table) + " WHERE " + std::string(where), args);
  }

  // A stored table of data source `ds`; returns its ID.
  std::string AddTable(std::string_view ds, std::string_view schema, std::string_view name) {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
        "VALUES (?, ?, ?, ?, '2026-01-01T00:00:00Z')",
        {sql::Text(id), sql::Text(ds), sql::Text(schema), sql::Text(name)});
    return id;
  }

  // A column record of `table_id` with the given kind and display position.
  static MetaColumn Column(std::string_view table_id, std::string_view name,
                           std::string_view kind = "physical", int64_t position = 0) {
    MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = std::string(table_id);
    c.column_name = std::string(name);
    c.db_data_type = "TEXT";
    c.ui_type = "text";
    c.field_kind = std::string(kind);
    c.display_position = position;
    return c;
  }

  // Stores `c` through the same insert the catalogue uses.
  std::string AddColumn(const MetaColumn& c) {
    Status st = repo_.CreateComputedColumn(ctx_, c);
    EXPECT_TRUE(st.ok()) << st.message();
    return c.id;
  }
  std::string AddColumn(std::string_view table_id, std::string_view name,
                        std::string_view kind = "physical", int64_t position = 0) {
    return AddColumn(Column(table_id, name, kind, position));
  }

  Context ctx_ = Context::Background();
  testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  MetaRepo repo_{nullptr};
};

}  // namespace oxvane::metastore
