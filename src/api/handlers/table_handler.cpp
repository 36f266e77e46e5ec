/*
 * Answers HTTP requests about a single table, either reading it or changing how it is presented. A
 * handler first resolves the path's table or column through a helper that writes its own error
 * answer, so an empty result means the handler must return without writing again. Get builds its
 * answer from stored metadata alone, while GetSchema and DistinctColumnValues go on to open the
 * data source's pool and query the live database. The setters decode a JSON body, hand the change
 * to the metadata repository and turn its error kinds into status codes, with 204 on success. The
 * handlers keep their working data in locals, sharing only the dependencies in d_.
 */
#include "api/handlers/table_handler.h"

#include <map>
#include <vector>

#include "api/handlers/datasource_handler.h"
#include "api/handlers/datasource_sync.h"
#include "auth/context.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "introspect/introspect.h"
#include "metastore/common.h"
#include "query/read_statements.h"
#include "schema/read_only_schema.h"

namespace oxvane::handlers {

namespace {

// Number of rows turned into values. The query asks for one more than this, and that extra row is
// how the handler learns that the list was cut.
constexpr uint64_t kDistinctValuesShown = 50;

// The stored configuration as a JSON object; a text that does not read as one
// (never written by this system) shows as {}.
json::Value FormatConfigValue(std::string_view stored) {
  // Empty text is answered before the parser sees it, so a column with no configuration takes the
  // short way to {}.
  if (stored.empty()) return json::Object();
  Result<json::Value> v = json::Parse(stored);
  // Valid JSON of another kind is dropped too: a stored [1,2] parses but still shows as {}, so
  // clients can rely on getting an object.
  if (!v.ok() || !v->is_object()) return json::Object();
  return std::move(*v);
}

// The computed-column definitions of one table, by column ID.
struct Definitions {
  std::map<std::string, std::string> expressions;
  // Maps a link column to the table at the other end of the link, not to the table that holds the
  // column.
  std::map<std::string, std::string> link_targets;
  std::map<std::string, metastore::AttachmentDef> attachments;
  std::map<std::string, metastore::ChildRecordsDef> child_records;
  std::map<std::string, metastore::LookupDef> lookups;
  std::map<std::string, metastore::RollupDef> rollups;
};

// Adds keys to the object ToColumnResponse has already filled. A key appears only when a
// definition exists for the column, so clients must read an absent key as "no such definition"
// rather than expect null.
void AddDefinitionKeys(const Definitions& defs, const metastore::MetaColumn& c, json::Object& o) {
  if (auto it = defs.expressions.find(c.id); it != defs.expressions.end()) {
    o["expression"] = it->second;
  }
  if (auto it = defs.link_targets.find(c.id); it != defs.link_targets.end()) {
    o["links_target_table_id"] = it->second;
  }
  if (auto it = defs.attachments.find(c.id); it != defs.attachments.end()) {
    o["attachment_max_file_size_bytes"] = it->second.max_file_size_bytes;
    // An empty list is left out instead of being sent as [], so the key, when present, has at
    // least one type.
    if (!it->second.allowed_mime_types.empty()) {
      json::Array types;
      for (const std::string& t : it->second.allowed_mime_types) types.emplace_back(t);
      o["attachment_allowed_mime_types"] = std::move(types);
    }
  }
  if (auto it = defs.child_records.find(c.id); it != defs.child_records.end()) {
    o["child_records_target_table_id"] = it->second.child_fk_meta_table_id;
    o["child_records_child_fk_column_id"] = it->second.child_fk_meta_column_id;
    // As with the MIME types, the key is omitted when the definition names no columns.
    if (!it->second.columns.empty()) {
      json::Array shown;
      for (const metastore::ChildRecordsDefColumn& sc : it->second.columns) {
        shown.emplace_back(
            json::Object{{"id", sc.target_meta_column_id}, {"name", sc.target_column_name}});
      }
      o["child_records_columns"] = std::move(shown);
    }
  }
  if (auto it = defs.lookups.find(c.id); it != defs.lookups.end()) {
    o["lookup_fk_column_id"] = it->second.fk_meta_column_id;
    o["lookup_target_column_id"] = it->second.target_meta_column_id;
  }
  if (auto it = defs.rollups.find(c.id); it != defs.rollups.end()) {
    o["rollup_child_fk_column_id"] = it->second.child_fk_meta_column_id;
    o["rollup_target_column_id"] = it->second.target_meta_column_id;
    o["rollup_aggregate_fn"] = it->second.aggregate_fn;
    o["rollup_child_table_id"] = it->second.child_fk_meta_table_id;
  }
}

}  // namespace

json::Object ToColumnResponse(const metastore::MetaColumn& c) {
  json::Object o;
  o["id"] = c.id;
  o["name"] = c.column_name;
  o["db_data_type"] = c.db_data_type;
  o["ui_type"] = c.ui_type;
  o["ordinal_position"] = c.ordinal_position;
  o["is_nullable"] = c.is_nullable;
  o["is_primary_key"] = c.is_primary_key;
  o["is_foreign_key"] = c.is_foreign_key;
  o["fk_target_table_id"] = httpx::OptionalText(c.fk_target_table_id);
  o["fk_target_column"] = httpx::OptionalText(c.fk_target_column);
  o["default_value"] = httpx::OptionalText(c.default_value);
  o["field_kind"] = c.field_kind;
  o["is_display_column"] = c.is_display_column;
  o["display_position"] = c.display_position;
  o["display_format"] = c.display_format.empty() ? std::string("plain") : c.display_format;
  // Sent as a nested JSON object rather than as the stored text, so clients need not parse it a
  // second time.
  o["format_config"] = FormatConfigValue(c.format_config);
  o["display_name"] = httpx::OptionalText(c.display_name);
  o["effective_name"] = c.EffectiveName();
  return o;
}

TableHandler::TableHandler(Deps deps) : d_(std::move(deps)) {}

// Read from the settings at each call instead of being stored at construction, so each body is
// measured against the settings current at that moment.
size_t TableHandler::MaxBodyBytes() const {
  return security::CurrentSettings(d_.security)->MaxBodyBytes();
}

// The result has two layers: a failed Result means the lookup itself broke and gives 500, while a
// successful Result holding an empty optional means there is no such table and gives 404.
std::optional<metastore::MetaTable> TableHandler::LoadPathTable(http::Request& req,
                                                                http::ResponseWriter& w) {
  Result<std::optional<metastore::MetaTable>> t =
      d_.meta_repo.GetTable(req.ctx, req.Param("tableId"));
  if (!t.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", t.status().message());
    return std::nullopt;
  }
  if (!*t) {
    httpx::WriteError(w, 404, "not_found", "table not found");
    return std::nullopt;
  }
  // The first dereference opens the Result and the second the optional; both were checked above.
  return std::move(**t);
}

std::optional<metastore::MetaColumn> TableHandler::LoadPathColumn(
    http::Request& req, http::ResponseWriter& w, std::string_view not_found_message) {
  Result<std::optional<metastore::MetaColumn>> c =
      d_.meta_repo.GetColumn(req.ctx, req.Param("columnId"));
  if (!c.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", c.status().message());
    return std::nullopt;
  }
  // A column that exists but belongs to another table gets the same 404 as an unknown one, so a
  // handler can trust that the returned column is part of the path's table. The emptiness test
  // must come first because the second test dereferences the optional.
  if (!*c || (*c)->meta_table_id != req.Param("tableId")) {
    httpx::WriteError(w, 404, "not_found", not_found_message);
    return std::nullopt;
  }
  return std::move(**c);
}

// Runs in a fixed order, since each step needs the one before: the data source gives the pool its
// settings and the dialect its database type. The first failure writes the answer and ends the
// sequence.
std::optional<TableHandler::Connection> TableHandler::Connect(http::Request& req,
                                                              http::ResponseWriter& w,
                                                              const metastore::MetaTable& table,
                                                              int dialect_status) {
  Result<metastore::DataSource> ds = LoadDataSource(req.ctx, d_.ds_repo, table.data_source_id);
  if (!ds.ok()) {
    httpx::WriteError(w, 500, "inconsistent_state", "table references a missing data source");
    return std::nullopt;
  }
  Result<std::shared_ptr<sql::Db>> pool = OpenPool(req.ctx, d_.manager, d_.enc_key, *ds);
  if (!pool.ok()) {
    httpx::WriteError(w, 502, "connection_failed", pool.status().message());
    return std::nullopt;
  }
  Result<query::Dialect> dialect = query::DialectFor(ds->db_type);
  if (!dialect.ok()) {
    httpx::WriteError(w, dialect_status, "unsupported_db_type", dialect.status().message());
    return std::nullopt;
  }
  // The parts are moved out only here, after every check has passed and ds->db_type has been read
  // for the last time.
  return Connection{std::move(*ds), std::move(*pool), std::move(*dialect)};
}

// Meant to be called once the DDL has run, as neither failure here undoes it. The audit entry
// comes first, and if it cannot be written the resync is skipped, so the stored metadata then
// stays as it was before the change.
bool TableHandler::AuditAndResync(http::Request& req, http::ResponseWriter& w,
                                  const Connection& conn, const metastore::MetaTable& table,
                                  std::string_view action, std::string_view column,
                                  std::string_view ddl, std::string_view done) {
  // Joined with dots: schema "public", table "orders" and column "total" give
  // "public.orders.total". The parts are not quoted, so this is a label for the log and not an SQL
  // identifier.
  const std::string target = table.schema_name + "." + table.table_name + "." + std::string(column);
  if (Status st = RecordAuditEntry(req.ctx, d_.audit_repo, table.data_source_id, ActorUserID(req),
                                   action, target, ddl);
      !st.ok()) {
    httpx::WriteError(w, 500, "audit_log_failed", st.message());
    return false;
  }
  Result<SyncResult> sync = ResyncDataSource(req.ctx, d_.meta_repo, d_.ds_repo, conn.pool, conn.ds);
  if (!sync.ok()) {
    // The text in done opens the message and should read as a finished action: "column added"
    // becomes "column added but refreshing its metadata failed", followed by the cause. This tells
    // the client not to repeat the change.
    httpx::WriteError(w, 502, "resync_failed",
                      std::string(done) +
                          " but refreshing its metadata failed -- try syncing manually: " +
                          sync.status().message());
    return false;
  }
  return true;
}

// Loads the columns and all six kinds of definition before writing anything, so a failure in any
// list gives a clean 500 instead of a partial answer. Definitions are fetched per table, not per
// column, which keeps the number of repository calls fixed however many columns there are.
void TableHandler::Get(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  auto fail = [&w](const Status& st) {
    httpx::WriteError(w, 500, "list_columns_failed", st.message());
  };
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, table->id);
  if (!columns.ok()) return fail(columns.status());
  auto formulas = d_.formulas.ListForTable(req.ctx, table->id);
  if (!formulas.ok()) return fail(formulas.status());
  auto links = d_.links.ListForTable(req.ctx, table->id);
  if (!links.ok()) return fail(links.status());
  auto attachments = d_.attachments.ListForTable(req.ctx, table->id);
  if (!attachments.ok()) return fail(attachments.status());
  auto children = d_.child_records.ListForTable(req.ctx, table->id);
  if (!children.ok()) return fail(children.status());
  auto lookups = d_.lookups.ListForTable(req.ctx, table->id);
  if (!lookups.ok()) return fail(lookups.status());
  auto rollups = d_.rollups.ListForTable(req.ctx, table->id);
  if (!rollups.ok()) return fail(rollups.status());

