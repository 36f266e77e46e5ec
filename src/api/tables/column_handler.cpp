/*
 * Handles the HTTP requests that change the columns of a table: display format, UI type, adding
 * plain, foreign key and auto-number columns, and dropping. Format and UI type changes touch only
 * the metastore and run inside one write turn that must be committed. Adding a column, or dropping
 * one that exists in the data source, takes that source's structure turn, records a pending step,
 * runs the DDL, writes an audit entry and resynchronises the catalogue. The three add handlers
 * share AddUserColumn for this sequence and then store what the catalogue alone cannot tell. A
 * step stays open until Done is called, which comes last, after every write the request depends
 * on.
 */
#include "api/tables/column_handler.h"

#include <algorithm>

#include "api/datasources/structure_turn.h"
#include "api/tables/column_answer.h"
#include "api/tables/column_name_check.h"
#include "auth/context.h"
#include "datasource/sync.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/audit_log_repo.h"
#include "metastore/common.h"
#include "metastore/write_turn.h"
#include "schema/column_types.h"
#include "schema/ddl.h"
#include "schema/ui_type.h"
#include "security/middleware.h"
#include "tables/auto_number.h"
#include "tables/column_dependants.h"
#include "tables/display_formats.h"
#include "tables/native_type.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// Body of the 201 reply to AddColumn. Here ui_type is the text the request sent, not a name
// derived from the parsed type.
struct AddColumnAnswer {
  std::string column_name;
  std::string ui_type;
};
// Boost.Describe sees only the members listed here, so a field added to the struct must be added
// to this list as well to be visible to code that relies on the description.
BOOST_DESCRIBE_STRUCT(AddColumnAnswer, (), (column_name, ui_type))

std::string UnknownUIType(std::string_view ui_type) { return "unknown ui_type: " + Quote(ui_type); }

// The first column whose name is exactly `name`, or nullptr.
const metastore::MetaColumn* FindByName(const std::vector<metastore::MetaColumn>& columns,
                                        std::string_view name) {
  auto it = std::find_if(columns.begin(), columns.end(),
                         [&](const metastore::MetaColumn& c) { return c.column_name == name; });
  // The pointer refers into the vector passed in, so it is valid only while that vector lives and
  // is not changed. Callers that need to alter the column copy it first.
  return it == columns.end() ? nullptr : &*it;
}

// The kinds whose UI type an administrator may choose: 400 `invalid_field`
// for the others.
Status CheckUITypeOverridable(const metastore::MetaColumn& column) {
  // Lets two kinds through and refuses the rest: an auto-number column, for example, matches
  // neither comparison and gets the 400. SetColumnUIType calls this twice, on the column as first
  // read and again on the one read inside its write turn.
  if (column.field_kind != metastore::FieldKind::kPhysical &&
      column.field_kind != metastore::FieldKind::kFormula) {
    return wire::Fail(wire::kInvalidField,
                      "ui_type can only be overridden on physical or formula columns");
  }
  return Status();
}

}  // namespace

ColumnHandler::ColumnHandler(Deps deps) : d_(std::move(deps)) {}

Result<datasource::OpenedSource> ColumnHandler::Connect(const http::Request& req,
                                                        const metastore::MetaTable& table) {
  return ConnectTable(req, d_.sources, table);
}

// Second half of every DDL change, called once the statement has succeeded. The audit entry is
// written before the resync, so a failed resync still leaves the executed DDL on record, while a
// failed audit write returns without resyncing. `done` states what has already happened in the
// data source, such as "column was added", because an error from here on does not mean the DDL was
// not run.
Status ColumnHandler::AuditAndResync(const http::Request& req,
                                     const datasource::StructureTurn& turn,
                                     const metastore::MetaTable& table, std::string_view action,
                                     std::string_view column, std::string_view ddl,
                                     std::string_view done) {
  // The audit target is the dotted path without quoting: schema "public", table "orders" and
  // column "total" give "public.orders.total".
  const std::string target = table.schema_name + "." + table.table_name + "." + std::string(column);
  if (Status st = metastore::RecordAuditEntry(req.ctx, d_.audit_repo, table.data_source_id,
                                              auth::ActorUserID(req), action, target, ddl);
      !st.ok()) {
    return wire::Fail(wire::kAuditLogFailed, st);
  }
  return ResyncAfterChange(req.ctx, d_.structure, turn, done).status();
}

