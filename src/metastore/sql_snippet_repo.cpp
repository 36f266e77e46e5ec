/*
 * Stores SQL snippets and makes ownership part of the WHERE clause of each read and change, so no
 * separate permission query is needed. Get and List share one column list and one row scanner.
 * Update and Delete report an unmatched row as kErrSqlSnippetNotFound, whereas Get returns an
 * empty optional.
 */
#include "metastore/sql_snippet_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// ScanSnippet reads these by position, so the order must match the fields of SqlSnippet. A new
// column also changes the count of 7 that Get and List pass.
constexpr std::string_view kSnippetColumns =
    "id, data_source_id, user_id, name, sql, created_at, updated_at";

SqlSnippet ScanSnippet(const sql::Row& row) {
  return SqlSnippet{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                    sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5]),
                    sql::AsText(row[6])};
}

}  // namespace

Status SqlSnippetRepo::Create(const Context& ctx, const SqlSnippet& s) {
  // The insert spells out its own columns instead of using kSnippetColumns; a new column has to be
  // added here, to the placeholders and to the values.
  return db_
      ->Exec(ctx,
             "INSERT INTO sql_snippets (id, data_source_id, user_id, name, sql, created_at, "
             "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {s.id, s.data_source_id, s.user_id, s.name, s.sql, s.created_at, s.updated_at})
      .Wrap("insert sql snippet");
}

Result<std::optional<SqlSnippet>> SqlSnippetRepo::Get(const Context& ctx, std::string_view id,
                                                      std::string_view user_id) {
  // Formatting inserts the constant column list alone; the ID and the user are bound as
  // parameters.
  std::string q =
      fmt::format("SELECT {} FROM sql_snippets WHERE id = ? AND user_id = ?", kSnippetColumns);
  return FindRow<SqlSnippet>(*db_, ctx, q, {sql::Text(id), sql::Text(user_id)}, 7,
                             "get sql snippet", ScanSnippet);
}

Result<std::vector<SqlSnippet>> SqlSnippetRepo::List(const Context& ctx,
                                                     std::string_view data_source_id,
                                                     std::string_view user_id) {
  // updated_at is sorted as text, so newest first holds as long as callers write times in one form
  // that sorts by time. Snippets with equal times have no fixed order.
  return ListRows<SqlSnippet>(
      *db_, ctx,
      fmt::format("SELECT {} FROM sql_snippets WHERE data_source_id = ? AND user_id = ? "
                  "ORDER BY updated_at DESC",
                  kSnippetColumns),
      {sql::Text(data_source_id), sql::Text(user_id)}, 7, "list sql snippets", "scan sql snippet",
      ScanSnippet);
}

Status SqlSnippetRepo::Update(const Context& ctx, std::string_view id, std::string_view user_id,
                              std::string_view name, std::string_view sql_text,
                              std::string_view updated_at) {
  // The values follow the placeholders, not the parameter list: the three new values come first
  // and the two keys last. The data source and created_at stay as they were.
  return ExecByKey(*db_, ctx,
                   "UPDATE sql_snippets SET name = ?, sql = ?, updated_at = ? "
                   "WHERE id = ? AND user_id = ?",
                   {sql::Text(name), sql::Text(sql_text), sql::Text(updated_at), sql::Text(id),
                    sql::Text(user_id)},
                   "update sql snippet", kErrSqlSnippetNotFound);
}

Status SqlSnippetRepo::Delete(const Context& ctx, std::string_view id, std::string_view user_id) {
  // Deleting the same snippet twice gives the not-found error the second time.
  return ExecByKey(*db_, ctx, "DELETE FROM sql_snippets WHERE id = ? AND user_id = ?",
                   {sql::Text(id), sql::Text(user_id)}, "delete sql snippet",
                   kErrSqlSnippetNotFound);
}

}  // namespace oxvane::metastore
