/*
 * Turns a table ID and a row ID into one record with its columns. The model gives the columns and
 * the primary key, the opened data source gives the dialect and the pool, and the store reads the
 * row by a key built from both. Each step needs the results of those before it, and the first
 * failure ends the call.
 */
#include "documents/row_fetcher.h"

#include <utility>

#include "records/params.h"
#include "records/write_values.h"

namespace oxvane::documents {

Result<FetchedRow> RowFetcher::FetchRow(const Context& ctx, std::string_view table_id,
                                        std::string_view row_id,
                                        const records::TableReadAccess& access) const {
  records::ModelStep failed_at = records::ModelStep::kTable;
  Result<std::shared_ptr<const records::TableModel>> model =
      d_.store.Model(ctx, table_id, nullptr, &failed_at);
  if (!model.ok()) {
    return records::WrapModelFailure(model.status(), failed_at);
  }
  if (*model == nullptr) return Status::Of(kErrTableNotFound);
  // Both references point into the model, so the shared pointer must outlive their last use at the
  // end of the function.
  const metastore::MetaTable& table = (*model)->table;
  // The columns as the record list sees them: the stored ones are read, the
  // rest computed.
  const records::TableColumns& cols = (*model)->list;
  if (cols.real_columns.empty()) return Errorf("table has no known columns");
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn pk, metastore::SinglePrimaryKeyColumn(cols.all));
  datasource::OpenStep step = datasource::OpenStep::kLookup;
  Result<datasource::OpenedSource> opened = d_.store.Open(ctx, table, &step);
  if (!opened.ok()) {
    if (step == datasource::OpenStep::kDialect) {
      return opened.status().Wrap("unsupported db type");
    }
    return opened.status();
  }
  OX_ASSIGN_OR_RETURN_WRAP(query::FieldValue key,
                           records::KeyField(opened->dialect, pk, std::string(row_id)),
                           "build query");
  recordstore::ReadStep read_step = recordstore::ReadStep::kQuery;
  Result<std::optional<records::Record>> row = d_.store.Get(
      ctx, **model, *opened->pool, opened->dialect, key, cols.real_columns, &access, &read_step);
  if (!row.ok()) {
    // The store reports in read_step how far it came, which picks the prefix.
    switch (read_step) {
      case recordstore::ReadStep::kBuild:
        return row.status().Wrap("build query");
      case recordstore::ReadStep::kQuery:
        return row.status().Wrap("query record");
      case recordstore::ReadStep::kCompute:
        return row.status().Wrap("compute formulas");
    }
    return row.status();
  }
  // Two layers: a failed result is a failed read, while an empty optional is a read that found no
  // row.
  if (!*row) return Status::Of(kErrRecordNotFound);
  // Only the record's own keys: the foreign-key labels keep their column
  // names, as templates have always read them.
  records::RenameColumnKeys(**row, cols.all);
  // The record is moved out, but the columns are copied because the model is shared and const.
  return FetchedRow{std::move(**row), cols.all};
}

}  // namespace oxvane::documents