  Definitions defs;
  for (auto& f : *formulas) defs.expressions[f.meta_column_id] = f.expression;
  // Both ends of each link are recorded, each pointing at the opposite table. For a link between
  // column c1 of T1 and c2 of T2, the map holds c1 to T2 and c2 to T1; when T1 is shown, only the
  // c1 entry matches one of its columns. This avoids working out which side the requested table is
  // on.
  for (auto& l : *links) {
    defs.link_targets[l.meta_column_a_id] = l.meta_table_b_id;
    defs.link_targets[l.meta_column_b_id] = l.meta_table_a_id;
  }
  for (auto& a : *attachments) defs.attachments[a.meta_column_id] = a;
  for (auto& c : *children) defs.child_records[c.meta_column_id] = c;
  for (auto& l : *lookups) defs.lookups[l.meta_column_id] = l;
  for (auto& r : *rollups) defs.rollups[r.meta_column_id] = r;

  json::Array cols;
  // Keeps the order in which the repository returned the columns; nothing is sorted here.
  for (const metastore::MetaColumn& c : *columns) {
    json::Object o = ToColumnResponse(c);
    AddDefinitionKeys(defs, c, o);
    cols.push_back(std::move(o));
  }
  json::Object body;
  body["id"] = table->id;
  body["data_source_id"] = table->data_source_id;
  body["schema_name"] = table->schema_name;
  body["table_name"] = table->table_name;
  body["pk_origin"] = table->pk_origin;
  body["last_synced_at"] = httpx::OptionalText(table->last_synced_at);
  body["columns"] = std::move(cols);
  // Taken from the request context, not from the table, so the same table can carry a different
  // value for different callers.
  body["effective_permission"] = auth::TablePermissionFromContext(req);
  httpx::WriteJSON(w, 200, body);
}

