/*
 * Runs the driver against a live server and checks what callers get back: values, insert ids,
 * errors, cancellation and recovery. The fixture creates a database per test through one
 * connection and hands the test a second one inside it; tests of pooling open their own Db on that
 * database, two of them through a TCP proxy that can be cut and restored. Many tests send the same
 * work once without arguments and once with them, because that choice selects the plain or the
 * prepared protocol and both have to agree. Results are mostly compared through Describe, whose
 * text names the type as well as the value.
 */
#include "lib/sql/mysql.h"

#include <gtest/gtest.h>

#include <thread>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/sql/server_util.h"
#include "testing/sql_describe_value.h"
#include "testing/sql_end_session.h"
#include "testing/test_dbs.h"

namespace oxvane::sql {
namespace {

using namespace std::chrono_literals;

using testing_util::Describe;
using testing_util::T;

// GoogleTest calls TearDown even when SetUp skipped or failed, so cleanup has to cope with a
// fixture that is only partly built: admin_ may be null and database_ empty.
class MySQLTest : public ::testing::Test {
 protected:
  void SetUp() override {
    OX_MYSQL_SERVER_OR_SKIP(my);
    server_ = my;
    auto admin = OpenMySQLConn(Options(), ctx_);
    ASSERT_TRUE(admin.ok()) << admin.status().message();
    admin_ = std::move(admin).value();
    // The name is stored before CREATE DATABASE runs, so TearDown drops whatever came of it; IF
    // EXISTS covers a creation that failed.
    database_ = testing::UniqueName("myt");
    ASSERT_TRUE(admin_->Exec(ctx_, "CREATE DATABASE " + database_).ok());
    auto conn = OpenMySQLConn(Options(database_), ctx_);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    conn_ = std::move(conn).value();
  }
  void TearDown() override {
    if (admin_ && !database_.empty()) {
      (void)admin_->Exec(ctx_, "DROP DATABASE IF EXISTS " + database_);
    }
  }

  // Port 0 means the server's own port and an empty name the server's default database. A test
  // passes another port to route its connections through a proxy. The pool limits matter only to
  // OpenMySQL; a test that needs one shared connection lowers max_open itself.
  MySQLOptions Options(const std::string& database = "", int port = 0) const {
    MySQLOptions o;
    o.host = server_.host;
    o.port = port ? port : server_.port;
    o.user = server_.user;
    o.password = server_.password;
    o.database = database.empty() ? server_.database : database;
    o.pool.max_open = 8;
    o.pool.max_idle = 4;
    return o;
  }

  // Returns the first column of the first row. A failed query is recorded as a non-fatal failure,
  // and like an empty result it yields the text "<no row>", so the caller's comparison fails as
  // well instead of reading past the end.
  Value One(std::string_view sql, const Args& args = {}) {
    auto rs = conn_->Query(ctx_, sql, args);
    EXPECT_TRUE(rs.ok()) << sql << ": " << rs.status().message();
    if (!rs.ok() || rs->rows.empty()) return Text("<no row>");
    return rs->rows[0][0];
  }

