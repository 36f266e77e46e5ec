// POST /datasources/{id}/tables of DataSourceHandler.

#include <map>
#include <set>
#include <vector>

#include "api/datasources/datasource_handler.h"
#include "api/datasources/source_failure.h"
#include "api/datasources/structure_turn.h"
#include "auth/context.h"
#include "datasource/sync.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "schema/column_types.h"
#include "schema/ddl.h"
#include "tables/native_type.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

struct CreateTableAnswer {
  std::string schema_name;
  std::string table_name;
  // Set when the audit entry failed; otherwise the key is left out of the answer.
  json::OmitEmpty<std::optional<std::string>> audit_log_warning;
};
BOOST_DESCRIBE_STRUCT(CreateTableAnswer, (), (schema_name, table_name, audit_log_warning))

}  // namespace

// Validates the whole request and builds the DDL before it takes the structure turn, so a refused
// request changes nothing. Once Exec has succeeded the table exists and is not dropped again: a
// later failure is answered as an error, and the recorded step lets the next turn complete the
// metadata.
Status DataSourceHandler::CreateTable(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource source, LoadPathDataSource(req, d_.ds_repo));
  const metastore::DataSource* ds = &source;
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, MaxBodyBytes()));
  std::string schema_name, table_name;
  std::optional<json::Value> columns_value;
  body.Get("schema_name", &schema_name);
  body.Get("table_name", &table_name);
  body.Get("columns", &columns_value);
  // The Get calls report nothing themselves; a field of the wrong type shows up here, once for all
  // three.
  if (!body.ok()) return wire::InvalidBody();
  // Each column spec decodes by the body rules: an object (or null) of texts.
  std::vector<std::pair<std::string, std::string>> specs;
  if (columns_value) {
    if (!columns_value->is_array()) return wire::InvalidBody();
    for (const json::Value& v : columns_value->get_array()) {
      if (!v.is_object() && !v.is_null()) return wire::InvalidBody();
      wire::BodyFields spec(v);
      std::string name, ui_type;
      spec.Get("name", &name);
      spec.Get("ui_type", &ui_type);
      if (!spec.ok()) return wire::InvalidBody();
      specs.emplace_back(std::move(name), std::move(ui_type));
    }
  }
  if (table_name.empty()) {
    return wire::Fail(wire::kMissingField, "table_name is required");
  }
  OX_RETURN_IF_ERROR(wire::CheckLength("table_name", table_name));
  OX_RETURN_IF_ERROR(wire::CheckLength("schema_name", schema_name));
  // Filled in before the DDL, the step and the audit entry, so that they all name the same schema.
  if (schema_name.empty()) schema_name = metastore::DefaultSchema(*ds);

  std::vector<schema::ColumnDef> defs;
  std::set<std::string> seen;
  // The requested types by column name, kept until the resync has run and
  // FixUpJustCreatedColumnUITypes needs them.
  std::map<std::string, std::string> ui_types;
  for (auto& [name, ui_type] : specs) {
    if (name.empty()) {
      return wire::Fail(wire::kInvalidField, "column name must not be empty");
    }
    OX_RETURN_IF_ERROR(wire::CheckLength("column name", name));
    // insert reports false for a name already in the set. The comparison is exact: "Name" and
    // "name" count as two names here.
    if (!seen.insert(name).second) {
      return wire::Fail(wire::kInvalidField, "duplicate column name: " + Quote(name));
    }
    if (!schema::IsCreatableUIType(ui_type)) {
      return wire::Fail(wire::kInvalidField, "unknown ui_type: " + Quote(ui_type));
    }
    ui_types[name] = ui_type;
    // Columns made here accept NULL; the request has no field to say otherwise.
    defs.push_back({.name = name, .ui_type = ui_type, .nullable = true});
  }

  // Open stores here which step failed, and SourceFailure chooses the answer with it.
  datasource::OpenStep failed{};
  Result<datasource::OpenedSource> opened = sources_.Open(req.ctx, source, &failed);
  if (!opened.ok()) return SourceFailure(opened.status(), failed);
  // Both refer into `opened`, which therefore has to live until the end of the method.
  const std::shared_ptr<sql::Db>& pool = opened->pool;
  const query::Dialect* dialect = &opened->dialect;
  // The builder's refusals (a column named "id" among them) are the caller's
  // mistake: 400, never a server error.
  Result<std::string> ddl =
      schema::BuildCreateTable(dialect->name, dialect->quote_ident, schema_name, table_name,
                               tables::NativeTypeResolver(d_.modules), defs);
  if (!ddl.ok()) return wire::Fail(wire::kInvalidField, ddl.status());
  // Taken before the step is recorded and kept through the resync, which needs the same turn.
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn,
                      BeginStructureTurn(req.ctx, d_.structure, *ds, pool));
  // Recorded first: should the request end before the table's metadata is
  // complete, the next turn refreshes it and marks its key as ours.
  Result<datasource::PendingStep> step =
      d_.structure.Record(req.ctx, turn, metastore::kStepKeepTable, schema_name, table_name);
  if (!step.ok()) return StructureStepFailure(step.status(), wire::kCreateTableFailed);
  if (auto r = pool->Exec(req.ctx, *ddl, {}); !r.ok()) {
    // Abandon belongs to this path, where the DDL failed; Done is for the one where all the
    // follow-up work succeeded.
    step->Abandon();
    return wire::Fail(wire::kCreateTableFailed, r.status());
  }
  std::optional<std::string> audit_warning;
  // A failure here becomes a warning in the 201 answer, since the table exists by now and an error
  // would invite a retry that collides with it. The entry keeps the full DDL as its details.
  if (Status st = RecordAudit(req.ctx, ds->id, auth::ActorUserID(req), "create_table",
                              schema_name + "." + table_name, *ddl);
      !st.ok()) {
    audit_warning = "table was created, but this action could not be recorded in the audit log: " +
                    st.message();
  }
  Result<datasource::SyncResult> sync = d_.structure.Resync(req.ctx, turn);
  if (!sync.ok()) {
    return wire::Fail(
        wire::kResyncFailed,
        "table was created but refreshing its metadata failed -- try syncing manually: " +
            sync.status().message());
  }
  // Comes after the resync, which brings the new table into the metadata. The CSV import looks at
  // this origin when it decides whether to generate keys.
  if (Status st = d_.meta_repo.SetTablePKOrigin(req.ctx, ds->id, schema_name, table_name,
                                                metastore::kPKOriginCreatedByTool);
      !st.ok()) {
    return wire::Fail(wire::kMarkPKOriginFailed, st);
  }
  // A request without columns passes the checks above and leaves the map empty, so there is
  // nothing to correct.
  if (!ui_types.empty()) {
    if (Status st = datasource::FixUpJustCreatedColumnUITypes(req.ctx, d_.meta_repo, *sync,
                                                              schema_name, table_name, ui_types);
        !st.ok()) {
      return wire::Fail(wire::kFixupUITypeFailed, st);
    }
  }
  // A record left behind only makes the next turn refresh and mark again.
  if (Status st = step->Done(); !st.ok()) {
    log::Printf("create table: forget finished structure step: {}", st);
  }
  return wire::Reply(w, 201, CreateTableAnswer{schema_name, table_name, audit_warning});
}

}  // namespace oxvane::handlers
