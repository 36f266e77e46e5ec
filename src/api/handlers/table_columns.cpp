// The column routes of TableHandler that change a column's presentation or the
// table's structure: display format, UI type, adding and dropping columns.

#include <algorithm>

#include "api/handlers/datasource_handler.h"
#include "api/handlers/table_handler.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/strings.h"
#include "metastore/common.h"
#include "schema/column_types.h"
#include "schema/ddl.h"
#include "tables/column_dependants.h"
#include "tables/display_formats.h"
#include "tables/native_type.h"

namespace oxvane::handlers {

namespace {

// Shared by the routes that take a ui_type, so they refuse an unknown one in the same words.
std::string UnknownUIType(std::string_view ui_type) { return "unknown ui_type: " + Quote(ui_type); }

// The first column whose name is exactly `name`, or nullptr.
const metastore::MetaColumn* FindByName(const std::vector<metastore::MetaColumn>& columns,
                                        std::string_view name) {
  // The returned pointer leads into the caller's vector and is valid only while that vector lives
  // and is not changed.
  auto it = std::find_if(columns.begin(), columns.end(),
                         [&](const metastore::MetaColumn& c) { return c.column_name == name; });
  return it == columns.end() ? nullptr : &*it;
}

// The first column whose column name or effective name is exactly `name`.
const metastore::MetaColumn* FindNameClash(const std::vector<metastore::MetaColumn>& columns,
                                           std::string_view name) {
  // Both names are blocked. A column stored as "amt" and shown as "Amount" clashes with a new
  // "amt" as well as a new "Amount", but not with "AMOUNT", since case counts.
  auto it = std::find_if(columns.begin(), columns.end(), [&](const metastore::MetaColumn& c) {
    return c.column_name == name || c.EffectiveName() == name;
  });
  return it == columns.end() ? nullptr : &*it;
}

}  // namespace

// Changes how a column is displayed, in the metadata only. The checks narrow step by step: the
// format must exist, then suit this column's kind and UI type, and then its configuration must
// suit the format.
void TableHandler::SetColumnFormat(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaColumn> column =
      LoadPathColumn(req, w, "column not found on this table");
  if (!column) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string format;
  // Optional, because a format may come without a configuration; the validator then gets an empty
  // string in place of JSON text.
  std::optional<json::Value> config;
  body->Get("display_format", &format);
  body->Get("format_config", &config);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (!tables::IsDisplayFormat(format)) {
    return httpx::WriteError(w, 400, "invalid_field", "unknown display_format: " + Quote(format));
  }
  if (Status st = tables::CheckFormatFitsColumn(format, column->field_kind, column->ui_type);
      !st.ok()) {
    return httpx::WriteError(w, 400, "invalid_field", st.message());
  }
  Result<std::string> stored =
      tables::ValidateFormatConfig(format, config ? json::Write(*config) : std::string());
  if (!stored.ok()) return httpx::WriteError(w, 400, "invalid_field", stored.status().message());
  // What is saved is the text the validator returned, not the client's own JSON.
  if (Status st = d_.meta_repo.SetColumnFormat(req.ctx, column->id, format, *stored); !st.ok()) {
    // The column was loaded at the start of the request, so this means it was removed in the
    // meantime.
    if (st.Is(metastore::kErrColumnNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "column not found on this table");
    }
    return httpx::WriteError(w, 500, "set_format_failed", st.message());
  }
  w.WriteHeader(204);
}

// Overrides the UI type in the metadata; no statement goes to the data source, so the database
// type of the column stays as it is.
void TableHandler::SetColumnUIType(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaColumn> column =
      LoadPathColumn(req, w, "column not found on this table");
  if (!column) return;
  // Tested before the body is read, since no body could make the override valid for another kind
  // of column.
  if (column->field_kind != metastore::kFieldKindPhysical && column->field_kind != "formula") {
    return httpx::WriteError(w, 400, "invalid_field",
                             "ui_type can only be overridden on physical or formula columns");
  }
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string ui_type;
  body->Get("ui_type", &ui_type);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (!schema::IsCreatableUIType(ui_type)) {
    return httpx::WriteError(w, 400, "invalid_field", UnknownUIType(ui_type));
  }
  if (Status st = d_.meta_repo.SetColumnUIType(req.ctx, column->id, ui_type); !st.ok()) {
    if (st.Is(metastore::kErrColumnNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "column not found on this table");
    }
    return httpx::WriteError(w, 500, "set_ui_type_failed", st.message());
  }
  // Empty for UI types that have no number format of their own; the format step below is then
  // skipped.
  const std::string number_format = tables::DefaultNumberFormatConfig(ui_type);
  // Looks at the format the column had when it was loaded. Only an unset or "plain" format gives
  // way to the default, so one chosen by a user survives a change of type.
  const bool plain = column->display_format.empty() || column->display_format == "plain";
  if (!number_format.empty() && plain) {
    // A second write after the UI type is stored. If it fails the answer is a 500 although the new
    // type stays; sending the request again repeats both steps.
    if (Status st =
            d_.meta_repo.SetColumnFormat(req.ctx, column->id, "number_format", number_format);
        !st.ok()) {
      return httpx::WriteError(w, 500, "set_ui_type_failed", st.message());
    }
  }
  w.WriteHeader(204);
}

// Works in two places. The column is first created in the data source by DDL, then the metadata is
// synchronised from there, and last the requested UI type is set on the new row if needed. Checks
// against the metadata come before the connection, so a refused name costs no trip to the data
// source.
void TableHandler::AddColumn(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string name, ui_type;
  body->Get("name", &name);
  body->Get("ui_type", &ui_type);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (name.empty()) return httpx::WriteError(w, 400, "missing_field", "name is required");
  if (!schema::IsCreatableUIType(ui_type)) {
    return httpx::WriteError(w, 400, "invalid_field", UnknownUIType(ui_type));
  }
  // Effective names identify columns in records, filters and views, so a new
  // column may not take one that is in use, computed columns included.
  auto existing = d_.meta_repo.ListColumnsForTable(req.ctx, table->id);
  if (!existing.ok()) {
    return httpx::WriteError(w, 500, "list_columns_failed", existing.status().message());
  }
  if (FindNameClash(*existing, name) != nullptr) {
    return httpx::WriteError(w, 400, "invalid_field",
                             "a column named " + Quote(name) + " already exists in this table");
  }
  std::optional<Connection> conn = Connect(req, w, *table, 500);
  if (!conn) return;
  // The statement depends on the dialect for both quoting and the native type. A failure means the
  // request cannot be expressed there, hence a 400, and nothing has been executed yet.
  Result<std::string> ddl = schema::BuildAddColumn(conn->dialect.name, conn->dialect.quote_ident,
                                                   table->schema_name, table->table_name, name,
                                                   ui_type, tables::NativeTypeResolver(d_.modules));
  if (!ddl.ok()) return httpx::WriteError(w, 400, "invalid_field", ddl.status().message());
  // A 502 separates a refusal by the connected database from a failure of this service's own
  // storage, which is a 500.
  if (auto r = conn->pool->Exec(req.ctx, *ddl, {}); !r.ok()) {
    return httpx::WriteError(w, 502, "add_column_failed", r.status().message());
  }
  // False means the error answer is already written. The column exists in the database by now, and
  // the last argument carries that fact to the helper; nothing here takes the column back out.
  if (!AuditAndResync(req, w, *conn, *table, "add_column", name, *ddl, "column was added")) return;
  // The earlier list was read before the column existed, so it must be read again to find the new
  // row and its ID.
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, table->id);
  if (!columns.ok()) {
    return httpx::WriteError(w, 500, "list_columns_failed", columns.status().message());
  }
  // The synchronisation may settle on another UI type than the one asked for, since several can
  // share a native type; the override is written only when they differ.
  if (const metastore::MetaColumn* c = FindByName(*columns, name);
      c != nullptr && c->ui_type != ui_type) {
    if (Status st = d_.meta_repo.SetColumnUIType(req.ctx, c->id, ui_type); !st.ok()) {
      return httpx::WriteError(w, 500, "set_ui_type_failed", st.message());
    }
  }
  json::Object out;
  out["column_name"] = name;
  out["ui_type"] = ui_type;
  httpx::WriteJSON(w, 201, out);
}