  testing::MySqlServer server_;
  // Stays in the server's default database, outside the one under test, so statements on test
  // tables need the database name in front. It also serves as the second session that changes a
  // schema or kills a connection from outside.
  std::unique_ptr<Conn> admin_;
  std::unique_ptr<Conn> conn_;
  std::string database_;
  // Has no deadline, so a statement run under it is not bounded in time; tests of cancellation
  // derive shorter contexts from it.
  Context ctx_ = Context::Background();
};

TEST_F(MySQLTest, TypesValuesAlikeOnBothProtocols) {
  struct Case {
    const char* type;
    const char* literal;
    Value want;
  };
  // Several rows sit on a boundary. BIGINT UNSIGNED 5 fits int64_t and is read as such, while
  // 18446744073709551615 needs uint64_t. FLOAT 1.1 must come back as the double 1.1, not as the
  // widened 1.10000002384. DECIMAL(10,3) pads 12.34 to 12.340, and BINARY(2) pads x'41' with a
  // zero byte to \x4100. DATE 9999-12-31 is expected as text, unlike the 2024 dates, and a zero
  // date as Null.
  const Case cases[] = {
      {"TINYINT(1)", "1", int64_t{1}},
      {"SMALLINT", "-3", int64_t{-3}},
      {"MEDIUMINT UNSIGNED", "16777215", int64_t{16777215}},
      {"INT UNSIGNED", "4294967295", int64_t{4294967295}},
      {"BIGINT", "-9223372036854775808", std::numeric_limits<int64_t>::min()},
      {"BIGINT UNSIGNED", "5", int64_t{5}},
      {"BIGINT UNSIGNED", "18446744073709551615", std::numeric_limits<uint64_t>::max()},
      {"YEAR", "2024", int64_t{2024}},
      {"FLOAT", "1.1", 1.1},
      {"DOUBLE", "0.1", 0.1},
      {"DECIMAL(10,3)", "12.34", Text("12.340")},
      {"DATE", "'2024-02-29'", T("2024-02-29T00:00:00Z")},
      {"DATETIME(6)", "'2024-01-02 03:04:05.123456'", T("2024-01-02T03:04:05.123456Z")},
      {"TIMESTAMP", "'2024-01-02 03:04:05'", T("2024-01-02T03:04:05Z")},
      {"DATETIME", "'0000-00-00 00:00:00'", Null{}},
      {"DATE", "'0000-00-00'", Null{}},
      {"DATE", "'9999-12-31'", Text("9999-12-31T00:00:00Z")},
      {"TIME", "'-838:59:59'", Text("-838:59:59")},
      {"TIME(3)", "'12:00:00.5'", Text("12:00:00.500")},
      {"BIT(8)", "b'01000001'", Text("\\x41")},
      {"VARCHAR(10)", "'héllo'", Text("héllo")},
      {"BLOB", "x'00ff41'", Text("\\x00ff41")},
      {"VARBINARY(8)", "x''", Text("\\x")},
      {"BINARY(2)", "x'41'", Text("\\x4100")},
      {"TEXT", "'\\\\x41'", Text("\\x41")},
      {"JSON", "'{\"a\": 1}'", Text("{\"a\": 1}")},
      {"ENUM('a','b')", "'b'", Text("b")},
      {"INT", "NULL", Null{}},
  };
  std::string create = "CREATE TABLE v (";
  std::string values = "INSERT INTO v VALUES (";
  // Each case becomes one column of a single row: the first two give "c0 TINYINT(1), c1 SMALLINT"
  // and the values "1, -3". The literals go into the SQL itself, so the server parses them and an
  // error in binding cannot hide an error in reading.
  for (size_t i = 0; i < std::size(cases); ++i) {
    create += fmt::format("{}c{} {}", i ? ", " : "", i, cases[i].type);
    values += fmt::format("{}{}", i ? ", " : "", cases[i].literal);
  }
  // The zero dates among the cases depend on the session's sql_mode: a strict mode combined with
  // NO_ZERO_DATE would refuse the INSERT.
  ASSERT_TRUE(conn_->Exec(ctx_, "SET SESSION sql_mode = ''").ok());
  auto created = conn_->Exec(ctx_, create + ")");
  ASSERT_TRUE(created.ok()) << created.status().message();
  auto inserted = conn_->Exec(ctx_, values + ")");
  ASSERT_TRUE(inserted.ok()) << inserted.status().message();

  struct Path {
    const char* name;
    Args args;
  };
  // An argument is what makes the driver prepare a statement. "WHERE ? = 1" exists just to carry
  // one; bound to 1 it is true for the single row, so both paths return the same data.
  const Path paths[] = {{"text protocol", {}}, {"prepared statement", {int64_t{1}}}};
  for (const Path& path : paths) {
    std::string sql = path.args.empty() ? "SELECT * FROM v" : "SELECT * FROM v WHERE ? = 1";
    auto rs = conn_->Query(ctx_, sql, path.args);
    ASSERT_TRUE(rs.ok()) << rs.status().message();
    ASSERT_EQ(rs->rows.size(), 1u);
    ASSERT_EQ(rs->columns.size(), std::size(cases));
    EXPECT_EQ(rs->columns[0], "c0");
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(Describe(rs->rows[0][i]), Describe(cases[i].want))
          << cases[i].type << " " << cases[i].literal << " via " << path.name;
    }
    // Cells borrowed from the client's buffers, as a page is written straight
    // out, read the same.
    std::vector<Value> from_cells;
    auto read =
        conn_->QueryCells(ctx_, sql, path.args,
                          [&](const std::vector<std::string>&, std::span<const CellView> cells) {
                            // Each view is turned into a Value of its own while the callback runs,
                            // since the buffers it borrows belong to the client. One row gives one
                            // cell per case, which the size check below relies on.
                            for (const CellView& c : cells)
                              AssignCell(c, &from_cells.emplace_back());
                            return Status();
                          });
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(from_cells.size(), std::size(cases));
    for (size_t i = 0; i < std::size(cases); ++i) {
      EXPECT_EQ(Describe(from_cells[i]), Describe(cases[i].want))
          << cases[i].type << " " << cases[i].literal << " via " << path.name << " (cells)";
    }
  }
}

TEST_F(MySQLTest, BindsValuesAndReportsInsertIds) {
  ASSERT_TRUE(conn_
                  ->Exec(ctx_,
                         "CREATE TABLE p (id BIGINT AUTO_INCREMENT PRIMARY KEY, b TINYINT(1), "
                         "u BIGINT UNSIGNED, d DOUBLE, s VARCHAR(20), bin BLOB, "
                         "dt DATETIME(6), ts TIMESTAMP NULL, n INT)")
                  .ok());
  SystemTime when = T("2024-06-01T12:00:00.250Z");
  // The explicit length keeps the embedded zero byte; without it the string would end after "a".
  // The four bytes 61 00 62 ff are read back below as \x610062ff.
  std::string bytes("a\0b\xff", 4);
  // The same instant, 12:00:00.250, goes into two columns: DATETIME(6) keeps the fraction, while
  // TIMESTAMP without a precision stores 12:00:00.
  auto ins =
      conn_->Exec(ctx_, "INSERT INTO p (b, u, d, s, bin, dt, ts, n) VALUES (?,?,?,?,?,?,?,?)",
                  {true, std::numeric_limits<uint64_t>::max(), 2.5, Text("it's"), Text(bytes), when,
                   when, Null{}});
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  EXPECT_EQ(ins->rows_affected, 1);
  EXPECT_EQ(ins->last_insert_id, Value(int64_t{1}));
  auto second = conn_->Exec(ctx_, "INSERT INTO p (n) VALUES (7)");
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(second->last_insert_id, Value(int64_t{2}));
  // A BIGINT UNSIGNED counter beyond int64_t reports its key unsigned, on both
  // protocols, not as a negative number.
  ASSERT_TRUE(conn_
                  ->Exec(ctx_,
                         "CREATE TABLE wide (id BIGINT UNSIGNED AUTO_INCREMENT PRIMARY KEY, n INT) "
                         "AUTO_INCREMENT = 9223372036854775808")
                  .ok());
  // The counter starts at 2^63, one above the largest int64_t. The plain insert takes that key and
  // the prepared one below takes 2^63 + 1.
  auto text_insert = conn_->Exec(ctx_, "INSERT INTO wide (n) VALUES (1)");
  ASSERT_TRUE(text_insert.ok()) << text_insert.status().message();
  EXPECT_EQ(text_insert->last_insert_id, Value(uint64_t{9223372036854775808u}));
  auto prepared_insert = conn_->Exec(ctx_, "INSERT INTO wide (n) VALUES (?)", {int64_t{2}});
  ASSERT_TRUE(prepared_insert.ok()) << prepared_insert.status().message();
  EXPECT_EQ(prepared_insert->last_insert_id, Value(uint64_t{9223372036854775809u}));

  // UNIX_TIMESTAMP(ts) is read along with ts because ts alone proves little: a session in the
  // wrong time zone would shift the value on the way in and back again on the way out. The epoch
  // number shows the instant really stored.
  auto rs = conn_->Query(ctx_,
                         "SELECT b, u, d, s, bin, dt, ts, n, UNIX_TIMESTAMP(ts) FROM p "
                         "WHERE id = ?",
                         {int64_t{1}});
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  ASSERT_EQ(rs->rows.size(), 1u);
  const Row& r = rs->rows[0];
  EXPECT_EQ(Describe(r[0]), "int64:1");
  EXPECT_EQ(Describe(r[1]), "uint64:18446744073709551615");
  EXPECT_EQ(Describe(r[2]), "double:2.5");
  EXPECT_EQ(Describe(r[3]), "text:\"it's\"");
  EXPECT_EQ(Describe(r[4]), Describe(Text("\\x610062ff")));
  EXPECT_EQ(Describe(r[5]), "time:2024-06-01T12:00:00.25Z");
  EXPECT_EQ(Describe(r[6]), "time:2024-06-01T12:00:00Z");
  EXPECT_EQ(Describe(r[7]), "NULL");
  // The session runs in UTC, so the stored TIMESTAMP is the instant that was bound.
  EXPECT_EQ(Describe(r[8]), "int64:1717243200");

  // Both rows change, n going from NULL to 9 in the first and from 7 to 9 in the second, so the
  // count is 2 whether matched or changed rows are counted.
  auto upd = conn_->Exec(ctx_, "UPDATE p SET n = ? WHERE id >= ?", {int64_t{9}, int64_t{1}});
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->rows_affected, 2);