Status ColumnHandler::SetColumnFormat(http::Request& req, http::ResponseWriter& w) {
  // Only the status of this first load is used, so a wrong path is answered before the body is
  // read. The column that the format is checked against is loaded again inside the turn.
  OX_RETURN_IF_ERROR(LoadPathColumn(req, d_.meta_repo, "column not found on this table").status());
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string format;
  std::optional<json::Value> config;
  body.Get("display_format", &format);
  body.Get("format_config", &config);
  // Checked once after all the Get calls, since a field that cannot be read shows up in the state
  // of `body` and not at the call itself.
  if (!body.ok()) return wire::InvalidBody();
  // The format is checked against the column's type as it is when written: a
  // type change racing with this one is either before the read or waits.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.meta_repo);
  if (!turn.ok()) return wire::Fail(wire::kSetFormatFailed, turn.status());
  // Reads and writes that belong to the turn must go through this bound repository; using
  // d_.meta_repo below would put them outside it.
  const metastore::MetaRepo meta = turn->Bind(d_.meta_repo);
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, meta, "column not found on this table"));
  // An absent format_config is passed on as an empty string. What gets stored is the text this
  // check returns, not the config as the client wrote it.
  Result<std::string> stored =
      tables::CheckColumnFormat(format, config ? json::Write(*config) : std::string(),
                                column.field_kind.value(), column.ui_type.type());
  if (!stored.ok()) return wire::Fail(wire::kInvalidField, stored.status());
  Status st = meta.SetColumnFormat(req.ctx, column.id, format, *stored);
  // The commit runs only if the write succeeded, and its status replaces `st`, so both failures
  // share the mapping below: a column that is gone becomes a 404 answer and anything else
  // kSetFormatFailed.
  if (st.ok()) st = turn->Commit();
  if (!st.ok()) {
    if (st.Is(metastore::kErrColumnNotFound)) {
      return wire::Fail(wire::kNotFound, "column not found on this table");
    }
    return wire::Fail(wire::kSetFormatFailed, st);
  }
  return wire::NoContent(w);
}

Status ColumnHandler::SetColumnUIType(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn found,
                      LoadPathColumn(req, d_.meta_repo, "column not found on this table"));
  // Refuses a column of the wrong kind before the body is read. The answer may be out of date by
  // the time the turn begins, hence the repeat below.
  OX_RETURN_IF_ERROR(CheckUITypeOverridable(found));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string ui_type;
  body.Get("ui_type", &ui_type);
  if (!body.ok()) return wire::InvalidBody();
  const schema::UIType type = schema::ParseUIType(ui_type);
  // The error quotes the client's own text, because the parsed value no longer tells which unknown
  // name was sent.
  if (!schema::IsCreatableUIType(type)) {
    return wire::Fail(wire::kInvalidField, UnknownUIType(ui_type));
  }
  // From the read that decides whether the format follows the type to the
  // last write, one turn: a format set meanwhile is seen, never replaced by
  // the default, and a failed format write takes the type change back with it.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.meta_repo);
  if (!turn.ok()) return wire::Fail(wire::kSetUITypeFailed, turn.status());
  const metastore::MetaRepo meta = turn->Bind(d_.meta_repo);
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, meta, "column not found on this table"));
  // The column may have changed between the first read and the start of the turn, so the rule is
  // applied again to the row that is about to be written.
  OX_RETURN_IF_ERROR(CheckUITypeOverridable(column));
  if (Status st = meta.SetColumnUIType(req.ctx, column.id, type); !st.ok()) {
    if (st.Is(metastore::kErrColumnNotFound)) {
      return wire::Fail(wire::kNotFound, "column not found on this table");
    }
    return wire::Fail(wire::kSetUITypeFailed, st);
  }
  const std::string number_format = tables::DefaultNumberFormatConfig(type);
  // Uses the format read inside the turn. An empty format and "plain" both count as no choice
  // made, so the new type's default may fill them in; a column with any other format keeps it.
  // Types whose default config is empty leave the format untouched either way.
  const bool plain = column.display_format.empty() || column.display_format == "plain";
  if (!number_format.empty() && plain) {
    if (Status st = meta.SetColumnFormat(req.ctx, column.id, "number_format", number_format);
        !st.ok()) {
      return wire::Fail(wire::kSetUITypeFailed, st);
    }
  }
  // Both writes take effect with this commit; every return above it leaves the turn uncommitted.
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kSetUITypeFailed, st);
  return wire::NoContent(w);
}

