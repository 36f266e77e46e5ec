// The PostgreSQL and MariaDB introspectors against the servers of the test run.

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "introspect/introspect.h"
#include "lib/base/log.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "testing/result.h"
#include "testing/server_dbs.h"
#include "testing/test_dbs.h"

namespace oxvane::introspect {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

using oxvane::testing::Ok;

// A failed ASSERT leaves just this helper, not its caller. Called from SetUp, it still counts as a
// fatal failure, so GoogleTest skips the test body and goes on to TearDown.
void ExecOk(sql::Db& db, std::string_view script) {
  Status st = db.ExecScript(Context::Background(), script);
  ASSERT_TRUE(st.ok()) << st.message() << "\n" << script;
}

// Lets a test look columns up by name. Indexing the result with a name that is absent inserts an
// empty record, so a missing column shows up as a failed comparison rather than a crash.
std::map<std::string, ColumnInfo> ByName(const std::vector<ColumnInfo>& cols) {
  std::map<std::string, ColumnInfo> m;
  for (const ColumnInfo& c : cols) m[c.name] = c;
  return m;
}

// Renders each record as "pb->parent.b" and keeps the list's order, so one ElementsAre checks both
// the pairing and the key order. The referenced schema and the key name are left out and need
// their own checks.
std::vector<std::string> Pairs(const std::vector<ForeignKeyInfo>& fks) {
  std::vector<std::string> out;
  for (const ForeignKeyInfo& fk : fks) {
    out.push_back(fk.column_name + "->" + fk.ref_table + "." + fk.ref_column_name);
  }
  return out;
}

// Each test builds its own schema with a unique name and drops it afterwards, so tests can share a
// server without seeing each other's tables.
class PostgresIntrospectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OX_PG_SERVER_OR_SKIP(pg);
    auto db = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    schema_ = testing::UniqueName("intro");
    in_ = Ok(New("postgres", db_));
    // The schema name goes in unquoted, so it must be one PostgreSQL does not fold to another
    // case, or the comparisons with schema_ would fail. The tables provoke particular mistakes:
    // parent's key is (b, a) against the declared order a, b; both children have a constraint
    // called fk_same; child1 has an expression index and one with an INCLUDE column; and the last
    // table's name holds a quote, a space, a question mark and a non-ASCII letter.
    ExecOk(*db_, fmt::format(R"(
      CREATE SCHEMA {0};
      SET search_path TO {0};
      CREATE TYPE mood AS ENUM ('ok', 'meh');
      CREATE TABLE parent (a integer, b text, code varchar(20) UNIQUE, PRIMARY KEY (b, a));
      CREATE TABLE other (x integer PRIMARY KEY);
      CREATE TABLE child1 (id bigint PRIMARY KEY, pa integer, pb text, c1 integer,
        CONSTRAINT fk_comp FOREIGN KEY (pb, pa) REFERENCES parent (b, a),
        CONSTRAINT fk_same FOREIGN KEY (c1) REFERENCES other (x));
      CREATE TABLE child2 (id bigint PRIMARY KEY, c2 integer,
        CONSTRAINT fk_same FOREIGN KEY (c2) REFERENCES other (x));
      CREATE INDEX child1_name_expr ON child1 (lower(pb));
      CREATE UNIQUE INDEX child1_pa_pb ON child1 (pa, pb) INCLUDE (c1);
      CREATE VIEW parent_view AS SELECT a FROM parent;
      CREATE TABLE "we""ird ? näme" ("col ""q""" text NOT NULL DEFAULT 'x',
        n numeric(10,2), flag boolean, d date, ts timestamptz DEFAULT now(), u uuid,
        j jsonb, arr integer[], m mood, v varchar(255), s serial);
    )",
                             schema_));
  }
  void TearDown() override {
    // The index test installs a sink that refers to a vector local to its body. That vector is
    // gone by now, so the sink is reset before the statement below can log anything.
    log::SetSinkForTesting({});
    // TearDown also runs when SetUp skipped or failed early, in which case there is no connection
    // or no schema name yet.
    if (db_ && !schema_.empty()) {
      (void)db_->ExecScript(Context::Background(),
                            fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_));
    }
  }

  std::shared_ptr<sql::Db> db_;
  std::string schema_;
  std::unique_ptr<Introspector> in_;
  Context ctx_ = Context::Background();
};