  auto wrong = conn_->Exec(ctx_, "UPDATE p SET n = ? WHERE id = ?", {int64_t{1}});
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.status().message(), "sql: expected 2 arguments, got 1");
}

TEST_F(MySQLTest, ReadsLongValuesThroughPreparedStatements) {
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE l (id INT, body LONGTEXT)").ok());
  // The lengths go up and down so that a column buffer has to grow and is then reused for a
  // shorter value. Each row has its own letter: bytes left over from the 300 "b" would show up in
  // the 100 "c". 70000 exceeds 65535, the limit of TEXT and of a 16-bit length, hence LONGTEXT.
  const size_t sizes[] = {10, 300, 100, 70000, 5};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    ASSERT_TRUE(conn_
                    ->Exec(ctx_, "INSERT INTO l VALUES (?, ?)",
                           {static_cast<int64_t>(i), Text(std::string(sizes[i], 'a' + i))})
                    .ok());
  }
  // ORDER BY id keeps the rows in the order of the sizes; in another order the growing and
  // shrinking would not happen as planned. The strings are compared after the whole result was
  // read, so each row must own its text.
  auto rs = conn_->Query(ctx_, "SELECT body FROM l WHERE id >= ? ORDER BY id", {int64_t{0}});
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  ASSERT_EQ(rs->rows.size(), std::size(sizes));
  for (size_t i = 0; i < std::size(sizes); ++i) {
    EXPECT_EQ(std::get<std::string>(rs->rows[i][0]), std::string(sizes[i], 'a' + i)) << i;
  }
  // A row's cell views the column's buffer as it stands after a longer value
  // made it grow, and a shorter one after it views only its own bytes.
  for (const bool prepared : {true, false}) {
    std::vector<std::string> bodies;
    auto read =
        conn_->QueryCells(ctx_,
                          prepared ? "SELECT body FROM l WHERE id >= ? ORDER BY id"
                                   : "SELECT body FROM l ORDER BY id",
                          prepared ? Args{int64_t{0}} : Args{},
                          [&](const std::vector<std::string>&, std::span<const CellView> cells) {
                            bodies.emplace_back(cells[0].text);
                            return Status();
                          });
    ASSERT_TRUE(read.ok()) << read.message();
    ASSERT_EQ(bodies.size(), std::size(sizes));
    for (size_t i = 0; i < std::size(sizes); ++i) {
      EXPECT_EQ(bodies[i], std::string(sizes[i], 'a' + i)) << i << (prepared ? " prepared" : "");
    }
  }
}

