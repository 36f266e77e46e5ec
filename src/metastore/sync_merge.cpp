/*
 * Merges a fresh reading of a database's tables, columns and indexes into the stored catalogue, so
 * that a table or column found again keeps its ID and settings. MetaRepo::ReplaceSyncResult drives
 * it in one transaction: it loads the stored state, splits stored tables missing from the reading
 * into vanished ones and ones it could not have seen, removes what hangs on the vanished ones,
 * maps the reading's IDs to the stored ones, then clears the old rows and inserts the merged ones.
 * Tables match by schema and name, columns by stored table ID and name, so tables must be resolved
 * before columns. ReadCatalogueBaseline has to run before the reading starts, since its ID sets
 * tell the merge which rows existed then.
 */
#include "metastore/sync_merge.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

// The IDs of vanished tables go to the clean-up in slices, so that any number of
// them stays within the engine's limit of bound parameters per statement.
constexpr size_t kCleanupChunk = 400;

// A matching key of two names. The length prefix makes it collision-free: a
// plain "a" + "." + "b" would let schema "a.b" with table "c" meet schema "a"
// with table "b.c".
std::string MatchKey(std::string_view first, std::string_view second) {
  // Schema "a.b" with table "c" gives "3:a.bc", while schema "a" with table "b.c" gives "1:ab.c".
  // The number says where the first name ends, so no separator is needed between the two.
  return fmt::format("{}:{}{}", first.size(), first, second);
}

// The stored settings of one real column that a matched column takes over.
struct ExistingColumn {
  std::string id;
  // Tells the merge whether a column the reading lacks sits in a vanished table, an unread one or
  // one that was read.
  std::string table_id;
  bool is_display_column = false;
  int64_t display_position = 0;
  // Compared with the freshly read type to decide whether the stored UI type still applies.
  std::string db_data_type;
  schema::ColumnUIType ui_type;
  std::string display_format;
  std::string format_config;
  std::optional<std::string> display_name;
  bool is_foreign_key = false;
  std::optional<std::string> fk_target_table_id;
  std::optional<std::string> fk_target_column;
  std::string fk_origin;
  StoredFieldKind field_kind;
};

// What the merge reads of the stored catalogue before it writes anything.
struct StoredState {
  // The table sets and the table map are keyed by MatchKey(schema, table).
  std::unordered_set<std::string> tool_created_keys;
  std::unordered_map<std::string, std::string> table_id_by_key;
  std::unordered_set<std::string> public_read_keys;
  // Keyed by MatchKey(stored table ID, column name), so a fresh column can be looked up only after
  // its table ID has been mapped to the stored one.
  std::unordered_map<std::string, ExistingColumn> columns_by_key;
  // The highest display position among the stored real columns of each table. A table with no
  // entry starts from 0, so its first new column gets position 1.
  std::unordered_map<std::string, int64_t> max_position_by_table;
};

// Runs one loading query and checks that the result has the width the caller indexes, so that r[0]
// to r[width - 1] exist. An empty result skips the check, as none of its rows is indexed. A failed
// query carries the load prefix, a wrong width the scan prefix.
Result<sql::ResultSet> LoadRows(sql::Executor& tx, const Context& ctx, std::string_view sql,
                                const sql::Args& args, size_t width, std::string_view load_prefix,
                                std::string_view scan_prefix) {
  auto rs = tx.Query(ctx, sql, args);
  if (!rs.ok()) return rs.Wrap(load_prefix);
  if (!rs->rows.empty()) OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, width), scan_prefix);
  return rs;
}

