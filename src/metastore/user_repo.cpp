/*
 * Reads and writes the rows of the users table, and guards two rules that take more than one
 * statement: an administrator must remain, and an address must not be held by another user in
 * other letter case. Plain methods run one statement on the shared handle. Guarded ones open a
 * transaction, hand it to the same helpers in place of the handle and commit last, so a refusal or
 * error returns before the commit. Reads of whole users share one column order, which ScanUserAt
 * decodes by position.
 */
#include "metastore/user_repo.h"

#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// The order must match UserColumnsOf and the offsets in ScanUserAt. The seven names also match the
// 7 passed to FindRow and ListRows, so a new column means changing all of these together.
constexpr std::string_view kUserColumns =
    "id, email, password_hash, role, created_at, updated_at, version";

// Needs a non-NULL id in column 0: ScanUserAt returns nullopt for a NULL one, and the result is
// dereferenced unchecked.
User ScanUser(const sql::Row& row) { return *ScanUserAt(row, 0); }

// `where` is pasted into the statement, so it must be fixed text with exactly one placeholder,
// which `arg` fills. Outside values belong in `arg` only.
Result<std::optional<User>> QueryUser(sql::Executor& db, const Context& ctx, std::string_view where,
                                      std::string_view arg, std::string_view prefix) {
  std::string q = fmt::format("SELECT {} FROM users WHERE {}", kUserColumns, where);
  return FindRow<User>(db, ctx, q, {sql::Text(arg)}, 7, prefix, ScanUser);
}

// The count is the first column of the first row. A result without rows gives 0, which also keeps
// rows[0] from being read when it does not exist.
Result<int64_t> QueryCount(sql::Executor& db, const Context& ctx, std::string_view q,
                           std::string_view prefix, const sql::Args& args = {}) {
  OX_ASSIGN_OR_RETURN_WRAP(sql::ResultSet rs, db.Query(ctx, q, args), prefix);
  if (rs.empty()) return int64_t{0};
  return sql::AsInt(rs.rows[0][0]);
}

// Takes an Executor, so it runs alone or inside a transaction. The version is not in the column
// list: u.version is ignored and the database fills in the column.
Status InsertUser(sql::Executor& db, const Context& ctx, const User& u) {
  return db
      .Exec(ctx,
            "INSERT INTO users (id, email, password_hash, role, created_at, updated_at) "
            "VALUES (?, ?, ?, ?, ?, ?)",
            {u.id, u.email, u.password_hash, sql::Text(u.role.text()), u.created_at, u.updated_at})
      .Wrap("insert user");
}

// The first user but `except_id` whose e-mail equals `email` in any case of
// its ASCII letters.
Result<std::optional<User>> QueryEmailHolder(sql::Executor& db, const Context& ctx,
                                             std::string_view email, std::string_view except_id) {
  // NOCASE folds only A to Z, so "É" and "é" still count as different. Several users may match;
  // ordering by created_at and then id makes the one returned predictable.
  std::string q = fmt::format(
      "SELECT {} FROM users WHERE email = ? COLLATE NOCASE AND id <> ? ORDER BY created_at, id "
      "LIMIT 1",
      kUserColumns);
  return FindRow<User>(db, ctx, q, {sql::Text(email), sql::Text(except_id)}, 7,
                       "find user by email", ScanUser);
}

// Within `tx`: kErrLastAdmin when `id` is an administrator and no other one exists.
Status CheckNotLastAdmin(sql::Tx& tx, const Context& ctx, const User& user) {
  // A user who is no administrator can go without lowering the count, so no query is needed.
  if (!IsAdmin(user)) return Status();
  OX_ASSIGN_OR_RETURN(int64_t admins,
                      QueryCount(tx, ctx, "SELECT COUNT(*) FROM users WHERE role = ?",
                                 "count admins", {sql::Text(kRoleAdmin)}));
  // The count includes `user`, whose row is still unchanged: 2 leaves one administrator after the
  // change and passes, 1 would leave none and is refused.
  if (admins < 2) return Status::Of(kErrLastAdmin);
  return Status();
}

}  // namespace

// The alias is inserted as SQL text, so it must be a plain identifier from code. "u" gives "u.id,
// u.email" and so on, in the order ScanUserAt expects.
std::string UserColumnsOf(std::string_view alias) {
  return fmt::format(
      "{0}.id, {0}.email, {0}.password_hash, {0}.role, {0}.created_at, {0}.updated_at, "
      "{0}.version",
      alias);
}

