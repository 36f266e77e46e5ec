/*
 * Runs the driver against a live PostgreSQL server and checks what callers see: typed values,
 * parameters, status codes, cancellation, pooling and statement reuse. Tests start from a direct
 * connection whose session points at a schema made for that test, and add pools or further
 * connections where the behaviour needs them. Failures of the network are staged by a TCP proxy
 * between driver and server, which is cut and restored in a fixed order. Values are compared
 * through their described form, so a wrong type fails as surely as a wrong value.
 */
#include "lib/sql/postgres.h"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "testing/sql_describe_value.h"
#include "testing/sql_end_session.h"
#include "testing/test_dbs.h"

namespace oxvane::sql {
namespace {

using namespace std::chrono_literals;

using testing_util::Describe;
using testing_util::T;

// The search path set on conn_ belongs to that session alone. Statements sent through a pool or a
// second connection must therefore prefix table names with schema_, or they would look in the
// default schema.
class PostgresTest : public ::testing::Test {
 protected:
  // A fatal assertion here leaves conn_ null or schema_ empty and skips the test body, but
  // TearDown still runs, which is why it checks both.
  void SetUp() override {
    OX_PG_SERVER_OR_SKIP(pg);
    server_ = pg;
    auto conn = OpenPostgresConn(pg.url, ctx_);
    ASSERT_TRUE(conn.ok()) << conn.status().message();
    conn_ = std::move(conn).value();
    // The name is stored before the script runs, so TearDown attempts the drop even if the script
    // fails; IF EXISTS covers a schema that was never created.
    schema_ = testing::UniqueName("pgt");
    ASSERT_TRUE(
        conn_->ExecScript(ctx_, "CREATE SCHEMA " + schema_ + "; SET search_path TO " + schema_)
            .ok());
  }
  void TearDown() override {
    if (conn_ && !schema_.empty()) {
      (void)conn_->ExecScript(ctx_, "DROP SCHEMA IF EXISTS " + schema_ + " CASCADE");
    }
  }

  // Returns the first cell of the first row. A failed query is recorded as a test failure here,
  // while an empty result is only visible as the text "<no row>", so callers have to compare the
  // returned value to notice it. The early return also keeps rows[0] from being read when there is
  // no row.
  Value One(std::string_view sql, const Args& args = {}) {
    auto rs = conn_->Query(ctx_, sql, args);
    EXPECT_TRUE(rs.ok()) << sql << ": " << rs.status().message();
    if (!rs.ok() || rs->rows.empty()) return Text("<no row>");
    return rs->rows[0][0];
  }

  // Returns null after recording a failure, so callers assert on the pointer before using it.
  // Success says nothing about the server being reachable, because opening a pool does not
  // connect.
  std::shared_ptr<Db> Pool(const std::string& url, int max_open = 8) {
    PostgresOptions opts;
    opts.conninfo = url;
    opts.pool.max_open = max_open;
    opts.pool.max_idle = 4;
    auto db = OpenPostgres(opts);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? *db : nullptr;
  }

  // Points at the local proxy with the real server's credentials, so the proxy can sever a
  // connection that has already authenticated. User and password are inserted as they are and must
  // be valid inside a URL.
  std::string ProxyUrl(int port) const {
    return fmt::format("postgres://{}:{}@127.0.0.1:{}/{}?sslmode=disable", server_.user,
                       server_.password, port, server_.database);
  }