// Adds a column that refers to another table's primary key. The DDL only adds a plain column and
// names no target, so the database gets no constraint; the relation is recorded in the metadata
// with the app-managed origin. The client gives no type, because the column takes over that of the
// key.
void TableHandler::AddForeignKeyColumn(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string name, target_table_id, target_column_id;
  body->Get("name", &name);
  body->Get("target_table_id", &target_table_id);
  body->Get("target_column_id", &target_column_id);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (name.empty() || target_table_id.empty() || target_column_id.empty()) {
    return httpx::WriteError(w, 400, "missing_field",
                             "name, target_table_id and target_column_id are required");
  }
  auto existing = d_.meta_repo.ListColumnsForTable(req.ctx, table->id);
  if (!existing.ok()) {
    return httpx::WriteError(w, 409, "already_exists",
                             "list columns: " + existing.status().message());
  }
  // A display name counts as well: effective names stay unique.
  if (FindNameClash(*existing, name) != nullptr) {
    return httpx::WriteError(w, 409, "already_exists", "column " + Quote(name) + " already exists");
  }
  auto target = d_.meta_repo.GetTable(req.ctx, target_table_id);
  if (!target.ok()) return httpx::WriteError(w, 500, "lookup_failed", target.status().message());
  if (!*target) {
    return httpx::WriteError(w, 400, "invalid_field", "target_table_id does not exist");
  }
  // A data source is one connection, and a reference across two of them could not be followed
  // inside either.
  if ((*target)->data_source_id != table->data_source_id) {
    return httpx::WriteError(w, 400, "invalid_field",
                             "a foreign key can only point at a table in the same data source");
  }
  auto target_columns = d_.meta_repo.ListColumnsForTable(req.ctx, target_table_id);
  if (!target_columns.ok()) {
    return httpx::WriteError(w, 500, "list_columns_failed", target_columns.status().message());
  }
  // The metadata stores a single target column, so a table with no primary key or one made of
  // several columns cannot be a target.
  Result<metastore::MetaColumn> pk = metastore::SinglePrimaryKeyColumn(*target_columns);
  if (!pk.ok()) {
    return httpx::WriteError(
        w, 400, "invalid_field",
        "the target table needs exactly one primary key column to be a foreign key target");
  }
  // The key is already known from the table; comparing it with the client's choice refuses a
  // request that meant another column.
  if (pk->id != target_column_id) {
    return httpx::WriteError(w, 400, "invalid_field",
                             "target_column_id must be the target table's primary key column");
  }
  std::optional<Connection> conn = Connect(req, w, *table, 500);
  if (!conn) return;
  // Using the key's UI type lets the new column hold the values it will refer to.
  Result<std::string> ddl = schema::BuildAddColumn(
      conn->dialect.name, conn->dialect.quote_ident, table->schema_name, table->table_name, name,
      pk->ui_type, tables::NativeTypeResolver(d_.modules));
  if (!ddl.ok()) return httpx::WriteError(w, 400, "invalid_field", ddl.status().message());
  if (auto r = conn->pool->Exec(req.ctx, *ddl, {}); !r.ok()) {
    return httpx::WriteError(w, 502, "add_column_failed", r.status().message());
  }
  if (!AuditAndResync(req, w, *conn, *table, "add_column", name, *ddl, "column was added")) return;
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, table->id);
  if (!columns.ok()) {
    return httpx::WriteError(w, 500, "list_columns_failed", columns.status().message());
  }
  const metastore::MetaColumn* found = FindByName(*columns, name);
  // The steps that follow need the new row's ID, so without it the request cannot go on. The
  // message tells the client that the column exists all the same, so a plain retry would not be
  // the answer.
  if (found == nullptr) {
    return httpx::WriteError(w, 500, "inconsistent_state",
                             "column was added but could not be found after sync");
  }
  // A copy, so the changes below can be entered for the answer without altering the list.
  metastore::MetaColumn column = *found;
  if (column.ui_type != pk->ui_type) {
    if (Status st = d_.meta_repo.SetColumnUIType(req.ctx, column.id, pk->ui_type); !st.ok()) {
      return httpx::WriteError(w, 500, "set_ui_type_failed", st.message());
    }
    // Follows the stored value, so the answer shows the new type without another read.
    column.ui_type = pk->ui_type;
  }
  if (Status st = d_.meta_repo.SetColumnForeignKey(req.ctx, column.id, target_table_id,
                                                   pk->column_name, metastore::kFKOriginAppManaged);
      !st.ok()) {
    return httpx::WriteError(w, 500, "set_foreign_key_failed", st.message());
  }
  // Mirrors what was just saved. A column in the answer thus matches its row, and the list need
  // not be read a third time.
  column.is_foreign_key = true;
  column.fk_target_table_id = target_table_id;
  column.fk_target_column = pk->column_name;
  column.fk_origin = std::string(metastore::kFKOriginAppManaged);
  httpx::WriteJSON(w, 201, ToColumnResponse(column));
}

