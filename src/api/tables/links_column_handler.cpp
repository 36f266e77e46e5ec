/*
 * Adds a pair of links columns between two tables of the same data source, joined through a
 * junction table. The request either names an existing junction, which is resolved and used, or
 * leaves it out, and one is created. Both ways take the data source's structure lock first, check
 * names and keys under it and end in the same step that writes the pair. Creating a table adds an
 * order that matters: record the undo step, run the DDL, audit, resync, look the table up, write
 * the columns, then mark the step done.
 */
#include "api/tables/links_column_handler.h"

#include <string>
#include <vector>

#include "api/datasources/structure_turn.h"
#include "api/tables/column_answer.h"
#include "api/tables/column_name_check.h"
#include "api/tables/table_request_steps.h"
#include "auth/context.h"
#include "datasource/sync.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "metastore/audit_log_repo.h"
#include "metastore/common.h"
#include "schema/ddl.h"
#include "security/middleware.h"
#include "tables/link_columns.h"
#include "tables/native_type.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// The single primary-key column of `columns`, or 400 `invalid_field` with
// `message`.
Result<metastore::MetaColumn> SingleKey(const std::vector<metastore::MetaColumn>& columns,
                                        std::string_view message) {
  Result<metastore::MetaColumn> pk = metastore::SinglePrimaryKeyColumn(columns);
  // Replaces whatever the key lookup reported, be it no key or a composite one, by the caller's
  // message, which says which of the two tables is at fault.
  if (!pk.ok()) return wire::Fail(wire::kInvalidField, std::string(message));
  return pk;
}

}  // namespace

LinksColumnHandler::LinksColumnHandler(Deps deps) : d_(std::move(deps)) {}

