#include "lib/sql/sqlite.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "lib/base/time.h"
#include "testing/temp_dir.h"

namespace oxvane::sql {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  std::shared_ptr<Db> Open(const std::string& name = "test.db", SqliteOptions opts = {}) {
    opts.path = dir_.File(name);
    auto db = OpenSqlite(opts);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return *db;
  }
  // Rollback journals keep every file whole by itself; a write-ahead log left
  // at the path would belong to whichever file is there next.
  static SqliteOptions RollbackJournal() {
    SqliteOptions plain;
    plain.wal = false;
    return plain;
  }
  // Makes the file `name` with one table `t (v)`.
  void MakeFileWithTable(const std::string& name) {
    auto setup = Open(name, RollbackJournal());
    EXPECT_TRUE(setup->ExecScript(ctx_, "CREATE TABLE t (v INTEGER)").ok());
    setup->Close();
  }
  // Options for a watched pool on `name`, made first as MakeFileWithTable does.
  SqliteOptions WatchedFile(const std::string& name) {
    MakeFileWithTable(name);
    SqliteOptions watched = RollbackJournal();
    watched.create = false;
    watched.watch_file = true;
    return watched;
  }
  std::string First(Db& db, std::string_view sql, const Args& args = {}) {
    auto rs = db.Query(ctx_, sql, args);
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    if (!rs.ok() || rs->rows.empty()) return "<none>";
    return AsText(rs->rows[0][0]);
  }

  testing::TempDir dir_;
  Context ctx_ = Context::Background();
};