// Reads seven columns starting at `first`: with first = 3 these are columns 3 to 9, and the row
// must be that wide. A NULL id alone decides that there is no user.
std::optional<User> ScanUserAt(const sql::Row& row, size_t first) {
  if (sql::IsNull(row[first])) return std::nullopt;
  return User{sql::AsText(row[first]),     sql::AsText(row[first + 1]),
              sql::AsText(row[first + 2]), StoredRole::FromText(sql::AsText(row[first + 3])),
              sql::AsText(row[first + 4]), sql::AsText(row[first + 5]),
              sql::AsInt(row[first + 6])};
}

Status UserRepo::Create(const Context& ctx, const User& u) { return InsertUser(*db_, ctx, u); }

// Compares without NOCASE, so a spelling in other letter case that FindEmailHolder would match is
// not asked for here.
Result<std::optional<User>> UserRepo::GetByEmail(const Context& ctx, std::string_view email) {
  return QueryUser(*db_, ctx, "email = ?", email, "get user by email");
}

Result<std::optional<User>> UserRepo::FindEmailHolder(const Context& ctx, std::string_view email,
                                                      std::string_view except_id) {
  return QueryEmailHolder(*db_, ctx, email, except_id);
}

Status UserRepo::CreateUnlessEmailTaken(const Context& ctx, const User& u) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  // Looks through the transaction, not *db_, so that the check and the insert see the same state.
  // Excluding u.id means a row with the same id is not reported as a taken address but left to the
  // insert.
  OX_ASSIGN_OR_RETURN(std::optional<User> holder, QueryEmailHolder(*tx, ctx, u.email, u.id));
  if (holder) return Status::Of(kErrEmailTaken);
  OX_RETURN_IF_ERROR(InsertUser(*tx, ctx, u));
  return tx->Commit();
}

Result<std::optional<User>> UserRepo::GetByID(const Context& ctx, std::string_view id) {
  return QueryUser(*db_, ctx, "id = ?", id, "get user by id");
}

Result<int64_t> UserRepo::Count(const Context& ctx) {
  return QueryCount(*db_, ctx, "SELECT COUNT(*) FROM users", "count users");
}

// The number may be outdated once returned. A decision to demote or delete needs CheckNotLastAdmin
// inside the writing transaction instead.
Result<int64_t> UserRepo::CountAdmins(const Context& ctx) {
  return QueryCount(*db_, ctx, "SELECT COUNT(*) FROM users WHERE role = ?", "count admins",
                    {sql::Text(kRoleAdmin)});
}

Result<std::optional<User>> UserRepo::FirstAdmin(const Context& ctx) {
  std::string q = fmt::format("SELECT {} FROM users WHERE role = ? ORDER BY created_at ASC LIMIT 1",
                              kUserColumns);
  return FindRow<User>(*db_, ctx, q, {sql::Text(kRoleAdmin)}, 7, "get first admin", ScanUser);
}

Result<std::vector<User>> UserRepo::ListAll(const Context& ctx) {
  return ListRows<User>(*db_, ctx,
                        fmt::format("SELECT {} FROM users ORDER BY created_at DESC", kUserColumns),
                        {}, 7, "list users", "scan user", ScanUser);
}

// Checks neither the last administrator nor the address; UpdateUnlessLastAdmin does. The version
// is raised in SQL from the stored value, so two concurrent updates starting at 3 end at 5.
Status UserRepo::Update(const Context& ctx, std::string_view id, std::string_view email,
                        const StoredRole& role, std::string_view updated_at) {
  return ExecByKey(
      *db_, ctx,
      "UPDATE users SET email = ?, role = ?, updated_at = ?, version = version + 1 WHERE id = ?",
      {sql::Text(email), sql::Text(role.text()), sql::Text(updated_at), sql::Text(id)},
      "update user", kErrUserNotFound);
}

// Leaves the version alone, and sessions and API tokens as well; UpdatePasswordEndingSessions also
// removes those.
Status UserRepo::UpdatePassword(const Context& ctx, std::string_view id,
                                std::string_view password_hash, std::string_view updated_at) {
  return ExecByKey(*db_, ctx, "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                   {sql::Text(password_hash), sql::Text(updated_at), sql::Text(id)},
                   "update user password", kErrUserNotFound);
}