Status LinksColumnHandler::AddLinksColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, target_table_id, reverse_name, junction_id, junction_a, junction_b;
  body.Get("name", &name);
  body.Get("target_table_id", &target_table_id);
  body.Get("reverse_name", &reverse_name);
  body.Get("existing_junction_table_id", &junction_id);
  body.Get("existing_junction_column_a_name", &junction_a);
  body.Get("existing_junction_column_b_name", &junction_b);
  // Checked once after all the reads. An absent field leaves its string empty and is caught by the
  // checks that follow.
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty() || target_table_id.empty() || reverse_name.empty()) {
    return wire::Fail(wire::kMissingField, "name, target_table_id and reverse_name are required");
  }
  // The two junction column names count only with a junction ID; without one they are ignored and
  // a new table is made.
  if (!junction_id.empty() && (junction_a.empty() || junction_b.empty())) {
    return wire::Fail(wire::kMissingField,
                      "existing_junction_column_a_name and existing_junction_column_b_name are "
                      "required when existing_junction_table_id is set");
  }
  // The name checks and everything after them run in the data source's turn.
  // A new junction table needs the pool; an existing one only the lock.
  std::optional<datasource::OpenedSource> conn;
  // These live outside the branches so that the lock lasts until the method returns. The turn is
  // declared after the connection it was begun on and so is destroyed before it.
  std::optional<datasource::StructureTurn> turn;
  datasource::StructureLock held;
  // Only this branch fills `conn` and `turn`. The code that dereferences them further down is
  // reached only when `junction_id` is empty, as the other case returns before it.
  if (junction_id.empty()) {
    OX_ASSIGN_OR_RETURN(conn, ConnectTable(req, d_.sources, table));
    OX_ASSIGN_OR_RETURN(turn, BeginTableTurn(req, d_.structure, *conn));
  } else {
    OX_ASSIGN_OR_RETURN(held, LockStructure(req.ctx, d_.structure, table.data_source_id));
  }
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> a_columns,
                      LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name));
  OX_ASSIGN_OR_RETURN(
      metastore::MetaColumn a_pk,
      SingleKey(a_columns, "this table needs exactly one primary key column to support links"));
  // Three outcomes: a failed read is the server's error, an empty result is the caller's bad ID,
  // and otherwise the table is used through `**target`.
  auto target = d_.meta_repo.GetTable(req.ctx, target_table_id);
  if (!target.ok()) return wire::Fail(wire::kLookupFailed, target.status());
  if (!*target) return wire::Fail(wire::kInvalidField, "target_table_id does not exist");
  // The lock held is that of this table's data source, so a target elsewhere would be changed
  // without its own.
  if ((*target)->data_source_id != table.data_source_id) {
    return wire::Fail(wire::kInvalidField, "links can only connect tables in the same data source");
  }
  // Both new columns land on one table when it links to itself, where one
  // name would answer for two columns.
  if (target_table_id == table.id && reverse_name == name) {
    return wire::Fail(wire::kAlreadyExists,
                      "name and reverse_name must differ when a table links to itself");
  }
  // For a self-link this reads the same table again, but neither column exists yet, so the check
  // cannot see two equal new names; the comparison above does.
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> b_columns,
                      LoadColumnsAndCheckName(req, d_.meta_repo, target_table_id, reverse_name));
  OX_ASSIGN_OR_RETURN(
      metastore::MetaColumn b_pk,
      SingleKey(b_columns,
                "the target table needs exactly one primary key column to support links"));

  // Shared by both ways to a junction; returns the pair's first column for the answer. A duplicate
  // name reported by the write itself is still answered as a conflict, not as a failed create.
  auto write_pair = [&](const tables::Junction& junction) -> Result<metastore::MetaColumn> {
    auto pair = tables::CreateLinkColumnPair(req.ctx, d_.column_writes, table, **target, name,
                                             reverse_name, junction);
    if (!pair.ok()) {
      if (pair.status().Is(metastore::kErrDuplicateColumnName)) {
        return wire::Fail(wire::kAlreadyExists, "a column with one of these names was just added");
      }
      return wire::Fail(wire::kCreateFailed, pair.status());
    }
    return std::move(pair->first);
  };

  // An existing junction ends here: it needs no DDL, undo step, audit entry or resync.
  if (!junction_id.empty()) {
    auto junction = tables::ResolveExistingJunctionTable(
        req.ctx, d_.meta_repo, d_.links, table.data_source_id, junction_id, junction_a, junction_b);
    if (!junction.ok()) {
      // A refused junction is the caller's mistake; any other error counts as a failed lookup.
      if (junction.status().Is(tables::kErrJunctionRefused)) {
        return wire::Fail(wire::kInvalidField, junction.status());
      }
      return wire::Fail(wire::kLookupFailed, junction.status());
    }
    OX_ASSIGN_OR_RETURN(metastore::MetaColumn column, write_pair(*junction));
    return wire::Reply(w, 201, ToColumnAnswer(column));
  }

  // The first eight characters of a UUID are its first hex group, so no hyphen gets in, and
  // repeated links between the same two tables get names of their own.
  const std::string junction_name =
      tables::JunctionTableName(table.table_name, (*target)->table_name, NewUUID().substr(0, 8));
  Result<std::string> ddl =
      schema::BuildCreateTable(conn->dialect.name, conn->dialect.quote_ident, table.schema_name,
                               junction_name, tables::NativeTypeResolver(d_.modules),
                               {{.name = "a_id", .ui_type = a_pk.ui_type, .nullable = false},
                                {.name = "b_id", .ui_type = b_pk.ui_type, .nullable = false}});
  // Nothing is recorded or created yet, so this failure leaves nothing to undo.
  if (!ddl.ok()) return wire::Fail(wire::kQueryBuildFailed, ddl.status());
  // A junction table that no links columns use is dropped again on every way
  // out before they exist, and by the next turn when the process dies first.
  Result<datasource::PendingStep> created = d_.structure.Record(
      req.ctx, *turn, metastore::kStepUndoTable, table.schema_name, junction_name);
  if (!created.ok()) return StructureStepFailure(created.status());
  if (auto r = conn->pool->Exec(req.ctx, *ddl, {}); !r.ok()) {
    // The one failure that abandons the step explicitly; the returns below leave the drop to the
    // objects going out of scope.
    created->Abandon();
    return wire::Fail(wire::kCreateTableFailed, r.status());
  }
  // Comes after the DDL has run, so the entry describes a table that exists. A failed entry ends
  // the request before any links column is written.
  if (Status st = metastore::RecordAuditEntry(req.ctx, d_.audit_repo, table.data_source_id,
                                              auth::ActorUserID(req), "create_table",
                                              table.schema_name + "." + junction_name, *ddl);
      !st.ok()) {
    return wire::Fail(wire::kAuditLogFailed, st);
  }
  if (Status st = d_.structure.Resync(req.ctx, *turn).status(); !st.ok()) {
    return wire::Fail(wire::kResyncFailed,
                      "junction table was created but refreshing its metadata failed -- try "
                      "syncing manually: " +
                          st.message());
  }
  // Needs the resync before it, which brings the new table into the metastore.
  if (Status st = d_.meta_repo.SetTablePKOrigin(req.ctx, table.data_source_id, table.schema_name,
                                                junction_name, metastore::kPKOriginCreatedByTool);
      !st.ok()) {
    return wire::Fail(wire::kMarkPKOriginFailed, st);
  }
  auto junction = tables::FindJunctionTable(req.ctx, d_.meta_repo, table.data_source_id,
                                            table.schema_name, junction_name);
  if (!junction.ok()) return wire::Fail(wire::kLookupFailed, junction.status());
  // The lookup can succeed and still find nothing, which must be caught before `**junction` is
  // read.
  if (!*junction) {
    return wire::Fail(wire::kInconsistentState,
                      "junction table was created but its metadata could not be found after sync");
  }
  // Can still fail, and then the step is not yet done, so the new junction table is dropped.
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column, write_pair(**junction));
  // From here on the links columns use the table.
  // Complete with its definition: a record left behind is kept by recovery.
  if (Status st = created->Done(); !st.ok()) log::Printf("links column: {}", st);
  // Answers 201 even when Done failed: the columns are stored by now, so that error is only
  // logged.
  return wire::Reply(w, 201, ToColumnAnswer(column));
}

}  // namespace oxvane::handlers