  testing::PgServer server_;
  std::unique_ptr<Conn> conn_;
  std::string schema_;
  // Carries no deadline; tests that need a limit or a cancellation derive their own context and
  // leave this one usable for the statements that follow.
  Context ctx_ = Context::Background();
};

// Each expression is read by three routes, Query, QueryEach and QueryCells, and all must give the
// same described value. A change to the conversion of a column type therefore has to hold for
// owned rows and borrowed cells alike.
TEST_F(PostgresTest, TypesResultsByColumnType) {
  struct Case {
    const char* expr;
    Value want;
  };
  // The edge cases matter most here. A numeric stays text, so 12.340 keeps its last zero.
  // 03:04:05+02 becomes 01:04:05 UTC. The years 9999 and 1 do not fit SystemTime and come back as
  // RFC 3339 text, while infinity and BC dates keep the server's own spelling.
  const Case cases[] = {
      {"7::smallint", int64_t{7}},
      {"-5::integer", int64_t{-5}},
      {"9223372036854775807::bigint", int64_t{9223372036854775807}},
      {"1.5::real", 1.5},
      {"0.1::double precision", 0.1},
      {"'-Infinity'::float8", -std::numeric_limits<double>::infinity()},
      {"12.340::numeric", Text("12.340")},
      {"true", true},
      {"'f'::boolean", false},
      {"'2024-02-29'::date", T("2024-02-29T00:00:00Z")},
      {"'2024-01-02 03:04:05.123456'::timestamp", T("2024-01-02T03:04:05.123456Z")},
      {"'2024-01-02 03:04:05+02'::timestamptz", T("2024-01-02T01:04:05Z")},
      {"'9999-12-31'::date", Text("9999-12-31T00:00:00Z")},
      {"'0001-01-01 00:00:00'::timestamp", Text("0001-01-01T00:00:00Z")},
      {"'infinity'::timestamp", Text("infinity")},
      {"'2000-01-01 BC'::date", Text("2000-01-01 BC")},
      {"'\\x00ff41'::bytea", Text("\\x00ff41")},
      {"''::bytea", Text("\\x")},
      {"'héllo'::text", Text("héllo")},
      {"'ab'::varchar(5)", Text("ab")},
      {"'a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11'::uuid",
       Text("a0eebc99-9c0b-4ef8-bb6d-6bb9bd380a11")},
      {"'{\"a\": 1}'::jsonb", Text("{\"a\": 1}")},
      {"'26 hours'::interval", Text("26:00:00")},
      {"'12:34:56'::time", Text("12:34:56")},
      {"ARRAY[1,2]", Text("{1,2}")},
      {"NULL::integer", Null{}},
  };
  for (const Case& c : cases) {
    std::string sql = std::string("SELECT ") + c.expr;
    EXPECT_EQ(Describe(One(sql)), Describe(c.want)) << c.expr;
    // Streaming reads the same types.
    Value streamed;
    ASSERT_TRUE(conn_
                    ->QueryEach(ctx_, sql, {},
                                [&](const std::vector<std::string>&, const Row& row) {
                                  streamed = row[0];
                                  return Status();
                                })
                    .ok());
    EXPECT_EQ(Describe(streamed), Describe(c.want)) << c.expr << " (streamed)";
    // So do cells borrowed from the result, as a page is written straight out.
    Value from_cell = Text("<no row>");
    // from_cell starts as "<no row>" so that a callback that is never called shows up as a
    // mismatch, even in the NULL case.
    ASSERT_TRUE(
        conn_
            ->QueryCells(ctx_, sql, {},
                         [&](const std::vector<std::string>&, std::span<const CellView> cells) {
                           AssignCell(cells[0], &from_cell);
                           return Status();
                         })
            .ok());
    EXPECT_EQ(Describe(from_cell), Describe(c.want)) << c.expr << " (cells)";
  }
  // std::get throws unless the cell really holds a double, so this checks the type too. NaN is
  // tested with isnan because it never equals itself.
  EXPECT_TRUE(std::isnan(std::get<double>(One("SELECT 'NaN'::float8"))));
}

TEST_F(PostgresTest, StreamedCellsHoldEachRowsOwnValues) {
  // Values the layer builds itself (a time beyond SystemTime's range) sit
  // beside text borrowed from the result; each row's cells are its own, the
  // rows before and after them and a NULL in between notwithstanding.
  const std::string sql =
      "SELECT * FROM (VALUES (1, 'one'::text, '2024-01-02'::date,"
      "   '2024-01-02 03:04:05'::timestamp, '\\x01'::bytea),"
      " (2, NULL, '9999-12-31'::date, '0001-01-01 00:00:00'::timestamp, '\\x'::bytea),"
      " (3, repeat('x', 70000), NULL, NULL, '\\xff00'::bytea)) AS v(n, t, d, ts, b) ORDER BY n";
  // The owned rows from Query serve as the reference for the streamed cells. The third row's
  // 70000-character text follows much shorter ones, and its neighbours are NULL, so a buffer
  // reused wrongly between rows would change a line.
  auto want = conn_->Query(ctx_, sql, {});
  ASSERT_TRUE(want.ok()) << want.status().message();
  ASSERT_EQ(want->rows.size(), 3u);
  std::vector<std::string> got;
  auto read = conn_->QueryCells(
      ctx_, sql, {}, [&](const std::vector<std::string>& columns, std::span<const CellView> cells) {
        EXPECT_EQ(columns, want->columns);
        std::string line;
        // Cells are turned into owned values inside the callback, since they borrow from a result
        // that is not guaranteed to outlive the call.
        for (const CellView& c : cells) {
          Value v;
          AssignCell(c, &v);
          line += Describe(v) + "|";
        }
        got.push_back(line);
        return Status();
      });
  ASSERT_TRUE(read.ok()) << read.message();
  ASSERT_EQ(got.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    std::string line;
    for (const Value& v : want->rows[i].values) line += Describe(v) + "|";
    EXPECT_EQ(got[i], line) << "row " << i;
  }
}

// The server prints timestamptz in the session's zone, so 12:00 UTC arrives as 17:30 with offset
// +05:30. The driver has to subtract the offset instead of assuming UTC output.
TEST_F(PostgresTest, ReadsZonedTimesWhateverTheSessionZone) {
  ASSERT_TRUE(conn_->ExecScript(ctx_, "SET TimeZone TO 'Asia/Kolkata'").ok());
  EXPECT_EQ(Describe(One("SELECT '2024-06-01 12:00:00+00'::timestamptz")),
            Describe(T("2024-06-01T12:00:00Z")));
  // Historic offsets carry seconds (+05:53:28 for Kolkata before 1900).
  EXPECT_EQ(Describe(One("SELECT '1880-01-01 00:00:00+00'::timestamptz")),
            Describe(T("1880-01-01T00:00:00Z")));
}

TEST_F(PostgresTest, LeavesParameterTypesToTheServer) {
  ASSERT_TRUE(conn_
                  ->ExecScript(ctx_,
                               "CREATE TABLE v (b boolean, i integer, n numeric, t text, "
                               "ts timestamptz, d date, f float8)")
                  .ok());
  // The same instant is bound to a timestamptz and to a date column: the first keeps the time to
  // the microsecond, the second only the day. Likewise the integer 5 lands in a text column as "5"
  // and the integer 3 in a float8 column as a double, because the column decides the type.
  SystemTime when = T("2026-03-04T05:06:07.123456789Z");
  auto ins = conn_->Exec(ctx_, "INSERT INTO v VALUES ($1, $2, $3, $4, $5, $6, $7)",
                         {true, int64_t{42}, 2.5, int64_t{5}, when, when, int64_t{3}});
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  EXPECT_EQ(ins->rows_affected, 1);
  auto rs = conn_->Query(ctx_, "SELECT b, i, n, t, ts, d, f FROM v");
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  ASSERT_EQ(rs->rows.size(), 1u);
  const Row& r = rs->rows[0];
  EXPECT_EQ(Describe(r[0]), "bool:true");
  EXPECT_EQ(Describe(r[1]), "int64:42");
  EXPECT_EQ(Describe(r[2]), "text:\"2.5\"");
  EXPECT_EQ(Describe(r[3]), "text:\"5\"");
  EXPECT_EQ(Describe(r[4]), "time:2026-03-04T05:06:07.123457Z");  // microseconds, rounded
  EXPECT_EQ(Describe(r[5]), "time:2026-03-04T00:00:00Z");
  EXPECT_EQ(Describe(r[6]), "double:3");

  EXPECT_EQ(Describe(One("SELECT $1 + 1", {int64_t{41}})), "int64:42");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; a detour through floating point
  // would return a neighbouring number.
  EXPECT_EQ(Describe(One("SELECT $1::bigint", {uint64_t{9007199254740993}})),
            "int64:9007199254740993");
  EXPECT_EQ(Describe(One("SELECT $1::float8", {1e-300})), "double:1e-300");
  EXPECT_EQ(Describe(One("SELECT $1::text IS NULL", {Null{}})), "bool:true");
  EXPECT_EQ(Describe(One("SELECT $1", {Text("it's \"quoted\"")})), "text:\"it's \\\"quoted\\\"\"");

  // The explicit length 3 keeps the bytes after the NUL, where the plain C string constructor
  // would stop at "a". libpq reads text parameters as NUL-terminated strings, so without the
  // refusal the server would silently receive "a".
  auto nul = conn_->Query(ctx_, "SELECT $1", {Text(std::string("a\0b", 3))});
  ASSERT_FALSE(nul.ok());
  EXPECT_NE(nul.status().message().find("NUL byte"), std::string::npos);
}

TEST_F(PostgresTest, ReportsColumnsCountsAndServerErrors) {
  ASSERT_TRUE(conn_
                  ->ExecScript(ctx_,
                               "CREATE TABLE u (id int PRIMARY KEY, name text); "
                               "INSERT INTO u VALUES (1, 'a'), (2, 'b'), (3, 'c');")
                  .ok());
  // Ids 2 and 3 match, hence two affected rows. The last insert id stays the integer 0 for this
  // statement.
  auto upd = conn_->Exec(ctx_, "UPDATE u SET name = 'x' WHERE id >= $1", {int64_t{2}});
  ASSERT_TRUE(upd.ok());
  EXPECT_EQ(upd->rows_affected, 2);
  EXPECT_EQ(upd->last_insert_id, Value(int64_t{0}));

  // Column names come from the result's description, not from its rows, so they are present,
  // aliases included, even when nothing matches.
  auto empty = conn_->Query(ctx_, "SELECT id, name AS label FROM u WHERE id < 0");
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->rows.empty());
  EXPECT_EQ(empty->columns, (std::vector<std::string>{"id", "label"}));

