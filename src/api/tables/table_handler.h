#pragma once

// The table endpoints under /api/v1/tables/{tableId} that describe a table and
// its presentation: the table answer with its columns and their
// computed-column definitions, the live DDL, distinct values of a text column,
// public read, the display column, the column order and display names.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the guards in
// front: the table read guard on Get, GetSchema and DistinctColumnValues, the
// administrator guard on every other route.

#include <string>

#include "datasource/sources.h"
#include "lib/http/http.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "security/settings.h"

namespace oxvane::handlers {

class TableHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    // The live DDL and the distinct values read the table's database.
    const datasource::Sources& sources;
    // The definitions the table answer shows beside its columns.
    metastore::FormulaDefRepo& formulas;
    metastore::LinkDefRepo& links;
    metastore::AttachmentDefRepo& attachments;
    metastore::ChildRecordsDefRepo& child_records;
    metastore::LookupDefRepo& lookups;
    metastore::RollupDefRepo& rollups;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit TableHandler(Deps deps);
  TableHandler(const TableHandler&) = delete;
  TableHandler& operator=(const TableHandler&) = delete;

  // GET /tables/{tableId}: the table with every column in display order.
  Status Get(http::Request& req, http::ResponseWriter& w);
  // GET /tables/{tableId}/schema: {"ddl"} of the live table.
  Status GetSchema(http::Request& req, http::ResponseWriter& w);
  // GET /tables/{tableId}/columns/{columnId}/distinct-values: up to 50 values.
  Status DistinctColumnValues(http::Request& req, http::ResponseWriter& w);
  // PUT /tables/{tableId}/public-read, /display-column, /column-order and
  // /columns/{columnId}/display-name: 204.
  Status SetPublicRead(http::Request& req, http::ResponseWriter& w);
  Status SetDisplayColumn(http::Request& req, http::ResponseWriter& w);
  Status SetColumnOrder(http::Request& req, http::ResponseWriter& w);
  Status SetColumnDisplayName(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
