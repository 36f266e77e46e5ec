/*
 * Writes formula definitions and lists them by table. Writes go straight to the database, while a
 * listing goes through the formula cache when the repository has one and runs the query otherwise.
 * The referenced column IDs are held in one text column as an encoded list, which both writers
 * encode and the listing decodes.
 */
#include "metastore/formula_def_repo.h"

#include <unordered_map>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {

Status FormulaDefRepo::Create(const Context& ctx, const FormulaDef& def) const {
  return InsertFormulaDef(*db_, ctx, def);
}

// Takes the executor as an argument, so the same insert can run on a handle or on another executor
// the caller supplies; Create passes the repository's own handle.
Status InsertFormulaDef(sql::Executor& ex, const Context& ctx, const FormulaDef& def) {
  return ExecWrap(ex, ctx,
                  "INSERT INTO formula_defs (id, meta_column_id, expression, "
                  "referenced_meta_column_ids) VALUES (?, ?, ?, ?)",
                  {sql::Text(def.id), sql::Text(def.meta_column_id), sql::Text(def.expression),
                   EncodeStringList(def.referenced_meta_column_ids)},
                  "insert formula def");
}

Status FormulaDefRepo::UpdateExpression(const Context& ctx, std::string_view column_id,
                                        std::string_view expression,
                                        std::span<const std::string> referenced_column_ids) const {
  // The values bind by position, so the column ID comes last, to match the WHERE clause.
  return UpdateByColumn(
      *db_, ctx,
      "UPDATE formula_defs SET expression = ?, referenced_meta_column_ids = ? "
      "WHERE meta_column_id = ?",
      {sql::Text(expression), EncodeStringList(referenced_column_ids), sql::Text(column_id)},
      "update formula def");
}

Result<std::vector<FormulaDef>> FormulaDefRepo::ListForTable(const Context& ctx,
                                                             std::string_view table_id) const {
  // With no cache a null pointer is handed on in place of the formula cache. The lambda holds
  // references to the arguments, so it must not outlive this call.
  return ListKept(cache_ ? &cache_->formulas : nullptr, table_id,
                  [&] { return ReadForTable(ctx, table_id); });
}

Result<std::vector<FormulaDef>> FormulaDefRepo::ReadForTable(const Context& ctx,
                                                             std::string_view table_id) const {
  // The table is known only through meta_columns, so the join both selects the rows and supplies
  // the joined column_name. A definition whose column row is gone drops out of the listing.
  auto rs = db_->Query(ctx,
                       "SELECT f.id, f.meta_column_id, c.column_name, f.expression, "
                       "f.referenced_meta_column_ids FROM formula_defs f "
                       "JOIN meta_columns c ON c.id = f.meta_column_id WHERE c.meta_table_id = ?",
                       {sql::Text(table_id)});
  if (!rs.ok()) return rs.Wrap("list formula defs");
  std::vector<FormulaDef> out;
  if (rs->rows.empty()) return out;
  // The loop below reads r[0] to r[4] by position, so this count must change along with the SELECT
  // list.
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, 5), "scan formula def");
  for (const sql::Row& r : rs->rows) {
    FormulaDef d{.id = sql::AsText(r[0]),
                 .meta_column_id = sql::AsText(r[1]),
                 .column_name = sql::AsText(r[2]),
                 .expression = sql::AsText(r[3]),
                 .referenced_meta_column_ids = {}};
    // One list that can't be decoded fails the whole listing, and no partial result is returned.
    // Text that decodes to no list leaves the references empty.
    auto refs = DecodeStringList(sql::AsText(r[4]));
    if (!refs.ok()) return refs.Wrap("unmarshal referenced_meta_column_ids");
    if (*refs) d.referenced_meta_column_ids = std::move(**refs);
    out.push_back(std::move(d));
  }
  return out;
}

}  // namespace oxvane::metastore