Status UserRepo::UpdatePasswordEndingSessions(const Context& ctx, std::string_view id,
                                              std::string_view password_hash,
                                              std::string_view updated_at,
                                              std::string_view keep_session_hash,
                                              bool end_api_tokens) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  // Comes first so that an unknown id ends the call with kErrUserNotFound before any session or
  // token is deleted.
  OX_RETURN_IF_ERROR(ExecByKey(*tx, ctx,
                               "UPDATE users SET password_hash = ?, updated_at = ? WHERE id = ?",
                               {sql::Text(password_hash), sql::Text(updated_at), sql::Text(id)},
                               "update user password", kErrUserNotFound));
  // Spares only a session of this user with the given hash; if none has it, all of the user's
  // sessions go.
  OX_RETURN_IF_ERROR(tx->Exec(ctx, "DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?",
                              {sql::Text(id), sql::Text(keep_session_hash)})
                         .Wrap("delete other sessions for user"));
  if (end_api_tokens) {
    OX_RETURN_IF_ERROR(tx->Exec(ctx, "DELETE FROM api_tokens WHERE user_id = ?", {sql::Text(id)})
                           .Wrap("delete api tokens for user"));
  }
  return tx->Commit();
}

Status UserRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM users WHERE id = ?", {sql::Text(id)}, "delete user",
                   kErrUserNotFound);
}

Status UserRepo::UpdateUnlessLastAdmin(const Context& ctx, std::string_view id,
                                       std::string_view email, const StoredRole& role,
                                       std::string_view updated_at) {
  // Immediate: the admin count read below must still hold when the update lands.
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  // Both checks below judge this stored row, read in the transaction, and not what the caller last
  // saw.
  OX_ASSIGN_OR_RETURN(std::optional<User> user,
                      QueryUser(*tx, ctx, "id = ?", id, "get user by id"));
  if (!user) return Status::Of(kErrUserNotFound);
  // Any role but kAdmin counts as a demotion, including a stored text that names no role. Keeping
  // an administrator in the role skips the count.
  if (role != Role::kAdmin) OX_RETURN_IF_ERROR(CheckNotLastAdmin(*tx, ctx, *user));
  // An unchanged address is not checked, so a user whose address already differs from another's
  // only in letter case can still get a new role. Changing the case of one's own address passes
  // too, as `id` is excluded.
  if (email != user->email) {
    OX_ASSIGN_OR_RETURN(std::optional<User> holder, QueryEmailHolder(*tx, ctx, email, id));
    if (holder) return Status::Of(kErrEmailTaken);
  }
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult r,
      tx->Exec(ctx,
               "UPDATE users SET email = ?, role = ?, updated_at = ?, version = version + 1 WHERE "
               "id = ?",
               {sql::Text(email), sql::Text(role.text()), sql::Text(updated_at), sql::Text(id)}),
      "update user");
  OX_RETURN_IF_ERROR(CheckAffected(r, kErrUserNotFound));
  return tx->Commit();
}

Status UserRepo::DeleteUnlessLastAdmin(const Context& ctx, std::string_view id) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  OX_ASSIGN_OR_RETURN(std::optional<User> user,
                      QueryUser(*tx, ctx, "id = ?", id, "get user by id"));
  if (!user) return Status::Of(kErrUserNotFound);
  // Runs before the first DELETE, while the user's own row is still part of the count.
  OX_RETURN_IF_ERROR(CheckNotLastAdmin(*tx, ctx, *user));
  // Dependents first, as the references are not enforced by the database.
  struct Step {
    // Has one placeholder, bound to the user's id.
    std::string_view sql;
    std::string_view prefix;
  };
  // A new table that refers to users by id needs its own entry here, or its rows would outlive the
  // user.
  static constexpr Step kSteps[] = {
      {"DELETE FROM sessions WHERE user_id = ?", "delete sessions for user"},
      {"DELETE FROM api_tokens WHERE user_id = ?", "delete api tokens for user"},
      {"DELETE FROM table_permissions WHERE user_id = ?", "delete table permissions for user"},
      {"DELETE FROM user_groups WHERE user_id = ?", "delete group memberships for user"},
  };
  // The first failing step ends the call before the commit, and its prefix tells which table
  // failed.
  for (const Step& step : kSteps) {
    OX_RETURN_IF_ERROR_WRAP(tx->Exec(ctx, step.sql, {sql::Text(id)}).status(), step.prefix);
  }
  OX_ASSIGN_OR_RETURN_WRAP(sql::ExecResult r,
                           tx->Exec(ctx, "DELETE FROM users WHERE id = ?", {sql::Text(id)}),
                           "delete user");
  OX_RETURN_IF_ERROR(CheckAffected(r, kErrUserNotFound));
  return tx->Commit();
}

}  // namespace oxvane::metastore
