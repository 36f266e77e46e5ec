#include "documents/row_fetcher.h"

#include <utility>

#include "query/filter.h"
#include "query/read_statements.h"
#include "records/params.h"
#include "records/rows.h"

namespace oxvane::documents {

Result<FetchedRow> RowFetcher::FetchRow(const Context& ctx, std::string_view table_id,
                                        std::string_view row_id,
                                        const records::TableReadAccess& access) const {
  records::ModelStep failed_at = records::ModelStep::kTable;
  Result<std::shared_ptr<const records::TableModel>> model =
      d_.models.Get(ctx, table_id, nullptr, &failed_at);
  if (!model.ok()) {
    switch (failed_at) {
      case records::ModelStep::kTable:
        return model.status().Wrap("lookup table");
      case records::ModelStep::kColumns:
        return model.status().Wrap("list columns");
      case records::ModelStep::kDefinitions:
        return model.status().Wrap("list definitions");
    }
    return model.status();
  }
  if (*model == nullptr) return Status::Of(kErrTableNotFound);
  const metastore::MetaTable* table = &(*model)->table;
  // The columns as the record list sees them: the stored ones are read, the
  // rest computed.
  const records::TableColumns& cols = (*model)->list;
  const std::vector<std::string>& stored = cols.real_columns;
  if (stored.empty()) return Errorf("table has no known columns");
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn pk, metastore::SinglePrimaryKeyColumn(cols.all));
  datasource::OpenStep step = datasource::OpenStep::kLookup;
  Result<datasource::OpenedSource> opened = d_.sources.OpenForTable(ctx, *table, &step);
  if (!opened.ok()) {
    if (step == datasource::OpenStep::kDialect) {
      return opened.status().Wrap("unsupported db type");
    }
    return opened.status();
  }
  const std::shared_ptr<sql::Db>& pool = opened->pool;
  const query::Dialect& dialect = opened->dialect;
  OX_ASSIGN_OR_RETURN_WRAP(
      query::Statement stmt,
      query::BuildSelectRecords(
          dialect, table->schema_name, table->table_name, stored,
          query::Leaf(pk.column_name, query::FilterOp::kEq, boost::json::value(row_id)), {}, 1, 0),
      "build query");
  OX_ASSIGN_OR_RETURN_WRAP(records::Records rows, records::QueryRows(ctx, *pool, stmt),
                           "query record");
  if (rows.empty()) return Status::Of(kErrRecordNotFound);
  rows.resize(1);
  if (d_.compute != nullptr) {
    OX_RETURN_IF_ERROR_WRAP(d_.compute->Apply(ctx, *pool, dialect, **model, rows, access),
                            "compute formulas");
  }
  records::Record& row = rows.front();
  for (const auto& c : cols.all) {
    const std::string& eff = c.EffectiveName();
    if (eff == c.column_name) continue;
    auto it = row.find(c.column_name);
    if (it == row.end()) continue;
    boost::json::value v = std::move(it->value());
    row.erase(it);
    row[eff] = std::move(v);
  }
  return FetchedRow{std::move(row), cols.all};
}

}  // namespace oxvane::documents