TEST_F(SqliteTest, BindsAndReadsValuesByStorageClass) {
  auto db = Open();
  ASSERT_TRUE(db->ExecScript(ctx_, "CREATE TABLE t (a, b, c, d, e, f, g, h);").ok());
  SystemTime when = *ParseRFC3339("2026-12-15T20:51:05.250Z");
  auto ins = db->Exec(ctx_, "INSERT INTO t VALUES (?, ?, ?, ?, ?, ?, ?, X'00ff')",
                      {Null{}, true, int64_t{-7}, uint64_t{42}, 1.5, Text("héllo"), when});
  ASSERT_TRUE(ins.ok()) << ins.status().message();
  EXPECT_EQ(ins->rows_affected, 1);
  EXPECT_EQ(ins->last_insert_id, Value(int64_t{1}));

  auto rs = db->Query(ctx_, "SELECT * FROM t");
  ASSERT_TRUE(rs.ok());
  EXPECT_EQ(rs->columns, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h"}));
  ASSERT_EQ(rs->rows.size(), 1u);
  const Row& r = rs->rows[0];
  EXPECT_TRUE(IsNull(r[0]));
  EXPECT_EQ(r[1], Value(int64_t{1}));
  EXPECT_EQ(r[2], Value(int64_t{-7}));
  EXPECT_EQ(r[3], Value(int64_t{42}));
  EXPECT_EQ(r[4], Value(1.5));
  EXPECT_EQ(r[5], Value(std::string("héllo")));
  EXPECT_EQ(r[6], Value(std::string("2026-12-15T20:51:05Z")));
  // A BLOB in the layer's binary form.
  EXPECT_EQ(r[7], Value(std::string("\\x00ff")));

  // A NaN stays a value (SQLite would store NULL): its word; the infinities
  // are reals.
  ASSERT_TRUE(db->ExecScript(ctx_, "CREATE TABLE nf (x REAL, y REAL)").ok());
  ASSERT_TRUE(
      db->Exec(ctx_, "INSERT INTO nf VALUES (?, ?)",
               {std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::infinity()})
          .ok());
  auto nf = db->Query(ctx_, "SELECT x, y FROM nf");
  ASSERT_TRUE(nf.ok()) << nf.status().message();
  EXPECT_EQ(nf->rows[0].values,
            (std::vector<Value>{std::string("NaN"), -std::numeric_limits<double>::infinity()}));

  // Unsigned values beyond SQLite's integers are neither wrapped nor refused:
  // a numeric column takes the nearest real, a text column the exact digits.
  ASSERT_TRUE(db->ExecScript(ctx_, "CREATE TABLE u (n NUMERIC, r REAL, s TEXT, i INTEGER)").ok());
  const Value top = std::numeric_limits<uint64_t>::max();
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO u VALUES (?, ?, ?, ?)", {top, top, top, top}).ok());
  auto big = db->Query(ctx_, "SELECT n, r, s, i FROM u");
  ASSERT_TRUE(big.ok()) << big.status().message();
  EXPECT_EQ(big->rows[0].values,
            (std::vector<Value>{18446744073709551615.0, 18446744073709551615.0,
                                std::string("18446744073709551615"), 18446744073709551615.0}));
}

// Rows are read one after another into the same buffers; a column may hold
// another storage class on every row.
TEST_F(SqliteTest, EveryRowReadsItsOwnValues) {
  auto db = Open();
  ASSERT_TRUE(db->ExecScript(ctx_,
                             "CREATE TABLE t (v);"
                             "INSERT INTO t VALUES ('a longer text than the next'), ('short'),"
                             " (NULL), (''), (7), (X'0001'), (2.5), ('end');")
                  .ok());
  const std::vector<Value> want = {std::string("a longer text than the next"),
                                   std::string("short"),
                                   Null{},
                                   std::string(),
                                   int64_t{7},
                                   std::string("\\x0001"),
                                   2.5,
                                   std::string("end")};
  std::vector<Value> each;
  ASSERT_TRUE(db->QueryEach(ctx_, "SELECT v FROM t ORDER BY rowid", {},
                            [&](const std::vector<std::string>&, const Row& r) {
                              each.push_back(r[0]);
                              return Status();
                            })
                  .ok());
  EXPECT_EQ(each, want);
  auto rs = db->Query(ctx_, "SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(rs.ok());
  std::vector<Value> collected;
  for (const Row& r : rs->rows) collected.push_back(r[0]);
  EXPECT_EQ(collected, want);
}

TEST_F(SqliteTest, PathIsTakenLiterallyAndConnectionsUseWalAndBusyTimeout) {
  auto db = Open("odd?name#part=1.db");
  ASSERT_TRUE(db->Ping(ctx_).ok());
  EXPECT_TRUE(std::filesystem::exists(dir_.File("odd?name#part=1.db")));
  EXPECT_EQ(First(*db, "PRAGMA journal_mode"), "wal");
  EXPECT_EQ(First(*db, "PRAGMA foreign_keys"), "0");

  SqliteOptions no_create;
  no_create.create = false;
  auto missing = Open("missing.db", no_create);
  Status s = missing->Ping(ctx_);
  EXPECT_TRUE(s.Is(kErrFileGone)) << s.message();
  EXPECT_FALSE(std::filesystem::exists(dir_.File("missing.db")));

  std::filesystem::path junk = dir_.File("junk.db");
  FILE* f = std::fopen(junk.c_str(), "w");
  std::fputs("this is not a database file, not at all, no.................", f);
  std::fclose(f);
  EXPECT_EQ(Open("junk.db")->Ping(ctx_).message(), "file is not a database");
}

// The page cache's bound holds on every pooled connection, not just the first.
TEST_F(SqliteTest, EveryConnectionKeepsThePageCacheItWasGiven) {
  for (const auto& [kib, want] : {std::pair{0, "-2000"}, std::pair{256, "-256"}}) {
    SCOPED_TRACE(kib);
    SqliteOptions opts;
    opts.cache_kib = kib;
    auto db = Open("cache" + std::to_string(kib) + ".db", opts);
    std::vector<std::string> seen;
    auto read = [&](Executor& conn) -> Status {
      auto rs = conn.Query(ctx_, "PRAGMA cache_size", {});
      if (!rs.ok()) return rs.status();
      if (rs->rows.empty()) return Status::Error("no row");
      seen.push_back(AsText(rs->rows[0][0]));
      return Status();
    };
    // The second borrow, made while the first is held, opens another connection.
    Status st = db->WithConn(ctx_, [&](Executor& first) -> Status {
      OX_RETURN_IF_ERROR(read(first));
      return db->WithConn(ctx_, read);
    });
    ASSERT_TRUE(st.ok()) << st.message();
    EXPECT_EQ(seen, (std::vector<std::string>{want, want}));
  }
}

// A database the engine creates (and its -wal and -shm files) is the owner's
// alone whatever umask the process runs under; a file that exists keeps its mode.
TEST_F(SqliteTest, CreatedDatabaseFilesAreOwnerOnly) {
  const mode_t old_umask = ::umask(022);
  auto db = Open("private.db");
  ASSERT_TRUE(db->Exec(ctx_, "CREATE TABLE t (a)").ok());
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO t VALUES (1)").ok());
  for (const char* name : {"private.db", "private.db-wal", "private.db-shm"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir_.File(name).c_str(), &st), 0) << name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
  }
  std::filesystem::path shared = dir_.File("shared.db");
  std::fclose(std::fopen(shared.c_str(), "w"));
  ::chmod(shared.c_str(), 0640);
  ASSERT_TRUE(Open("shared.db")->Ping(ctx_).ok());
  struct stat st {};
  ASSERT_EQ(::stat(shared.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ::umask(old_umask);
}

TEST_F(SqliteTest, ErrorsCarryEngineMessageAndExtendedCode) {
  auto db = Open();
  ASSERT_TRUE(
      db->ExecScript(ctx_, "CREATE TABLE users (id INTEGER PRIMARY KEY, email TEXT UNIQUE);").ok());
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO users (email) VALUES (?)", {Text("a@x")}).ok());
  auto dup = db->Exec(ctx_, "INSERT INTO users (email) VALUES (?)", {Text("a@x")});
  ASSERT_FALSE(dup.ok());
  EXPECT_EQ(dup.status().message(), "UNIQUE constraint failed: users.email");
  EXPECT_EQ(dup.status().code(), "2067");  // SQLITE_CONSTRAINT_UNIQUE

  struct Case {
    std::string sql;
    Args args;
    std::string message;
  };
  std::vector<Case> cases = {
      {"SELECT ?", {}, "sql: expected 1 arguments, got 0"},
      {"SELECT ?", {int64_t{1}, int64_t{2}}, "sql: expected 1 arguments, got 2"},
      {"SELECT * FROM nope", {}, "no such table: nope"},
      {"SELECT 1; SELECT 2", {}, "sql: query text holds more than one statement"},
      // A double-quoted name is an identifier only, never a text literal: a
      // column that was dropped must not read as its own name.
      {"SELECT \"gone\" FROM users", {}, "no such column: gone"},
      {"SELECT id FROM users WHERE email = \"a@x\"", {}, "no such column: a@x"},
  };
  for (const auto& c : cases) {
    auto rs = db->Query(ctx_, c.sql, c.args);
    ASSERT_FALSE(rs.ok()) << c.sql;
    EXPECT_EQ(rs.status().message(), c.message) << c.sql;
  }
}

TEST_F(SqliteTest, ExecRunsEveryStatementAndScriptsStopAtTheFirstError) {
  auto db = Open();
  auto r = db->Exec(ctx_,
                    "CREATE TABLE t (v); INSERT INTO t VALUES (?); -- note\n"
                    "INSERT INTO t VALUES (?), (?);",
                    {int64_t{1}, int64_t{2}, int64_t{3}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->rows_affected, 2);
  EXPECT_EQ(First(*db, "SELECT group_concat(v) FROM t"), "1,2,3");

  Status s = db->ExecScript(ctx_,
                            "INSERT INTO t VALUES (4);; INSERT INTO nope VALUES (5); "
                            "INSERT INTO t VALUES (6);");
  EXPECT_EQ(s.message(), "no such table: nope");
  EXPECT_EQ(First(*db, "SELECT group_concat(v) FROM t"), "1,2,3,4");

  // Columns are known even without rows; QueryEach stops on the callback's error.
  auto empty = db->Query(ctx_, "SELECT v AS value FROM t WHERE v > 100");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->columns, std::vector<std::string>{"value"});
  EXPECT_TRUE(empty->empty());
  int seen = 0;
  s = db->QueryEach(ctx_, "SELECT v FROM t ORDER BY v", {},
                    [&](const std::vector<std::string>& cols, const Row& row) {
                      EXPECT_EQ(cols, std::vector<std::string>{"v"});
                      ++seen;
                      return AsInt(row[0]) == 2 ? Status::Error("stop") : Status();
                    });
  EXPECT_EQ(s.message(), "stop");
  EXPECT_EQ(seen, 2);
}

TEST_F(SqliteTest, ContextStopsLongStatementsAndLockWaits) {
  auto db = Open();
  const char* kSlow =
      "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c) "
      "SELECT count(*) FROM c";
  auto start = std::chrono::steady_clock::now();
  auto r = db->Query(ctx_.WithTimeout(50ms), kSlow);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrDeadlineExceeded)) << r.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);

  auto cancelled = ctx_.WithCancel();
  cancelled.Cancel();
  EXPECT_TRUE(db->Exec(cancelled, "SELECT 1").status().Is(kErrCanceled));
  EXPECT_EQ(First(*db, "SELECT 1"), "1");  // the connection is still good

  // A writer waiting for the lock gives up when its deadline passes, long before
  // the busy timeout.
  ASSERT_TRUE(db->ExecScript(ctx_, "CREATE TABLE t (v);").ok());
  auto holder = db->Begin(ctx_, TxMode::kImmediate);
  ASSERT_TRUE(holder.ok());
  start = std::chrono::steady_clock::now();
  auto waiter = db->Begin(ctx_.WithTimeout(100ms), TxMode::kImmediate);
  ASSERT_FALSE(waiter.ok());
  EXPECT_TRUE(waiter.status().Is(kErrDeadlineExceeded)) << waiter.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(SqliteTest, LockWaitEndsWithDatabaseIsLockedAfterBusyTimeout) {
  SqliteOptions opts;
  opts.busy_timeout_ms = 50;
  auto db = Open("t.db", opts);
  auto holder = db->Begin(ctx_, TxMode::kImmediate);
  ASSERT_TRUE(holder.ok());
  auto waiter = db->Begin(ctx_, TxMode::kImmediate);
  ASSERT_FALSE(waiter.ok());
  EXPECT_EQ(waiter.status().message(), "database is locked");
  EXPECT_EQ(SqliteCode(waiter.status()) & 0xff, 5);  // SQLITE_BUSY
}

// A request holding the write lock through one connection may read through
// a connection the pool opens meanwhile, while another writer waits in line
// for that lock: opening the connection must not wait behind that writer.
TEST_F(SqliteTest, AConnectionOpenedWhileWritersWaitDoesNotQueueBehindThem) {
  SqliteOptions opts;
  opts.wal = true;
  opts.create = true;
  opts.busy_timeout_ms = 5000;
  auto db = Open("wal.db", opts);
  ASSERT_TRUE(db->ExecScript(ctx_, "CREATE TABLE t (v);").ok());
  auto holder = db->Begin(ctx_, TxMode::kImmediate);
  ASSERT_TRUE(holder.ok());
  ASSERT_TRUE((*holder)->Exec(ctx_, "INSERT INTO t VALUES (1)").ok());
  std::thread waiter([&] {
    auto tx = db->Begin(ctx_, TxMode::kImmediate);
    EXPECT_TRUE(tx.ok()) << tx.status().message();
  });
  std::this_thread::sleep_for(200ms);  // the waiter is in line now
  // Every idle connection is taken: the read needs a new one.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(First(*db, "SELECT count(*) FROM t"), "0");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  ASSERT_TRUE((*holder)->Commit().ok());
  waiter.join();
}

TEST_F(SqliteTest, ImmediateTransactionsSerialiseReadThenWrite) {
  auto db = Open();
  ASSERT_TRUE(
      db->ExecScript(ctx_, "CREATE TABLE counter (n INTEGER); INSERT INTO counter VALUES (0);")
          .ok());
  constexpr int kRounds = 50;
  auto work = [&](std::vector<Status>* errors) {
    for (int i = 0; i < kRounds; ++i) {
      Status s = WithTx(*db, ctx_, TxMode::kImmediate, [&](Tx& tx) -> Status {
        OX_ASSIGN_OR_RETURN(auto rs, tx.Query(ctx_, "SELECT n FROM counter"));
        return tx.Exec(ctx_, "UPDATE counter SET n = ?", {AsInt(rs.rows[0][0]) + 1}).status();
      });
      if (!s.ok()) errors->push_back(s);
    }
  };
  std::vector<Status> e1, e2;
  std::thread t1(work, &e1), t2(work, &e2);
  t1.join();
  t2.join();
  EXPECT_TRUE(e1.empty()) << e1.front().message();
  EXPECT_TRUE(e2.empty()) << e2.front().message();
  EXPECT_EQ(First(*db, "SELECT n FROM counter"), std::to_string(2 * kRounds));
}

// Another connection that writes in a tight loop releases the write lock for
// moments only. A change that needs the lock (BEGIN IMMEDIATE, a DDL statement)
// still gets it within its busy timeout, on a pool of its own or on the
// writer's pool, instead of failing with "database is locked".
TEST_F(SqliteTest, WritersInATightLoopLetOthersTakeTheWriteLock) {
  SqliteOptions quick;
  quick.busy_timeout_ms = 1000;
  auto writer_db = Open("test.db", quick);
  ASSERT_TRUE(writer_db->ExecScript(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY, v);").ok());
  auto other_db = Open("test.db", quick);
  // Each statement holds the lock a while; the gaps between them are as short
  // as the loop.
  const char* kInsert =
      "INSERT INTO t (v) WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
      "WHERE i < 50) SELECT i FROM n";
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int i = 0; i < 4; ++i) {
    writers.emplace_back([&] {
      while (!stop) {
        if (writer_db->Exec(Context::Background(), kInsert).ok()) ++written;
      }
    });
  }
  while (written.load() == 0) std::this_thread::yield();
  std::vector<std::string> failures;
  int columns = 0;
  for (Db* db : {other_db.get(), writer_db.get()}) {
    for (int round = 0; round < 10; ++round) {
      const std::string column = "c" + std::to_string(++columns);
      Status changed = WithTx(*db, ctx_, TxMode::kImmediate, [&](Tx& tx) {
        return tx.Exec(ctx_, "UPDATE t SET v = v + 1").status();
      });
      if (!changed.ok()) failures.push_back("immediate: " + changed.message());
      auto added = db->Exec(ctx_, "ALTER TABLE t ADD COLUMN " + column + " INTEGER");
      if (!added.ok()) failures.push_back("alter: " + added.status().message());
    }
  }
  stop = true;
  for (std::thread& t : writers) t.join();
  EXPECT_EQ(failures, std::vector<std::string>{});
}

TEST_F(SqliteTest, UncommittedWorkNeverSurvives) {
  auto db = Open();
  ASSERT_TRUE(db->ExecScript(ctx_, "CREATE TABLE t (v UNIQUE);").ok());
  {
    auto tx = db->Begin(ctx_);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t VALUES (1)").ok());
  }
  EXPECT_EQ(First(*db, "SELECT count(*) FROM t"), "0");

  Status s = WithTx(*db, ctx_, TxMode::kDeferred, [&](Tx& tx) -> Status {
    OX_RETURN_IF_ERROR(tx.Exec(ctx_, "INSERT INTO t VALUES (1)").status());
    return tx.Exec(ctx_, "INSERT INTO t VALUES (1)").status();
  });
  EXPECT_EQ(s.message(), "UNIQUE constraint failed: t.v");
  EXPECT_EQ(First(*db, "SELECT count(*) FROM t"), "0");

  ASSERT_TRUE(WithTx(*db, ctx_, TxMode::kDeferred, [&](Tx& tx) {
                return tx.Exec(ctx_, "INSERT INTO t VALUES (2)").status();
              }).ok());
  EXPECT_EQ(First(*db, "SELECT count(*) FROM t"), "1");

  // A BEGIN run as a plain statement does not leave a pooled connection stuck
  // inside a transaction that would hold the write lock.
  ASSERT_TRUE(db->Exec(ctx_, "BEGIN IMMEDIATE").ok());
  EXPECT_EQ(db->OpenConnections(), 0);
  SqliteOptions quick;
  quick.busy_timeout_ms = 100;
  auto other = Open("test.db", quick);
  EXPECT_TRUE(other->Exec(ctx_, "INSERT INTO t VALUES (3)").ok());
}

TEST_F(SqliteTest, ReadOnlyRefusesWrites) {
  auto rw = Open();
  ASSERT_TRUE(rw->ExecScript(ctx_, "CREATE TABLE t (v); INSERT INTO t VALUES (1);").ok());
  SqliteOptions ro;
  ro.read_only = true;
  auto db = Open("test.db", ro);
  EXPECT_EQ(First(*db, "SELECT v FROM t"), "1");
  auto w = db->Exec(ctx_, "INSERT INTO t VALUES (2)");
  ASSERT_FALSE(w.ok());
  EXPECT_EQ(w.status().message(), "attempt to write a readonly database");
  // A read-only file is the server's storage failing, not the statement.
  EXPECT_TRUE(w.status().Is(kErrStorageFailed));
}

// A file the server may not write when a connection opens it (restored with
// another owner, or without write permission) is opened for reading only;
// once that is mended, writes go through the same pool without a restart.
// The server's process is played by a thread whose file-system user is not
// root (root would write any file); a process that is not root plays itself.
TEST_F(SqliteTest, AFileMadeWritableAgainTakesWritesWithoutARestart) {
  const bool root = ::geteuid() == 0;
  const passwd* nobody = ::getpwnam("nobody");
  if (root && nobody == nullptr) GTEST_SKIP() << "no unprivileged user to run as";
  const uid_t server_uid = root ? nobody->pw_uid : ::geteuid();
  const gid_t server_gid = root ? nobody->pw_gid : ::getegid();
  struct Case {
    std::string name;
    // The file as restored, then as mended.
    uid_t restored_owner;
    mode_t restored_mode;
    mode_t mended_mode;
  };
  std::vector<Case> cases = {{"mode", server_uid, 0444, 0644}};
  if (root) cases.push_back({"owner", 0, 0644, 0644});
  // The server's user must reach its directories: the test's own may be
  // closed to others, /tmp never is.
  struct OpenDir {
    std::string path;
    ~OpenDir() {
      std::error_code ignored;
      std::filesystem::remove_all(path, ignored);
    }
  } base{[] {
    std::string pattern = "/tmp/oxvane-writable-XXXXXX";
    return std::string(::mkdtemp(pattern.data()) ? pattern : "");
  }()};
  ASSERT_FALSE(base.path.empty());
  ASSERT_EQ(::chmod(base.path.c_str(), 0755), 0);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = base.path + "/" + c.name;
    ASSERT_TRUE(std::filesystem::create_directory(dir));
    ASSERT_EQ(::chown(dir.c_str(), server_uid, server_gid), 0);
    const std::string path = dir + "/data.db";
    {
      SqliteOptions made;
      made.path = path;
      auto db = OpenSqlite(made);
      ASSERT_TRUE(db.ok()) << db.status().message();
      ASSERT_TRUE((*db)->ExecScript(ctx_, "CREATE TABLE t (v); INSERT INTO t VALUES (1);").ok());
      (*db)->Close();
    }
    for (const char* side : {"-wal", "-shm"}) std::filesystem::remove(path + side);
    ASSERT_EQ(::chown(path.c_str(), c.restored_owner, server_gid), 0);
    ASSERT_EQ(::chmod(path.c_str(), c.restored_mode), 0);

    // Each step on a thread of the server's user; the pool outlives them.
    auto as_server = [&](const std::function<void()>& step) {
      std::thread t([&] {
        if (root) ::setfsuid(server_uid);
        step();
      });
      t.join();
    };
    std::shared_ptr<Db> db;
    std::string before, after, read;
    as_server([&] {
      SqliteOptions o;
      o.path = path;
      auto opened = OpenSqlite(o);
      if (!opened.ok()) {
        before = opened.status().message();
        return;
      }
      db = *opened;
      auto refused = db->Exec(ctx_, "INSERT INTO t VALUES (2)");
      before = refused.ok() ? "stored" : refused.status().message();
    });
    ASSERT_TRUE(db) << before;
    // Mended by the administrator while the server runs, the engine's side
    // files with it (made with the mode the database file had then).
    for (const std::string& file : {path, path + "-wal", path + "-shm"}) {
      if (!std::filesystem::exists(file)) continue;
      ASSERT_EQ(::chown(file.c_str(), server_uid, server_gid), 0);
      ASSERT_EQ(::chmod(file.c_str(), c.mended_mode), 0);
    }
    as_server([&] {
      auto stored = db->Exec(ctx_, "INSERT INTO t VALUES (3)");
      after = stored.ok() ? "stored" : stored.status().message();
      read = First(*db, "SELECT group_concat(v) FROM t");
    });
    db->Close();
    EXPECT_EQ(before, "attempt to write a readonly database");
    EXPECT_EQ(after, "stored");
    EXPECT_EQ(read, "1,3");
  }
}

