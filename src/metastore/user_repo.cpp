#include "metastore/user_repo.h"

#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

constexpr std::string_view kUserColumns = "id, email, password_hash, role, created_at, updated_at";
constexpr std::string_view kTokenColumns =
    "id, user_id, name, token_hash, created_at, last_used_at";

User ScanUser(const sql::Row& row) {
  return User{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
              sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5])};
}

APIToken ScanToken(const sql::Row& row) {
  return APIToken{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                  sql::AsText(row[3]), sql::AsText(row[4]), sql::AsOptText(row[5])};
}

Result<std::optional<User>> QueryUser(sql::Executor& db, const Context& ctx, std::string_view where,
                                      std::string_view arg, std::string_view prefix) {
  std::string q = fmt::format("SELECT {} FROM users WHERE {}", kUserColumns, where);
  return FindRow<User>(db, ctx, q, {sql::Text(arg)}, 6, prefix, ScanUser);
}

Result<int64_t> QueryCount(sql::Executor& db, const Context& ctx, std::string_view q,
                           std::string_view prefix, const sql::Args& args = {}) {
  OX_ASSIGN_OR_RETURN_WRAP(sql::ResultSet rs, db.Query(ctx, q, args), prefix);
  if (rs.empty()) return int64_t{0};
  return sql::AsInt(rs.rows[0][0]);
}

// Within `tx`: kErrLastAdmin when `id` is an administrator and no other one exists.
Status CheckNotLastAdmin(sql::Tx& tx, const Context& ctx, const User& user) {
  if (!IsAdmin(user)) return Status();
  OX_ASSIGN_OR_RETURN(int64_t admins,
                      QueryCount(tx, ctx, "SELECT COUNT(*) FROM users WHERE role = ?",
                                 "count admins", {sql::Text(kRoleAdmin)}));
  if (admins < 2) return Status::Of(kErrLastAdmin);
  return Status();
}

}  // namespace

// ---- UserRepo ----

Status UserRepo::Create(const Context& ctx, const User& u) {
  return db_
      ->Exec(ctx,
             "INSERT INTO users (id, email, password_hash, role, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {u.id, u.email, u.password_hash, u.role, u.created_at, u.updated_at})
      .Wrap("insert user");
}

Result<std::optional<User>> UserRepo::GetByEmail(const Context& ctx, std::string_view email) {
  return QueryUser(*db_, ctx, "email = ?", email, "get user by email");
}

Result<std::optional<User>> UserRepo::GetByID(const Context& ctx, std::string_view id) {
  return QueryUser(*db_, ctx, "id = ?", id, "get user by id");
}

Result<int64_t> UserRepo::Count(const Context& ctx) {
  return QueryCount(*db_, ctx, "SELECT COUNT(*) FROM users", "count users");
}

Result<int64_t> UserRepo::CountAdmins(const Context& ctx) {
  return QueryCount(*db_, ctx, "SELECT COUNT(*) FROM users WHERE role = ?", "count admins",
                    {sql::Text(kRoleAdmin)});
}

Result<std::optional<User>> UserRepo::FirstAdmin(const Context& ctx) {
  std::string q = fmt::format("SELECT {} FROM users WHERE role = ? ORDER BY created_at ASC LIMIT 1",
                              kUserColumns);
  return FindRow<User>(*db_, ctx, q, {sql::Text(kRoleAdmin)}, 6, "get first admin", ScanUser);
}

Result<std::vector<User>> UserRepo::ListAll(const Context& ctx) {
  return ListRows<User>(*db_, ctx,
                        fmt::format("SELECT {} FROM users ORDER BY created_at DESC", kUserColumns),
                        {}, 6, "list users", "scan user", ScanUser);
}

Status UserRepo::Update(const Context& ctx, std::string_view id, std::string_view email,
                        std::string_view role, std::string_view updated_at) {
  return ExecByKey(*db_, ctx, "UPDATE users SET email = ?, role = ?, updated_at = ? WHERE id = ?",
                   {sql::Text(email), sql::Text(role), sql::Text(updated_at), sql::Text(id)},
                   "update user", kErrUserNotFound);
}

Status UserRepo::UpdatePassword(const Context& ctx, std::string_view id,
                                std::string_view password_hash, std::string_view updated_at) {
  return ExecByKey(*db_, ctx, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                   {sql::Text(password_hash), sql::Text(updated_at), sql::Text(id)},
                   "update user password", kErrUserNotFound);
}

Status UserRepo::UpdatePasswordEndingSessions(const Context& ctx, std::string_view id,
                                              std::string_view password_hash,
                                              std::string_view updated_at,
                                              std::string_view keep_session_hash) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR(ExecByKey(*tx, ctx,
                               "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                               {sql::Text(password_hash), sql::Text(updated_at), sql::Text(id)},
                               "update user password", kErrUserNotFound));
  OX_RETURN_IF_ERROR(tx->Exec(ctx, "DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?",
                              {sql::Text(id), sql::Text(keep_session_hash)})
                         .Wrap("delete other sessions for user"));
  return tx->Commit();
}

