#include "datasource/manager.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"
#include "testing/test_dbs.h"

namespace oxvane::datasource {
namespace {

using namespace std::chrono_literals;

Config PgConfig(const testing::PgServer& pg, std::string id, int port = 0) {
  Config c;
  c.id = std::move(id);
  c.db_type = "postgres";
  c.host = pg.host;
  c.port = port ? port : pg.port;
  c.database = pg.database;
  c.username = pg.user;
  c.password = pg.password;
  return c;
}

Config Source(std::string id, std::string type, std::string file_path = "") {
  Config c;
  c.id = std::move(id);
  c.db_type = std::move(type);
  c.file_path = std::move(file_path);
  return c;
}

TEST(BuildPostgresDSNTest, EscapesEveryPart) {
  Config c;
  c.host = "db.example.com";
  c.port = 5432;
  c.database = "app";
  c.username = "app";
  EXPECT_EQ(BuildPostgresDSN(c), "postgres://app:@db.example.com:5432/app?sslmode=disable");
  c.username = "a@b";
  c.password = "p:w/@?&=% x";
  c.database = "my db/x";
  c.ssl_mode = "verify-full";
  EXPECT_EQ(BuildPostgresDSN(c),
            "postgres://a%40b:p%3Aw%2F%40%3F%26%3D%25%20x@db.example.com:5432/"
            "my%20db%2Fx?sslmode=verify-full");
  // A host cannot smuggle in connection parameters.
  c.host = "evil?sslmode=disable&host=x";
  c.ssl_mode = "require";
  EXPECT_EQ(BuildPostgresDSN(c).find("?sslmode=require"), BuildPostgresDSN(c).rfind("?"));
  c.host = "::1";
  EXPECT_EQ(BuildPostgresDSN(c).substr(0, 22), "postgres://a%40b:p%3Aw");
  EXPECT_NE(BuildPostgresDSN(c).find("@[::1]:5432/"), std::string::npos);
}

// An empty file: what the creation of an SQLite data source makes.
void Touch(const std::string& path) { std::ofstream(path, std::ios::app).flush(); }

TEST(ManagerTest, KeepsOnePoolPerSQLiteSource) {
  testing::TempDir dir;
  Manager manager(10s);
  Context ctx = Context::Background();
  Touch(dir.File("a.db"));
  Config c = Source("ds1", "sqlite", dir.File("a.db"));
  auto first = manager.Get(ctx, c);
  ASSERT_TRUE(first.ok()) << first.status().message();
  // A pool found is returned whatever the other fields say.
  c.file_path = dir.File("other.db");
  auto again = manager.Get(ctx, c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(first->get(), again->get());
  EXPECT_TRUE((*first)->Exec(ctx, "CREATE TABLE t (a)").ok());
  // WAL mode and the busy timeout are set on the source's connections.
  auto mode = (*first)->Query(ctx, "PRAGMA journal_mode");
  ASSERT_TRUE(mode.ok());
  EXPECT_EQ(sql::AsText(mode->rows[0][0]), "wal");
  // Their reads go through a map of the file rather than a private cache each.
  auto map = (*first)->Query(ctx, "PRAGMA mmap_size");
  ASSERT_TRUE(map.ok());
  EXPECT_EQ(sql::AsInt(map->rows[0][0]), kSqliteMmapBytes);
  // What the map does not serve is cached per connection, within its bound.
  auto cache = (*first)->Query(ctx, "PRAGMA cache_size");
  ASSERT_TRUE(cache.ok());
  EXPECT_EQ(sql::AsInt(cache->rows[0][0]), -kSqlitePageCacheKiB);
  // Its bound (two connections per core) can be lent at once, and no more:
  // the next borrower waits for one of them.
  EXPECT_GE(SqliteMaxConnections(), kMaxOpenConnections);
  {
    std::vector<std::unique_ptr<sql::Tx>> held;
    for (int i = 0; i < SqliteMaxConnections(); ++i) {
      auto tx = (*first)->Begin(ctx.WithTimeout(5s));
      ASSERT_TRUE(tx.ok()) << i << ": " << tx.status().message();
      held.push_back(std::move(*tx));
    }
    EXPECT_EQ((*first)->OpenConnections(), SqliteMaxConnections());
    EXPECT_FALSE((*first)->Begin(ctx.WithTimeout(50ms)).ok());
  }
  EXPECT_EQ((*first)->OpenConnections(), SqliteMaxConnections());

  EXPECT_TRUE(manager.Invalidate("ds1").ok());
  EXPECT_TRUE(manager.Invalidate("never-opened").ok());
  Touch(c.file_path);
  auto reopened = manager.Get(ctx, c);
  ASSERT_TRUE(reopened.ok());
  EXPECT_NE(reopened->get(), first->get());
  EXPECT_TRUE(manager.CloseAll().ok());
}

// A registered file is never made afresh: a missing one fails every Get (and
// is not remembered), a pool whose file went is replaced, and the file is
// found again once it is back, all without a new Manager.
TEST(ManagerTest, SQLiteFilesAreNeverCreatedAndAreFoundAgain) {
  testing::TempDir dir;
  Manager manager(10s);
  const Context ctx = Context::Background();
  const std::string path = dir.File("data.db");
  Config c = Source("ds1", "sqlite", path);
  auto missing = manager.Get(ctx, c);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().Is(sql::kErrFileGone)) << missing.status().message();
  EXPECT_FALSE(std::filesystem::exists(path));

  Touch(path);
  auto pool = manager.Get(ctx, c);
  ASSERT_TRUE(pool.ok()) << pool.status().message();
  ASSERT_TRUE((*pool)->Exec(ctx, "CREATE TABLE t (a)").ok());
  std::filesystem::rename(path, path + ".saved");
  auto write = (*pool)->Exec(ctx, "INSERT INTO t VALUES (1)");
  EXPECT_TRUE(write.status().Is(sql::kErrFileGone)) << write.status().message();
  EXPECT_TRUE((*pool)->Closed());
  auto still_missing = manager.Get(ctx, c);
  EXPECT_TRUE(still_missing.status().Is(sql::kErrFileGone));
  EXPECT_FALSE(std::filesystem::exists(path));

  std::filesystem::rename(path + ".saved", path);
  auto back = manager.Get(ctx, c);
  ASSERT_TRUE(back.ok()) << back.status().message();
  EXPECT_NE(back->get(), pool->get());
  EXPECT_TRUE((*back)->Exec(ctx, "INSERT INTO t VALUES (2)").ok());
  EXPECT_TRUE(manager.CloseAll().ok());
}

TEST(ManagerTest, InstanceFilesAreRefusedHoweverThePathReachesThem) {
  testing::TempDir dir;
  const std::string meta = dir.File("meta.db");
  const std::string env = dir.File(".env");
  const std::string good = dir.File("good.db");
  const std::string link = dir.File("user.db");
  {
    Manager setup(10s);
    for (const std::string& f : {meta, good}) {
      Touch(f);
      auto db = setup.Get(Context::Background(), Source(f, "sqlite", f));
      ASSERT_TRUE(db.ok()) << db.status().message();
      ASSERT_TRUE((*db)->Exec(Context::Background(), "CREATE TABLE t (x)").ok());
    }
  }
  std::ofstream(env) << "APP_ENCRYPTION_KEY=secret\n";
  Manager m(10s, InstanceFiles(meta, env));
  const Config user = Source("ds", "sqlite", link);

  struct Case {
    std::string name;
    std::function<void()> make_link;
    bool refused;
  };
  for (const Case& c : std::vector<Case>{
           {"symlink to a data file", [&] { ASSERT_EQ(::symlink(good.c_str(), link.c_str()), 0); },
            false},
           // The record was made for a harmless path that later points elsewhere.
           {"symlink swapped to the metadata database",
            [&] { ASSERT_EQ(::symlink(meta.c_str(), link.c_str()), 0); }, true},
           {"hard link to the metadata database",
            [&] { ASSERT_EQ(::link(meta.c_str(), link.c_str()), 0); }, true},
           {"symlink to the env file", [&] { ASSERT_EQ(::symlink(env.c_str(), link.c_str()), 0); },
            true},
           {"symlink to the write-ahead log",
            [&] {
              std::ofstream(meta + "-wal") << "";
              ASSERT_EQ(::symlink((meta + "-wal").c_str(), link.c_str()), 0);
            },
            true},
       }) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(m.Invalidate("ds").ok());
    ::unlink(link.c_str());
    c.make_link();
    auto db = m.Get(Context::Background(), user);
    if (c.refused) {
      ASSERT_FALSE(db.ok());
      EXPECT_NE(db.status().message().find("refusing to open the metadata database"),
                std::string::npos)
          << db.status().message();
    } else {
      ASSERT_TRUE(db.ok()) << db.status().message();
      EXPECT_TRUE((*db)->Exec(Context::Background(), "SELECT x FROM t").ok());
    }
  }
  // The metadata database itself was never written by the refused opens.
  Manager check(10s);
  auto db = check.Get(Context::Background(), Source("m", "sqlite", meta));
  ASSERT_TRUE(db.ok());
  EXPECT_TRUE((*db)->Exec(Context::Background(), "SELECT x FROM t").ok());
}

TEST(ManagerTest, RefusesIncompleteConfigs) {
  Manager manager(10s);
  Context ctx = Context::Background();
  auto no_file = manager.Get(ctx, Source("x", "sqlite"));
  EXPECT_EQ(no_file.status().message(), "sqlite data source requires file_path");
  auto unknown = manager.Get(ctx, Source("x", "oracle"));
  EXPECT_EQ(unknown.status().message(), "unsupported db_type \"oracle\"");
  Config tls = Source("y", "mysql");
  tls.host = "127.0.0.1";
  tls.port = 1;
  tls.ssl_mode = "sometimes";
  auto bad_tls = manager.Get(ctx, tls);
  EXPECT_EQ(bad_tls.status().message(),
            "build mysql connector for data source y: unsupported ssl_mode \"sometimes\"");
}

TEST(ManagerTest, ConcurrentFirstRequestsShareOneAttempt) {
  OX_PG_SERVER_OR_SKIP(pg);
  testing::TcpProxy proxy(pg.host, pg.port);
  Manager manager(10s);
  Config c = PgConfig(pg, "pg-shared", proxy.port());
  std::vector<std::shared_ptr<sql::Db>> got(4);
  std::vector<std::thread> threads;
  for (auto& slot : got) {
    threads.emplace_back([&, s = &slot] {
      auto db = manager.Get(Context::Background(), c);
      EXPECT_TRUE(db.ok()) << db.status().message();
      if (db.ok()) *s = *db;
    });
  }
  for (auto& t : threads) t.join();
  for (auto& db : got) EXPECT_EQ(db.get(), got[0].get());
  EXPECT_EQ(proxy.forwarded(), 1);  // one connection: the pool's first ping

  // A request that gives up waiting gets its context's error; the attempt goes
  // on and stores the pool for the next request.
  Config late = PgConfig(pg, "pg-late", proxy.port());
  Context gone = Context::Background().WithCancel();
  gone.Cancel();
  EXPECT_TRUE(manager.Get(gone, late).status().Is(kErrCanceled));
  auto next = manager.Get(Context::Background(), late);
  ASSERT_TRUE(next.ok()) << next.status().message();
  EXPECT_EQ(proxy.forwarded(), 2);
}

TEST(ManagerTest, AnUnreachableServerFailsThePingAndIsRetried) {
  OX_PG_SERVER_OR_SKIP(pg);
  testing::TcpProxy proxy(pg.host, pg.port);
  proxy.Cut();
  Manager manager(10s);
  Config c = PgConfig(pg, "pg-down", proxy.port());
  auto down = manager.Get(Context::Background(), c);
  ASSERT_FALSE(down.ok());
  EXPECT_TRUE(down.status().Is(sql::kErrConnFailed));
  EXPECT_EQ(down.status().message().rfind("ping data source pg-down: ", 0), 0u)
      << down.status().message();
  proxy.Restore();
  EXPECT_TRUE(manager.Get(Context::Background(), c).ok());
}

TEST(ManagerTest, PoolHoldsAtMostEightConnections) {
  OX_PG_SERVER_OR_SKIP(pg);
  Manager manager(10s);
  auto db = manager.Get(Context::Background(), PgConfig(pg, "pg-limits"));
  ASSERT_TRUE(db.ok()) << db.status().message();
  std::atomic<int> running{0}, peak{0}, ok{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 9; ++i) {
    threads.emplace_back([&] {
      auto r = (*db)->QueryEach(Context::Background(), "SELECT pg_sleep(0.3)", {},
                                [&](const std::vector<std::string>&, const sql::Row&) {
                                  int now = ++running;
                                  int seen = peak.load();
                                  while (now > seen && !peak.compare_exchange_weak(seen, now)) {
                                  }
                                  return Status();
                                });
      --running;
      if (r.ok()) ++ok;
      EXPECT_LE((*db)->OpenConnections(), kMaxOpenConnections);
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 9);
  EXPECT_LE(peak.load(), kMaxOpenConnections);
  EXPECT_LE((*db)->OpenConnections(), kMaxIdleConnections);
}

TEST(ManagerTest, KilledServerGivesConnectionErrorsAndThePoolRecovers) {
  OX_MYSQL_SERVER_OR_SKIP(my);
  testing::TcpProxy proxy(my.host, my.port);
  Manager manager(10s);
  Config c = Source("my-1", "mariadb");
  c.host = "127.0.0.1";
  c.port = proxy.port();
  c.database = my.database;
  c.username = my.user;
  c.password = my.password;
  auto db = manager.Get(Context::Background(), c);
  ASSERT_TRUE(db.ok()) << db.status().message();
  ASSERT_TRUE((*db)->Query(Context::Background(), "SELECT 1").ok());

  proxy.Cut();
  auto down = (*db)->Query(Context::Background(), "SELECT 1");
  EXPECT_TRUE(down.status().Is(sql::kErrConnFailed)) << down.status().message();
  proxy.Restore();
  auto again = manager.Get(Context::Background(), c);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->get(), db->get());
  auto up = (*again)->Query(Context::Background(), "SELECT 1");
  EXPECT_TRUE(up.ok()) << up.status().message();

  // ssl_mode is honoured: the test server has no TLS, so "require" cannot connect.
  Config tls = c;
  tls.id = "my-tls";
  tls.ssl_mode = "require";
  auto refused = manager.Get(Context::Background(), tls);
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(refused.status().Is(sql::kErrConnFailed)) << refused.status().message();
}

}  // namespace
}  // namespace oxvane::datasource