TEST_F(MySQLTest, ReportsServerErrorsWithTheirNumber) {
  ASSERT_TRUE(conn_->Exec(ctx_, "CREATE TABLE u (id INT PRIMARY KEY)").ok());
  ASSERT_TRUE(conn_->Exec(ctx_, "INSERT INTO u VALUES (1)").ok());
  // Id 1 is already stored, so both the plain and the prepared insert hit the primary key. The
  // expected text is MariaDB's wording; newer MySQL servers put the table name before the key
  // name.
  for (const Args& args : {Args{}, Args{int64_t{1}}}) {
    auto dup = conn_->Exec(
        ctx_, args.empty() ? "INSERT INTO u VALUES (1)" : "INSERT INTO u VALUES (?)", args);
    ASSERT_FALSE(dup.ok());
    EXPECT_EQ(dup.status().code(), "1062");
    EXPECT_EQ(dup.status().message(), "Error 1062 (23000): Duplicate entry '1' for key 'PRIMARY'");
    EXPECT_FALSE(dup.status().Is(kErrConnFailed));
  }
  auto missing = conn_->Query(ctx_, "SELECT * FROM nope");
  EXPECT_EQ(missing.status().code(), "1146");
  // A refused statement must leave the session usable. The count of 1 shows that neither duplicate
  // was stored.
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(Describe(One("SELECT COUNT(*) FROM u")), "int64:1");
}