TEST_F(PostgresIntrospectTest, SchemasAndBaseTables) {
  std::vector<std::string> schemas = Ok(in_->ListSchemas(ctx_));
  EXPECT_THAT(schemas, Contains(schema_));
  EXPECT_THAT(schemas, Not(Contains("pg_catalog")));
  EXPECT_THAT(schemas, Not(Contains("information_schema")));
  std::vector<std::string> names;
  for (const TableInfo& t : Ok(in_->ListTables(ctx_, schema_))) {
    EXPECT_EQ(t.schema, schema_);
    names.push_back(t.name);
  }
  // The list is exact, so it also shows that parent_view is left out and that the tables come back
  // sorted by name.
  EXPECT_THAT(names, ElementsAre("child1", "child2", "other", "parent", "we\"ird ? näme"));
}

TEST_F(PostgresIntrospectTest, ColumnsReportStandardTypeNames) {
  std::vector<ColumnInfo> cols = Ok(in_->ListColumns(ctx_, schema_, "we\"ird ? näme"));
  ASSERT_EQ(cols.size(), 11u);
  EXPECT_EQ(cols[0].name, "col \"q\"");
  EXPECT_EQ(cols[0].ordinal_position, 1);
  EXPECT_FALSE(cols[0].is_nullable);
  // The server returns the default as an expression it has rewritten, with the cast added, not as
  // the 'x' typed in the DDL.
  EXPECT_EQ(cols[0].default_value, "'x'::text");
  auto by = ByName(cols);
  const std::map<std::string, std::string> want = {{"n", "numeric"},
                                                   {"flag", "boolean"},
                                                   {"d", "date"},
                                                   {"ts", "timestamp with time zone"},
                                                   {"u", "uuid"},
                                                   {"j", "jsonb"},
                                                   {"arr", "ARRAY"},
                                                   {"m", "USER-DEFINED"},
                                                   {"v", "character varying"},
                                                   {"s", "integer"}};
  // numeric(10,2) and varchar(255) lose their size here, and enumerations and arrays report a
  // category instead of their own type name.
  for (const auto& [name, type] : want) EXPECT_EQ(by[name].data_type, type) << name;
  EXPECT_TRUE(by["n"].is_nullable);
  // A column without a default gives no value at all, which differs from an empty string.
  EXPECT_EQ(by["n"].default_value, std::nullopt);
  // serial is shorthand for an integer column whose default draws from a sequence. The sequence's
  // name depends on the generated schema, so the check stops at the call.
  EXPECT_THAT(by["s"].default_value.value_or(""), HasSubstr("nextval("));
}

TEST_F(PostgresIntrospectTest, KeysPairByPositionAndNeverMixTables) {
  EXPECT_THAT(Ok(in_->ListPrimaryKey(ctx_, schema_, "parent")), ElementsAre("b", "a"));
  EXPECT_THAT(Ok(in_->ListPrimaryKey(ctx_, schema_, "child2")), ElementsAre("id"));
  // Both child tables have a constraint named fk_same: each sees only its own.
  std::vector<ForeignKeyInfo> fk1 = Ok(in_->ListForeignKeys(ctx_, schema_, "child1"));
  // fk_comp sorts before fk_same, and inside fk_comp the order is that of the key, pb then pa,
  // although pa is declared first in the table.
  EXPECT_THAT(Pairs(fk1), ElementsAre("pb->parent.b", "pa->parent.a", "c1->other.x"));
  for (const ForeignKeyInfo& fk : fk1) EXPECT_EQ(fk.ref_schema, schema_);
  // The two-column key is read as one key.
  ASSERT_EQ(fk1.size(), 3u);
  // Rows 0 and 1 are the two columns of fk_comp, so they share a key and report size 2; row 2 is
  // fk_same with size 1.
  EXPECT_EQ(fk1[0].key, fk1[1].key);
  EXPECT_NE(fk1[0].key, fk1[2].key);
  EXPECT_EQ(fk1[0].key_size, 2u);
  EXPECT_EQ(fk1[1].key_size, 2u);
  EXPECT_EQ(fk1[2].key_size, 1u);
  // Matching constraints by name alone would bring in c1 from child1 here.
  EXPECT_THAT(Pairs(Ok(in_->ListForeignKeys(ctx_, schema_, "child2"))), ElementsAre("c2->other.x"));
  EXPECT_THAT(Ok(in_->ListForeignKeys(ctx_, schema_, "parent")), IsEmpty());
}

