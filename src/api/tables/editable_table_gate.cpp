#include "api/tables/editable_table_gate.h"

#include <utility>

#include "datasource/sources.h"
#include "metastore/common.h"
#include "wire/errors.h"

namespace oxvane::handlers {

Result<records::EditableTable> LoadEditableTable(const Context& ctx,
                                                 const metastore::MetaRepo& meta_repo,
                                                 const datasource::Sources& sources,
                                                 std::string_view table_id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaTable> table,
                           meta_repo.GetTable(ctx, table_id), "lookup table");
  if (!table) return Status::Of(kErrTableNotFound);
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::MetaColumn> columns,
                           meta_repo.ListColumnsForTable(ctx, table_id), "list columns");
  records::EditableTable t;
  t.table = std::move(*table);
  for (const auto& c : columns) {
    if (c.IsRealColumn()) t.writable.push_back(c);
  }
  t.columns = std::move(columns);
  OX_ASSIGN_OR_RETURN(t.pk, metastore::SinglePrimaryKeyColumn(t.writable));
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource opened, sources.OpenForTable(ctx, t.table));
  t.pool = std::move(opened.pool);
  t.dialect = std::move(opened.dialect);
  return t;
}

Status EditableTableError(const Status& error) {
  if (error.Is(kErrTableNotFound)) return wire::Fail(wire::kNotFound, "table not found");
  if (error.Is(metastore::kErrNoPrimaryKey) || error.Is(metastore::kErrCompositePrimaryKey)) {
    return wire::Fail(wire::kNotEditable, error);
  }
  if (error.Is(datasource::kErrTableSourceMissing)) {
    return wire::Fail(wire::kInconsistentState, error.message());
  }
  return wire::Fail(wire::kConnectionFailed, error);
}

}  // namespace oxvane::handlers