// Reads the tool-made tables, then all tables, then the real columns of the data source. It runs
// on the merge's own transaction and has to come before the first delete, because the old rows are
// the only source of the settings to carry over.
Result<StoredState> LoadStoredState(sql::Executor& tx, const Context& ctx,
                                    std::string_view data_source_id) {
  StoredState st;
  const sql::Value ds = sql::Text(data_source_id);
  OX_ASSIGN_OR_RETURN(auto tool, LoadRows(tx, ctx,
                                          "SELECT schema_name, table_name FROM meta_tables "
                                          "WHERE data_source_id = ? AND pk_origin = ?",
                                          {ds, sql::Text(kPKOriginCreatedByTool)}, 2,
                                          "load existing pk_origin", "scan existing pk_origin"));
  for (const sql::Row& r : tool.rows) {
    st.tool_created_keys.insert(MatchKey(sql::AsText(r[0]), sql::AsText(r[1])));
  }

  OX_ASSIGN_OR_RETURN(auto tables,
                      LoadRows(tx, ctx,
                               "SELECT id, schema_name, table_name, public_read FROM meta_tables "
                               "WHERE data_source_id = ?",
                               {ds}, 4, "load existing table ids", "scan existing table id"));
  for (const sql::Row& r : tables.rows) {
    std::string key = MatchKey(sql::AsText(r[1]), sql::AsText(r[2]));
    // The key is copied here first, because the next statement moves it into the map.
    if (sql::AsBool(r[3])) st.public_read_keys.insert(key);
    st.table_id_by_key.emplace(std::move(key), sql::AsText(r[0]));
  }

  // The filter on field kinds leaves computed columns out. A formula column that shares its name
  // with a real one is therefore not matched to it, and its position does not push new columns
  // back.
  OX_ASSIGN_OR_RETURN(
      auto cols,
      LoadRows(tx, ctx,
               "SELECT c.id, c.meta_table_id, c.column_name, c.is_display_column, "
               "c.display_position, c.db_data_type, c.ui_type, c.display_format, "
               "c.format_config, c.display_name, c.is_foreign_key, c.fk_target_table_id, "
               "c.fk_target_column, c.fk_origin, c.field_kind FROM meta_columns c "
               "JOIN meta_tables t ON t.id = c.meta_table_id "
               "WHERE t.data_source_id = ? AND c.field_kind IN (?, ?)",
               {ds, sql::Text(kFieldKindPhysical), sql::Text(kFieldKindAutoNumber)}, 15,
               "load existing column ids", "scan existing column id"));
  for (const sql::Row& r : cols.rows) {
    ExistingColumn e{
        .id = sql::AsText(r[0]),
        .table_id = sql::AsText(r[1]),
        .is_display_column = sql::AsBool(r[3]),
        .display_position = sql::AsInt(r[4]),
        .db_data_type = sql::AsText(r[5]),
        .ui_type = schema::ColumnUIType::FromText(sql::AsText(r[6])),
        .display_format = sql::AsText(r[7]),
        .format_config = sql::AsText(r[8]),
        .display_name = sql::AsOptText(r[9]),
        .is_foreign_key = sql::AsBool(r[10]),
        .fk_target_table_id = sql::AsOptText(r[11]),
        .fk_target_column = sql::AsOptText(r[12]),
        .fk_origin = sql::AsText(r[13]),
        .field_kind = StoredFieldKind::FromText(sql::AsText(r[14])),
    };
    const std::string table_id = sql::AsText(r[1]);
    // Looking up a missing table creates a 0, so the maximum is at least 0. The position has to be
    // read before the record is moved into the map below.
    int64_t& max_pos = st.max_position_by_table[table_id];
    max_pos = std::max(max_pos, e.display_position);
    st.columns_by_key.emplace(MatchKey(table_id, sql::AsText(r[2])), std::move(e));
  }
  return st;
}

// Applies the stored settings of a matched real column to the fresh reading.
void TakeOverSettings(const ExistingColumn& e, MetaColumn& c) {
  // Taking the stored ID keeps the rows that refer to this column by ID attached to it. The type,
  // ordinal position, nullability, primary key flag and default stay as freshly read.
  c.id = e.id;
  c.is_display_column = e.is_display_column;
  c.display_position = e.display_position;
  c.display_format = e.display_format;
  c.format_config = e.format_config;
  c.display_name = e.display_name;
  // Auto-number is knowledge of the catalogue that the reading does not bring, so it is carried
  // over; the loading query admits just these two kinds.
  c.field_kind =
      e.field_kind == FieldKind::kAutoNumber ? FieldKind::kAutoNumber : FieldKind::kPhysical;
  // A hand-picked UI type lasts only while the native type is unchanged.
  if (c.db_data_type == e.db_data_type) c.ui_type = e.ui_type;
  // The database never reports a foreign key the system set itself; one it does
  // report on the column wins.
  if (e.fk_origin == kFKOriginAppManaged && !c.is_foreign_key) {
    c.is_foreign_key = e.is_foreign_key;
    c.fk_target_table_id = e.fk_target_table_id;
    c.fk_target_column = e.fk_target_column;
    c.fk_origin = e.fk_origin;
  }
}