  auto dup = conn_->Exec(ctx_, "INSERT INTO u VALUES (1, 'again')");
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.status().code(), "23505");
  EXPECT_EQ(dup.status().message(),
            "ERROR: duplicate key value violates unique constraint \"u_pkey\" (SQLSTATE 23505)");
  EXPECT_FALSE(dup.status().Is(kErrConnFailed));

  auto missing = conn_->Query(ctx_, "SELECT * FROM nope");
  EXPECT_EQ(missing.status().code(), "42P01");
  // The connection is fine after statement errors.
  EXPECT_FALSE(conn_->Broken());
  // Still three rows: the duplicate insert left nothing behind, and the session accepts new work
  // after two refused statements.
  EXPECT_EQ(Describe(One("SELECT count(*) FROM u")), "int64:3");
}

TEST_F(PostgresTest, RunsScriptsAndStopsAtTheFirstError) {
  ASSERT_TRUE(conn_
                  ->ExecScript(ctx_,
                               "CREATE TABLE s (a int); INSERT INTO s VALUES (1); "
                               "INSERT INTO s VALUES (2);")
                  .ok());
  EXPECT_EQ(Describe(One("SELECT sum(a) FROM s")), "int64:3");
  // The sum tells the outcomes apart: 3 means the script was undone, 13 would mean the first
  // insert stayed, and 33 that the script ran on past the division by zero.
  Status bad =
      conn_->ExecScript(ctx_, "INSERT INTO s VALUES (10); SELECT 1/0; INSERT INTO s VALUES (20)");
  EXPECT_EQ(bad.code(), "22012");
  // A script runs as one implicit transaction: nothing of the failed one stays.
  EXPECT_EQ(Describe(One("SELECT sum(a) FROM s")), "int64:3");
  // A single-statement call refuses several statements rather than running them.
  EXPECT_FALSE(conn_->Exec(ctx_, "INSERT INTO s VALUES ($1); DELETE FROM s", {int64_t{5}}).ok());
}