TEST_F(MySQLTest, RunsScriptsWithSeveralStatementsOnlyThere) {
  // The SELECT in the middle produces a result set that has to be consumed before the statements
  // after it can run. SUM gives 1 + 2 = 3 only if the last INSERT was reached.
  Status script =
      conn_->ExecScript(ctx_,
                        "CREATE TABLE s (a INT); INSERT INTO s VALUES (1); SELECT * FROM s; "
                        "INSERT INTO s VALUES (2);");
  ASSERT_TRUE(script.ok()) << script.message();
  EXPECT_EQ(Describe(One("SELECT SUM(a) FROM s")), "text:\"3\"");  // SUM gives DECIMAL
  Status bad = conn_->ExecScript(ctx_,
                                 "INSERT INTO s VALUES (10); SELECT * FROM nope; "
                                 "INSERT INTO s VALUES (20)");
  EXPECT_EQ(bad.code(), "1146");
  // The rows are 1, 2 and 10. What ran before the failing statement stays, as the script is not a
  // transaction, and the 20 after it is not inserted.
  EXPECT_EQ(Describe(One("SELECT COUNT(*) FROM s")), "int64:3");  // stopped at the error
  EXPECT_TRUE(conn_->ExecScript(ctx_, "  ").ok());
  // Outside ExecScript a second statement is a syntax error, never run.
  EXPECT_FALSE(conn_->Exec(ctx_, "INSERT INTO s VALUES (30); DELETE FROM s").ok());
  EXPECT_EQ(Describe(One("SELECT COUNT(*) FROM s")), "int64:3");
}

TEST_F(MySQLTest, CancelsRunningStatementsAndKeepsTheConnection) {
  for (const Args& args : {Args{}, Args{int64_t{20}}}) {
    // The statement would sleep for 20 s under a 200 ms context. Returning within 5 s shows it was
    // interrupted, not waited out, and SELECT 1 on the same connection shows that neither a late
    // kill nor an unread result disturbs the next statement.
    auto start = std::chrono::steady_clock::now();
    Context short_ctx = ctx_.WithTimeout(200ms);
    auto slow =
        conn_->Query(short_ctx, args.empty() ? "SELECT SLEEP(20)" : "SELECT SLEEP(?)", args);
    EXPECT_TRUE(slow.status().Is(kErrDeadlineExceeded)) << slow.status().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_FALSE(conn_->Broken());
    EXPECT_EQ(Describe(One("SELECT 1")), "int64:1");
  }
  // Here the context is done before the statement starts, which must give the cancellation error
  // and not the deadline one.
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(conn_->Exec(cancelled, "SELECT 1").status().Is(kErrCanceled));

  int seen = 0;
  // seq_1_to_100000 is a virtual table of MariaDB's sequence engine. The callback stops at the
  // third row with 99,997 still to come; they must be out of the way before the connection can
  // answer SELECT 2.
  Status stopped = conn_->QueryEach(ctx_, "SELECT seq FROM seq_1_to_100000", {},
                                    [&](const std::vector<std::string>&, const Row&) {
                                      return ++seen == 3 ? Status::Error("enough") : Status();
                                    });
  EXPECT_EQ(stopped.message(), "enough");
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(Describe(One("SELECT 2")), "int64:2");
}

TEST_F(MySQLTest, ConnectionFailuresAreConnectionErrors) {
  testing::TcpProxy closed(server_.host, server_.port);
  closed.Cut();
  auto refused = OpenMySQLConn(Options("", closed.port()), ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(kErrConnFailed)) << refused.status().message();

  MySQLOptions wrong = Options();
  wrong.password = "wrong";
  auto denied = OpenMySQLConn(wrong, ctx_);
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.status().Is(kErrConnFailed));
  EXPECT_NE(denied.status().message().find("Access denied"), std::string::npos)
      << denied.status().message();
}