// A watched file that leaves its path (deleted, moved, replaced) takes no
// more writes through the pool, which closes; a missing file is never made
// afresh, and one that is back at its path opens again.
TEST_F(SqliteTest, WatchedFileThatLeavesItsPathClosesThePool) {
  const std::string path = dir_.File("watched.db");
  const SqliteOptions watched = WatchedFile("watched.db");
  auto db = Open("watched.db", watched);
  ASSERT_TRUE(db->Exec(ctx_, "INSERT INTO t VALUES (1)").ok());

  // Moved away in the middle of a transaction: the commit does not go into
  // the file nobody finds again, and everything after it fails alike.
  auto tx = db->Begin(ctx_);
  ASSERT_TRUE(tx.ok());
  ASSERT_TRUE((*tx)->Exec(ctx_, "INSERT INTO t VALUES (2)").ok());
  std::filesystem::rename(path, path + ".away");
  Status committed = (*tx)->Commit();
  EXPECT_TRUE(committed.Is(kErrFileGone)) << committed.message();
  EXPECT_EQ(committed.message(), "sqlite: " + path + " was deleted while the server had it open");
  EXPECT_TRUE(db->Closed());
  EXPECT_TRUE(db->Exec(ctx_, "INSERT INTO t VALUES (3)").status().Is(kErrFileGone));

  // A new pool on the missing file fails the same way and makes no file.
  auto reopened = Open("watched.db", watched);
  Status missing = reopened->Ping(ctx_);
  EXPECT_TRUE(missing.Is(kErrFileGone)) << missing.message();
  EXPECT_EQ(missing.message(), "sqlite: database file " + path + " does not exist");
  EXPECT_FALSE(std::filesystem::exists(path));
  // Back at its path, the file opens again, without what was never committed.
  std::filesystem::rename(path + ".away", path);
  EXPECT_EQ(First(*reopened, "SELECT group_concat(v) FROM t"), "1");

  // Replaced by another file: refused at the next write, not written into.
  MakeFileWithTable("other.db");
  std::filesystem::rename(dir_.File("other.db"), path);
  auto write = reopened->Exec(ctx_, "INSERT INTO t VALUES (4)");
  EXPECT_TRUE(write.status().Is(kErrFileGone)) << write.status().message();
  EXPECT_EQ(write.status().message(),
            "sqlite: " + path + " was replaced by another file while the server had it open");
  EXPECT_TRUE(reopened->Closed());
  EXPECT_EQ(First(*Open("watched.db", watched), "SELECT count(*) FROM t"), "0");

  // Deleted outright: the next borrow finds it gone.
  auto last = Open("watched.db", watched);
  ASSERT_TRUE(last->Ping(ctx_).ok());
  std::filesystem::remove(path);
  EXPECT_TRUE(last->Query(ctx_, "SELECT 1").status().Is(kErrFileGone));
  EXPECT_FALSE(std::filesystem::exists(path));
}