// Describes the table as the database has it now, so the DDL can differ from the stored columns
// Get shows until the next sync. Unlike Connect, it also needs an introspector built on the pool,
// and it answers 400 when either the introspector or the dialect does not support the database
// type.
void TableHandler::GetSchema(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  Result<metastore::DataSource> ds = LoadDataSource(req.ctx, d_.ds_repo, table->data_source_id);
  if (!ds.ok()) {
    return httpx::WriteError(w, 500, "inconsistent_state",
                             "table references a missing data source");
  }
  Result<std::shared_ptr<sql::Db>> pool = OpenPool(req.ctx, d_.manager, d_.enc_key, *ds);
  if (!pool.ok()) return httpx::WriteError(w, 502, "connection_failed", pool.status().message());
  auto intro = introspect::New(ds->db_type, *pool);
  if (!intro.ok())
    return httpx::WriteError(w, 400, "unsupported_db_type", intro.status().message());
  Result<query::Dialect> dialect = query::DialectFor(ds->db_type);
  if (!dialect.ok()) {
    return httpx::WriteError(w, 400, "unsupported_db_type", dialect.status().message());
  }
  // A reference to the object held by intro, which must therefore stay in scope until the last
  // list has been read.
  introspect::Introspector& in = **intro;
  auto fail = [&w](const Status& st) {
    httpx::WriteError(w, 502, "introspection_failed", st.message());
  };
  // The names come from the stored table and are looked up in the live database. The four reads
  // run one after another, and the first failure ends the request with 502.
  auto columns = in.ListColumns(req.ctx, table->schema_name, table->table_name);
  if (!columns.ok()) return fail(columns.status());
  auto pk = in.ListPrimaryKey(req.ctx, table->schema_name, table->table_name);
  if (!pk.ok()) return fail(pk.status());
  auto fks = in.ListForeignKeys(req.ctx, table->schema_name, table->table_name);
  if (!fks.ok()) return fail(fks.status());
  auto indexes = in.ListIndexes(req.ctx, table->schema_name, table->table_name);
  if (!indexes.ok()) return fail(indexes.status());

  std::vector<schema::ColumnInfo> cols;
  for (const auto& c : *columns) {
    cols.push_back({.name = c.name,
                    .data_type = c.data_type,
                    .is_nullable = c.is_nullable,
                    .ordinal_position = static_cast<int>(c.ordinal_position),
                    .default_value = c.default_value});
  }
  std::vector<schema::ForeignKeyInfo> keys;
  for (const auto& f : *fks) {
    // Filled by position: own column, then referenced schema, table and column. Reordering the
    // members of ForeignKeyInfo would silently swap these strings, as they would still compile.
    keys.push_back({f.column_name, f.ref_schema, f.ref_table, f.ref_column_name});
  }
  std::vector<schema::IndexInfo> idx;
  for (const auto& i : *indexes) idx.push_back({i.name, i.columns, i.is_unique});
  json::Object body;
  // The dialect's quoting function is passed in, so identifiers are written in the style of this
  // database.
  body["ddl"] = schema::BuildReadOnlySchema(dialect->quote_ident, table->schema_name,
                                            table->table_name, cols, *pk, keys, idx);
  httpx::WriteJSON(w, 200, body);
}

