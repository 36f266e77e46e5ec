/*
 * SetUp opens the user database, stores the data source, two users and their tokens straight in
 * the metadata database, and only then starts the server. A test creates tables through UserExec
 * under names from Q, registers them with Created, and calls Sync to learn their ids. Requests go
 * through Call over a real socket and come back as a Reply, whose accessors turn missing or
 * wrongly typed JSON into neutral values. TearDown stops the server before it removes what the
 * test left in the user database.
 */
#pragma once

// Test support for the record routes: the whole server as the composition root
// builds it, served over loopback, with a data source on a real database of the
// test's parameter ("sqlite", "postgres", "mysql") synchronised through the API,
// and API tokens for an administrator and a viewer.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "auth/token.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/crypto/secret.h"
#include "lib/http/http.h"
#include "lib/http/server.h"
#include "lib/json/json.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"
#include "metastore/datasource_repo.h"

#include "metastore/api_token_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/user_repo.h"
#include "metastore/view_repo.h"
#include "server/build_router.h"
#include "testing/http_client.h"
#include "testing/meta_db.h"
#include "testing/server_config.h"
#include "testing/test_dbs.h"

namespace oxvane::handlers::records_testing {

using metastore::Must;

// One answer as a client sees it, with its body parsed when it is JSON.
struct Reply {
  // Stays 0 when the connection or the exchange failed, so it matches no real HTTP status.
  int status = 0;
  testing::HttpResponse raw;
  json::Value body;

  std::string Code() const { return Error("code"); }
  std::string Message() const { return Error("message"); }
  // The reference points into this Reply, or to the static empty object when the body is no
  // object. Keep the Reply in a variable while the result is in use.
  const json::Object& Obj() const {
    static const json::Object kEmpty;
    return body.is_object() ? body.get_object() : kEmpty;
  }
  // An error answer gives an empty array, so a loop over it checks nothing; test the status as
  // well.
  const json::Array& Records() const {
    static const json::Array kEmpty;
    const json::Value* v = Obj().if_contains("records");
    return v != nullptr && v->is_array() ? v->get_array() : kEmpty;
  }
  // Flags and numbers share one return type: true gives 1, false 0, an integer itself, and -1
  // stands for a missing or otherwise typed value.
  int64_t PageInfo(std::string_view key) const {
    const json::Value* p = Obj().if_contains("pageInfo");
    if (p == nullptr || !p->is_object()) return -1;
    const json::Value* v = p->get_object().if_contains(key);
    if (v == nullptr) return -1;
    if (v->is_bool()) return v->get_bool() ? 1 : 0;
    return v->is_int64() ? v->get_int64() : -1;
  }
  // The printed value of `key` in every record, in order.
  std::vector<std::string> Column(std::string_view key) const {
    std::vector<std::string> out;
    for (const auto& r : Records()) {
      const json::Value* v = r.is_object() ? r.get_object().if_contains(key) : nullptr;
      // A record without the key still takes a place, so index i of the result belongs to record
      // i.
      out.push_back(v == nullptr ? "<missing>" : Printed(*v));
    }
    return out;
  }
  // Strings come out bare and other values as JSON text, so the string "5" and the number 5 both
  // print as 5.
  static std::string Printed(const json::Value& v) {
    if (v.is_string()) return std::string(v.get_string());
    return json::Write(v);
  }

 private:
  std::string Error(std::string_view key) const {
    const json::Value* e = Obj().if_contains("error");
    if (e == nullptr || !e->is_object()) return "";
    const json::Value* v = e->get_object().if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
  }
};

class RecordsServerTest : public metastore::MigratedDbTest,
                          public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    // A fatal assertion in the base SetUp only returns from that function, so the failure has to
    // be checked here before its database is used.
    if (HasFatalFailure()) return;
    type_ = GetParam();
    // Tables of other tests can sit in the same MariaDB database; this prefix keeps names apart,
    // and Sync filters by it.
    prefix_ = testing::UniqueName("r") + "_";
    metastore::DataSource ds;
    ds.id = NewUUID();
    ds.name = "records " + type_;
    ds.db_type = metastore::StoredDbType::FromText(type_);
    ds.status = "pending";
    ds.created_at = NowText();
    ds.updated_at = NowText();
    std::string password;
    if (type_ == "sqlite") {
      ds.file_path = dir_.File("user.db");
      sql::SqliteOptions opts;
      opts.path = ds.file_path;
      auto db = sql::OpenSqlite(opts);
      ASSERT_TRUE(db.ok()) << db.status().message();
      user_ = *db;
      schema_ = "main";
    } else if (type_ == "postgres") {
      OX_PG_SERVER_OR_SKIP(pg);
      auto db = sql::OpenPostgres({.conninfo = pg.url, .pool = {}});
      ASSERT_TRUE(db.ok()) << db.status().message();
      user_ = *db;
      schema_ = testing::UniqueName("rec");
      OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE SCHEMA " + schema_));
      // Set only once the schema exists, so TearDown drops no schema that this test did not
      // create.
      drop_schema_ = true;
      ds.host = pg.host;
      ds.port = pg.port;
      ds.database = pg.database;
      ds.username = pg.user;
      ds.ssl_mode = "disable";
      password = pg.password;
    } else {
      OX_MYSQL_SERVER_OR_SKIP(my);
      sql::MySQLOptions opts;
      opts.host = my.host;
      opts.port = my.port;
      opts.user = my.user;
      opts.password = my.password;
      opts.database = my.database;
      auto db = sql::OpenMySQL(opts);
      ASSERT_TRUE(db.ok()) << db.status().message();
      user_ = *db;
      schema_ = my.database;
      ds.host = my.host;
      ds.port = my.port;
      ds.database = my.database;
      ds.username = my.user;
      password = my.password;
    }
    // Encrypted under the same key_ that cfg_.enc_key receives below; the two must agree for the
    // server to read the password back.
    ds.encrypted_password = Must(crypto::EncryptSecret(key_, password));
    ds_id_ = ds.id;
    OX_ASSERT_OK(metastore::DataSourceRepo(db_).Create(ctx_, ds));

