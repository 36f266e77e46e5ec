#pragma once

// The table endpoints under /api/v1/tables/{tableId}: the table answer with
// its columns and their computed-column definitions, the live DDL, distinct
// values of a text column, and the administrator's shaping of the table:
// public read, display column, column order, display names, display formats
// and UI types, adding and dropping physical and foreign-key columns, and
// adding formula, lookup, rollup, child-records, links and auto-number columns.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the guards in
// front: the table read guard on Get, GetSchema and DistinctColumnValues, the
// administrator guard on every other route. Structure changes run DDL from the
// schema builders only, are audited, and re-synchronise the data source, all
// in the data source's structure turn (datasource::StructureChanges), from the
// name check to the last metadata write.

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include <boost/describe.hpp>
#include <string>
#include <string_view>

#include "api/datasources/upload.h"
#include "datasource/manager.h"
#include "datasource/structure_changes.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "lib/sql/sql.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/audit_log_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/computed_column_repo.h"
#include "metastore/datasource_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/view_repo.h"
#include "query/dialect.h"
#include "security/settings.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

// One shown child column of a child-records column.
struct ChildColumnAnswer {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(ChildColumnAnswer, (), (id, name))

// The column answer: the stored column (ToColumnAnswer), then the keys of its
// computed-column definition, each left out when the column has none.
struct ColumnAnswer {
  std::string id;
  std::string name;
  std::string db_data_type;
  std::string ui_type;
  int64_t ordinal_position = 0;
  bool is_nullable = false;
  bool is_primary_key = false;
  bool is_foreign_key = false;
  std::optional<std::string> fk_target_table_id;
  std::optional<std::string> fk_target_column;
  std::optional<std::string> default_value;
  std::string field_kind;
  bool is_display_column = false;
  int64_t display_position = 0;
  std::string display_format;   // "plain" when none is stored
  json::RawText format_config;  // the stored object in its key order, {} when none
  std::optional<std::string> display_name;
  std::string effective_name;
  json::OmitEmpty<std::optional<std::string>> expression;
  json::OmitEmpty<std::optional<std::string>> links_target_table_id;
  json::OmitEmpty<std::optional<int64_t>> attachment_max_file_size_bytes;
  json::OmitEmpty<std::vector<std::string>> attachment_allowed_mime_types;
  json::OmitEmpty<std::optional<std::string>> child_records_target_table_id;
  json::OmitEmpty<std::optional<std::string>> child_records_child_fk_column_id;
  json::OmitEmpty<std::vector<ChildColumnAnswer>> child_records_columns;
  json::OmitEmpty<std::optional<std::string>> lookup_fk_column_id;
  json::OmitEmpty<std::optional<std::string>> lookup_target_column_id;
  json::OmitEmpty<std::optional<std::string>> rollup_child_fk_column_id;
  json::OmitEmpty<std::optional<std::string>> rollup_target_column_id;
  json::OmitEmpty<std::optional<std::string>> rollup_aggregate_fn;
  json::OmitEmpty<std::optional<std::string>> rollup_child_table_id;
};
BOOST_DESCRIBE_STRUCT(ColumnAnswer, (),
                      (id, name, db_data_type, ui_type, ordinal_position, is_nullable,
                       is_primary_key, is_foreign_key, fk_target_table_id, fk_target_column,
                       default_value, field_kind, is_display_column, display_position,
                       display_format, format_config, display_name, effective_name, expression,
                       links_target_table_id, attachment_max_file_size_bytes,
                       attachment_allowed_mime_types, child_records_target_table_id,
                       child_records_child_fk_column_id, child_records_columns, lookup_fk_column_id,
                       lookup_target_column_id, rollup_child_fk_column_id, rollup_target_column_id,
                       rollup_aggregate_fn, rollup_child_table_id))

// The column answer of a stored column, without definition keys.
ColumnAnswer ToColumnAnswer(const metastore::MetaColumn& column);

class TableHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    metastore::DataSourceRepo& ds_repo;
    metastore::AuditLogRepo& audit_repo;
    metastore::FormulaDefRepo& formulas;
    metastore::LinkDefRepo& links;
    metastore::AttachmentDefRepo& attachments;
    metastore::ChildRecordsDefRepo& child_records;
    metastore::LookupDefRepo& lookups;
    metastore::RollupDefRepo& rollups;
    // A computed column with its definition, links pairs, auto-number counters.
    metastore::ComputedColumnRepo& column_writes;
    metastore::ViewRepo& views;
    datasource::Manager& manager;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    std::string enc_key;  // the 32-byte instance key
    // Field-type modules that may name native types of new columns; null: none.
    const modulehost::Registry* modules = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
    // The cap of a CSV upload (413 `file_too_large` beyond it).
    size_t max_upload_bytes = kDefaultMaxUploadBytes;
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
  // PUT /tables/{tableId}/columns/{columnId}/format and /ui-type: 204.
  Status SetColumnFormat(http::Request& req, http::ResponseWriter& w);
  Status SetColumnUIType(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns: 201 {"column_name","ui_type"}.
  Status AddColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns/foreign-key: 201 column answer.
  Status AddForeignKeyColumn(http::Request& req, http::ResponseWriter& w);
  // DELETE /tables/{tableId}/columns/{columnId}: 204. Refused with 409
  // `column_in_use` while any definition or saved view depends on the column.
  Status DropColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/csv-import: the CSV import into the table, behind
  // the record-write gate; 200 {"rows_imported": N}.
  Status ImportCSVIntoTable(http::Request& req, http::ResponseWriter& w);

  // POST /tables/{tableId}/columns/formula, /lookup, /rollup, /child-records:
  // 201 column answer (the formula's with its expression). Metadata only.
  Status AddFormulaColumn(http::Request& req, http::ResponseWriter& w);
  Status AddLookupColumn(http::Request& req, http::ResponseWriter& w);
  Status AddRollupColumn(http::Request& req, http::ResponseWriter& w);
  Status AddChildRecordsColumn(http::Request& req, http::ResponseWriter& w);
  // PUT /tables/{tableId}/columns/{columnId}/formula, /lookup, /rollup,
  // /child-records: 204.
  Status UpdateFormulaColumn(http::Request& req, http::ResponseWriter& w);
  Status UpdateLookupColumn(http::Request& req, http::ResponseWriter& w);
  Status UpdateRollupColumn(http::Request& req, http::ResponseWriter& w);
  Status UpdateChildRecordsColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns/links: 201 column answer of the side-A
  // column; a new junction table, or an existing one, in the user database.
  Status AddLinksColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns/auto-number: 201 column answer. Adds the
  // column to the user table and numbers the rows it holds.
  Status AddAutoNumberColumn(http::Request& req, http::ResponseWriter& w);

 private:
  // A table's data source, its pool and its dialect.
  struct Connection {
    metastore::DataSource ds;
    std::shared_ptr<sql::Db> pool;
    query::Dialect dialect;
  };

  // The path's table: 404 "table not found", 500 `lookup_failed`.
  Result<metastore::MetaTable> LoadPathTable(const http::Request& req);
  // The path's column of the path's table: 404 with `not_found_message`, 500
  // `lookup_failed`.
  Result<metastore::MetaColumn> LoadPathColumn(const http::Request& req,
                                               std::string_view not_found_message);
  // The connection steps shared by every route that reaches the user database;
  // a dialect failure answers `dialect_status`.
  Result<Connection> Connect(const http::Request& req, const metastore::MetaTable& table,
                             int dialect_status);
  // The structure turn of the connection's data source (503 `structure_busy`).
  Result<datasource::StructureTurn> Turn(const http::Request& req, const Connection& conn);
  // Audit entry, then re-synchronisation, after DDL that ran; a failure (the
  // change stays made, or is undone by its step) says what was `done`.
  Status AuditAndResync(const http::Request& req, const datasource::StructureTurn& turn,
                        const metastore::MetaTable& table, std::string_view action,
                        std::string_view column, std::string_view ddl, std::string_view done);
  size_t MaxBodyBytes() const;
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
  Result<AddedColumn> AddUserColumn(const http::Request& req, const Connection& conn,
                                    const datasource::StructureTurn& turn,
                                    const metastore::MetaTable& table, std::string_view name,
                                    std::string_view ui_type, std::string_view step_kind);
  // The foreign key of a lookup on `table_id` and the target it shows: 400
  // `invalid_field` unless the key is this table's and the target a stored
  // column of the key's target table; 500 `lookup_failed`.
  Result<metastore::MetaColumn> CheckLookupTarget(const http::Request& req,
                                                  std::string_view table_id,
                                                  std::string_view fk_column_id,
                                                  std::string_view target_column_id);
  // A child table's foreign key that points back at `table_id`: 400
  // `invalid_field` otherwise; 500 `lookup_failed`.
  Result<metastore::MetaColumn> CheckChildForeignKey(const http::Request& req,
                                                     std::string_view table_id,
                                                     std::string_view child_fk_column_id);
  // A stored column of the child table that `child_fk` belongs to: 400
  // `invalid_field` otherwise; 500 `lookup_failed`.
  Result<metastore::MetaColumn> CheckChildTarget(const http::Request& req,
                                                 const metastore::MetaColumn& child_fk,
                                                 std::string_view target_column_id);
  // The shown columns of a child-records column: the requested IDs, each a
  // stored column of the child table, or all of them when none are requested.
  Result<std::vector<std::string>> ChildShownColumns(const http::Request& req,
                                                     const metastore::MetaColumn& child_fk,
                                                     const std::vector<std::string>& requested);

  Deps d_;
};

}  // namespace oxvane::handlers