// Adds a physical column and returns its open step together with the column list read after the
// resync. The caller must already hold `turn` and have checked that the name is free, as neither
// is verified here. `step_kind` decides what a step left open leads to: a catalogue refresh with
// kStepRefresh, or dropping the column again with kStepUndoColumn. The caller owns the returned
// step and calls Done on it once the column's definition is complete.
Result<ColumnHandler::AddedColumn> ColumnHandler::AddUserColumn(
    const http::Request& req, const datasource::OpenedSource& conn,
    const datasource::StructureTurn& turn, const metastore::MetaTable& table, std::string_view name,
    const schema::ColumnUIType& ui_type, std::string_view step_kind) {
  Result<std::string> ddl = schema::BuildAddColumn(conn.dialect.name, conn.dialect.quote_ident,
                                                   table.schema_name, table.table_name, name,
                                                   ui_type, tables::NativeTypeResolver(d_.modules));
  // The statement is built before anything is recorded or executed, so a type or name that cannot
  // be turned into DDL ends as a 400 with nothing to undo.
  if (!ddl.ok()) return wire::Fail(wire::kInvalidField, ddl.status().message());
  // Recorded before the DDL runs. In the reverse order, a process stopping between the two would
  // leave a changed table with no trace that the catalogue is behind.
  Result<datasource::PendingStep> step =
      d_.structure.Record(req.ctx, turn, step_kind, table.schema_name, table.table_name, name);
  if (!step.ok()) return StructureStepFailure(step.status());
  if (auto r = conn.pool->Exec(req.ctx, *ddl, {}); !r.ok()) {
    // The statement failed, so there is no new column to follow up and the step is given up
    // explicitly instead of being left open.
    step->Abandon();
    return wire::Fail(wire::kAddColumnFailed, r.status());
  }
  OX_RETURN_IF_ERROR(
      AuditAndResync(req, turn, table, "add_column", name, *ddl, "column was added"));
  // Listed after the resync so that the new column is included with the id the metastore gave it;
  // callers look it up by name.
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, table.id);
  if (!columns.ok()) {
    return wire::Fail(wire::kListColumnsFailed, columns.status());
  }
  return AddedColumn{std::move(*step), std::move(*columns)};
}

Status ColumnHandler::AddColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, ui_type;
  body.Get("name", &name);
  body.Get("ui_type", &ui_type);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  // The checks that need only the request come before Connect, so a bad name or type never opens a
  // connection to the data source.
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));
  const schema::UIType type = schema::ParseUIType(ui_type);
  if (!schema::IsCreatableUIType(type)) {
    return wire::Fail(wire::kInvalidField, UnknownUIType(ui_type));
  }
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource conn, Connect(req, table));
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn, BeginTableTurn(req, d_.structure, conn));
  // Effective names identify columns in records, filters and views, so a new
  // column may not take one that is in use, computed columns included.
  auto existing = d_.meta_repo.ListColumnsForTable(req.ctx, table.id);
  if (!existing.ok()) {
    return wire::Fail(wire::kListColumnsFailed, existing.status());
  }
  // Checked after the turn has begun, so that another structure change cannot take the name
  // between this check and the DDL.
  if (metastore::NameTaken(*existing, name)) {
    return wire::Fail(wire::kInvalidField,
                      "a column named " + Quote(name) + " already exists in this table");
  }
  OX_ASSIGN_OR_RETURN(AddedColumn added,
                      AddUserColumn(req, conn, turn, table, name, type, metastore::kStepRefresh));
  // The resync derives a UI type from the native type, which may differ from the one requested.
  // The extra write is made only in that case.
  if (const metastore::MetaColumn* c = FindByName(added.columns, name);
      c != nullptr && c->ui_type != type) {
    if (Status st = d_.meta_repo.SetColumnUIType(req.ctx, c->id, type); !st.ok()) {
      return wire::Fail(wire::kSetUITypeFailed, st);
    }
  }
  // A record left behind only makes the next turn refresh the catalogue.
  if (Status st = added.step.Done(); !st.ok()) log::Printf("add column: {}", st);
  return wire::Reply(w, 201, AddColumnAnswer{name, ui_type});
}

