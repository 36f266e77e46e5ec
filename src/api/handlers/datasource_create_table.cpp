// POST /datasources/{id}/tables of DataSourceHandler.

#include <map>
#include <set>
#include <vector>

#include "api/handlers/datasource_handler.h"
#include "api/handlers/datasource_sync.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/strings.h"
#include "schema/column_types.h"
#include "schema/ddl.h"
#include "tables/native_type.h"

namespace oxvane::handlers {

namespace {

// Used when the request names no schema. MySQL and MariaDB treat schema and database as the same
// thing, so the connected database is the default there. An unlisted type yields an empty name.
std::string DefaultSchemaFor(const metastore::DataSource& ds) {
  if (ds.db_type == "postgres") return "public";
  if (ds.db_type == "mysql" || ds.db_type == "mariadb") return ds.database;
  if (ds.db_type == "sqlite") return "main";
  return {};
}

}  // namespace

// Validates the request, creates the table in the user's database, then brings the catalogue up to
// date. Once the CREATE TABLE has run nothing here undoes it, so later failures report on a table
// that exists.
void DataSourceHandler::CreateTable(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::DataSource> ds = LoadPathDataSource(req, w);
  if (!ds) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string schema_name, table_name;
  std::optional<json::Value> columns_value;
  body->Get("schema_name", &schema_name);
  body->Get("table_name", &table_name);
  body->Get("columns", &columns_value);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  // Each column spec decodes by the body rules: an object (or null) of texts.
  std::vector<std::pair<std::string, std::string>> specs;
  // A request without columns is not refused here; it leaves the column list empty and the builder
  // decides.
  if (columns_value) {
    if (!columns_value->is_array()) return httpx::WriteInvalidBody(w);
    for (const json::Value& v : columns_value->get_array()) {
      // A null element passes this test but has no name, so it is refused further down as
      // invalid_field and not as an invalid body.
      if (!v.is_object() && !v.is_null()) return httpx::WriteInvalidBody(w);
      httpx::BodyFields spec(v);
      std::string name, ui_type;
      spec.Get("name", &name);
      spec.Get("ui_type", &ui_type);
      if (!spec.ok()) return httpx::WriteInvalidBody(w);
      specs.emplace_back(std::move(name), std::move(ui_type));
    }
  }
  if (table_name.empty()) {
    return httpx::WriteError(w, 400, "missing_field", "table_name is required");
  }
  if (schema_name.empty()) schema_name = DefaultSchemaFor(*ds);

  // All column checks come before the connection is opened, so a faulty request does not reach the
  // user's database.
  std::vector<schema::ColumnDef> defs;
  std::set<std::string> seen;
  std::map<std::string, std::string> ui_types;
  for (auto& [name, ui_type] : specs) {
    if (name.empty()) {
      return httpx::WriteError(w, 400, "invalid_field", "column name must not be empty");
    }
    // insert reports false for a name already in the set. Names compare exactly, so two that
    // differ in letter case both pass.
    if (!seen.insert(name).second) {
      return httpx::WriteError(w, 400, "invalid_field", "duplicate column name: " + Quote(name));
    }
    if (!schema::IsCreatableUIType(ui_type)) {
      return httpx::WriteError(w, 400, "invalid_field", "unknown ui_type: " + Quote(ui_type));
    }
    // Remembers the requested type by column name for the fix-up after the resync, which is not
    // told about it.
    ui_types[name] = ui_type;
    // Every column is created nullable; the request has no field to ask for anything else.
    defs.push_back({.name = name, .ui_type = ui_type, .nullable = true});
  }

  Result<std::shared_ptr<sql::Db>> pool = OpenPool(req.ctx, d_.manager, d_.enc_key, *ds);
  // 502 marks failures of the user's database, here and at the CREATE TABLE, as distinct from
  // errors of this server.
  if (!pool.ok()) return httpx::WriteError(w, 502, "connection_failed", pool.status().message());
  Result<query::Dialect> dialect = query::DialectFor(ds->db_type);
  if (!dialect.ok()) {
    return httpx::WriteError(w, 500, "unsupported_db_type", dialect.status().message());
  }
  // The builder's refusals (a column named "id" among them) are the caller's
  // mistake: 400, never a server error.
  Result<std::string> ddl =
      schema::BuildCreateTable(dialect->name, dialect->quote_ident, schema_name, table_name,
                               tables::NativeTypeResolver(d_.modules), defs);
  if (!ddl.ok()) return httpx::WriteError(w, 400, "invalid_field", ddl.status().message());
  if (auto r = (*pool)->Exec(req.ctx, *ddl, {}); !r.ok()) {
    return httpx::WriteError(w, 502, "create_table_failed", r.status().message());
  }
  std::optional<std::string> audit_warning;
  // A failed audit record does not fail the request, since the table is already there. The text is
  // kept and returned as audit_log_warning beside the 201.
  if (Status st = RecordAudit(req.ctx, ds->id, ActorUserID(req), "create_table",
                              schema_name + "." + table_name, *ddl);
      !st.ok()) {
    audit_warning = "table was created, but this action could not be recorded in the audit log: " +
                    st.message();
  }
  // Must precede the next two steps: they adjust the catalogue's data on the new table, and the
  // fix-up takes the sync result as input.
  Result<SyncResult> sync = ResyncDataSource(req.ctx, d_.meta_repo, d_.ds_repo, *pool, *ds);
  if (!sync.ok()) {
    return httpx::WriteError(
        w, 502, "resync_failed",
        "table was created but refreshing its metadata failed -- try syncing manually: " +
            sync.status().message());
  }
  if (Status st = d_.meta_repo.SetTablePKOrigin(req.ctx, ds->id, schema_name, table_name,
                                                metastore::kPKOriginCreatedByTool);
      !st.ok()) {
    return httpx::WriteError(w, 500, "mark_pk_origin_failed", st.message());
  }
  // Without requested columns there is no type to restore.
  if (!ui_types.empty()) {
    if (Status st = FixUpJustCreatedColumnUITypes(req.ctx, d_.meta_repo, *sync, schema_name,
                                                  table_name, ui_types);
        !st.ok()) {
      return httpx::WriteError(w, 500, "fixup_ui_type_failed", st.message());
    }
  }
  json::Object out;
  out["schema_name"] = schema_name;
  out["table_name"] = table_name;
  if (audit_warning) out["audit_log_warning"] = *audit_warning;
  httpx::WriteJSON(w, 201, out);
}

}  // namespace oxvane::handlers