TEST_F(MySQLTest, HonoursTheSslMode) {
  // The test server offers no TLS: a mode that requires it must not fall back to
  // sending the password in the clear.
  for (const char* mode : {"require", "REQUIRED", "verify-full", "verify_ca"}) {
    MySQLOptions o = Options();
    o.ssl_mode = mode;
    auto conn = OpenMySQLConn(o, ctx_);
    ASSERT_FALSE(conn.ok()) << mode;
    EXPECT_NE(conn.status().message().find("SSL is required"), std::string::npos)
        << conn.status().message();
    EXPECT_TRUE(conn.status().Is(kErrConnFailed)) << mode << ": " << conn.status().message();
  }
  for (const char* mode : {"", "disable", "prefer"}) {
    MySQLOptions o = Options();
    o.ssl_mode = mode;
    auto conn = OpenMySQLConn(o, ctx_);
    EXPECT_TRUE(conn.ok()) << mode << ": " << conn.status().message();
  }
  MySQLOptions bogus = Options();
  bogus.ssl_mode = "sometimes";
  auto db = OpenMySQL(bogus);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(db.status().message(), "unsupported ssl_mode \"sometimes\"");
}

TEST_F(MySQLTest, PoolSurvivesALostServer) {
  testing::TcpProxy proxy(server_.host, server_.port);
  auto opened = OpenMySQL(Options(database_, proxy.port()));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::shared_ptr<Db> db = *opened;
  // The ping leaves an idle connection in the pool, so the cut below hits a connection that
  // already exists and not just the next attempt to open one.
  ASSERT_TRUE(db->Ping(ctx_).ok());

  proxy.Cut();
  auto down = db->Query(ctx_, "SELECT 1");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.status().Is(kErrConnFailed)) << down.status().message();

  proxy.Restore();
  auto up = db->Query(ctx_, "SELECT 1");
  ASSERT_TRUE(up.ok()) << up.status().message();

  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t (a INT)").ok());
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.ok()) << tx.status().message();
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t VALUES (1)").ok());
  // The server is reachable again at once, so a reconnect would succeed here. It would run the
  // second INSERT outside any transaction, where it would be committed on its own.
  proxy.Cut();
  proxy.Restore();
  // Inside a transaction a lost connection is an error, never a silent reconnect.
  auto in_tx = (*tx)->Exec(ctx_, "INSERT INTO t VALUES (2)");
  EXPECT_TRUE(in_tx.status().Is(kErrConnFailed)) << in_tx.status().message();
  // Destroying the transaction attempts a ROLLBACK and gives up the lease; if the rollback fails,
  // the connection is closed instead of pooled. The query below therefore needs a working
  // connection, and it counts 0 because the first row was never committed.
  tx->reset();
  auto count = db->Query(ctx_, "SELECT COUNT(*) FROM t");
  ASSERT_TRUE(count.ok()) << count.status().message();
  EXPECT_EQ(Describe(count->rows[0][0]), "int64:0");
}

// A session the server ends under a statement is a connection failure, not
// the statement's refusal; the pool goes on with a new session.
TEST_F(MySQLTest, ASessionEndedByTheServerIsAConnectionFailure) {
  auto opened = OpenMySQL(Options(database_));
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::shared_ptr<Db> db = *opened;
  // The processlist condition matches only while the session is executing the sleep, which tells
  // that moment from the gaps between statements. KILL CONNECTION ends the whole session, unlike
  // the KILL QUERY used for cancellation, so this must not look like a cancelled statement.
  Status cut = testing_util::CutOffInTransaction(
      *db, *admin_, "SELECT CONNECTION_ID()",
      "SELECT 1 FROM information_schema.processlist WHERE id = {} AND info LIKE 'SELECT SLEEP%'",
      "KILL CONNECTION {}", "SELECT SLEEP(30)");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.Is(kErrConnFailed)) << cut.message();
  auto next = db->Query(ctx_, "SELECT 1");
  EXPECT_TRUE(next.ok()) << next.status().message();
}