TEST_F(PostgresIntrospectTest, IndexesInKeyOrderWithoutExpressionIndexes) {
  std::vector<std::string> logged;
  // Captures log lines so the test can see that the skipped index is reported; TearDown removes
  // the sink.
  log::SetSinkForTesting([&](std::string_view l) { logged.emplace_back(l); });
  std::vector<IndexInfo> ix = Ok(in_->ListIndexes(ctx_, schema_, "child1"));
  // child1 has three indexes, and the one on lower(pb) is missing from the result.
  ASSERT_EQ(ix.size(), 2u);
  EXPECT_EQ(ix[0].name, "child1_pa_pb");
  EXPECT_THAT(ix[0].columns, ElementsAre("pa", "pb"));  // INCLUDE columns are no key parts
  EXPECT_TRUE(ix[0].is_unique);
  EXPECT_EQ(ix[1].name, "child1_pkey");
  EXPECT_THAT(ix[1].columns, ElementsAre("id"));
  // A single matcher in ElementsAre also requires that exactly one line was logged.
  EXPECT_THAT(logged, ElementsAre(HasSubstr("skipping index \"child1_name_expr\"")));

  std::vector<IndexInfo> parent = Ok(in_->ListIndexes(ctx_, schema_, "parent"));
  ASSERT_EQ(parent.size(), 2u);
  // PostgreSQL generates this name for the UNIQUE on code and parent_pkey for the primary key; the
  // DDL names neither.
  EXPECT_EQ(parent[0].name, "parent_code_key");
  EXPECT_EQ(parent[1].name, "parent_pkey");
  EXPECT_THAT(parent[1].columns, ElementsAre("b", "a"));
}

// Cancelling before the call keeps the outcome independent of timing: the query has no chance to
// finish first.
TEST_F(PostgresIntrospectTest, CancelledContextEndsTheOperation) {
  Context ctx = ctx_.WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(in_->ListColumns(ctx, schema_, "parent").ok());
}

// Works inside the database the server connection already uses, so its tables are told apart by a
// unique prefix instead of a schema of their own.
class MySQLIntrospectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OX_MYSQL_SERVER_OR_SKIP(my);
    auto db = testing::OpenMySqlServer(my);
    ASSERT_TRUE(db.ok()) << db.status().message();
    db_ = *db;
    // MySQL and MariaDB treat schema and database as the same thing, so this name serves as the
    // schema argument throughout.
    database_ = my.database;
    p_ = testing::UniqueName("in");
    in_ = Ok(New("mariadb", db_));
    // InnoDB is named explicitly because the foreign key has to be stored for the catalogue to
    // list it. A doubled backtick inside a quoted identifier stands for one, so the last table's
    // name contains "we`ird".
    ExecOk(*db_, fmt::format(R"(
      CREATE TABLE {0}_parent (a INT, b VARCHAR(10), code VARCHAR(20) UNIQUE, PRIMARY KEY (b, a))
        ENGINE=InnoDB;
      CREATE TABLE {0}_child (id BIGINT UNSIGNED PRIMARY KEY AUTO_INCREMENT, pa INT, pb VARCHAR(10),
        flag TINYINT(1) NOT NULL DEFAULT 0, note TEXT, created DATETIME, price DECIMAL(10,2),
        CONSTRAINT {0}_fk FOREIGN KEY (pb, pa) REFERENCES {0}_parent (b, a)) ENGINE=InnoDB;
      CREATE INDEX {0}_ix ON {0}_child (pa, pb);
      CREATE VIEW {0}_view AS SELECT a FROM {0}_parent;
      CREATE TABLE `{0}_we``ird ? näme` (`col ``q``` VARCHAR(255) NOT NULL DEFAULT 'x');
    )",
                             p_));
  }
  // The child is dropped before the parent, since InnoDB refuses to drop a table that a foreign
  // key still references. IF EXISTS lets the cleanup run after a SetUp that stopped halfway.
  void TearDown() override {
    if (db_ && !p_.empty()) {
      (void)db_->ExecScript(Context::Background(),
                            fmt::format("DROP VIEW IF EXISTS {0}_view; DROP TABLE IF EXISTS "
                                        "{0}_child, {0}_parent, `{0}_we``ird ? näme`",
                                        p_));
    }
  }

  std::shared_ptr<sql::Db> db_;
  std::string database_;
  std::string p_;
  std::unique_ptr<Introspector> in_;
  Context ctx_ = Context::Background();
};