// A connection held for several statements is checked when it is borrowed
// and after every write through it: a file that left its path since the last
// hold is found by the next one before anything runs, and a write into a file
// that went while held is not reported stored.
TEST_F(SqliteTest, HeldConnectionFindsAFileThatLeftItsPath) {
  const std::string path = dir_.File("held.db");
  const SqliteOptions watched = WatchedFile("held.db");
  auto db = Open("held.db", watched);
  Status held = db->WithConn(ctx_, [&](Executor& conn) -> Status {
    OX_RETURN_IF_ERROR(conn.Exec(ctx_, "INSERT INTO t VALUES (1)").status());
    OX_ASSIGN_OR_RETURN(ResultSet rs, conn.Query(ctx_, "SELECT count(*) FROM t"));
    EXPECT_EQ(AsText(rs.rows.at(0)[0]), "1");
    return Status();
  });
  ASSERT_TRUE(held.ok()) << held.message();
  EXPECT_EQ(db->OpenConnections(), 1);

  std::filesystem::rename(path, path + ".away");
  bool ran = false;
  Status next = db->WithConn(ctx_, [&](Executor&) {
    ran = true;
    return Status();
  });
  EXPECT_TRUE(next.Is(kErrFileGone)) << next.message();
  EXPECT_FALSE(ran);
  EXPECT_TRUE(db->Closed());
  std::filesystem::rename(path + ".away", path);

  auto again = Open("held.db", watched);
  Status during = again->WithConn(ctx_, [&](Executor& conn) -> Status {
    std::filesystem::rename(path, path + ".away");
    Status write = conn.Exec(ctx_, "INSERT INTO t VALUES (2)").status();
    EXPECT_TRUE(write.Is(kErrFileGone)) << write.message();
    EXPECT_TRUE(conn.Query(ctx_, "SELECT 1").status().Is(kErrFileGone));
    return write;
  });
  EXPECT_TRUE(during.Is(kErrFileGone)) << during.message();
  EXPECT_TRUE(again->Closed());
  EXPECT_EQ(again->OpenConnections(), 0);
}