Status UserRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM users WHERE id = ?", {sql::Text(id)}, "delete user",
                   kErrUserNotFound);
}

Status UserRepo::UpdateUnlessLastAdmin(const Context& ctx, std::string_view id,
                                       std::string_view email, std::string_view role,
                                       std::string_view updated_at) {
  // Immediate: the admin count read below must still hold when the update lands.
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  OX_ASSIGN_OR_RETURN(std::optional<User> user,
                      QueryUser(*tx, ctx, "id = ?", id, "get user by id"));
  if (!user) return Status::Of(kErrUserNotFound);
  if (role != kRoleAdmin) OX_RETURN_IF_ERROR(CheckNotLastAdmin(*tx, ctx, *user));
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult r,
      tx->Exec(ctx, "UPDATE users SET email = ?, role = ?, updated_at = ? WHERE id = ?",
               {sql::Text(email), sql::Text(role), sql::Text(updated_at), sql::Text(id)}),
      "update user");
  OX_RETURN_IF_ERROR(CheckAffected(r, kErrUserNotFound));
  return tx->Commit();
}

Status UserRepo::DeleteUnlessLastAdmin(const Context& ctx, std::string_view id) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  OX_ASSIGN_OR_RETURN(std::optional<User> user,
                      QueryUser(*tx, ctx, "id = ?", id, "get user by id"));
  if (!user) return Status::Of(kErrUserNotFound);
  OX_RETURN_IF_ERROR(CheckNotLastAdmin(*tx, ctx, *user));
  // Dependents first, as the references are not enforced by the database.
  struct Step {
    std::string_view sql;
    std::string_view prefix;
  };
  static constexpr Step kSteps[] = {
      {"DELETE FROM sessions WHERE user_id = ?", "delete sessions for user"},
      {"DELETE FROM api_tokens WHERE user_id = ?", "delete api tokens for user"},
      {"DELETE FROM table_permissions WHERE user_id = ?", "delete table permissions for user"},
      {"DELETE FROM user_groups WHERE user_id = ?", "delete group memberships for user"},
  };
  for (const Step& step : kSteps) {
    OX_RETURN_IF_ERROR_WRAP(tx->Exec(ctx, step.sql, {sql::Text(id)}).status(), step.prefix);
  }
  OX_ASSIGN_OR_RETURN_WRAP(sql::ExecResult r,
                           tx->Exec(ctx, "DELETE FROM users WHERE id = ?", {sql::Text(id)}),
                           "delete user");
  OX_RETURN_IF_ERROR(CheckAffected(r, kErrUserNotFound));
  return tx->Commit();
}

// ---- SessionRepo ----

Status SessionRepo::Create(const Context& ctx, const Session& s) {
  return db_
      ->Exec(ctx,
             "INSERT INTO sessions (id, user_id, token_hash, created_at, expires_at) "
             "VALUES (?, ?, ?, ?, ?)",
             {s.id, s.user_id, s.token_hash, s.created_at, s.expires_at})
      .Wrap("insert session");
}

