/*
 * Loads a table's model for the cache and estimates what it holds in memory. Get gives the cache a
 * loader that reads the table, its columns and its definitions in turn, ending at the first
 * failure, and Build then derives both column lists from that single column read. The byte
 * functions add struct and text sizes up to one total, which the cache receives as its weigher, so
 * a text field added to a model needs a term here to be counted.
 */
#include "records/table_model.h"

#include <utility>

namespace oxvane::records {
namespace {

using metastore::TextBytes;

// Spare room counts too: a list with capacity 4 holding two texts is charged four string objects
// plus the capacity of both texts.
size_t TextsBytes(const std::vector<std::string>& texts) {
  size_t bytes = sizeof(texts) + texts.capacity() * sizeof(std::string);
  for (const auto& t : texts) bytes += t.capacity();
  return bytes;
}

size_t ColumnBytes(const metastore::MetaColumn& c) {
  return sizeof(metastore::MetaColumn) + TextBytes(c.id) + TextBytes(c.meta_table_id) +
         TextBytes(c.column_name) + TextBytes(c.db_data_type) + TextBytes(c.ui_type) +
         TextBytes(c.fk_target_table_id) + TextBytes(c.fk_target_column) +
         TextBytes(c.default_value) + TextBytes(c.field_kind) + TextBytes(c.display_format) +
         TextBytes(c.format_config) + TextBytes(c.display_name) + TextBytes(c.fk_origin);
}

size_t DefBytes(const metastore::LookupDef& d) {
  return sizeof(d) + TextBytes(d.id) + TextBytes(d.meta_column_id) + TextBytes(d.column_name) +
         TextBytes(d.fk_meta_column_id) + TextBytes(d.fk_column_name) +
         TextBytes(d.fk_target_table_id) + TextBytes(d.fk_target_column) +
         TextBytes(d.target_meta_column_id) + TextBytes(d.target_column_name);
}

size_t DefBytes(const metastore::RollupDef& d) {
  return sizeof(d) + TextBytes(d.id) + TextBytes(d.meta_column_id) + TextBytes(d.column_name) +
         TextBytes(d.child_fk_meta_column_id) + TextBytes(d.child_fk_column_name) +
         TextBytes(d.child_fk_meta_table_id) + TextBytes(d.child_fk_target_column) +
         TextBytes(d.target_meta_column_id) + TextBytes(d.target_column_name) +
         TextBytes(d.aggregate_fn);
}

size_t DefBytes(const metastore::FormulaDef& d) {
  return sizeof(d) + TextBytes(d.id) + TextBytes(d.meta_column_id) + TextBytes(d.column_name) +
         TextBytes(d.expression) + TextsBytes(d.referenced_meta_column_ids);
}

size_t DefBytes(const metastore::LinkDef& d) {
  return sizeof(d) + TextBytes(d.id) + TextBytes(d.meta_table_a_id) +
         TextBytes(d.meta_column_a_id) + TextBytes(d.column_a_name) + TextBytes(d.meta_table_b_id) +
         TextBytes(d.meta_column_b_id) + TextBytes(d.column_b_name) +
         TextBytes(d.junction_meta_table_id) + TextBytes(d.junction_column_a_name) +
         TextBytes(d.junction_column_b_name);
}

size_t DefBytes(const metastore::ChildRecordsDef& d) {
  size_t bytes = sizeof(d) + TextBytes(d.id) + TextBytes(d.meta_column_id) +
                 TextBytes(d.column_name) + TextBytes(d.child_fk_meta_column_id) +
                 TextBytes(d.child_fk_column_name) + TextBytes(d.child_fk_meta_table_id) +
                 TextBytes(d.child_fk_target_column);
  // sizeof(d) stays the same however many columns the definition shows, so each column adds its
  // own struct and texts.
  for (const auto& c : d.columns) {
    bytes += sizeof(c) + TextBytes(c.id) + TextBytes(c.child_records_def_id) +
             TextBytes(c.target_meta_column_id) + TextBytes(c.target_column_name);
  }
  return bytes;
}

size_t DefBytes(const metastore::AttachmentDef& d) {
  return sizeof(d) + TextBytes(d.id) + TextBytes(d.meta_column_id) + TextBytes(d.column_name) +
         TextsBytes(d.allowed_mime_types) + TextBytes(d.storage_backend) + TextBytes(d.created_at);
}

// The element type selects the DefBytes overload. The overloads sit outside the definitions' own
// namespace, so argument-dependent lookup cannot find them: an overload for a new kind must be
// declared above this template.
template <typename Def>
size_t DefsBytes(const std::vector<Def>& defs) {
  size_t bytes = sizeof(defs);
  for (const auto& d : defs) bytes += DefBytes(d);
  return bytes;
}

// Each column is held twice (one list per purpose) and named in about a dozen
// map and set entries of each.
constexpr size_t kIndexBytesPerColumn = 12 * 96;

size_t WeighModel(const TableModel& m) { return TableModelBytes(m); }

}  // namespace

TableModel TableModel::Build(metastore::MetaTable table, std::vector<metastore::MetaColumn> columns,
                             ComputedDefs defs) {
  // Exports come first, while `columns` still has its contents; the move into the list below
  // leaves the vector in an unspecified state, so the two steps cannot trade places.
  TableColumns exports = TableColumns::Build(columns, Purpose::kExport);
  return TableModel{.table = std::move(table),
                    .list = TableColumns::Build(std::move(columns), Purpose::kList),
                    .exports = std::move(exports),
                    .defs = std::move(defs)};
}

size_t TableModelBytes(const TableModel& m) {
  const metastore::MetaTable& t = m.table;
  size_t bytes = sizeof(TableModel) + TextBytes(t.id) + TextBytes(t.data_source_id) +
                 TextBytes(t.schema_name) + TextBytes(t.table_name) + TextBytes(t.pk_origin) +
                 TextBytes(t.last_synced_at) + TextBytes(t.created_at);
  // Walks the list's columns and doubles each to stand for the copy in the exports. A column of
  // 500 bytes adds 2 * (500 + 1152) = 3304, since kIndexBytesPerColumn is 12 * 96 = 1152.
  for (const auto& c : m.list.all) bytes += 2 * (ColumnBytes(c) + kIndexBytesPerColumn);
  const ComputedDefs& d = m.defs;
  return bytes + DefsBytes(d.lookups) + DefsBytes(d.rollups) + DefsBytes(d.formulas) +
         DefsBytes(d.links) + DefsBytes(d.child_records) + DefsBytes(d.attachments);
}

TableModels::TableModels(TableModelStores stores,
                         std::shared_ptr<const metastore::MetaVersions> versions, size_t max_bytes)
    : stores_(stores),
      kept_(std::move(versions), metastore::MetaKind::kTables, max_bytes, &WeighModel) {}

Result<std::shared_ptr<const TableModel>> TableModels::Get(const Context& ctx,
                                                           std::string_view table_id,
                                                           const metastore::MetaTable* known,
                                                           ModelStep* failed_at) const {
  // The lambda holds Get's arguments by reference and so must not outlive this call. `failed_at`
  // is written just when a read inside it fails; otherwise it keeps the value the caller gave it.
  return kept_.Get(table_id, [&] { return Read(ctx, table_id, known, failed_at); });
}

Result<std::optional<TableModel>> TableModels::Read(const Context& ctx, std::string_view table_id,
                                                    const metastore::MetaTable* known,
                                                    ModelStep* failed_at) const {
  // Error exits below go through this, so that `failed_at` names the read that failed;
  // WrapModelFailure picks its wording from that step.
  auto failed = [&](ModelStep step, const Status& st) -> Status {
    if (failed_at != nullptr) *failed_at = step;
    return st;
  };
  std::optional<metastore::MetaTable> table;
  if (known != nullptr) {
    // The record is taken to belong to `table_id` without a comparison: the columns and
    // definitions are read by `table_id`, so the caller must pass a matching pair.
    table = *known;
  } else {
    Result<std::optional<metastore::MetaTable>> found = stores_.meta.GetTable(ctx, table_id);
    if (!found.ok()) return failed(ModelStep::kTable, found.status());
    table = std::move(*found);
  }
  // A missing table is an empty optional, not an error, and spares the column and definition
  // reads.
  if (!table) return std::optional<TableModel>();
  Result<std::vector<metastore::MetaColumn>> columns =
      stores_.meta.ListColumnsForTable(ctx, table_id);
  if (!columns.ok()) return failed(ModelStep::kColumns, columns.status());

  ComputedDefs defs;
  // Works for a store whose ListForTable yields the list type of `into`. A failing rollup read is
  // wrapped as "load rollup defs", and WrapModelFailure puts "list definitions" in front of that
  // for paths that name the step.
  auto read = [&](auto& into, const auto& repo, std::string_view what) -> Status {
    auto listed = repo.ListForTable(ctx, table_id);
    if (!listed.ok()) return failed(ModelStep::kDefinitions, listed.status().Wrap(what));
    into = std::move(*listed);
    return Status();
  };
  OX_RETURN_IF_ERROR(read(defs.lookups, stores_.lookups, "load lookup defs"));
  OX_RETURN_IF_ERROR(read(defs.rollups, stores_.rollups, "load rollup defs"));
  OX_RETURN_IF_ERROR(read(defs.formulas, stores_.formulas, "load formula defs"));
  OX_RETURN_IF_ERROR(read(defs.links, stores_.links, "load link defs"));
  OX_RETURN_IF_ERROR(read(defs.child_records, stores_.child_records, "load child records defs"));
  OX_RETURN_IF_ERROR(read(defs.attachments, stores_.attachments, "load attachment defs"));
  return std::optional<TableModel>(
      TableModel::Build(std::move(*table), std::move(*columns), std::move(defs)));
}

Status WrapModelFailure(const Status& failure, ModelStep step) {
  switch (step) {
    case ModelStep::kTable:
      return failure.Wrap("lookup table");
    case ModelStep::kColumns:
      return failure.Wrap("list columns");
    case ModelStep::kDefinitions:
      return failure.Wrap("list definitions");
  }
  // The switch has no default case, so compilers that check switches over enums can report a step
  // missing from it; this return serves a value outside the enumerators.
  return failure;
}

}  // namespace oxvane::records