// The sleep lasts 20 seconds and the context 200 milliseconds. Returning within 5 seconds proves
// the statement was cut short rather than waited out, and the wide margin tolerates a slow
// machine.
TEST_F(PostgresTest, CancelsARunningStatementAndKeepsTheConnection) {
  auto start = std::chrono::steady_clock::now();
  Context short_ctx = ctx_.WithTimeout(200ms);
  auto slow = conn_->Query(short_ctx, "SELECT pg_sleep(20)");
  EXPECT_TRUE(slow.status().Is(kErrDeadlineExceeded)) << slow.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(conn_->Broken());
  EXPECT_EQ(Describe(One("SELECT 1")), "int64:1");

  // This context is done before the call starts, and the error must be the cancellation, distinct
  // from the expired deadline above.
  Context cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(conn_->Exec(cancelled, "SELECT 1").status().Is(kErrCanceled));

  // A stream stopped by its consumer does not leave the rest of the rows pending.
  int seen = 0;
  // Five million rows are far more than could be drained unnoticed by the consumer, which stops at
  // the third. Its own error comes back unchanged, and the next query would fail if the old result
  // were still open on the connection.
  Status stopped = conn_->QueryEach(ctx_, "SELECT g FROM generate_series(1, 5000000) g", {},
                                    [&](const std::vector<std::string>& cols, const Row&) {
                                      EXPECT_EQ(cols, std::vector<std::string>{"g"});
                                      return ++seen == 3 ? Status::Error("enough") : Status();
                                    });
  EXPECT_EQ(stopped.message(), "enough");
  EXPECT_EQ(seen, 3);
  EXPECT_EQ(Describe(One("SELECT 2")), "int64:2");
}