Result<std::optional<Session>> SessionRepo::GetByTokenHash(const Context& ctx,
                                                           std::string_view token_hash,
                                                           std::string_view now) {
  return FindRow<Session>(*db_, ctx,
                          "SELECT id, user_id, token_hash, created_at, expires_at FROM sessions "
                          "WHERE token_hash = ? AND expires_at > ?",
                          {sql::Text(token_hash), sql::Text(now)}, 5, "get session by token hash",
                          [](const sql::Row& row) {
                            return Session{sql::AsText(row[0]), sql::AsText(row[1]),
                                           sql::AsText(row[2]), sql::AsText(row[3]),
                                           sql::AsText(row[4])};
                          });
}

Status SessionRepo::DeleteByTokenHash(const Context& ctx, std::string_view token_hash) {
  return db_->Exec(ctx, "DELETE FROM sessions WHERE token_hash = ?", {sql::Text(token_hash)})
      .Wrap("delete session");
}

Status SessionRepo::DeleteAllForUser(const Context& ctx, std::string_view user_id) {
  return db_->Exec(ctx, "DELETE FROM sessions WHERE user_id = ?", {sql::Text(user_id)})
      .Wrap("delete sessions for user");
}

// ---- ApiTokenRepo ----

Status ApiTokenRepo::Create(const Context& ctx, const APIToken& t) {
  return db_
      ->Exec(ctx,
             "INSERT INTO api_tokens (id, user_id, name, token_hash, created_at, last_used_at) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {t.id, t.user_id, t.name, t.token_hash, t.created_at, sql::Opt(t.last_used_at)})
      .Wrap("insert api token");
}

Result<std::optional<APIToken>> ApiTokenRepo::GetByTokenHash(const Context& ctx,
                                                             std::string_view token_hash) {
  std::string q = fmt::format("SELECT {} FROM api_tokens WHERE token_hash = ?", kTokenColumns);
  return FindRow<APIToken>(*db_, ctx, q, {sql::Text(token_hash)}, 6, "get api token by hash",
                           ScanToken);
}

Result<std::vector<APIToken>> ApiTokenRepo::ListForUser(const Context& ctx,
                                                        std::string_view user_id) {
  return ListRows<APIToken>(
      *db_, ctx,
      fmt::format("SELECT {} FROM api_tokens WHERE user_id = ? ORDER BY created_at DESC",
                  kTokenColumns),
      {sql::Text(user_id)}, 6, "list api tokens", "scan api token", ScanToken);
}

Status ApiTokenRepo::TouchLastUsed(const Context& ctx, std::string_view id, std::string_view at) {
  return db_
      ->Exec(ctx, "UPDATE api_tokens SET last_used_at = ? WHERE id = ?",
             {sql::Text(at), sql::Text(id)})
      .Wrap("touch api token last_used_at");
}

Result<int64_t> ApiTokenRepo::DeleteForUser(const Context& ctx, std::string_view id,
                                            std::string_view user_id) {
  OX_ASSIGN_OR_RETURN_WRAP(sql::ExecResult r,
                           db_->Exec(ctx, "DELETE FROM api_tokens WHERE id = ? AND user_id = ?",
                                     {sql::Text(id), sql::Text(user_id)}),
                           "delete api token");
  return r.rows_affected;
}

Result<int64_t> ApiTokenRepo::CountAdminTokens(const Context& ctx) {
  return QueryCount(*db_, ctx,
                    "SELECT COUNT(*) FROM api_tokens JOIN users ON users.id = api_tokens.user_id "
                    "WHERE users.role = ?",
                    "count admin api tokens", {sql::Text(kRoleAdmin)});
}

Status ApiTokenRepo::DeleteAllForUser(const Context& ctx, std::string_view user_id) {
  return db_->Exec(ctx, "DELETE FROM api_tokens WHERE user_id = ?", {sql::Text(user_id)})
      .Wrap("delete api tokens for user");
}

}  // namespace oxvane::metastore