Status ColumnHandler::AddForeignKeyColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, target_table_id, target_column_id;
  body.Get("name", &name);
  body.Get("target_table_id", &target_table_id);
  body.Get("target_column_id", &target_column_id);
  if (!body.ok()) return wire::InvalidBody();
  // All three fields are needed, and one message names them together instead of reporting the
  // first one missing.
  if (name.empty() || target_table_id.empty() || target_column_id.empty()) {
    return wire::Fail(wire::kMissingField,
                      "name, target_table_id and target_column_id are required");
  }
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource conn, Connect(req, table));
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn, BeginTableTurn(req, d_.structure, conn));
  OX_RETURN_IF_ERROR(LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name).status());
  auto target = d_.meta_repo.GetTable(req.ctx, target_table_id);
  if (!target.ok()) return wire::Fail(wire::kLookupFailed, target.status());
  // Two layers are checked: a failed Result means the lookup itself went wrong, while a successful
  // but empty one means there is no such table, which is the client's mistake. The dereferences
  // below rely on both checks.
  if (!*target) {
    return wire::Fail(wire::kInvalidField, "target_table_id does not exist");
  }
  if ((*target)->data_source_id != table.data_source_id) {
    return wire::Fail(wire::kInvalidField,
                      "a foreign key can only point at a table in the same data source");
  }
  auto target_columns = d_.meta_repo.ListColumnsForTable(req.ctx, target_table_id);
  if (!target_columns.ok()) {
    return wire::Fail(wire::kListColumnsFailed, target_columns.status());
  }
  // Fails for a target with no primary key as well as for one with a composite key, since a single
  // column could not refer to either.
  Result<metastore::MetaColumn> pk = metastore::SinglePrimaryKeyColumn(*target_columns);
  if (!pk.ok()) {
    return wire::Fail(
        wire::kInvalidField,
        "the target table needs exactly one primary key column to be a foreign key target");
  }
  // The key is already known from the target's columns, yet the id sent must match it: a request
  // naming another column is refused instead of being quietly pointed at the key.
  if (pk->id != target_column_id) {
    return wire::Fail(wire::kInvalidField,
                      "target_column_id must be the target table's primary key column");
  }
  // The column is a foreign key only with its target stored; until then its
  // step drops it again on every way out.
  OX_ASSIGN_OR_RETURN(AddedColumn added, AddUserColumn(req, conn, turn, table, name, pk->ui_type,
                                                       metastore::kStepUndoColumn));
  const metastore::MetaColumn* found = FindByName(added.columns, name);
  // Without the catalogue row there is no id to store the foreign key under, so the request fails
  // here and the step is still open.
  if (found == nullptr) {
    return wire::Fail(wire::kInconsistentState,
                      "column was added but could not be found after sync");
  }
  // A copy, because FindByName gives a const pointer into added.columns. It is kept in line with
  // each write below and becomes the reply.
  metastore::MetaColumn column = *found;
  if (column.ui_type != pk->ui_type) {
    if (Status st = d_.meta_repo.SetColumnUIType(req.ctx, column.id, pk->ui_type); !st.ok()) {
      return wire::Fail(wire::kSetUITypeFailed, st);
    }
    column.ui_type = pk->ui_type;
  }
  if (Status st = d_.meta_repo.SetColumnForeignKey(req.ctx, column.id, target_table_id,
                                                   pk->column_name, metastore::kFKOriginAppManaged);
      !st.ok()) {
    return wire::Fail(wire::kSetForeignKeyFailed, st);
  }
  // Complete with its definition: a record left behind is kept by recovery.
  if (Status st = added.step.Done(); !st.ok()) log::Printf("add column: {}", st);
  // Repeats on the copy what SetColumnForeignKey has just stored, so the answer describes the
  // finished column without another read.
  column.is_foreign_key = true;
  column.fk_target_table_id = target_table_id;
  column.fk_target_column = pk->column_name;
  column.fk_origin = std::string(metastore::kFKOriginAppManaged);
  return wire::Reply(w, 201, ToColumnAnswer(column));
}