// Fills empty format fields in the caller's record. MetaColumnInsertArgs applies the same defaults
// to the stored row, so the record handed back and the row agree.
void Normalize(MetaColumn& c) {
  if (c.display_format.empty()) c.display_format = "plain";
  if (c.format_config.empty()) c.format_config = "{}";
}

// What the merge leaves as stored: tables and real columns stored after its
// reading began that the reading lacks.
struct Unread {
  std::vector<std::string> table_ids;
  // Includes the columns of the tables listed above, because the column delete looks at this list
  // alone and not at the table list.
  std::vector<std::string> column_ids;
};

// Clears the data source's tables, their indexes and real columns, except the
// unread ones (each list bound as one JSON array, so any number fits).
Status ClearDataSource(sql::Executor& tx, const Context& ctx, std::string_view data_source_id,
                       const Unread& unread) {
  // The order matters: indexes and columns are found through their rows in meta_tables, so the
  // tables go last. Computed columns are left standing, and belong to their table again once it is
  // inserted under the same ID. An empty list keeps nothing back, so the whole data source is
  // cleared.
  const sql::Value ds = sql::Text(data_source_id);
  const sql::Value tables = EncodeStringList(unread.table_ids);
  const sql::Value columns = EncodeStringList(unread.column_ids);
  OX_RETURN_IF_ERROR(ExecWrap(tx, ctx,
                              "DELETE FROM meta_indexes WHERE meta_table_id IN "
                              "(SELECT id FROM meta_tables WHERE data_source_id = ? AND id NOT IN "
                              "(SELECT value FROM json_each(?)))",
                              {ds, tables}, "clear meta_indexes"));
  OX_RETURN_IF_ERROR(
      ExecWrap(tx, ctx,
               "DELETE FROM meta_columns WHERE field_kind IN (?, ?) AND "
               "id NOT IN (SELECT value FROM json_each(?)) AND "
               "meta_table_id IN (SELECT id FROM meta_tables WHERE "
               "data_source_id = ?)",
               {sql::Text(kFieldKindPhysical), sql::Text(kFieldKindAutoNumber), columns, ds},
               "clear meta_columns"));
  return ExecWrap(tx, ctx,
                  "DELETE FROM meta_tables WHERE data_source_id = ? AND id NOT IN "
                  "(SELECT value FROM json_each(?))",
                  {ds, tables}, "clear meta_tables");
}

// Inserts tables before the columns and indexes that refer to them and stops at the first failure.
// The message names the row that failed, and undoing the rows already written is left to the
// caller's transaction.
Status InsertAll(sql::Executor& tx, const Context& ctx, const std::vector<MetaTable>& tables,
                 const std::vector<MetaColumn>& columns, const std::vector<MetaIndex>& indexes) {
  for (const MetaTable& t : tables) {
    OX_RETURN_IF_ERROR(
        ExecWrap(tx, ctx,
                 "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, pk_origin, "
                 "last_synced_at, created_at, public_read) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                 {sql::Text(t.id), sql::Text(t.data_source_id), sql::Text(t.schema_name),
                  sql::Text(t.table_name), sql::Text(t.pk_origin), sql::Opt(t.last_synced_at),
                  sql::Text(t.created_at), BoolToInt(t.public_read)},
                 fmt::format("insert meta_table {}.{}", t.schema_name, t.table_name)));
  }
  for (const MetaColumn& c : columns) {
    OX_RETURN_IF_ERROR(ExecWrap(tx, ctx, kInsertMetaColumnSql, MetaColumnInsertArgs(c),
                                fmt::format("insert meta_column {}", c.column_name)));
  }
  for (const MetaIndex& i : indexes) {
    OX_RETURN_IF_ERROR(
        ExecWrap(tx, ctx,
                 "INSERT INTO meta_indexes (id, meta_table_id, index_name, "
                 "column_names, is_unique) VALUES (?, ?, ?, ?, ?)",
                 {sql::Text(i.id), sql::Text(i.meta_table_id), sql::Text(i.index_name),
                  EncodeStringList(i.column_names), BoolToInt(i.is_unique)},
                 fmt::format("insert meta_index {}", i.index_name)));
  }
  return Status();
}

}  // namespace

