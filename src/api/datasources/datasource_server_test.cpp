// Synchronisation of PostgreSQL and MariaDB data sources through the handler,
// against the servers of the test run.

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "testing/datasource_handlers_fixture.h"
#include "testing/server_dbs.h"
#include "testing/test_dbs.h"

namespace oxvane::handlers::datasource_testing {
namespace {

using ::testing::ElementsAre;

// Gives each test a schema of its own, filled with awkward cases, and a registered source that
// reaches the server through a TcpProxy. user_ connects by pg.url and bypasses the proxy, so it
// can alter and drop tables while the proxy is cut.
class PostgresSyncTest : public DataSourceTest {
 protected:
  void SetUp() override {
    DataSourceTest::SetUp();
    // An ASSERT in the base SetUp ends only that function, so its failure has to be checked here
    // before going on.
    if (HasFatalFailure()) return;
    OX_PG_SERVER_OR_SKIP(pg);
    auto db = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
    ASSERT_TRUE(db.ok()) << db.status().message();
    user_ = *db;
    schema_ = testing::UniqueName("dsync");
    // Both child tables may use the name fk_same because PostgreSQL keeps constraint names unique
    // per table, not per schema. schema_ is set before the script runs, so TearDown drops the
    // schema even if this fails halfway.
    OX_ASSERT_OK(user_->ExecScript(ctx_, fmt::format(R"(
      CREATE SCHEMA {0};
      SET search_path TO {0};
      CREATE TABLE parent (a integer, b text, PRIMARY KEY (b, a));
      CREATE TABLE other (x integer PRIMARY KEY, label varchar(40) UNIQUE);
      CREATE TABLE child1 (id bigserial PRIMARY KEY, pa integer, pb text, c1 integer,
        FOREIGN KEY (pb, pa) REFERENCES parent (b, a),
        CONSTRAINT fk_same FOREIGN KEY (c1) REFERENCES other (x));
      CREATE TABLE child2 (id uuid PRIMARY KEY, c2 integer, flag boolean, amount numeric(12,2),
        at timestamptz, doc jsonb, CONSTRAINT fk_same FOREIGN KEY (c2) REFERENCES other (x));
      CREATE INDEX child2_expr ON child2 ((doc->>'k'));
      CREATE VIEW v AS SELECT * FROM other;
      CREATE TABLE "odd ""q"" ? ü" ("näme" text);
    )",
                                                     schema_)));
    proxy_ = std::make_unique<testing::TcpProxy>(pg.host, pg.port);
    json::Object b;
    b["name"] = "pg";
    b["db_type"] = "postgres";
    b["host"] = "127.0.0.1";
    b["port"] = proxy_->port();
    b["database"] = pg.database;
    b["username"] = pg.user;
    b["password"] = pg.password;
    id_ = Register(b);
  }
  void TearDown() override {
    DataSourceTest::TearDown();
    // TearDown also runs after a skipped or failed SetUp, when user_ may be null or schema_ empty.
    if (user_ && !schema_.empty()) {
      (void)user_->ExecScript(Context::Background(),
                              fmt::format("DROP SCHEMA IF EXISTS {} CASCADE", schema_));
    }
  }
  // Catalogue keys carry the bare name without SQL quoting: in a schema s, the table created as
  // "odd ""q"" ? ü" has the key s.odd "q" ? ü.
  std::string K(std::string_view table) { return schema_ + "." + std::string(table); }

