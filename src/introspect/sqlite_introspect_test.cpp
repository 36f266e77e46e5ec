/*
 * Checks the introspector that New returns for "sqlite" against databases in temporary files, and
 * how New answers each type name. The fixture opens a fresh database, a test builds its tables
 * with Exec, and the expectations read them back through the Introspector interface. The fixture
 * and the introspector share one database object, so closing it in a test makes the introspector's
 * later calls fail. Skipped keys and indexes are observed through the log sink, which is
 * process-wide and is therefore reset after each test.
 */
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "introspect/introspect.h"
#include "lib/base/log.h"
#include "lib/sql/sqlite.h"
#include "testing/result.h"
#include "testing/temp_dir.h"

namespace oxvane::introspect {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

using oxvane::testing::Ok;

class SQLiteIntrospectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sql::SqliteOptions o;
    o.path = dir_.File("user.db");
    auto db = sql::OpenSqlite(o);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    auto in = New("sqlite", db_);
    ASSERT_TRUE(in.ok()) << in.status().message();
    in_ = std::move(*in);
  }
  // KeysAndIndexes installs a sink that refers to a local vector; left in place, it would let a
  // later log line write to a destroyed object.
  void TearDown() override { log::SetSinkForTesting({}); }

  // A failed ASSERT returns from Exec only, so the calling test still runs on after a failed
  // script.
  void Exec(std::string_view script) {
    Status st = db_->ExecScript(ctx_, script);
    ASSERT_TRUE(st.ok()) << st.message();
  }
  std::vector<std::string> TableNames() {
    std::vector<std::string> names;
    for (const TableInfo& t : Ok(in_->ListTables(ctx_, "main"))) {
      EXPECT_EQ(t.schema, "main");
      names.push_back(t.name);
    }
    return names;
  }

  // Members are destroyed in reverse order, so in_ and db_ let go of the database before dir_ is
  // destroyed.
  testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_;
  std::unique_ptr<Introspector> in_;
  Context ctx_ = Context::Background();
};

TEST(NewTest, PicksTheImplementationByExactType) {
  for (const char* t : {"postgres", "mysql", "mariadb", "sqlite"}) {
    // A null database is enough because only the choice by name is checked and no statement runs.
    EXPECT_TRUE(New(t, nullptr).ok()) << t;
  }
  for (const char* t : {"Postgres", "SQLite", "mssql", ""}) {
    auto r = New(t, nullptr);
    ASSERT_FALSE(r.ok()) << t;
    EXPECT_EQ(r.status().message(), std::string("unsupported db_type \"") + t + "\"");
  }
}

TEST_F(SQLiteIntrospectTest, EmptyDatabaseHasMainAndNoTables) {
  EXPECT_THAT(Ok(in_->ListSchemas(ctx_)), ElementsAre("main"));
  EXPECT_THAT(TableNames(), IsEmpty());
}

TEST_F(SQLiteIntrospectTest, ListsUserTablesButNotSQLiteOwnOrViews) {
  // The doubled quote in the SQL stands for one quote in the table name. The view v drops out
  // because its type in sqlite_master is 'view'.
  Exec(
      "CREATE TABLE sqlitex (id INTEGER PRIMARY KEY AUTOINCREMENT);"
      "CREATE TABLE \"we\"\"ird ? näme\" (a);"
      "CREATE TABLE b (x);"
      "CREATE VIEW v AS SELECT x FROM b;"
      "INSERT INTO sqlitex DEFAULT VALUES;");
  // AUTOINCREMENT made sqlite_sequence, which must stay hidden.
  EXPECT_THAT(TableNames(), ElementsAre("b", "sqlitex", "we\"ird ? näme"));
}