// The values are bound by position, so their order has to follow the column list of
// kInsertMetaColumnSql. A new column needs a change in the list, the placeholders and here.
sql::Args MetaColumnInsertArgs(const MetaColumn& c) {
  return {sql::Text(c.id),
          sql::Text(c.meta_table_id),
          sql::Text(c.column_name),
          sql::Text(c.db_data_type),
          sql::Text(c.ui_type.text()),
          c.ordinal_position,
          BoolToInt(c.is_nullable),
          BoolToInt(c.is_primary_key),
          BoolToInt(c.is_foreign_key),
          sql::Opt(c.fk_target_table_id),
          sql::Opt(c.fk_target_column),
          sql::Opt(c.default_value),
          sql::Text(c.field_kind.text()),
          BoolToInt(c.is_display_column),
          c.display_position,
          sql::Text(c.display_format.empty() ? "plain" : c.display_format),
          sql::Text(c.format_config.empty() ? "{}" : c.format_config),
          sql::Opt(c.display_name),
          sql::Text(c.fk_origin)};
}

Status DeleteTableDependents(sql::Executor& tx, const Context& ctx, const TableSet& tables,
                             std::string_view prefix, bool with_indexes) {
  const std::string& t_in = tables.in_list;
  // Finds the columns through meta_columns at the moment each statement runs. That is why the
  // columns themselves are deleted last: without them the definitions could no longer be found.
  const std::string c_in =
      fmt::format("(SELECT id FROM meta_columns WHERE meta_table_id IN {})", t_in);
  // The link_defs statement uses the IN operand twice, once for each side, so its arguments are
  // bound twice too. With 400 placeholders in the operand that makes 800 bound values.
  sql::Args twice = tables.args;
  twice.insert(twice.end(), tables.args.begin(), tables.args.end());
  OX_RETURN_IF_ERROR(ExecWrap(
      tx, ctx,
      fmt::format("DELETE FROM link_defs WHERE meta_table_a_id IN {0} OR meta_table_b_id IN {0}",
                  t_in),
      twice, fmt::format("{} link_defs", prefix)));
  for (std::string_view table :
       {"attachment_links", "attachment_defs", "formula_defs", "lookup_defs", "rollup_defs"}) {
    OX_RETURN_IF_ERROR(
        ExecWrap(tx, ctx, fmt::format("DELETE FROM {} WHERE meta_column_id IN {}", table, c_in),
                 tables.args, fmt::format("{} {}", prefix, table)));
  }
  // The shown columns are found through child_records_defs, so they have to go before the
  // definitions do.
  OX_RETURN_IF_ERROR(ExecWrap(tx, ctx,
                              fmt::format("DELETE FROM child_records_def_columns WHERE "
                                          "child_records_def_id IN (SELECT id FROM "
                                          "child_records_defs WHERE meta_column_id IN {})",
                                          c_in),
                              tables.args, fmt::format("{} child_records_def_columns", prefix)));
  OX_RETURN_IF_ERROR(ExecWrap(
      tx, ctx, fmt::format("DELETE FROM child_records_defs WHERE meta_column_id IN {}", c_in),
      tables.args, fmt::format("{} child_records_defs", prefix)));
  std::vector<std::string_view> by_table = {"group_table_permissions", "table_permissions",
                                            "meta_views"};
  if (with_indexes) by_table.push_back("meta_indexes");
  for (std::string_view table : by_table) {
    OX_RETURN_IF_ERROR(
        ExecWrap(tx, ctx, fmt::format("DELETE FROM {} WHERE meta_table_id IN {}", table, t_in),
                 tables.args, fmt::format("{} {}", prefix, table)));
  }
  return ExecWrap(tx, ctx, fmt::format("DELETE FROM meta_columns WHERE meta_table_id IN {}", t_in),
                  tables.args, fmt::format("{} meta_columns", prefix));
}

