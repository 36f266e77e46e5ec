#pragma once

// The table endpoints under /api/v1/tables/{tableId}: the table answer with
// its columns and their computed-column definitions, the live DDL, distinct
// values of a text column, and the administrator's shaping of the table:
// public read, display column, column order, display names, display formats
// and UI types, and adding and dropping physical and foreign-key columns.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the guards in
// front: the table read guard on Get, GetSchema and DistinctColumnValues, the
// administrator guard on every other route. Structure changes run DDL from the
// schema builders only, are audited, and re-synchronise the data source.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datasource/manager.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/sql/sql.h"
#include "metastore/audit_log_repo.h"
#include "metastore/datasource_repo.h"
#include "metastore/defs_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"
#include "query/dialect.h"
#include "security/settings.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

// The column answer of a stored column: id, name, db_data_type, ui_type,
// ordinal_position, is_nullable, is_primary_key, is_foreign_key,
// fk_target_table_id, fk_target_column, default_value, field_kind,
// is_display_column, display_position, display_format ("plain" when none is
// stored), format_config (the stored object, {} when none), display_name,
// effective_name. The computed-column definition keys are added by the caller.
json::Object ToColumnResponse(const metastore::MetaColumn& column);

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
    metastore::ViewRepo& views;
    datasource::Manager& manager;
    std::string enc_key;  // the 32-byte instance key
    // Field-type modules that may name native types of new columns; null: none.
    const modulehost::Registry* modules = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit TableHandler(Deps deps);
  TableHandler(const TableHandler&) = delete;
  TableHandler& operator=(const TableHandler&) = delete;

  // GET /tables/{tableId}: the table with every column in display order.
  void Get(http::Request& req, http::ResponseWriter& w);
  // GET /tables/{tableId}/schema: {"ddl"} of the live table.
  void GetSchema(http::Request& req, http::ResponseWriter& w);
  // GET /tables/{tableId}/columns/{columnId}/distinct-values: up to 50 values.
  void DistinctColumnValues(http::Request& req, http::ResponseWriter& w);
  // PUT /tables/{tableId}/public-read, /display-column, /column-order and
  // /columns/{columnId}/display-name: 204.
  void SetPublicRead(http::Request& req, http::ResponseWriter& w);
  void SetDisplayColumn(http::Request& req, http::ResponseWriter& w);
  void SetColumnOrder(http::Request& req, http::ResponseWriter& w);
  void SetColumnDisplayName(http::Request& req, http::ResponseWriter& w);
  // PUT /tables/{tableId}/columns/{columnId}/format and /ui-type: 204.
  void SetColumnFormat(http::Request& req, http::ResponseWriter& w);
  void SetColumnUIType(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns: 201 {"column_name","ui_type"}.
  void AddColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns/foreign-key: 201 column answer.
  void AddForeignKeyColumn(http::Request& req, http::ResponseWriter& w);
  // DELETE /tables/{tableId}/columns/{columnId}: 204. Refused with 409
  // `column_in_use` while any definition or saved view depends on the column.
  void DropColumn(http::Request& req, http::ResponseWriter& w);

 private:
  // A table's data source, its pool and its dialect.
  struct Connection {
    metastore::DataSource ds;
    std::shared_ptr<sql::Db> pool;
    query::Dialect dialect;
  };

  // The path's table, or the 404/500 answer and nullopt.
  std::optional<metastore::MetaTable> LoadPathTable(http::Request& req, http::ResponseWriter& w);
  // The path's column of the path's table, or the answer (404 with
  // `not_found_message`) and nullopt.
  std::optional<metastore::MetaColumn> LoadPathColumn(http::Request& req, http::ResponseWriter& w,
                                                      std::string_view not_found_message);
  // The connection steps shared by every route that reaches the user database;
  // a dialect failure answers `dialect_status`.
  std::optional<Connection> Connect(http::Request& req, http::ResponseWriter& w,
                                    const metastore::MetaTable& table, int dialect_status);
  // Audit entry, then re-synchronisation, after DDL that ran; answers the
  // failure (the change stays made) and returns false.
  bool AuditAndResync(http::Request& req, http::ResponseWriter& w, const Connection& conn,
                      const metastore::MetaTable& table, std::string_view action,
                      std::string_view column, std::string_view ddl, std::string_view done);
  size_t MaxBodyBytes() const;

  Deps d_;
};

}  // namespace oxvane::handlers