// Drops a column nothing else depends on. Computed columns end with the deletion of their
// metadata; real ones go through DDL and a synchronisation. The refusals come first because a
// dropped column's data cannot be brought back from here.
void TableHandler::DropColumn(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::MetaTable> table = LoadPathTable(req, w);
  if (!table) return;
  std::optional<metastore::MetaColumn> column = LoadPathColumn(req, w, "column not found");
  if (!column) return;
  if (column->is_primary_key) {
    return httpx::WriteError(w, 409, "cannot_drop_pk", "the primary key column cannot be dropped");
  }
  const tables::DependantStores stores{d_.meta_repo,     d_.formulas, d_.lookups, d_.rollups,
                                       d_.child_records, d_.links,    d_.views};
  // The stores above cover the places where a column can be in use. Users of the column are never
  // removed along with it: the request is refused and names them joined by commas, so the client
  // can clear them first.
  auto dependants = tables::ListDropDependants(req.ctx, stores, *table, *column);
  if (!dependants.ok()) {
    return httpx::WriteError(w, 500, "lookup_failed", dependants.status().message());
  }
  if (!dependants->empty()) {
    return httpx::WriteError(w, 409, "column_in_use",
                             "cannot drop this column -- it's used by: " + Join(*dependants, ", "));
  }
  // A computed column has no counterpart in the database, so there is no connection, DDL or audit
  // entry, just the metadata row to delete.
  if (!column->IsRealColumn()) {
    if (Status st = d_.meta_repo.DeleteComputedColumn(req.ctx, column->id); !st.ok()) {
      return httpx::WriteError(w, 500, "delete_failed", st.message());
    }
    w.WriteHeader(204);
    return;
  }
  std::optional<Connection> conn = Connect(req, w, *table, 500);
  if (!conn) return;
  const std::string ddl = schema::BuildDropColumn(conn->dialect.quote_ident, table->schema_name,
                                                  table->table_name, column->column_name);
  // Once this succeeds the data is gone; a later failure leaves the column dropped and is reported
  // as an error of the follow-up work.
  if (auto r = conn->pool->Exec(req.ctx, ddl, {}); !r.ok()) {
    return httpx::WriteError(w, 502, "drop_column_failed", r.status().message());
  }
  if (!AuditAndResync(req, w, *conn, *table, "drop_column", column->column_name, ddl,
                      "column was dropped")) {
    return;
  }
  // The synchronisation removed the column's row; an auto-number counter stays
  // behind unless removed here.
  if (column->field_kind == metastore::kFieldKindAutoNumber) {
    // The ID comes from the copy loaded before the drop, which is still usable although the row
    // itself no longer exists.
    if (Status st = d_.meta_repo.DeleteComputedColumn(req.ctx, column->id); !st.ok()) {
      return httpx::WriteError(w, 500, "delete_failed", st.message());
    }
  }
  w.WriteHeader(204);
}

}  // namespace oxvane::handlers
