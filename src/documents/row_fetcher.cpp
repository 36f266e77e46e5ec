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
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaTable> table,
                           d_.meta_repo.GetTable(ctx, table_id), "lookup table");
  if (!table) return Status::Of(kErrTableNotFound);
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::MetaColumn> columns,
                           d_.meta_repo.ListColumnsForTable(ctx, table_id), "list columns");
  // The columns as the record list sees them: the stored ones are read, the
  // rest computed.
  records::TableColumns cols =
      records::TableColumns::Build(std::move(columns), records::Purpose::kList);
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
    OX_RETURN_IF_ERROR_WRAP(
        d_.compute->Apply(ctx, *pool, dialect, table_id, cols.all, rows, access),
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
  // The roles point into the list, which goes with the answer.
  return FetchedRow{std::move(row), std::move(cols.all)};
}

}  // namespace oxvane::documents