// A stream stopped after its last row has already ended on the server, so the
// stop request may arrive after it: it must never cancel the next statement.
TEST_F(PostgresTest, AStoppedStreamNeverCancelsTheNextStatement) {
  for (int i = 0; i < 30; ++i) {
    Status stopped = conn_->QueryEach(
        ctx_, "SELECT g FROM generate_series(1, 3) g", {},
        [](const std::vector<std::string>&, const Row&) { return Status::Error("enough"); });
    ASSERT_EQ(stopped.message(), "enough");
    auto next = conn_->Query(ctx_, "SELECT pg_sleep(0.02), 2");
    ASSERT_TRUE(next.ok()) << "round " << i << ": " << next.status().message();
  }
  // A statement the server ended with an error needs no stop request at all.
  for (int i = 0; i < 10; ++i) {
    EXPECT_FALSE(
        conn_
            ->QueryEach(ctx_, "SELECT 1/0", {},
                        [](const std::vector<std::string>&, const Row&) { return Status(); })
            .ok());
    auto next = conn_->Query(ctx_, "SELECT pg_sleep(0.02), 3");
    ASSERT_TRUE(next.ok()) << "round " << i << ": " << next.status().message();
  }
}

TEST_F(PostgresTest, ConnectionFailuresAreConnectionErrors) {
  // The proxy is cut before use, so its port is known but leads nowhere.
  testing::TcpProxy closed(server_.host, server_.port);
  closed.Cut();
  auto refused = OpenPostgresConn(ProxyUrl(closed.port()), ctx_);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(kErrConnFailed)) << refused.status().message();

  // This needs a server that asks for a password; one set to trust local clients would let the
  // wrong one in and fail the test.
  std::string bad_password =
      fmt::format("postgres://{}:wrong@{}:{}/{}?sslmode=disable", server_.user, server_.host,
                  server_.port, server_.database);
  auto denied = OpenPostgresConn(bad_password, ctx_);
  ASSERT_FALSE(denied.ok());
  EXPECT_TRUE(denied.status().Is(kErrConnFailed));
  EXPECT_NE(denied.status().message().find("password authentication failed"), std::string::npos)
      << denied.status().message();

  PostgresOptions garbled;
  garbled.conninfo = "host='unterminated";
  EXPECT_FALSE(OpenPostgres(garbled).ok());
}