// Checks the column before the table, so an unknown table also ends in the "column not found"
// answer. Nothing is opened in the user database until the column has proved suitable.
void TableHandler::DistinctColumnValues(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaColumn> column =
      LoadPathColumn(req, w, "column not found on this table");
  if (!column) return;
  // Both conditions must hold: the column is physical, so there is a real database column to
  // select from, and its UI type is one of the two text types.
  if (column->field_kind != metastore::kFieldKindPhysical ||
      (column->ui_type != "text" && column->ui_type != "long_text")) {
    return httpx::WriteError(w, 400, "invalid_field",
                             "distinct values only apply to physical text columns");
  }
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  std::optional<Connection> conn = Connect(req, w, *table, 500);
  if (!conn) return;
  // Asks for 51 rows when 50 are shown.
  query::Statement stmt =
      query::BuildDistinctValues(conn->dialect, table->schema_name, table->table_name,
                                 column->column_name, kDistinctValuesShown + 1);
  Result<sql::ResultSet> rs = conn->pool->Query(req.ctx, stmt.sql, stmt.args);
  if (!rs.ok()) return httpx::WriteError(w, 502, "query_failed", rs.status().message());
  // Starts one past the last index, which stands for "not found". The column is located by name
  // rather than assumed to be first; if no name matches, the loop below adds nothing.
  size_t at = rs->columns.size();
  for (size_t i = 0; i < rs->columns.size(); ++i) {
    if (rs->columns[i] == column->column_name) {
      at = i;
      break;
    }
  }
  json::Array values;
  // With 51 rows this is 50 and truncated is true; with exactly 50 rows it is 50 and truncated is
  // false; with 3 rows it is 3.
  const size_t shown = std::min<size_t>(rs->rows.size(), kDistinctValuesShown);
  for (size_t i = 0; i < shown && at < rs->columns.size(); ++i) {
    const sql::Value& v = rs->rows[i][at];
    // Values that are not strings, such as NULL, are skipped, so the list can be shorter than the
    // number of rows read.
    if (const std::string* text = std::get_if<std::string>(&v)) values.emplace_back(*text);
  }
  json::Object body;
  body["values"] = std::move(values);
  // Judged by the rows fetched and not by the values kept, so skipped rows do not hide that there
  // were more.
  body["truncated"] = rs->rows.size() > kDistinctValuesShown;
  httpx::WriteJSON(w, 200, body);
}