TEST_F(MySQLIntrospectTest, TablesColumnsKeysAndIndexes) {
  EXPECT_THAT(Ok(in_->ListSchemas(ctx_)), Contains(database_));
  EXPECT_THAT(Ok(in_->ListSchemas(ctx_)), Not(Contains("information_schema")));
  std::vector<std::string> mine;
  for (const TableInfo& t : Ok(in_->ListTables(ctx_, database_))) {
    // The database may hold tables from elsewhere, so just the names starting with this test's
    // prefix are compared; rfind with position 0 is a starts-with test.
    if (t.name.rfind(p_ + "_", 0) == 0) mine.push_back(t.name);
  }
  EXPECT_THAT(mine, ElementsAre(p_ + "_child", p_ + "_parent", p_ + "_we`ird ? näme"));

  auto cols = ByName(Ok(in_->ListColumns(ctx_, database_, p_ + "_child")));
  // The type text keeps the display width and the unsigned attribute. MariaDB prints the width
  // (20) for a plain BIGINT, while newer MySQL servers leave it out.
  EXPECT_EQ(cols["id"].data_type, "bigint(20) unsigned");
  EXPECT_EQ(cols["id"].ordinal_position, 1);
  EXPECT_FALSE(cols["id"].is_nullable);
  EXPECT_EQ(cols["flag"].data_type, "tinyint(1)");
  // Defaults are text whatever the column's type, so the number 0 arrives as "0".
  EXPECT_EQ(cols["flag"].default_value, "0");
  EXPECT_EQ(cols["price"].data_type, "decimal(10,2)");
  EXPECT_TRUE(cols["note"].is_nullable);
  auto odd = Ok(in_->ListColumns(ctx_, database_, p_ + "_we`ird ? näme"));
  ASSERT_EQ(odd.size(), 1u);
  EXPECT_EQ(odd[0].name, "col `q`");
  EXPECT_EQ(odd[0].data_type, "varchar(255)");

  EXPECT_THAT(Ok(in_->ListPrimaryKey(ctx_, database_, p_ + "_parent")), ElementsAre("b", "a"));
  EXPECT_THAT(Pairs(Ok(in_->ListForeignKeys(ctx_, database_, p_ + "_child"))),
              ElementsAre("pb->" + p_ + "_parent.b", "pa->" + p_ + "_parent.a"));

  // Indexes are picked out by name and the total is not checked: the foreign key on (pb, pa) needs
  // an index that begins with pb, so InnoDB adds one of its own beside those in the DDL.
  std::vector<IndexInfo> ix = Ok(in_->ListIndexes(ctx_, database_, p_ + "_child"));
  std::map<std::string, IndexInfo> by;
  for (const IndexInfo& i : ix) by[i.name] = i;
  // The assertion comes first because indexing the map would create an empty entry for a missing
  // name.
  ASSERT_TRUE(by.count("PRIMARY"));
  EXPECT_TRUE(by["PRIMARY"].is_unique);
  ASSERT_TRUE(by.count(p_ + "_ix"));
  EXPECT_THAT(by[p_ + "_ix"].columns, ElementsAre("pa", "pb"));
  EXPECT_FALSE(by[p_ + "_ix"].is_unique);
  // The server's collation orders index names without regard to case.
  std::vector<IndexInfo> pix = Ok(in_->ListIndexes(ctx_, database_, p_ + "_parent"));
  ASSERT_EQ(pix.size(), 2u);
  // The unnamed UNIQUE takes its column's name. In byte order "PRIMARY" would come before "code",
  // as capitals sort ahead of small letters.
  EXPECT_EQ(pix[0].name, "code");
  EXPECT_TRUE(pix[0].is_unique);
  EXPECT_EQ(pix[1].name, "PRIMARY");
  EXPECT_THAT(pix[1].columns, ElementsAre("b", "a"));
}

}  // namespace
}  // namespace oxvane::introspect
