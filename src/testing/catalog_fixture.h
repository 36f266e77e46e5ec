#pragma once

// Test support for the catalogue, definition and view stores: small row
// builders over the migrated database of MigratedDbTest.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/random.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "testing/meta_db.h"

namespace oxvane::metastore {

class CatalogTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    repo_ = MetaRepo(db_);
  }

  // The single integer a query yields.
  int64_t Int(std::string_view sql, const sql::Args& args = {}) {
    return sql::AsInt(QueryValue(sql, args));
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
    c.ui_type = schema::UIType::kText;
    c.field_kind = metastore::StoredFieldKind::FromText(kind);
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

  MetaRepo repo_{nullptr};
};

}  // namespace oxvane::metastore