TEST_F(SQLiteIntrospectTest, ColumnsKeepDeclaredTypesPositionsAndDefaults) {
  Exec(
      "CREATE TABLE t (id INTEGER PRIMARY KEY, name VARCHAR(20) NOT NULL DEFAULT 'x', "
      "untyped, price DECIMAL(10,2), flag BOOLEAN DEFAULT 0)");
  std::vector<ColumnInfo> cols = Ok(in_->ListColumns(ctx_, "main", "t"));
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_EQ(cols[0].name, "id");
  EXPECT_EQ(cols[0].ordinal_position, 1);
  EXPECT_EQ(cols[0].data_type, "INTEGER");
  EXPECT_TRUE(cols[0].is_nullable);  // INTEGER PRIMARY KEY without NOT NULL
  EXPECT_EQ(cols[0].default_value, std::nullopt);
  EXPECT_EQ(cols[1].data_type, "VARCHAR(20)");
  EXPECT_FALSE(cols[1].is_nullable);
  // Defaults come back as SQL text, so the string default keeps its quotes and has three
  // characters, not one.
  EXPECT_EQ(cols[1].default_value, "'x'");
  EXPECT_EQ(cols[2].data_type, "");
  EXPECT_EQ(cols[3].data_type, "DECIMAL(10,2)");
  EXPECT_EQ(cols[4].ordinal_position, 5);
  EXPECT_EQ(cols[4].default_value, "0");
}

TEST_F(SQLiteIntrospectTest, KeysAndIndexes) {
  Exec(
      "CREATE TABLE parent (a INTEGER, b TEXT, code TEXT UNIQUE, PRIMARY KEY (b, a));"
      "CREATE TABLE child (id INTEGER PRIMARY KEY, pa INTEGER, pb TEXT, p2 INTEGER,"
      "  FOREIGN KEY (pb, pa) REFERENCES parent (b, a),"
      "  FOREIGN KEY (p2) REFERENCES parent);"
      "CREATE INDEX child_pa_pb ON child (pa, pb);"
      "CREATE INDEX child_expr ON child (lower(pb));"
      "CREATE TABLE plain (x)");
  std::vector<std::string> logged;
  log::SetSinkForTesting([&](std::string_view l) { logged.emplace_back(l); });

  // The query sorts by pk, the position within the key, so b comes before a although the table
  // declares a first.
  EXPECT_THAT(Ok(in_->ListPrimaryKey(ctx_, "main", "parent")), ElementsAre("b", "a"));
  EXPECT_THAT(Ok(in_->ListPrimaryKey(ctx_, "main", "plain")), IsEmpty());

  std::vector<ForeignKeyInfo> fks = Ok(in_->ListForeignKeys(ctx_, "main", "child"));
  ASSERT_EQ(fks.size(), 2u);  // the key without a named target column is left out
  EXPECT_EQ(fks[0].column_name, "pb");
  EXPECT_EQ(fks[0].ref_column_name, "b");
  EXPECT_EQ(fks[1].column_name, "pa");
  EXPECT_EQ(fks[1].ref_column_name, "a");
  for (const ForeignKeyInfo& fk : fks) {
    EXPECT_EQ(fk.key_size, 2u);  // one key of two columns
    EXPECT_EQ(fk.key, fks[0].key);
    EXPECT_EQ(fk.ref_schema, "main");
    EXPECT_EQ(fk.ref_table, "parent");
  }

  // The expression lower(pb) has no column name, so its null entry drops the whole index. The
  // INTEGER PRIMARY KEY of child is the rowid itself and adds no automatic index.
  std::vector<IndexInfo> child = Ok(in_->ListIndexes(ctx_, "main", "child"));
  ASSERT_EQ(child.size(), 1u);  // the expression index is left out
  EXPECT_EQ(child[0].name, "child_pa_pb");
  EXPECT_THAT(child[0].columns, ElementsAre("pa", "pb"));
  EXPECT_FALSE(child[0].is_unique);

  std::vector<IndexInfo> parent = Ok(in_->ListIndexes(ctx_, "main", "parent"));
  ASSERT_EQ(parent.size(), 2u);  // SQLite's automatic indexes for UNIQUE and the key
  for (const IndexInfo& ix : parent) EXPECT_TRUE(ix.is_unique) << ix.name;
  EXPECT_THAT(logged, ElementsAre(HasSubstr("skipping foreign key of main.child column \"p2\""),
                                  HasSubstr("skipping index \"child_expr\" on main.child")));
}

TEST_F(SQLiteIntrospectTest, StatementFailuresCarryTheOperationPrefix) {
  db_->Close();
  auto r = in_->ListColumns(ctx_, "main", "t");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), ::testing::StartsWith("list columns: "));
  // ListIndexes fails at its first statement, so the prefix is that of the index list, not the one
  // naming a single index.
  auto ix = in_->ListIndexes(ctx_, "main", "t");
  ASSERT_FALSE(ix.ok());
  EXPECT_THAT(ix.status().message(), ::testing::StartsWith("list indexes: "));
}

}  // namespace
}  // namespace oxvane::introspect