// The first Ping leaves an idle connection in the pool, so the cut hits one that is already
// established. The query then fails because reopening is impossible too, and after Restore the
// same pool must recover by itself.
TEST_F(PostgresTest, PoolSurvivesALostServer) {
  testing::TcpProxy proxy(server_.host, server_.port);
  auto db = Pool(ProxyUrl(proxy.port()));
  ASSERT_TRUE(db);
  ASSERT_TRUE(db->Ping(ctx_).ok());

  proxy.Cut();
  auto down = db->Query(ctx_, "SELECT 1");
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.status().Is(kErrConnFailed)) << down.status().message();

  proxy.Restore();
  auto up = db->Query(ctx_, "SELECT 1");
  ASSERT_TRUE(up.ok()) << up.status().message();

  // Inside a transaction a lost connection is an error, never a silent reconnect.
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  // Restoring at once means a reconnect would succeed, yet the call must still fail: a new session
  // would lack the transaction's earlier work, and the caller would go on unaware of the loss.
  proxy.Cut();
  proxy.Restore();
  auto in_tx = (*tx)->Exec(ctx_, "SELECT 1");
  EXPECT_TRUE(in_tx.status().Is(kErrConnFailed)) << in_tx.status().message();
  // The transaction is released first, then Ping shows that its dead connection does not spoil the
  // pool.
  tx->reset();
  EXPECT_TRUE(db->Ping(ctx_).ok());
}

// A session the server ends under a statement (a restart or shutdown
// terminates every backend so, "terminating connection due to administrator
// command") is a connection failure, not the statement's refusal; the pool
// goes on with a new session.
TEST_F(PostgresTest, ASessionEndedByTheServerIsAConnectionFailure) {
  auto db = Pool(server_.url);
  ASSERT_TRUE(db);
  // The activity query matches the backend only while it is inside pg_sleep, so the termination
  // strikes a statement in progress and not an idle session. The fixture's connection is passed
  // along because the pool's own session is the one being ended.
  Status cut = testing_util::CutOffInTransaction(
      *db, *conn_, "SELECT pg_backend_pid()",
      "SELECT 1 FROM pg_stat_activity WHERE pid = {} AND wait_event = 'PgSleep'",
      "SELECT pg_terminate_backend({})", "SELECT pg_sleep(30)");
  ASSERT_FALSE(cut.ok());
  EXPECT_TRUE(cut.Is(kErrConnFailed)) << cut.message();
  auto next = db->Query(ctx_, "SELECT 1");
  EXPECT_TRUE(next.ok()) << next.status().message();
  // A statement the server refuses stays a refusal.
  auto refused = db->Query(ctx_, "SELECT 1/0");
  ASSERT_FALSE(refused.ok());
  EXPECT_FALSE(refused.status().Is(kErrConnFailed)) << refused.status().message();
  EXPECT_EQ(refused.status().code(), "22012");
}

TEST_F(PostgresTest, PoolTransactionsCommitAndRollBack) {
  auto db = Pool(server_.url);
  ASSERT_TRUE(db);
  std::string table = schema_ + ".tx";
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE " + table + " (a int)").ok());
  ASSERT_TRUE(WithTx(*db, ctx_, TxMode::kImmediate, [&](Tx& tx) {
                return tx.Exec(ctx_, "INSERT INTO " + table + " VALUES (1)").status();
              }).ok());
  // The callback's error rolls the transaction back and is handed to the caller. Seeing "changed
  // my mind", not an insert error, proves the second row was written before the rollback; the
  // final count of 1 proves it is gone.
  Status failed = WithTx(*db, ctx_, TxMode::kDeferred, [&](Tx& tx) {
    OX_RETURN_IF_ERROR(tx.Exec(ctx_, "INSERT INTO " + table + " VALUES (2)").status());
    return Status::Error("changed my mind");
  });
  EXPECT_EQ(failed.message(), "changed my mind");
  auto rs = db->Query(ctx_, "SELECT count(*) FROM " + table);
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(Describe(rs->rows[0][0]), "int64:1");
}

