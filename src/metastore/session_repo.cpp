/*
 * Maps sign-in sessions to rows of the sessions table. Create stores the digest it is handed, the
 * lookup and the single delete find the row again by that digest, and the bulk delete goes by
 * user. Reading filters out expired rows but leaves them in the table.
 */
#include "metastore/session_repo.h"

#include "metastore/repo_sql.h"

namespace oxvane::metastore {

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
  // The comparison is strict, so a session whose expires_at equals `now` already reads as none.
  return FindRow<Session>(*db_, ctx,
                          "SELECT id, user_id, token_hash, created_at, expires_at FROM sessions "
                          "WHERE token_hash = ? AND expires_at > ?",
                          {sql::Text(token_hash), sql::Text(now)}, 5, "get session by token hash",
                          [](const sql::Row& row) {
                            // Fields are filled by position: the SELECT list must keep the field
                            // order of Session. All five are text, so a swapped pair would still
                            // compile.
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

}  // namespace oxvane::metastore