// Loads the table before reading the body, so an unknown table answers 404 even when the body is
// malformed.
void TableHandler::SetPublicRead(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  bool public_read = false;
  body->Get("public_read", &public_read);
  // Get's own result is not looked at; a field that could not be read shows up in ok(), which must
  // be checked before the value is used.
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (Status st = d_.meta_repo.SetTablePublicRead(req.ctx, table->id, public_read); !st.ok()) {
    return httpx::WriteError(w, 500, "set_public_read_failed", st.message());
  }
  w.WriteHeader(204);
}

void TableHandler::SetDisplayColumn(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::optional<std::string> column_id;
  body->Get("column_id", &column_id);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  // A view into column_id, which has to outlive the repository call. With no ID in hand the view
  // stays empty and the repository receives nullopt instead of an empty string.
  std::optional<std::string_view> id;
  if (column_id) id = *column_id;
  if (Status st = d_.meta_repo.SetDisplayColumn(req.ctx, table->id, id); !st.ok()) {
    // The handler does not check the column itself; it relies on the repository to report one that
    // is not found, and separates that client mistake (404) from a storage failure (500).
    if (st.Is(metastore::kErrColumnNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "column not found on this table");
    }
    return httpx::WriteError(w, 500, "set_display_column_failed", st.message());
  }
  w.WriteHeader(204);
}

// Passes the whole list on in one call, in the order the client sent it. One ID the repository
// does not find makes the request answer 404, without saying which one it was.
void TableHandler::SetColumnOrder(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::vector<std::string> ids;
  body->Get("column_ids", &ids);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (Status st = d_.meta_repo.SetColumnOrder(req.ctx, table->id, ids); !st.ok()) {
    if (st.Is(metastore::kErrColumnNotFound)) {
      return httpx::WriteError(w, 404, "not_found",
                               "one of the columns doesn't belong to this table");
    }
    return httpx::WriteError(w, 500, "set_column_order_failed", st.message());
  }
  w.WriteHeader(204);
}

void TableHandler::SetColumnDisplayName(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaColumn> column =
      LoadPathColumn(req, w, "column not found on this table");
  if (!column) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::optional<std::string> name;
  body->Get("display_name", &name);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  // Keeps "no name" apart from an empty name: nullopt is passed when no name was read, while "" is
  // passed on as a given value.
  std::optional<std::string_view> given;
  if (name) given = *name;
  if (Status st = d_.meta_repo.SetColumnDisplayName(req.ctx, column->id, given); !st.ok()) {
    // A clash with another column is the client's to resolve, so it gets 409 and not the general
    // 500.
    if (st.Is(metastore::kErrDuplicateColumnName)) {
      return httpx::WriteError(w, 409, "duplicate_name",
                               "another column in this table already uses that name");
    }
    // Still possible although LoadPathColumn found the column, because it may be removed between
    // that lookup and this write.
    if (st.Is(metastore::kErrColumnNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "column not found on this table");
    }
    return httpx::WriteError(w, 500, "set_display_name_failed", st.message());
  }
  w.WriteHeader(204);
}

}  // namespace oxvane::handlers