// Every connection lower-cases text beyond ASCII as the in-memory filters do,
// while the built-in LOWER, which users' indexes were built with, is kept.
TEST_F(SqliteTest, UnicodeLowerLowersEveryLetter) {
  auto db = Open();
  struct Case {
    std::string select, want;
  } cases[] = {
      {"SELECT unicode_lower('ÄÖÜ Straße ÇA')", "äöü straße ça"},
      {"SELECT unicode_lower('ΣΑΣ Ж')", "σασ ж"},
      {"SELECT unicode_lower('plain ASCII 42')", "plain ascii 42"},
      {"SELECT quote(unicode_lower(NULL))", "NULL"},
      {"SELECT unicode_lower(12)", "12"},
      {"SELECT lower('ÄB')", "Äb"},
  };
  for (const Case& c : cases) EXPECT_EQ(First(*db, c.select), c.want) << c.select;
}

TEST_F(SqliteTest, TokenizerPointersAreNeverHandedOutOrTaken) {
  auto db = Open();
  // The one-argument form would answer the built-in tokenizer's address.
  EXPECT_EQ(First(*db, "SELECT quote(fts3_tokenizer('simple'))"), "NULL");
  auto set = db->Query(ctx_, "SELECT fts3_tokenizer('mine', X'4142434445464748')");
  ASSERT_FALSE(set.ok());
  EXPECT_EQ(set.status().message(), "fts3tokenize disabled");
  auto ext = db->Query(ctx_, "SELECT load_extension('/nonexistent/lib')");
  ASSERT_FALSE(ext.ok());
  EXPECT_EQ(ext.status().message(), "not authorized");
}

