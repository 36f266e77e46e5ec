#include "records/table_model.h"

#include <utility>

namespace oxvane::records {
namespace {

size_t ColumnBytes(const metastore::MetaColumn& c) {
  using metastore::TextBytes;
  return sizeof(metastore::MetaColumn) + TextBytes(c.id) + TextBytes(c.meta_table_id) +
         TextBytes(c.column_name) + TextBytes(c.db_data_type) + TextBytes(c.ui_type) +
         TextBytes(c.fk_target_table_id) + TextBytes(c.fk_target_column) +
         TextBytes(c.default_value) + TextBytes(c.field_kind) + TextBytes(c.display_format) +
         TextBytes(c.format_config) + TextBytes(c.display_name) + TextBytes(c.fk_origin);
}

// Each column is held twice (one list per purpose) and named in about a dozen
// map and set entries of each.
constexpr size_t kIndexBytesPerColumn = 12 * 96;

size_t ModelBytes(const TableModel& m) {
  size_t bytes = sizeof(TableModel);
  for (const auto& c : m.list.all) bytes += 2 * (ColumnBytes(c) + kIndexBytesPerColumn);
  return bytes;
}

}  // namespace

TableModel TableModel::Build(metastore::MetaTable table,
                             std::vector<metastore::MetaColumn> columns) {
  TableColumns exports = TableColumns::Build(columns, Purpose::kExport);
  return TableModel{.table = std::move(table),
                    .list = TableColumns::Build(std::move(columns), Purpose::kList),
                    .exports = std::move(exports)};
}

std::unique_ptr<TableModels> NewTableModels(
    std::shared_ptr<const metastore::MetaVersions> versions) {
  return std::make_unique<TableModels>(std::move(versions), metastore::MetaKind::kTables,
                                       kTableModelBytes, &ModelBytes);
}

}  // namespace oxvane::records