// Builds one placeholder list per slice and runs the whole removal on it. For example, 450 IDs
// make one slice of 400 and one of 50. A failure in a later slice leaves the earlier deletes to be
// undone by the caller's transaction.
Status CleanupOrphanedTableData(sql::Executor& tx, const Context& ctx,
                                std::span<const std::string> table_ids) {
  for (size_t start = 0; start < table_ids.size(); start += kCleanupChunk) {
    auto chunk = table_ids.subspan(start, std::min(kCleanupChunk, table_ids.size() - start));
    TableSet set;
    set.in_list = "(";
    for (size_t i = 0; i < chunk.size(); ++i) {
      set.in_list += i == 0 ? "?" : ", ?";
      set.args.push_back(sql::Text(chunk[i]));
    }
    set.in_list += ")";
    OX_RETURN_IF_ERROR(DeleteTableDependents(tx, ctx, set, "delete orphaned",
                                             /*with_indexes=*/false));
  }
  return Status();
}

// Rewrites the three vectors in place, so after success they hold the final IDs, settings and
// positions. The rewriting is done before the old rows are cleared, so a failed clear or insert
// leaves the vectors changed although nothing was committed. The baseline may be null.
Status MetaRepo::ReplaceSyncResult(const Context& ctx, std::string_view data_source_id,
                                   std::vector<MetaTable>& tables, std::vector<MetaColumn>& columns,
                                   std::vector<MetaIndex>& indexes,
                                   const CatalogueBaseline* baseline) const {
  // Loading, deleting and inserting share this transaction, so an early return before the commit
  // leaves the stored catalogue as it was.
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  OX_ASSIGN_OR_RETURN(StoredState stored, LoadStoredState(*tx, ctx, data_source_id));

  std::unordered_set<std::string> incoming_keys;
  for (const MetaTable& t : tables) incoming_keys.insert(MatchKey(t.schema_name, t.table_name));
  // A stored table the reading lacks has vanished only when the reading could
  // have seen it; one stored after the reading began stays as it is.
  Unread unread;
  std::unordered_set<std::string> unread_tables;
  std::vector<std::string> vanished;
  for (const auto& [key, id] : stored.table_id_by_key) {
    if (incoming_keys.contains(key)) continue;
    // With a null baseline the reading counts as having seen everything, so each missing table is
    // taken as vanished.
    if (baseline != nullptr && !baseline->table_ids.contains(id)) {
      unread_tables.insert(id);
      unread.table_ids.push_back(id);
    } else {
      vanished.push_back(id);
    }
  }
  // Has to run before ClearDataSource. That call deletes the real columns, and definitions hanging
  // on them could then not be traced to the vanished table.
  OX_RETURN_IF_ERROR(CleanupOrphanedTableData(*tx, ctx, vanished));

  std::unordered_map<std::string, std::string> final_table_id;
  for (MetaTable& t : tables) {
    const std::string key = MatchKey(t.schema_name, t.table_name);
    std::string final_id = t.id;
    if (auto it = stored.table_id_by_key.find(key); it != stored.table_id_by_key.end()) {
      final_id = it->second;
    }
    // New tables are recorded as well, with their ID leading to itself, so the map covers each
    // table of the reading. The columns, foreign keys and indexes below still carry the fresh IDs
    // and are translated through it.
    final_table_id[t.id] = final_id;
    t.id = std::move(final_id);
    if (stored.tool_created_keys.contains(key)) t.pk_origin = kPKOriginCreatedByTool;
    if (stored.public_read_keys.contains(key)) t.public_read = true;
  }

  std::unordered_set<std::string> matched_columns;
  for (MetaColumn& c : columns) {
    if (auto it = final_table_id.find(c.meta_table_id); it != final_table_id.end()) {
      c.meta_table_id = it->second;
    }
    // The target may come later in the reading than this column's table, which works because all
    // tables were mapped beforehand. A target outside the reading keeps its ID.
    if (c.fk_target_table_id) {
      if (auto it = final_table_id.find(*c.fk_target_table_id); it != final_table_id.end()) {
        c.fk_target_table_id = it->second;
      }
    }
    auto existing = stored.columns_by_key.find(MatchKey(c.meta_table_id, c.column_name));
    if (existing != stored.columns_by_key.end()) {
      TakeOverSettings(existing->second, c);
      // By now c.id is the stored ID, which TakeOverSettings has just put in place.
      matched_columns.insert(c.id);
    } else {
      // New columns go after every stored real column of their table.
      c.display_position = ++stored.max_position_by_table[c.meta_table_id];
    }
    Normalize(c);
  }

  // Only the owning table is translated. Indexes have no settings to keep, so they are stored
  // again under the IDs of the reading.
  for (MetaIndex& i : indexes) {
    if (auto it = final_table_id.find(i.meta_table_id); it != final_table_id.end()) {
      i.meta_table_id = it->second;
    }
  }

  // Likewise a real column the reading lacks: of an unread table, or stored
  // after the reading began.
  if (baseline != nullptr) {
    const std::unordered_set<std::string> vanished_set(vanished.begin(), vanished.end());
    for (const auto& [key, e] : stored.columns_by_key) {
      // Matched columns are inserted again from the reading, and those of vanished tables were
      // deleted by the clean-up, so neither kind needs keeping.
      if (matched_columns.contains(e.id) || vanished_set.contains(e.table_id)) continue;
      // A column of an unread table stays even if the baseline knows it, so such a table is kept
      // whole. In a table that was read, a missing column stays only if the baseline lacks it.
      if (unread_tables.contains(e.table_id) || !baseline->column_ids.contains(e.id)) {
        unread.column_ids.push_back(e.id);
      }
    }
  }

  // Matched rows are inserted again under the IDs they already had, so the old ones must be gone
  // first.
  OX_RETURN_IF_ERROR(ClearDataSource(*tx, ctx, data_source_id, unread));
  OX_RETURN_IF_ERROR(InsertAll(*tx, ctx, tables, columns, indexes));
  OX_RETURN_IF_ERROR(tx->Commit());
  // Logged after the commit, so the message reports what was really kept.
  if (!unread.table_ids.empty() || !unread.column_ids.empty()) {
    log::Printf(
        "metastore: sync of data source {} kept {} table(s) and {} column(s) stored after its "
        "catalogue reading began",
        data_source_id, unread.table_ids.size(), unread.column_ids.size());
  }
  return Status();
}