TEST_F(SqliteTest, ConfinedConnectionsReachNoOtherFile) {
  auto other = Open("other.db");
  ASSERT_TRUE(
      other->ExecScript(ctx_, "CREATE TABLE secret (v); INSERT INTO secret VALUES (1);").ok());
  SqliteOptions confined;
  confined.confine_to_file = true;
  auto db = Open("test.db", confined);
  ASSERT_TRUE(db->ExecScript(ctx_, "CREATE TABLE t (v); INSERT INTO t VALUES (1);").ok());
  const std::string into = dir_.File("copy.db");
  const std::pair<std::string, std::string> refused[] = {
      {"ATTACH '" + dir_.File("other.db") + "' AS o", "not authorized"},
      {"ATTACH 'file:" + dir_.File("other.db") + "?mode=ro' AS o", "not authorized"},
      {"ATTACH ('" + dir_.File("other") + "' || '.db') AS o", "not authorized"},
      {"ATTACH ':memory:' AS m", "not authorized"},
      {"DETACH temp", "not authorized"},
      // Its copy is attached while the statement runs.
      {"VACUUM INTO '" + into + "'", "authorization denied"},
  };
  for (const auto& [sql, message] : refused) {
    SCOPED_TRACE(sql);
    auto r = db->Exec(ctx_, sql);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.status().message(), message);
  }
  EXPECT_FALSE(std::filesystem::exists(into));
  // Nothing stayed attached to a pooled connection.
  EXPECT_FALSE(db->Query(ctx_, "SELECT v FROM o.secret").ok());
  // A plain VACUUM works on a private copy that has no file name.
  auto vacuum = db->Exec(ctx_, "VACUUM");
  EXPECT_TRUE(vacuum.ok()) << vacuum.status().message();
  EXPECT_EQ(First(*db, "SELECT count(*) FROM t"), "1");
  // Unconfined connections (the metadata database) keep ATTACH.
  EXPECT_TRUE(other->Exec(ctx_, "ATTACH ':memory:' AS m").ok());
}

}  // namespace
}  // namespace oxvane::sql
