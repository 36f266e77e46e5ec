/*
 * Stores the links between two columns and the junction table that holds their pairs, and reads
 * them back with the current names of both columns. The reads that return links share one SELECT
 * and one scanner of ten columns. Only the listing by table goes through the optional cache; the
 * other reads query the database each time.
 */
#include "metastore/link_def_repo.h"
#include "metastore/common.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// meta_columns is joined twice, as ca and cb, to name each side. Both are inner joins, so a link
// with a missing column row is not returned. The text ends in a space because callers append their
// WHERE directly.
constexpr std::string_view kLinkSelect =
    "SELECT l.id, l.meta_table_a_id, l.meta_column_a_id, ca.column_name, l.meta_table_b_id, "
    "l.meta_column_b_id, cb.column_name, l.junction_meta_table_id, l.junction_column_a_name, "
    "l.junction_column_b_name FROM link_defs l "
    "JOIN meta_columns ca ON ca.id = l.meta_column_a_id "
    "JOIN meta_columns cb ON cb.id = l.meta_column_b_id ";

// The indexes follow kLinkSelect; 3 and 6 are the joined column names, the rest come from
// link_defs.
LinkDef ScanLinkDef(const sql::Row& r) {
  return LinkDef{.id = sql::AsText(r[0]),
                 .meta_table_a_id = sql::AsText(r[1]),
                 .meta_column_a_id = sql::AsText(r[2]),
                 .column_a_name = sql::AsText(r[3]),
                 .meta_table_b_id = sql::AsText(r[4]),
                 .meta_column_b_id = sql::AsText(r[5]),
                 .column_b_name = sql::AsText(r[6]),
                 .junction_meta_table_id = sql::AsText(r[7]),
                 .junction_column_a_name = sql::AsText(r[8]),
                 .junction_column_b_name = sql::AsText(r[9])};
}

}  // namespace

Status LinkDefRepo::Create(const Context& ctx, const LinkDef& def) const {
  return InsertLinkDef(*db_, ctx, def);
}

// Takes any executor, so the insert can take part in a caller's transaction. column_a_name and
// column_b_name are not stored: the reads fetch them from meta_columns, so renaming a column needs
// no change here. The junction's column names are stored and do not follow a rename.
Status InsertLinkDef(sql::Executor& ex, const Context& ctx, const LinkDef& def) {
  return ExecWrap(ex, ctx,
                  "INSERT INTO link_defs (id, meta_table_a_id, meta_column_a_id, "
                  "meta_table_b_id, meta_column_b_id, junction_meta_table_id, "
                  "junction_column_a_name, junction_column_b_name) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                  {sql::Text(def.id), sql::Text(def.meta_table_a_id),
                   sql::Text(def.meta_column_a_id), sql::Text(def.meta_table_b_id),
                   sql::Text(def.meta_column_b_id), sql::Text(def.junction_meta_table_id),
                   sql::Text(def.junction_column_a_name), sql::Text(def.junction_column_b_name)},
                  "insert link def");
}

// Without a cache ListKept gets a null pointer. The database read is passed as a function, so it
// runs only when ListKept calls it.
Result<std::vector<LinkDef>> LinkDefRepo::ListForTable(const Context& ctx,
                                                       std::string_view table_id) const {
  return ListKept(cache_ ? &cache_->links : nullptr, table_id,
                  [&] { return ReadForTable(ctx, table_id); });
}

// Finds the table on either side, hence the same ID bound twice. A link from a table to itself
// matches both conditions but is still one row and comes once.
Result<std::vector<LinkDef>> LinkDefRepo::ReadForTable(const Context& ctx,
                                                       std::string_view table_id) const {
  return ListRows<LinkDef>(
      *db_, ctx, fmt::format("{}WHERE l.meta_table_a_id = ? OR l.meta_table_b_id = ?", kLinkSelect),
      {sql::Text(table_id), sql::Text(table_id)}, 10, "list link defs", "scan link def",
      ScanLinkDef);
}

Result<std::vector<LinkDef>> LinkDefRepo::ListForJunctionTable(const Context& ctx,
                                                               std::string_view table_id) const {
  return ListRows<LinkDef>(
      *db_, ctx, fmt::format("{}WHERE l.junction_meta_table_id = ?", kLinkSelect),
      {sql::Text(table_id)}, 10, "list link defs by junction table", "scan link def", ScanLinkDef);
}

// The column may be on either side. The query has no ORDER BY, so if several links name the
// column, which one is returned is not defined.
Result<std::optional<LinkDef>> LinkDefRepo::FindByColumnID(const Context& ctx,
                                                           std::string_view column_id) const {
  auto rs = db_->Query(
      ctx,
      fmt::format("{}WHERE l.meta_column_a_id = ? OR l.meta_column_b_id = ? LIMIT 1", kLinkSelect),
      {sql::Text(column_id), sql::Text(column_id)});
  if (!rs.ok()) return rs.Wrap("find link def");
  // No link is a normal result and must be handled before rows[0] is read.
  if (rs->rows.empty()) return std::optional<LinkDef>();
  // The scanner reads up to index 9, so the width is checked first.
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, 10), "find link def");
  return std::optional<LinkDef>(ScanLinkDef(rs->rows[0]));
}

// DISTINCT drops the repeats of links that share a junction table; the set then gives callers
// sorted IDs and quick membership tests.
Result<std::set<std::string>> LinkDefRepo::ListJunctionTableIDs(const Context& ctx) const {
  OX_ASSIGN_OR_RETURN(
      auto ids,
      ListRows<std::string>(*db_, ctx, "SELECT DISTINCT junction_meta_table_id FROM link_defs", {},
                            1, "list junction table ids", "scan junction table id",
                            [](const sql::Row& r) { return sql::AsText(r[0]); }));
  return std::set<std::string>(ids.begin(), ids.end());
}

// Removes only the definition; the junction table and its rows are not touched here. No not-found
// error is passed along, so an unknown ID is not reported as one.
Status LinkDefRepo::Delete(const Context& ctx, std::string_view id) const {
  return ExecWrap(*db_, ctx, "DELETE FROM link_defs WHERE id = ?", {sql::Text(id)},
                  "delete link def");
}

}  // namespace oxvane::metastore