// Texts that come back are prepared once per connection and run by name; the
// cache is bounded, follows schema changes and survives statements that
// deallocate behind its back and lost connections.
TEST_F(PostgresTest, ReusesPreparedStatementsPerConnection) {
  ASSERT_TRUE(conn_
                  ->ExecScript(ctx_,
                               "CREATE TABLE t (a int, b text); "
                               "INSERT INTO t VALUES (1, 'x'), (2, 'y'), (3, 'z')")
                  .ok());
  // Must ask over conn_ itself, as pg_prepared_statements lists only the current session's
  // statements. Its own text comes back too, so it can be among those counted by "%". A failed
  // query yields -1, which no expected count equals.
  auto prepared = [&](std::string_view like) {
    auto rs = conn_->Query(
        ctx_, "SELECT count(*) FROM pg_prepared_statements WHERE statement LIKE $1", {Text(like)});
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    return rs.ok() ? AsInt(rs->rows[0][0]) : -1;
  };
  const std::string list = "SELECT a, b FROM t WHERE a >= $1 ORDER BY a";
  // Four calls with different values share one text, returning 3, 2, 1 and 3 rows, and must leave
  // a single prepared statement.
  for (int64_t from : {1, 2, 3, 1}) {
    auto rs = conn_->Query(ctx_, list, {from});
    ASSERT_TRUE(rs.ok()) << rs.status().message();
    EXPECT_EQ(rs->rows.size(), static_cast<size_t>(4 - from));
    EXPECT_EQ(Describe(rs->rows[0][0]), "int64:" + std::to_string(from));
  }
  EXPECT_EQ(prepared(list), 1);
  ASSERT_TRUE(conn_->Query(ctx_, "SELECT 'once', $1::int", {int64_t{1}}).ok());
  EXPECT_EQ(prepared("SELECT 'once'%"), 0) << "a text seen once is not prepared";

  // Bounded: many texts that each come back keep at most the cache's size.
  for (int round = 0; round < 2; ++round) {
    // Each text runs twice in a row so that it qualifies for preparation. With 200 texts and room
    // for 128, at least 72 cannot be kept after the first round and must work again when the
    // second returns to them.
    for (int i = 0; i < 200; ++i) {
      ASSERT_TRUE(conn_->Query(ctx_, fmt::format("SELECT {} + $1::int", i), {int64_t{1}}).ok());
      ASSERT_TRUE(conn_->Query(ctx_, fmt::format("SELECT {} + $1::int", i), {int64_t{1}}).ok());
    }
  }
  int64_t kept = prepared("%");
  EXPECT_GT(kept, 0);
  EXPECT_LE(kept, 128);

  // Result columns that changed type under a kept statement: outside a
  // transaction the call is repeated unprepared, inside one only statements
  // without rows come from the cache.
  const std::string all = "SELECT * FROM t WHERE a = $1";
  // Two runs get the statement kept before another session changes the table, something this
  // connection's cache is not told about.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(conn_->Query(ctx_, all, {int64_t{2}}).ok());
  auto other = OpenPostgresConn(server_.url, ctx_);
  ASSERT_TRUE(other.ok());
  ASSERT_TRUE((*other)
                  ->ExecScript(ctx_, "ALTER TABLE " + schema_ +
                                         ".t ALTER COLUMN b TYPE int USING length(b), "
                                         "ADD COLUMN c text DEFAULT 'new'")
                  .ok());
  // The kept statement was prepared for columns a and b, and the server refuses to run it once its
  // result type differs. The repeat must show the new shape: b is now length('y'), which is 1, and
  // c has been added.
  auto changed = conn_->Query(ctx_, all, {int64_t{2}});
  ASSERT_TRUE(changed.ok()) << changed.status().message();
  ASSERT_EQ(changed->columns, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_EQ(Describe(changed->rows[0][1]), "int64:1");
  const std::string insert = "INSERT INTO t (a, b) VALUES ($1, $2)";
  for (int64_t a : {10, 11}) ASSERT_TRUE(conn_->Exec(ctx_, insert, {a, int64_t{0}}).ok());
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(conn_->Query(ctx_, all, {int64_t{10}}).ok());
  // This has to come before BEGIN. Once conn_ had used the table in an open transaction, ALTER
  // TABLE would wait for its lock while this thread waited for ALTER TABLE.
  ASSERT_TRUE((*other)->ExecScript(ctx_, "ALTER TABLE " + schema_ + ".t DROP COLUMN c").ok());
  ASSERT_TRUE(conn_->ExecScript(ctx_, "BEGIN").ok());
  EXPECT_TRUE(conn_->Exec(ctx_, insert, {int64_t{12}, int64_t{0}}).ok());
  // An error inside a transaction aborts it, so trying the kept statement and repeating on failure
  // would not work here. The final count of 6 is the 3 original rows plus 10, 11 and 12, which
  // shows the transaction committed.
  auto in_tx = conn_->Query(ctx_, all, {int64_t{10}});
  ASSERT_TRUE(in_tx.ok()) << in_tx.status().message();
  EXPECT_EQ(in_tx->columns, (std::vector<std::string>{"a", "b"}));
  ASSERT_TRUE(conn_->ExecScript(ctx_, "COMMIT").ok());
  EXPECT_EQ(Describe(One("SELECT count(*) FROM t")), "int64:6");

  // Deallocated behind the cache's back, through a script or a statement.
  for (const char* drop : {"DEALLOCATE ALL", "DISCARD ALL"}) {
    SCOPED_TRACE(drop);
    ASSERT_TRUE(conn_->Exec(ctx_, drop, {}).ok());
    // DISCARD ALL also resets the search path, so it is set again before the unqualified table
    // name is used. From 11 upwards there are two rows, 11 and 12.
    ASSERT_TRUE(conn_->ExecScript(ctx_, "SET search_path TO " + schema_).ok());
    for (int i = 0; i < 3; ++i) {
      auto rs = conn_->Query(ctx_, list, {int64_t{11}});
      ASSERT_TRUE(rs.ok()) << rs.status().message();
      EXPECT_EQ(rs->rows.size(), 2u);
    }
  }
  ASSERT_TRUE(conn_->Query(ctx_, list, {int64_t{1}}).ok());
  // A statement the caller prepares and deallocates by name must leave the driver's kept ones
  // working.
  auto users_own = conn_->ExecScript(ctx_, "PREPARE mine AS SELECT 1; DEALLOCATE mine");
  EXPECT_TRUE(users_own.ok()) << users_own.message();
  EXPECT_TRUE(conn_->Query(ctx_, list, {int64_t{1}}).ok());
}

TEST_F(PostgresTest, KeptStatementsGoWithALostConnection) {
  testing::TcpProxy proxy(server_.host, server_.port);
  // With a single connection allowed, the repeated calls share one session and its kept statement.
  // The session opened after the cut knows none of these names, so carrying the old cache over
  // would make the server reject the call.
  auto db = Pool(ProxyUrl(proxy.port()), /*max_open=*/1);
  ASSERT_TRUE(db);
  for (int i = 0; i < 3; ++i) {
    auto rs = db->Query(ctx_, "SELECT $1::int + 1", {int64_t{i}});
    ASSERT_TRUE(rs.ok()) << rs.status().message();
  }
  proxy.Cut();
  EXPECT_FALSE(db->Query(ctx_, "SELECT $1::int + 1", {int64_t{1}}).ok());
  proxy.Restore();
  for (int i = 0; i < 3; ++i) {
    auto rs = db->Query(ctx_, "SELECT $1::int + 1", {int64_t{i}});
    ASSERT_TRUE(rs.ok()) << rs.status().message();
    EXPECT_EQ(Describe(rs->rows[0][0]), "int64:" + std::to_string(i + 1));
  }
}

}  // namespace
}  // namespace oxvane::sql