    admin_ = AddUser("admin@example.com", "admin");
    viewer_ = AddUser("viewer@example.com", "viewer");
    admin_token_ = AddToken(admin_.id);
    viewer_token_ = AddToken(viewer_.id);

    cfg_ = testing::ServerConfigIn(dir_);
    cfg_.enc_key = key_;
    // Runs after the defaults and the key are set, so an override has the last word. Restart
    // builds from the same cfg_, so the change lasts.
    Configure(cfg_);
    StartServer();
  }

  // Lets a test change the configuration before the server is built.
  virtual void Configure(config::ServerConfig& cfg) { (void)cfg; }

  void StartServer() {
    built_ = std::make_unique<server::BuiltRouter>(metastore::Must(server::BuildServer(db_, cfg_)));
    server_ = std::make_unique<http::Server>(built_->handler);
    // Port 0 lets the system pick a free port. Listening comes before the thread starts, so port()
    // is known and clients can connect as soon as this returns.
    OX_ASSERT_OK(server_->Listen("127.0.0.1", 0));
    serving_ = std::thread([this] { (void)server_->Serve(); });
  }
  void StopServer() {
    // Shutdown makes Serve return, the join waits for that, and only then do the server and the
    // router it calls go away. Each step checks its object, because TearDown also runs after a
    // SetUp that failed or skipped halfway.
    if (server_) server_->Shutdown();
    if (serving_.joinable()) serving_.join();
    server_.reset();
    if (built_) built_->cleanup();
    built_.reset();
  }
  // A new start of the whole server on the same metadata database and
  // directories, as after the process ended.
  void Restart() {
    // The port may change, which Call allows for by asking the server each time. Users, tokens and
    // the data source survive in db_.
    StopServer();
    StartServer();
  }

  void TearDown() override {
    StopServer();
    if (user_) {
      // PostgreSQL loses the whole schema at once. On MariaDB the database is shared, so just the
      // registered tables go, newest first, so that a table with a foreign key to an older one is
      // dropped before it. The SQLite file lies in the test's directory and needs no statement.
      if (drop_schema_) {
        (void)user_->ExecScript(Context::Background(), "DROP SCHEMA " + schema_ + " CASCADE");
      } else if (type_ == "mysql") {
        for (auto it = created_.rbegin(); it != created_.rend(); ++it) {
          (void)user_->ExecScript(Context::Background(), "DROP TABLE IF EXISTS " + *it);
        }
      }
      user_->Close();
    }
    MigratedDbTest::TearDown();
  }

  metastore::User AddUser(std::string email, std::string role) {
    metastore::User u{.id = NewUUID(),
                      .email = std::move(email),
                      .password_hash = "x",
                      .role = metastore::StoredRole::FromText(role),
                      .created_at = NowText(),
                      .updated_at = NowText()};
    // Non-fatal, since a function that returns a value cannot use a fatal assertion; the user is
    // returned even if the insert failed.
    OX_EXPECT_OK(metastore::UserRepo(db_).Create(ctx_, u));
    return u;
  }
  std::string AddToken(const std::string& user_id) {
    std::string token = Must(auth::GenerateToken());
    metastore::APIToken t;
    t.id = NewUUID();
    t.user_id = user_id;
    t.name = "test";
    // The row holds just the hash, so the returned text is the one copy a test can send as bearer
    // token.
    t.token_hash = auth::HashToken(token);
    t.created_at = NowText();
    OX_EXPECT_OK(metastore::ApiTokenRepo(db_).Create(ctx_, t));
    return token;
  }

  // A table name unique to this test; `Q` gives it schema-qualified and quoted,
  // `QName` any name of the test's schema.
  std::string T(std::string_view base) const { return prefix_ + std::string(base); }
  std::string Q(std::string_view base) const { return QName(T(base)); }
  // With schema "app" and name "r1_items" this gives `app`.`r1_items` on MariaDB and
  // "app"."r1_items" elsewhere. Names are wrapped as they are, so they must not contain the quote
  // character.
  std::string QName(std::string_view name) const {
    auto quote = [&](std::string_view s) {
      return type_ == "mysql" ? "`" + std::string(s) + "`" : "\"" + std::string(s) + "\"";
    };
    return quote(schema_) + "." + quote(name);
  }
  // Runs a statement on the metadata database: "" or the failure's text.
  std::string MetaDb(const std::string& sql) {
    auto r = db_->Exec(ctx_, sql, {});
    return r.ok() ? "" : r.status().message();
  }
  // The printed value of `key` in an answer object, "<missing>" without it.
  static std::string Printed(const json::Object& record, std::string_view key) {
    const json::Value* v = record.if_contains(key);
    return v == nullptr ? "<missing>" : Reply::Printed(*v);
  }
  // Runs DDL/DML on the user database (tables named through Q()).
  void UserExec(const std::string& sql) { OX_ASSERT_OK(user_->ExecScript(ctx_, sql)); }
  // Takes the base name and stores the qualified, quoted one. Call it in order of creation, as
  // TearDown drops in reverse; a MariaDB table not registered here stays behind.
  void Created(std::string_view base) { created_.push_back(Q(base)); }

  // Synchronises the data source through the API and returns the table IDs by
  // base name (for tables of this test).
  std::map<std::string, std::string> Sync() {
    Reply r = Call("POST", "/api/v1/datasources/" + ds_id_ + "/sync", "", admin_token_);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    std::map<std::string, std::string> ids;
    for (const auto& t : Must(metastore::MetaRepo(db_).ListTablesForDataSource(ctx_, ds_id_))) {
      if (t.schema_name == schema_ && StartsWith(t.table_name, prefix_)) {
        // Cuts the prefix off again: with prefix "r1_", table "r1_items" is found under "items".
        ids[t.table_name.substr(prefix_.size())] = t.id;
      }
    }
    return ids;
  }
  std::map<std::string, metastore::MetaColumn> Columns(const std::string& table_id) {
    std::map<std::string, metastore::MetaColumn> out;
    for (auto& c : Must(metastore::MetaRepo(db_).ListColumnsForTable(ctx_, table_id))) {
      out[c.column_name] = c;
    }
    return out;
  }

  // One request; `token` empty sends none.
  Reply Call(std::string_view method, const std::string& target, std::string_view body,
             const std::string& token, std::string_view content_type = "application/json") {
    Reply r;
    // Each call opens its own connection, so no connection state carries over between requests or
    // across a Restart.
    auto client = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(client.ok()) << client.status().message();
    if (!client.ok()) return r;
    client->set_timeout(std::chrono::seconds(30));
    std::vector<std::string> headers;
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    if (!body.empty()) headers.push_back("Content-Type: " + std::string(content_type));
    auto resp = client->Do(method, target, body, headers);
    EXPECT_TRUE(resp.ok()) << resp.status().message();
    if (!resp.ok()) return r;
    r.status = resp->status;
    r.raw = std::move(*resp);
    // A body that is not JSON is no failure: body keeps its default and the text remains in raw.
    if (auto parsed = json::Parse(r.raw.body); parsed.ok()) r.body = std::move(*parsed);
    return r;
  }
  Reply Get(const std::string& target) { return Call("GET", target, "", admin_token_); }

  std::string key_ = std::string(32, 'k');
  std::string type_;
  std::string prefix_;
  std::string schema_;
  bool drop_schema_ = false;
  // Qualified, quoted names as Q builds them, ready to go into DROP TABLE.
  std::vector<std::string> created_;
  std::shared_ptr<sql::Db> user_;
  std::string ds_id_;
  metastore::User admin_;
  metastore::User viewer_;
  std::string admin_token_;
  std::string viewer_token_;
  config::ServerConfig cfg_;
  // Declared before server_, so that even without StopServer the server would be destroyed before
  // the router whose handler it was given.
  std::unique_ptr<server::BuiltRouter> built_;
  std::unique_ptr<http::Server> server_;
  // Must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the process; StopServer does this.
  std::thread serving_;
};

// Percent-encodes a query value.
inline std::string Enc(std::string_view v) { return http::QueryEscape(v); }

}  // namespace oxvane::handlers::records_testing
