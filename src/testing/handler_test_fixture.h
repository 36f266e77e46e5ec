#pragma once

// Test support for the group, settings, system and audit-log handlers: a
// migrated metadata database in a temporary directory with its repositories,
// row builders, and a way to call one handler method as the router would.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "api/route.h"
#include "auth/context.h"
#include "lib/base/random.h"
#include "lib/http/testing.h"
#include "lib/json/json.h"
#include "lib/sql/sql.h"
#include "metastore/admin_ui_settings_repo.h"
#include "metastore/api_token_repo.h"
#include "metastore/audit_log_repo.h"
#include "metastore/db.h"
#include "metastore/group_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/project_settings_repo.h"
#include "metastore/security_settings_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "testing/meta_db.h"
#include "testing/temp_dir.h"

// Kept apart from the other handler tests' helpers, which share the binary.
namespace oxvane::handlers::admin_testing {

// One answer as a client sees it, with its body parsed when it is JSON.
struct Answer {
  int status = 0;
  std::string raw;
  json::Value body;

  std::string Text(std::string_view key) const {
    const json::Value* v = body.is_object() ? body.get_object().if_contains(key) : nullptr;
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  }
  std::string ErrorCode() const { return Error("code"); }
  std::string ErrorMessage() const { return Error("message"); }
  const json::Array& List(std::string_view key) const {
    static const json::Array kEmpty;
    const json::Value* v = body.is_object() ? body.get_object().if_contains(key) : nullptr;
    return v != nullptr && v->is_array() ? v->get_array() : kEmpty;
  }

 private:
  std::string Error(std::string_view key) const {
    const json::Value* e = body.is_object() ? body.get_object().if_contains("error") : nullptr;
    if (e == nullptr || !e->is_object()) return "";
    const json::Value* v = e->get_object().if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
  }
};

// Checks an error answer; `message` is the whole message, or with `prefix` its
// start (the store's text, followed by the database's own).
inline void ExpectError(const Answer& a, int status, std::string_view code,
                        std::string_view message, bool prefix = true) {
  EXPECT_EQ(a.status, status) << a.raw;
  EXPECT_EQ(a.ErrorCode(), code) << a.raw;
  if (prefix) {
    EXPECT_EQ(a.ErrorMessage().substr(0, message.size()), message) << a.raw;
  } else {
    EXPECT_EQ(a.ErrorMessage(), message) << a.raw;
  }
}

// A request as the router hands it on: path parameters set and, when given,
// the caller attached by the guards.
struct Call {
  std::string method = "GET";
  std::string target = "/";
  std::string body;
  std::map<std::string, std::string> params;
  const metastore::User* caller = nullptr;
};

template <typename H, typename Fn>
Answer Serve(H& handler, Fn fn, const Call& call) {
  http::Request req = http::MakeRequest(call.method, call.target, call.body);
  req.params = call.params;
  if (call.caller != nullptr) auth::WithUser(req, *call.caller);
  http::ResponseRecorder rec;
  RunRoute(handler, fn, req, rec);
  Answer a;
  a.status = rec.code();
  a.raw = rec.body();
  if (auto parsed = json::Parse(a.raw); parsed.ok()) a.body = std::move(*parsed);
  return a;
}

// Serve without path parameters or caller.
template <typename H, typename Fn>
Answer Serve(H& handler, Fn fn, std::string method, std::string target, std::string body = {}) {
  Call call;
  call.method = std::move(method);
  call.target = std::move(target);
  call.body = std::move(body);
  return Serve(handler, fn, call);
}

// A fresh metadata database with the repositories the handlers use.
class TestMeta {
 public:
  TestMeta() = default;

  // Runs a statement that must succeed (fixtures, or breaking a table to make
  // the stores fail).
  void Exec(std::string_view sql, const sql::Args& args = {}) {
    auto r = db_->Exec(ctx_, sql, args);
    ASSERT_TRUE(r.ok()) << r.status().message() << " in " << sql;
  }
  int64_t Int(std::string_view sql, const sql::Args& args = {}) {
    auto rs = db_->Query(ctx_, sql, args);
    if (!rs.ok() || rs->rows.empty()) {
      ADD_FAILURE() << (rs.ok() ? "no row" : rs.status().message()) << " in " << sql;
      return -1;
    }
    return sql::AsInt(rs->rows[0][0]);
  }

  metastore::User AddUser(std::string_view email, std::string_view role) {
    metastore::User u{.id = NewUUID(),
                      .email = std::string(email),
                      .password_hash = "x",
                      .role = metastore::StoredRole::FromText(role),
                      .created_at = "2026-01-01T00:00:00Z",
                      .updated_at = "2026-01-01T00:00:00Z"};
    Status st = users.Create(ctx_, u);
    EXPECT_TRUE(st.ok()) << st.message();
    return u;
  }
  std::string AddDataSource(std::string_view name) {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO data_sources (id, name, db_type, created_at, updated_at) "
        "VALUES (?, ?, 'sqlite', '2026-01-01T00:00:00Z', '2026-01-01T00:00:00Z')",
        {sql::Text(id), sql::Text(name)});
    return id;
  }
  std::string AddTable(std::string_view ds, std::string_view schema, std::string_view name) {
    std::string id = NewUUID();
    Exec(
        "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
        "VALUES (?, ?, ?, ?, '2026-01-01T00:00:00Z')",
        {sql::Text(id), sql::Text(ds), sql::Text(schema), sql::Text(name)});
    return id;
  }

  const Context& ctx() const { return ctx_; }

 private:
  static std::shared_ptr<sql::Db> OpenMigrated(const oxvane::testing::TempDir& dir) {
    std::string file = dir.File("meta.db");
    std::filesystem::copy_file(metastore::MigratedTemplatePath(), file);
    auto db = metastore::Open(file);
    EXPECT_TRUE(db.ok()) << db.status().message();
    if (!db.ok()) return nullptr;
    // Durability is not under test; this spares a sync per commit on the
    // (reused) connection.
    (void)(*db)->Exec(Context::Background(), "PRAGMA synchronous=OFF", {});
    return *db;
  }

  oxvane::testing::TempDir dir_;
  std::shared_ptr<sql::Db> db_ = OpenMigrated(dir_);
  Context ctx_ = Context::Background();

 public:
  metastore::GroupRepo groups{db_};
  metastore::GroupTablePermissionRepo group_permissions{db_};
  metastore::TablePermissionRepo table_permissions{db_};
  metastore::UserRepo users{db_};
  metastore::ApiTokenRepo tokens{db_};
  metastore::MetaRepo meta{db_};
  metastore::AuditLogRepo audit{db_};
  metastore::ProjectSettingsRepo project_settings{db_};
  metastore::SecuritySettingsRepo security_settings{db_};
  metastore::AdminUISettingsRepo admin_ui{db_};
};

}  // namespace oxvane::handlers::admin_testing
