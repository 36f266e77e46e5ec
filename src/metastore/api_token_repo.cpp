/*
 * Stores API tokens and finds them again by digest, by user or by name. The request path is
 * GetWithOwnerByTokenHash, which reads a token and its user in one joined row and can answer from
 * the shared cache; the other methods go straight to the database. Rows become structs by column
 * position, so each SELECT list and its scanner must change together.
 */
#include "metastore/api_token_repo.h"

#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"
#include "metastore/user_repo.h"

namespace oxvane::metastore {
namespace {

// The order is the contract with ScanToken, and the callers pass its length, 6, as the expected
// row width.
constexpr std::string_view kTokenColumns =
    "id, user_id, name, token_hash, created_at, last_used_at";

// Reads positions 0 to 5 and ignores the rest, so it also fits the wider joined row of
// GetWithOwnerByTokenHash.
APIToken ScanToken(const sql::Row& row) {
  return APIToken{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                  sql::AsText(row[3]), sql::AsText(row[4]), sql::AsOptText(row[5])};
}

}  // namespace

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

Result<std::shared_ptr<const TokenWithOwner>> ApiTokenRepo::GetWithOwnerByTokenHash(
    const Context& ctx, std::string_view token_hash) {
  // Built once, on the first call. The LEFT JOIN keeps a token whose user row is gone; an inner
  // join would make it look like an unknown digest.
  static const std::string kSql = fmt::format(
      "SELECT t.id, t.user_id, t.name, t.token_hash, t.created_at, t.last_used_at, "
      "{} FROM api_tokens t LEFT JOIN users u ON u.id = t.user_id WHERE t.token_hash = ?",
      UserColumnsOf("u"));
  auto read = [&] {
    return FindRow<TokenWithOwner>(*db_, ctx, kSql, {sql::Text(token_hash)}, 13,
                                   "get api token by hash", [](const sql::Row& row) {
                                     // Token columns fill positions 0 to 5, so the user's columns
                                     // start at 6 and bring the width to 13. A new column on
                                     // either side shifts these numbers.
                                     return TokenWithOwner{ScanToken(row), ScanUserAt(row, 6)};
                                   });
  };
  return FindShared(cache_ ? &cache_->tokens : nullptr, token_hash, read);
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
  // The affected row count is dropped, so an unknown id still gives success.
  return db_
      ->Exec(ctx, "UPDATE api_tokens SET last_used_at = ? WHERE id = ?",
             {sql::Text(at), sql::Text(id)})
      .Wrap("touch api token last_used_at");
}

Result<int64_t> ApiTokenRepo::DeleteForUser(const Context& ctx, std::string_view id,
                                            std::string_view user_id) {
  // Ownership is tested inside the DELETE itself, so no separate read is needed and another user's
  // token simply counts as 0 rows.
  OX_ASSIGN_OR_RETURN_WRAP(sql::ExecResult r,
                           db_->Exec(ctx, "DELETE FROM api_tokens WHERE id = ? AND user_id = ?",
                                     {sql::Text(id), sql::Text(user_id)}),
                           "delete api token");
  return r.rows_affected;
}

Result<int64_t> ApiTokenRepo::CountAdminTokens(const Context& ctx) {
  // The inner join leaves out tokens without a user row, and the role is the one stored when the
  // query runs.
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ResultSet rs,
      db_->Query(ctx,
                 "SELECT COUNT(*) FROM api_tokens JOIN users ON users.id = api_tokens.user_id "
                 "WHERE users.role = ?",
                 {sql::Text(kRoleAdmin)}),
      "count admin api tokens");
  return rs.empty() ? int64_t{0} : sql::AsInt(rs.rows[0][0]);
}

Status ApiTokenRepo::DeleteAllForUser(const Context& ctx, std::string_view user_id) {
  return db_->Exec(ctx, "DELETE FROM api_tokens WHERE user_id = ?", {sql::Text(user_id)})
      .Wrap("delete api tokens for user");
}

Result<int64_t> ApiTokenRepo::DeleteByName(const Context& ctx, std::string_view name) {
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult r, db_->Exec(ctx, "DELETE FROM api_tokens WHERE name = ?", {sql::Text(name)}),
      "delete api tokens by name");
  return r.rows_affected;
}

}  // namespace oxvane::metastore
