#pragma once

// The request steps the record list, the single record and the CSV export
// share: the path's table with its columns by use, the plan of the request's
// list parameters and saved view, and the table's data source.

#include <string_view>

#include "datasource/sources.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"
#include "records/list_plan.h"
#include "records/params.h"
#include "records/table_model.h"
#include "recordstore/record_store.h"

namespace oxvane::handlers {

// A table with its columns by use, from its shared model.
struct ListedTable {
  std::shared_ptr<const records::TableModel> model;
  const metastore::MetaTable& table;
  const records::TableColumns& columns;

  ListedTable(std::shared_ptr<const records::TableModel> m, records::Purpose purpose)
      : model(std::move(m)), table(model->table), columns(model->For(purpose)) {}
};

// The path's table ("tableId") and its columns for `purpose`: the model the
// store keeps while the table's metadata is unchanged, else read (with the
// guard's table when it handed one down). Errors (catalogue): 500
// `lookup_failed` (the table or its definitions), 404 `not_found` "table not
// found", 500 `list_columns_failed`, and `no_columns` for a table without
// stored columns.
Result<ListedTable> LoadListedTable(const http::Request& req, const recordstore::RecordStore& store,
                                    records::Purpose purpose);

// The plan of the request's list parameters and of its saved view ("view",
// which must belong to the table). Errors (catalogue): `view_not_found`, 500
// `lookup_failed`, `view_mismatch`, and those of records::PlanList.
Result<records::ListPlan> PlanListRequest(const http::Request& req,
                                          const metastore::ViewRepo& views, const ListedTable& t,
                                          records::Purpose purpose);

// The data source of `table`, opened. Errors (catalogue): 500
// `inconsistent_state` when the record is gone or cannot be looked up, 502
// `connection_failed`, 500 `unsupported_db_type`.
Result<datasource::OpenedSource> OpenListedSource(const Context& ctx,
                                                  const recordstore::RecordStore& store,
                                                  const metastore::MetaTable& table);

}  // namespace oxvane::handlers