Status ColumnHandler::DropColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, d_.meta_repo, "column not found"));
  // Refused before any lock is taken or connection opened.
  if (column.is_primary_key) {
    return wire::Fail(wire::kCannotDropPK, "the primary key column cannot be dropped");
  }
  // Checked in the data source's turn, so no definition that names the
  // column comes in meanwhile.
  auto check_dependants = [&]() -> Status {
    const tables::DependantStores stores{d_.meta_repo,     d_.formulas, d_.lookups, d_.rollups,
                                         d_.child_records, d_.links,    d_.views};
    auto dependants = tables::ListDropDependants(req.ctx, stores, table, column);
    if (!dependants.ok()) {
      return wire::Fail(wire::kLookupFailed, dependants.status());
    }
    if (!dependants->empty()) {
      return wire::Fail(wire::kColumnInUse,
                        "cannot drop this column -- it's used by: " + Join(*dependants, ", "));
    }
    return Status();
  };
  // A column that is not real has nothing in the data source to alter, so this branch needs no
  // connection, DDL, step or resync and only deletes metadata.
  if (!column.IsRealColumn()) {
    // `held` is not used again but must stay a named variable: its lifetime keeps the structure
    // locked across both the dependants check and the delete.
    OX_ASSIGN_OR_RETURN(datasource::StructureLock held,
                        LockStructure(req.ctx, d_.structure, table.data_source_id));
    OX_RETURN_IF_ERROR(check_dependants());
    if (Status st = d_.meta_repo.DeleteComputedColumn(req.ctx, column.id); !st.ok()) {
      return wire::Fail(wire::kDeleteFailed, st);
    }
    return wire::NoContent(w);
  }
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource conn, Connect(req, table));
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn, BeginTableTurn(req, d_.structure, conn));
  OX_RETURN_IF_ERROR(check_dependants());
  // Kept in a variable because the same text is executed and then written to the audit log.
  const std::string ddl = schema::BuildDropColumn(conn.dialect.quote_ident, table.schema_name,
                                                  table.table_name, column.column_name);
  // Same order as when adding: record, execute, then audit and resync. The step is a plain
  // refresh, since a dropped column cannot be put back.
  Result<datasource::PendingStep> step =
      d_.structure.Record(req.ctx, turn, metastore::kStepRefresh, table.schema_name,
                          table.table_name, column.column_name);
  if (!step.ok()) return StructureStepFailure(step.status());
  if (auto r = conn.pool->Exec(req.ctx, ddl, {}); !r.ok()) {
    step->Abandon();
    return wire::Fail(wire::kDropColumnFailed, r.status());
  }
  OX_RETURN_IF_ERROR(AuditAndResync(req, turn, table, "drop_column", column.column_name, ddl,
                                    "column was dropped"));
  // The synchronisation removed the column's row; an auto-number counter stays
  // behind unless removed here.
  if (column.field_kind == metastore::FieldKind::kAutoNumber) {
    if (Status st = d_.meta_repo.DeleteComputedColumn(req.ctx, column.id); !st.ok()) {
      return wire::Fail(wire::kDeleteFailed, st);
    }
  }
  // The column is already gone at this point, so a failure to close the step is logged and the
  // request still succeeds.
  if (Status st = step->Done(); !st.ok()) log::Printf("drop column: {}", st);
  return wire::NoContent(w);
}

// The column stays a plain physical column until its rows are numbered and
// its counter exists; only then does its field kind make record creation
// claim numbers, so no record is ever refused for a missing counter and no
// number handed out collides with one the backfill gives. A column whose
// numbering or counter cannot be stored is dropped again (its step), so a
// failed request leaves no plain column behind under the requested name.
Status ColumnHandler::AddAutoNumberColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name;
  body.Get("name", &name);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource conn, Connect(req, table));
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn, BeginTableTurn(req, d_.structure, conn));
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> existing,
                      LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name));
  // The backfill below needs one key column to tell rows apart. Checking it here, on the list that
  // the name check returned, refuses the request before the table is altered.
  Result<metastore::MetaColumn> pk = metastore::SinglePrimaryKeyColumn(existing);
  if (!pk.ok()) {
    return wire::Fail(wire::kInvalidField,
                      "this table needs exactly one primary key column to support auto-number "
                      "fields");
  }
  OX_ASSIGN_OR_RETURN(AddedColumn added,
                      AddUserColumn(req, conn, turn, table, name, schema::UIType::kAutoNumber,
                                    metastore::kStepUndoColumn));
  const metastore::MetaColumn* found = FindByName(added.columns, name);
  if (found == nullptr) {
    return wire::Fail(wire::kInconsistentState, "column vanished immediately after being added");
  }
  metastore::MetaColumn column = *found;
  // Numbers the rows that already exist and returns the value the counter is to continue from,
  // which is handed to EnableAutoNumber unchanged.
  Result<int64_t> next =
      tables::BackfillAutoNumberColumn(req.ctx, *conn.pool, conn.dialect, table.schema_name,
                                       table.table_name, column.column_name, pk->column_name);
  if (!next.ok()) return wire::Fail(wire::kBackfillFailed, next.status());
  // Must come after the backfill, whose result it stores. From here on the column counts as
  // auto-number, so enabling it earlier would let new records claim numbers while old rows are
  // still being filled.
  if (Status st =
          d_.column_writes.EnableAutoNumber(req.ctx, NewUUID(), column.id, *next, NowText());
      !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  // Complete with its definition: a record left behind is kept by recovery.
  if (Status st = added.step.Done(); !st.ok()) log::Printf("add column: {}", st);
  // The copy was read while the column was still physical; setting the kind makes the answer match
  // what EnableAutoNumber stored.
  column.field_kind = metastore::FieldKind::kAutoNumber;
  return wire::Reply(w, 201, ToColumnAnswer(column));
}

}  // namespace oxvane::handlers