// Statements with arguments are prepared once per connection and kept: they
// follow schema changes, drop out when they fail and go with a lost session.
TEST_F(MySQLTest, ReusesPreparedStatementsPerConnection) {
  ASSERT_TRUE(conn_
                  ->ExecScript(ctx_,
                               "CREATE TABLE t (a INT PRIMARY KEY, b VARCHAR(10)); "
                               "INSERT INTO t VALUES (1, '10'), (2, '20'), (3, '30')")
                  .ok());
  // Reads the session's own count of prepared statements. The query has no arguments and so runs
  // as plain text, which keeps it from adding to the number it reads.
  auto prepares = [&] {
    auto rs = conn_->Query(ctx_, "SHOW SESSION STATUS LIKE 'Com_stmt_prepare'", {});
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    return rs.ok() ? ParseNumber<int64_t>(AsText(rs->rows[0][1])).value_or(-1) : -1;
  };
  const std::string list = "SELECT a, b FROM t WHERE a >= ? ORDER BY a";
  int64_t before = prepares();
  // Starting from 1, 2, 3 and 1 again, the table of three rows yields 3, 2, 1 and 3 rows, that is
  // 4 - from. Four executions with different arguments may cost one prepare in total.
  for (int64_t from : {1, 2, 3, 1}) {
    auto rs = conn_->Query(ctx_, list, {from});
    ASSERT_TRUE(rs.ok()) << rs.status().message();
    EXPECT_EQ(rs->rows.size(), static_cast<size_t>(4 - from));
  }
  EXPECT_EQ(prepares() - before, 1);

  const std::string all = "SELECT * FROM t WHERE a = ?";
  // Running it beforehand puts the statement among the kept ones, so the ALTER, made by another
  // session, changes the table underneath it. Reusing the old column layout would give two columns
  // and "10" as text instead of three columns and the integer 10.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(conn_->Query(ctx_, all, {int64_t{2}}).ok());
  ASSERT_TRUE(admin_
                  ->ExecScript(ctx_, "ALTER TABLE " + database_ +
                                         ".t MODIFY b INT, ADD COLUMN c VARCHAR(5) DEFAULT 'new'")
                  .ok());
  auto changed = conn_->Query(ctx_, all, {int64_t{1}});
  ASSERT_TRUE(changed.ok()) << changed.status().message();
  ASSERT_EQ(changed->columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Describe(changed->rows[0][1]), "int64:10");
  EXPECT_EQ(Describe(changed->rows[0][2]), "text:\"new\"");

  const std::string insert = "INSERT INTO t (a) VALUES (?)";
  ASSERT_TRUE(conn_->Exec(ctx_, insert, {int64_t{4}}).ok());
  // The failure comes from the arguments, not from the statement, so the same SQL must work again
  // with the next key. With 4 and 5 added to the three original rows the count is 5.
  auto dup = conn_->Exec(ctx_, insert, {int64_t{4}});
  EXPECT_EQ(dup.status().code(), "1062");
  auto next = conn_->Exec(ctx_, insert, {int64_t{5}});
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(next->rows_affected, 1);
  EXPECT_EQ(Describe(One("SELECT COUNT(*) FROM t")), "int64:5");
}

TEST_F(MySQLTest, KeptStatementsGoWithALostConnection) {
  testing::TcpProxy proxy(server_.host, server_.port);
  MySQLOptions o = Options(database_, proxy.port());
  // With a single connection allowed, all queries share one session and its kept statements. It
  // also exposes a lost slot: if the broken connection stayed counted as open, the query after
  // Restore would wait without end, as ctx_ has no deadline.
  o.pool.max_open = 1;
  auto opened = OpenMySQL(o);
  ASSERT_TRUE(opened.ok()) << opened.status().message();
  std::shared_ptr<Db> db = *opened;
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(db->Query(ctx_, "SELECT ? + 1", {int64_t{i}}).ok());
  proxy.Cut();
  EXPECT_FALSE(db->Query(ctx_, "SELECT ? + 1", {int64_t{1}}).ok());
  proxy.Restore();
  // Prepared statements belong to a server session, so the new connection has to prepare this one
  // again; a handle kept from the old session would mean nothing to it.
  for (int i = 0; i < 3; ++i) {
    auto rs = db->Query(ctx_, "SELECT ? + 1", {int64_t{i}});
    ASSERT_TRUE(rs.ok()) << rs.status().message();
    EXPECT_EQ(Describe(rs->rows[0][0]), "int64:" + std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace oxvane::sql