  std::shared_ptr<sql::Db> user_;
  std::string schema_;
  std::unique_ptr<testing::TcpProxy> proxy_;
  std::string id_;
};

TEST_F(PostgresSyncTest, StoresKeysOfEachTableOnly) {
  Answer a = SyncNow(id_);
  ASSERT_EQ(a.status, 200) << a.raw;
  Stored s = Catalogue(id_);
  for (const char* t : {"parent", "other", "child1", "child2", "odd \"q\" ? ü"}) {
    EXPECT_TRUE(s.tables.count(K(t))) << t;
  }
  EXPECT_FALSE(s.tables.count(K("v")));
  const auto& c1 = s.columns[K("child1")];
  // The two-column key is no key of either column alone.
  for (const char* c : {"pa", "pb"}) {
    EXPECT_FALSE(c1.at(c).is_foreign_key) << c;
    EXPECT_EQ(c1.at(c).fk_target_column, std::nullopt) << c;
  }
  EXPECT_EQ(c1.at("c1").fk_target_table_id, s.tables[K("other")].id);
  EXPECT_TRUE(c1.at("id").is_primary_key);
  EXPECT_FALSE(c1.at("pa").is_primary_key);
  const auto& c2 = s.columns[K("child2")];
  EXPECT_TRUE(c2.at("c2").is_foreign_key);
  EXPECT_FALSE(c2.at("flag").is_foreign_key);  // fk_same of child1 must not leak here
  EXPECT_EQ(c2.at("id").db_data_type, "uuid");
  EXPECT_EQ(c2.at("amount").db_data_type, "numeric");
  EXPECT_EQ(c2.at("at").db_data_type, "timestamp with time zone");
  EXPECT_TRUE(s.columns[K("parent")].at("a").is_primary_key);
  EXPECT_TRUE(s.columns[K("parent")].at("b").is_primary_key);
  std::vector<std::string> c2_ix;
  for (const auto& ix : s.indexes[K("child2")]) c2_ix.push_back(ix.index_name);
  EXPECT_THAT(c2_ix, ElementsAre("child2_pkey"));  // the expression index is skipped
  EXPECT_EQ(s.columns[K("odd \"q\" ? ü")].count("näme"), 1u);
}

TEST_F(PostgresSyncTest, ResyncAfterAlterKeepsIDs) {
  ASSERT_EQ(SyncNow(id_).status, 200);
  Stored before = Catalogue(id_);
  // The change goes through user_ and not the handler, so the catalogue can learn of it only from
  // the next sync.
  OX_ASSERT_OK(user_->ExecScript(ctx_, fmt::format("ALTER TABLE {0}.other ADD COLUMN extra date; "
                                                   "ALTER TABLE {0}.child2 DROP COLUMN flag",
                                                   schema_)));
  ASSERT_EQ(SyncNow(id_).status, 200);
  Stored after = Catalogue(id_);
  // Equal ids show that the second sync kept the stored rows; rows deleted and inserted anew could
  // break references held by id, such as fk_target_table_id.
  EXPECT_EQ(after.tables[K("other")].id, before.tables[K("other")].id);
  EXPECT_EQ(after.columns[K("other")]["x"].id, before.columns[K("other")]["x"].id);
  EXPECT_EQ(after.columns[K("child2")]["c2"].fk_target_table_id, before.tables[K("other")].id);
  EXPECT_TRUE(after.columns[K("other")].count("extra"));
  EXPECT_FALSE(after.columns[K("child2")].count("flag"));
}

TEST_F(PostgresSyncTest, KilledServerAnswersConnectionFailedAndThePoolRecovers) {
  ASSERT_EQ(SyncNow(id_).status, 200);
  // The sync before this has already used the source, so the cut hits a pool that worked; the next
  // test cuts before first use.
  proxy_->Cut();
  Answer down = SyncNow(id_);
  EXPECT_EQ(down.status, 502) << down.raw;
  EXPECT_EQ(down.ErrorCode(), "connection_failed");
  proxy_->Restore();
  Answer up = SyncNow(id_);
  EXPECT_EQ(up.status, 200) << up.raw;
}

TEST_F(PostgresSyncTest, UnreachableFirstConnectionAnswersConnectionFailed) {
  proxy_->Cut();
  Answer a = SyncNow(id_);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.ErrorCode(), "connection_failed");
  EXPECT_EQ(Count("meta_tables"), 0);
  proxy_->Restore();
  EXPECT_EQ(SyncNow(id_).status, 200);
}

// Has no SetUp: the test connects itself and creates its tables in the server's existing database,
// so a unique prefix, not a schema, keeps them apart.
class MariaDBSyncTest : public DataSourceTest {
 protected:
  void TearDown() override {
    // The child goes first in the list because its foreign key refers to the parent. user_ is null
    // if the test was skipped.
    if (user_ && !prefix_.empty()) {
      (void)user_->ExecScript(Context::Background(),
                              fmt::format("DROP TABLE IF EXISTS {0}_child, {0}_parent", prefix_));
    }
    DataSourceTest::TearDown();
  }

  std::shared_ptr<sql::Db> user_;
  std::string prefix_;
};

TEST_F(MariaDBSyncTest, StoresTheCatalogue) {
  OX_MYSQL_SERVER_OR_SKIP(my);
  auto user = testing::OpenMySqlServer(my);
  ASSERT_TRUE(user.ok()) << user.status().message();
  user_ = *user;
  prefix_ = testing::UniqueName("ds");
  const std::string& p = prefix_;
  // The foreign key lists (pb, pa) in the order of the parent's primary key (b, a), as InnoDB
  // needs an index that starts with the referenced columns in order. note(20) indexes only a
  // prefix of the TEXT column.
  OX_ASSERT_OK(user_->ExecScript(ctx_, fmt::format(R"(
    CREATE TABLE {0}_parent (a INT, b VARCHAR(10), PRIMARY KEY (b, a)) ENGINE=InnoDB;
    CREATE TABLE {0}_child (id CHAR(36) PRIMARY KEY, pa INT, pb VARCHAR(10),
      flag TINYINT(1), n INT UNSIGNED, note TEXT,
      FOREIGN KEY (pb, pa) REFERENCES {0}_parent (b, a)) ENGINE=InnoDB;
    CREATE UNIQUE INDEX {0}_u ON {0}_child (note(20));
  )",
                                                   p)));
  json::Object b;
  b["name"] = "maria";
  b["db_type"] = "mariadb";
  testing::AddConnectionFields(b, my);
  std::string id = Register(b);
  Answer a = SyncNow(id);
  EXPECT_EQ(a.status, 200) << a.raw;
  Stored s = Catalogue(id);
  const std::string child = my.database + "." + p + "_child";
  ASSERT_TRUE(s.columns.count(child));
  const auto& c = s.columns[child];
  // MariaDB types keep their width and sign, unlike the bare numeric stored for PostgreSQL: INT
  // UNSIGNED comes back as int(10) unsigned.
  EXPECT_EQ(c.at("flag").db_data_type, "tinyint(1)");
  EXPECT_EQ(c.at("n").db_data_type, "int(10) unsigned");
  // The two-column key is no key of either column alone.
  for (const char* col : {"pa", "pb"}) {
    EXPECT_FALSE(c.at(col).is_foreign_key) << col;
    EXPECT_EQ(c.at(col).fk_target_table_id, std::nullopt) << col;
  }
  EXPECT_TRUE(c.at("id").is_primary_key);
  bool unique_found = false;
  for (const auto& ix : s.indexes[child]) {
    // The flag stays false if the index is missing, so the one check below covers both its
    // presence and its uniqueness.
    if (ix.index_name == p + "_u") unique_found = ix.is_unique;
  }
  EXPECT_TRUE(unique_found);
}

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
