/*
 * Checks the conversion of driver values at two levels. The first test feeds hand-made values of
 * each kind to NormalizeDriverValue; the others read a row through SQLite, PostgreSQL and MariaDB
 * and run formulas over the converted record, so that a driver's choice of type for a decimal or a
 * time is covered too.
 */
#include "compute/record.h"

#include <chrono>
#include <cmath>
#include <string>

#include <gtest/gtest.h>

#include "compute/formula.h"
#include "lib/json/json.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"
#include "testing/server_dbs.h"
#include "testing/test_dbs.h"

namespace oxvane::compute {
namespace {

// Plain JSON text can hide the number kind, so doubles and unsigned integers get a prefix; signed
// integers and all other values have none.
std::string Typed(const boost::json::value& v) {
  return std::string(v.is_double() ? "double:" : v.is_uint64() ? "uint64:" : "") + json::Write(v);
}

TEST(NormalizeDriverValue, EachDriverKind) {
  using namespace std::chrono;
  SystemTime t = SystemTime(seconds(1709632800) + milliseconds(250));
  struct Case {
    sql::Value in;
    std::string want;
  };
  // The edge cases matter most: the largest unsigned value must not turn negative, NaN and
  // infinity must read null, and a string with an embedded zero byte must keep all three bytes,
  // hence its explicit length.
  const std::vector<Case> cases = {
      {sql::Null{}, "null"},
      {true, "true"},
      {int64_t{-7}, "-7"},
      {uint64_t{18446744073709551615ull}, "uint64:18446744073709551615"},
      {1.5, "double:1.5"},
      {std::nan(""), "null"},
      {-HUGE_VAL, "null"},
      {std::string("12.50"), "\"12.50\""},
      {std::string("a\0b", 3), "\"a\\u0000b\""},
      {t, "\"2024-03-05T10:00:00.25Z\""},
      {SystemTime(seconds(1709632800)), "\"2024-03-05T10:00:00Z\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Typed(NormalizeDriverValue(c.in)), c.want) << c.want;
}

// Reads one row through a real driver, as the evaluator's callers do, and runs
// formulas over it: a decimal read as text takes part as a number, a driver time
// compares with date(), and a value with no JSON form reads null.
void CheckDriverRow(sql::Db& db, std::string_view select, std::string_view want_total) {
  auto ctx = Context::Background();
  auto rs = db.Query(ctx, select);
  // A failed ASSERT leaves only this helper, not the test that called it.
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  ASSERT_EQ(rs->rows.size(), 1u);
  Records records(1);
  for (size_t i = 0; i < rs->columns.size(); ++i)
    records[0][rs->columns[i]] = NormalizeDriverValue(rs->rows[0][i]);
  std::vector<metastore::MetaColumn> columns(3);
  columns[0].column_name = "price";
  columns[0].ui_type = schema::UIType::kDecimal;
  columns[1].column_name = "qty";
  columns[1].ui_type = schema::UIType::kNumber;
  columns[2].column_name = "at";
  columns[2].ui_type = schema::UIType::kDateTime;
  std::vector<metastore::FormulaDef> defs(2);
  defs[0].column_name = "total";
  defs[0].expression = "price * qty";
  defs[1].column_name = "recent";
  defs[1].expression = "at > date('2024-01-01') && at < date('2024-12-31')";
  // With price 12.50 and qty 2 the total is the double 25, and 5 March 2024 lies between the two
  // dates, so recent is true.
  Status st = EvaluateFormulas(Context::Background(), columns, defs, records, nullptr);
  ASSERT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(Typed(records[0]["total"]), want_total);
  EXPECT_EQ(Typed(records[0]["recent"]), "true");
}

TEST(DriverRecords, Sqlite) {
  sql::SqliteOptions o;
  o.path = ":memory:";
  // SQLite gives every connection to ":memory:" a database of its own, so one connection keeps the
  // test on a single database.
  o.pool.max_open = 1;
  auto db = sql::OpenSqlite(o);
  ASSERT_TRUE(db.ok());
  CheckDriverRow(**db, "SELECT '12.50' AS price, 2 AS qty, '2024-03-05T10:00:00Z' AS at",
                 "double:25");
}

TEST(DriverRecords, Postgres) {
  OX_PG_SERVER_OR_SKIP(pg);
  auto db = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
  ASSERT_TRUE(db.ok()) << db.status().message();
  CheckDriverRow(**db,
                 "SELECT 12.50::numeric(10,2) AS price, 2::int AS qty, "
                 "'2024-03-05 10:00:00.5+00'::timestamptz AS at, 'NaN'::float8 AS f",
                 "double:25");
  // No formula uses the NaN column of the row above, so its conversion to null is checked
  // directly.
  auto rs = (*db)->Query(Context::Background(), "SELECT 'NaN'::float8");
  ASSERT_TRUE(rs.ok());
  EXPECT_TRUE(NormalizeDriverValue(rs->rows[0][0]).is_null());
}

TEST(DriverRecords, MariaDb) {
  OX_MYSQL_SERVER_OR_SKIP(my);
  auto db = ::oxvane::testing::OpenMySqlServer(my);
  ASSERT_TRUE(db.ok()) << db.status().message();
  CheckDriverRow(**db,
                 "SELECT CAST(12.50 AS DECIMAL(10,2)) AS price, CAST(18446744073709551615 AS "
                 "UNSIGNED) AS qty, TIMESTAMP('2024-03-05 10:00:00') AS at",
                 "double:230584300921369400000");
}

}  // namespace
}  // namespace oxvane::compute
