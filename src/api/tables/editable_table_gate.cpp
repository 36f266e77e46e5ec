#include "api/tables/editable_table_gate.h"

#include <utility>

#include "api/datasources/datasource_handler.h"
#include "metastore/common.h"
#include "query/dialect.h"
#include "wire/errors.h"

namespace oxvane::handlers {

Result<records::EditableTable> LoadEditableTable(const Context& ctx,
                                                 const EditableTableSources& from,
                                                 std::string_view table_id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaTable> table,
                           from.meta_repo.GetTable(ctx, table_id), "lookup table");
  if (!table) return Status::Of(kErrTableNotFound);
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::MetaColumn> columns,
                           from.meta_repo.ListColumnsForTable(ctx, table_id), "list columns");
  records::EditableTable t;
  t.table = std::move(*table);
  for (const auto& c : columns) {
    if (c.IsRealColumn()) t.writable.push_back(c);
  }
  t.columns = std::move(columns);
  OX_ASSIGN_OR_RETURN(t.pk, metastore::SinglePrimaryKeyColumn(t.writable));
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds,
                      LoadDataSource(ctx, from.ds_repo, t.table.data_source_id));
  OX_ASSIGN_OR_RETURN(t.pool, OpenPool(ctx, from.manager, std::string(from.enc_key), ds));
  OX_ASSIGN_OR_RETURN(t.dialect, query::DialectFor(ds.db_type));
  return t;
}

Status EditableTableError(const Status& error) {
  if (error.Is(kErrTableNotFound)) return wire::Fail(wire::kNotFound, "table not found");
  if (error.Is(metastore::kErrNoPrimaryKey) || error.Is(metastore::kErrCompositePrimaryKey)) {
    return wire::Fail(wire::kNotEditable, error);
  }
  if (error.Is(metastore::kErrDataSourceNotFound)) {
    return wire::Fail(wire::kInconsistentState, "table references a missing data source");
  }
  return wire::Fail(wire::kConnectionFailed, error);
}

}  // namespace oxvane::handlers
