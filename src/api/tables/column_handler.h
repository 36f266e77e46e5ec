#pragma once

// The column endpoints under /api/v1/tables/{tableId}/columns that change a
// column's presentation or the table's structure: display formats and UI
// types, adding physical, foreign-key and auto-number columns, and dropping
// columns.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the
// administrator guard in front of every route. Structure changes run DDL from
// the schema builders only, are audited, and re-synchronise the data source,
// all in the data source's structure turn (datasource::StructureChanges), from
// the name check to the last metadata write.

#include <string>
#include <string_view>
#include <vector>

#include "api/tables/table_request_steps.h"
#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/computed_column_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/view_repo.h"
#include "schema/ui_type.h"
#include "security/settings.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

class ColumnHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    // The table's database.
    const datasource::Sources& sources;
    metastore::AuditLogRepo& audit_repo;
    // What may depend on a column that is to be dropped.
    metastore::FormulaDefRepo& formulas;
    metastore::LinkDefRepo& links;
    metastore::ChildRecordsDefRepo& child_records;
    metastore::LookupDefRepo& lookups;
    metastore::RollupDefRepo& rollups;
    metastore::ViewRepo& views;
    // The auto-number counters.
    metastore::ComputedColumnRepo& column_writes;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    // Field-type modules that may name native types of new columns; null: none.
    const modulehost::Registry* modules = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit ColumnHandler(Deps deps);
  ColumnHandler(const ColumnHandler&) = delete;
  ColumnHandler& operator=(const ColumnHandler&) = delete;

  // PUT /tables/{tableId}/columns/{columnId}/format and /ui-type: 204. Each
  // reads the column and writes its settings in one write turn: the format is
  // checked against the type as stored, and a type change gives a plain
  // column its default number format only when no other format was set
  // meanwhile, all or nothing.
  Status SetColumnFormat(http::Request& req, http::ResponseWriter& w);
  Status SetColumnUIType(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns: 201 {"column_name","ui_type"}.
  Status AddColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns/foreign-key: 201 column answer.
  Status AddForeignKeyColumn(http::Request& req, http::ResponseWriter& w);
  // DELETE /tables/{tableId}/columns/{columnId}: 204. Refused with 409
  // `column_in_use` while any definition or saved view depends on the column.
  Status DropColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns/auto-number: 201 column answer. Adds the
  // column to the user table and numbers the rows it holds.
  Status AddAutoNumberColumn(http::Request& req, http::ResponseWriter& w);

 private:
  Result<datasource::OpenedSource> Connect(const http::Request& req,
                                           const metastore::MetaTable& table);
  // Audit entry, then re-synchronisation, after DDL that ran; a failure (the
  // change stays made, or is undone by its step) says what was `done`.
  Status AuditAndResync(const http::Request& req, const datasource::StructureTurn& turn,
                        const metastore::MetaTable& table, std::string_view action,
                        std::string_view column, std::string_view ddl, std::string_view done);
  // A column added to the user table: its recorded step, which the caller
  // settles once the column's metadata is complete, and the table's columns
  // after the re-synchronisation.
  struct AddedColumn {
    datasource::PendingStep step;
    std::vector<metastore::MetaColumn> columns;
  };
  // Adds `name` with the native type of `ui_type` to the user table in the
  // turn, recorded as a step of `step_kind` first, audits it and
  // re-synchronises: 400 `invalid_field` for a type that cannot be built,
  // 502 `add_column_failed`, the failures of AuditAndResync, 500
  // `list_columns_failed`.
  Result<AddedColumn> AddUserColumn(const http::Request& req, const datasource::OpenedSource& conn,
                                    const datasource::StructureTurn& turn,
                                    const metastore::MetaTable& table, std::string_view name,
                                    const schema::ColumnUIType& ui_type,
                                    std::string_view step_kind);

  Deps d_;
};

}  // namespace oxvane::handlers