// Collects the IDs of the tables and real columns stored now, with the same field kinds as
// LoadStoredState so that both sides compare like with like. Taken after the reading has begun, it
// could list a row the reading missed, and the merge would then drop that row as vanished.
Result<CatalogueBaseline> MetaRepo::ReadCatalogueBaseline(const Context& ctx,
                                                          std::string_view data_source_id) const {
  CatalogueBaseline out;
  // One read transaction: both lists describe the same moment.
  OX_ASSIGN_OR_RETURN_WRAP(auto tx, db_->Begin(ctx), "read catalogue baseline");
  const sql::Value ds = sql::Text(data_source_id);
  OX_ASSIGN_OR_RETURN_WRAP(
      auto tables, tx->Query(ctx, "SELECT id FROM meta_tables WHERE data_source_id = ?", {ds}),
      "read catalogue baseline");
  for (const sql::Row& r : tables.rows) out.table_ids.insert(sql::AsText(r[0]));
  OX_ASSIGN_OR_RETURN_WRAP(
      auto cols,
      tx->Query(ctx,
                "SELECT c.id FROM meta_columns c JOIN meta_tables t ON t.id = c.meta_table_id "
                "WHERE t.data_source_id = ? AND c.field_kind IN (?, ?)",
                {ds, sql::Text(kFieldKindPhysical), sql::Text(kFieldKindAutoNumber)}),
      "read catalogue baseline");
  for (const sql::Row& r : cols.rows) out.column_ids.insert(sql::AsText(r[0]));
  return out;
}

}  // namespace oxvane::metastore
