/*
 * Turns raw catalogue rows into the records of the introspection results. Each reader walks a
 * result set once, takes mandatory cells through RequiredText and stops at the first NULL among
 * them, so a caller gets a complete list or an error. Foreign keys and indexes span several rows
 * and are therefore put together in a second pass, where row order matters; entries that cannot be
 * described by column names are logged and left out.
 */
#include "introspect/catalog_rows.h"

#include <map>

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace oxvane::introspect::internal {

Result<std::string> RequiredText(const sql::Row& row, size_t i, std::string_view scan_prefix) {
  // A row that is too short counts as NULL. The message counts columns from 1, so i = 0 reports
  // "column 1 is NULL".
  if (i >= row.size() || sql::IsNull(row[i])) {
    return Status::Error(fmt::format("column {} is NULL", i + 1)).Wrap(scan_prefix);
  }
  return sql::AsText(row[i]);
}

Result<std::vector<std::string>> QueryNames(sql::Db& db, const Context& ctx, std::string_view sql,
                                            const sql::Args& args, std::string_view list_prefix,
                                            std::string_view scan_prefix) {
  OX_ASSIGN_OR_RETURN_WRAP(sql::ResultSet rs, db.Query(ctx, sql, args), list_prefix);
  std::vector<std::string> names;
  names.reserve(rs.rows.size());
  for (const sql::Row& row : rs.rows) {
    OX_ASSIGN_OR_RETURN(std::string name, RequiredText(row, 0, scan_prefix));
    names.push_back(std::move(name));
  }
  return names;
}

// Takes the names by value so that each string can be moved into its record; the schema is copied
// into every one.
std::vector<TableInfo> TablesOf(std::string_view schema, std::vector<std::string> names) {
  std::vector<TableInfo> out;
  out.reserve(names.size());
  for (std::string& n : names) out.push_back(TableInfo{std::string(schema), std::move(n)});
  return out;
}

Result<std::vector<ForeignKeyInfo>> ReadForeignKeys(const sql::ResultSet& rs,
                                                    std::string_view schema, std::string_view table,
                                                    const ForeignKeyColumns& at) {
  std::vector<ForeignKeyInfo> out;
  out.reserve(rs.rows.size());
  for (const sql::Row& row : rs.rows) {
    ForeignKeyInfo fk;
    OX_ASSIGN_OR_RETURN(fk.column_name, RequiredText(row, at.column, "scan foreign key"));
    if (at.ref_schema) {
      OX_ASSIGN_OR_RETURN(fk.ref_schema, RequiredText(row, *at.ref_schema, "scan foreign key"));
    } else {
      fk.ref_schema = std::string(schema);
    }
    OX_ASSIGN_OR_RETURN(fk.ref_table, RequiredText(row, at.ref_table, "scan foreign key"));
    // SQLite's "REFERENCES parent" without a column list names no target.
    if (sql::IsNull(row[at.ref_column])) {
      LogSkippedForeignKey(schema, table, fk.column_name, fk.ref_table);
      continue;
    }
    fk.ref_column_name = sql::AsText(row[at.ref_column]);
    // Kept as text, since the grouping below only compares keys for equality.
    fk.key = sql::AsText(row[at.key]);
    out.push_back(std::move(fk));
  }
  // Sets key_size on each run of neighbouring rows with the same key: keys a, a, b give sizes 2,
  // 2, 1. Only neighbours are compared, so the rows of one constraint must arrive together; a, b,
  // a would count as three keys of size 1.
  for (size_t from = 0; from < out.size();) {
    size_t to = from + 1;
    while (to < out.size() && out[to].key == out[from].key) ++to;
    for (size_t i = from; i < to; ++i) out[i].key_size = to - from;
    from = to;
  }
  return out;
}

Result<std::vector<IndexKeyRow>> ReadIndexKeyRows(const sql::ResultSet& rs,
                                                  bool flag_is_non_unique) {
  std::vector<IndexKeyRow> rows;
  rows.reserve(rs.rows.size());
  for (const sql::Row& row : rs.rows) {
    IndexKeyRow r;
    OX_ASSIGN_OR_RETURN(r.index_name, RequiredText(row, 0, "scan index"));
    r.column_name = sql::AsOptText(row[1]);
    // The comparison negates the flag only when flag_is_non_unique is set: a non-unique flag of 0
    // gives 0 != 1, so unique, while a plain unique flag of 1 gives 1 != 0, also unique.
    r.is_unique = sql::AsBool(row[2]) != flag_is_non_unique;
    rows.push_back(std::move(r));
  }
  return rows;
}

// Collects all indexes first and filters afterwards. Rows (i1, a), (i1, b), (i2, NULL) become two
// entries in `out`; i2 is then logged and dropped, leaving i1 with columns a and b.
std::vector<IndexInfo> GroupIndexRows(const std::vector<IndexKeyRow>& rows, std::string_view schema,
                                      std::string_view table) {
  std::vector<IndexInfo> out;
  // Maps an index name to its place in `out`. A number stays valid when the vector grows, which a
  // pointer or reference would not.
  std::map<std::string, size_t, std::less<>> position;
  // Runs parallel to `out`: both grow in the same branch, so one position serves for both.
  std::vector<bool> has_expression;
  for (const IndexKeyRow& r : rows) {
    auto it = position.find(r.index_name);
    if (it == position.end()) {
      it = position.emplace(r.index_name, out.size()).first;
      out.push_back(IndexInfo{r.index_name, {}, r.is_unique});
      has_expression.push_back(false);
    }
    if (r.column_name) {
      out[it->second].columns.push_back(*r.column_name);
    } else {
      has_expression[it->second] = true;
    }
  }
  std::vector<IndexInfo> kept;
  kept.reserve(out.size());
  for (size_t i = 0; i < out.size(); ++i) {
    // Decided only after all rows are read, because the expression may follow ordinary columns.
    // This also logs an index once, however many expression parts it has.
    if (has_expression[i]) {
      LogSkippedIndex(schema, table, out[i].name);
      continue;
    }
    kept.push_back(std::move(out[i]));
  }
  return kept;
}

void LogSkippedIndex(std::string_view schema, std::string_view table, std::string_view index) {
  log::Printf("introspect: skipping index {} on {}.{}: a key part is an expression", Quote(index),
              schema, table);
}

void LogSkippedForeignKey(std::string_view schema, std::string_view table, std::string_view column,
                          std::string_view ref_table) {
  log::Printf(
      "introspect: skipping foreign key of {}.{} column {} to {}: the referenced column is not "
      "named",
      schema, table, Quote(column), Quote(ref_table));
}

}  // namespace oxvane::introspect::internal

namespace oxvane::introspect::internal {

Result<std::vector<ColumnInfo>> ReadInformationSchemaColumns(const sql::ResultSet& rs) {
  std::vector<ColumnInfo> out;
  out.reserve(rs.rows.size());
  for (const sql::Row& row : rs.rows) {
    ColumnInfo c;
    OX_ASSIGN_OR_RETURN(c.name, RequiredText(row, 0, "scan column"));
    OX_ASSIGN_OR_RETURN(c.data_type, RequiredText(row, 1, "scan column"));
    OX_ASSIGN_OR_RETURN(std::string nullable, RequiredText(row, 2, "scan column"));
    // The match is exact and case-sensitive; any text other than "YES" means not nullable.
    c.is_nullable = nullable == "YES";
    c.ordinal_position = sql::AsInt(row[3]);
    // A NULL default is legitimate, so this cell does not go through RequiredText.
    c.default_value = sql::AsOptText(row[4]);
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace oxvane::introspect::internal
