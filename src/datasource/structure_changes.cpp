/*
 * Journals changes to the structure of a user database, so that one cut short can be undone or
 * finished later. Begin takes the data source's lock and first settles what earlier changes left
 * behind. Record then writes a step to the journal and returns a PendingStep, which the caller
 * settles with Done, Undo, Keep or Abandon. The journal row is added before the change and removed
 * last, so an interruption in between leaves a row for Recover. A PendingStep points at its turn,
 * which must therefore outlive it and stay in place.
 */
#include "datasource/structure_changes.h"

#include <algorithm>
#include <vector>

#include "datasource/open_pool.h"
#include "introspect/introspect.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "query/dialect.h"
#include "schema/ddl.h"

namespace oxvane::datasource {
namespace {

// How long the undo of a step whose request went wrong may take; it runs
// under a context of its own, since the request's may be what ended.
constexpr auto kUndoTimeout = std::chrono::seconds(30);

// The kinds whose table or column is dropped when the step is not completed; steps of other kinds
// only stay recorded.
bool IsUndo(std::string_view kind) {
  return kind == metastore::kStepUndoTable || kind == metastore::kStepUndoColumn;
}

// Steps whose table or column the change itself makes: what is there already
// is someone else's, which recovery must neither drop nor mark as ours.
bool MakesNew(std::string_view kind) { return IsUndo(kind) || kind == metastore::kStepKeepTable; }

std::string Describe(const metastore::StructureStep& step) {
  std::string what = step.schema_name + "." + step.table_name;
  if (step.column_name) what += "." + *step.column_name;
  return step.kind + " " + what;
}

// Whether schema.table (and its `column`, when given) is in the database.
Result<bool> Exists(const Context& ctx, introspect::Introspector& in, std::string_view schema,
                    std::string_view table, const std::optional<std::string>& column) {
  OX_ASSIGN_OR_RETURN(std::vector<introspect::TableInfo> tables, in.ListTables(ctx, schema));
  bool found = std::any_of(tables.begin(), tables.end(),
                           [&](const introspect::TableInfo& t) { return t.name == table; });
  // Columns are listed only once the table is found, so a column of an absent table is simply "not
  // there".
  if (!found || !column) return found;
  OX_ASSIGN_OR_RETURN(std::vector<introspect::ColumnInfo> columns,
                      in.ListColumns(ctx, schema, table));
  return std::any_of(columns.begin(), columns.end(),
                     [&](const introspect::ColumnInfo& c) { return c.name == *column; });
}

}  // namespace

PendingStep& PendingStep::operator=(PendingStep&& other) noexcept {
  if (this != &other) {
    // The step replaced settles as if it were destroyed.
    if (owner_ != nullptr && IsUndo(step_.kind)) (void)Undo();
    owner_ = other.owner_;
    turn_ = other.turn_;
    step_ = std::move(other.step_);
    // Clearing the owner is enough to disarm the step moved from: its methods and its destructor
    // test the owner before anything else.
    other.owner_ = nullptr;
  }
  return *this;
}

PendingStep::~PendingStep() {
  if (owner_ == nullptr) return;
  // A step of another kind stays recorded: the next turn refreshes what it
  // made, as its failure answer told the caller to.
  if (IsUndo(step_.kind)) (void)Undo();
}

Status PendingStep::Undo() {
  if (owner_ == nullptr || !IsUndo(step_.kind)) return Status();
  Status st = owner_->Undo(*turn_, step_);
  // Cleared even when the undo failed: the destructor must not try again, because a row still in
  // the journal is left to the next turn.
  owner_ = nullptr;
  return st;
}

// Makes an undo step one that stands: a table becomes kStepKeepTable, a column kStepRefresh.
// IsUndo is false from then on, so neither Undo nor the destructor drops it, while its row waits
// for Done or the next turn.
Status PendingStep::Keep() {
  if (owner_ == nullptr || !IsUndo(step_.kind)) return Status();
  const std::string_view kept =
      step_.kind == metastore::kStepUndoTable ? metastore::kStepKeepTable : metastore::kStepRefresh;
  // The journal changes first. If that fails, step_ keeps its undo kind, in line with its row, and
  // the destructor still undoes it.
  OX_RETURN_IF_ERROR(
      owner_->d_.journal.SetKind(Context::Background().WithTimeout(kUndoTimeout), step_.id, kept));
  step_.kind = std::string(kept);
  return Status();
}

Status PendingStep::Done() {
  if (owner_ == nullptr) return Status();
  Status st = owner_->d_.journal.Remove(Context::Background().WithTimeout(kUndoTimeout), step_.id);
  // A failed removal keeps the owner, so Done can be called again. An undo step left in that state
  // is undone by the destructor, where DropIfThere spares it if its definition is already stored.
  if (st.ok()) owner_ = nullptr;
  return st;
}

// Gives the step up without touching the user database. The owner is cleared first, so a failed
// removal is only logged and is not followed by an undo.
void PendingStep::Abandon() {
  if (owner_ == nullptr) return;
  StructureChanges* owner = owner_;
  owner_ = nullptr;
  if (Status st =
          owner->d_.journal.Remove(Context::Background().WithTimeout(kUndoTimeout), step_.id);
      !st.ok()) {
    log::Printf("datasource: forget structure step {}: {}", Describe(step_), st);
  }
}

StructureChanges::StructureChanges(Deps deps, std::chrono::steady_clock::duration wait)
    : d_(std::move(deps)), locks_(wait) {}

Result<StructureLock> StructureChanges::Lock(const Context& ctx, std::string_view data_source_id) {
  return locks_.Acquire(ctx, data_source_id);
}

Result<StructureTurn> StructureChanges::Begin(const Context& ctx, const metastore::DataSource& ds,
                                              std::shared_ptr<sql::Db> pool) {
  // Taken before recovery, which drops tables and columns and so belongs inside the turn like the
  // caller's own changes.
  OX_ASSIGN_OR_RETURN(StructureLock lock, locks_.Acquire(ctx, ds.id));
  // Needs the raw pointer before `pool` is moved into the turn below; the move keeps the same
  // database object alive, so the pointer stays valid.
  auto lock_wait = std::make_unique<sql::LockWaitScope>(
      pool.get(),
      std::chrono::duration_cast<std::chrono::milliseconds>(StructureLocks::kDefaultWait));
  StructureTurn turn{std::move(lock), ds, std::move(pool), std::move(lock_wait)};
  // A failed recovery does not refuse the turn: it is logged, and the rows it did not remove are
  // met again by the next Begin.
  if (Status st = Recover(ctx, turn); !st.ok()) {
    log::Printf("datasource: finishing the unfinished structure changes of data source {}: {}",
                ds.id, st);
  }
  return turn;
}

Result<SyncResult> StructureChanges::Resync(const Context& ctx, const StructureTurn& turn,
                                            SyncStep* failed_step) {
  return ResyncDataSource(ctx, d_.meta, d_.data_sources, turn.lock, turn.pool, turn.ds,
                          failed_step);
}

Result<PendingStep> StructureChanges::Record(const Context& ctx, const StructureTurn& turn,
                                             std::string_view kind, std::string_view schema,
                                             std::string_view table,
                                             std::optional<std::string_view> column) {
  metastore::StructureStep step{
      .id = NewUUID(),
      .data_source_id = turn.ds.id,
      .kind = std::string(kind),
      .schema_name = std::string(schema),
      .table_name = std::string(table),
      .column_name = column ? std::optional<std::string>(std::string(*column)) : std::nullopt,
      .created_at = NowText(),
  };
  // Looked up before the row is added, because an undo drops by name alone: with a row for a table
  // that was there before, recovery would drop that table.
  if (MakesNew(kind)) {
    OX_ASSIGN_OR_RETURN(auto in, introspect::New(turn.ds.db_type.text(), turn.pool));
    OX_ASSIGN_OR_RETURN(bool there,
                        Exists(ctx, *in, schema, table,
                               kind == metastore::kStepUndoColumn ? step.column_name
                                                                  : std::optional<std::string>()));
    if (there) {
      return Status::Of(
          kErrAlreadyInDatabase,
          kind == metastore::kStepUndoColumn
              ? "column " + Quote(*step.column_name) + " already exists in " + step.schema_name +
                    "." + step.table_name
              : "table " + step.schema_name + "." + step.table_name + " already exists");
    }
  }
  // The row exists before the caller has changed anything. If the process stops right here,
  // recovery finds nothing to drop and just clears the row.
  OX_RETURN_IF_ERROR(d_.journal.Add(ctx, step));
  return PendingStep(this, &turn, std::move(step));
}

// True only when something was dropped. False means that the step had finished or that its table
// or column is not there; either way nothing is left to undo, and the caller may remove the row.
Result<bool> StructureChanges::DropIfThere(const Context& ctx, const StructureTurn& turn,
                                           const metastore::StructureStep& step) {
  // A step whose definition got stored finished but for its journal row:
  // what uses the table or column must keep it.
  OX_ASSIGN_OR_RETURN(bool finished, d_.journal.DefinitionStored(ctx, step));
  if (finished) return false;
  OX_ASSIGN_OR_RETURN(auto in, introspect::New(turn.ds.db_type.text(), turn.pool));
  const bool column = step.kind == metastore::kStepUndoColumn;
  OX_ASSIGN_OR_RETURN(bool there, Exists(ctx, *in, step.schema_name, step.table_name,
                                         column ? step.column_name : std::optional<std::string>()));
  if (!there) return false;
  OX_ASSIGN_OR_RETURN(query::Dialect dialect, query::DialectFor(turn.ds.db_type.text()));
  const std::string ddl =
      column ? schema::BuildDropColumn(dialect.quote_ident, step.schema_name, step.table_name,
                                       step.column_name.value_or(""))
             : "DROP TABLE " + query::QuoteQualified(dialect, step.schema_name, step.table_name);
  OX_RETURN_IF_ERROR(turn.pool->Exec(ctx, ddl).status());
  return true;
}

Status StructureChanges::Undo(const StructureTurn& turn, const metastore::StructureStep& step) {
  // A fresh context, because the caller's may have ended already, which may be the very reason for
  // the undo.
  const Context ctx = Context::Background().WithTimeout(kUndoTimeout);
  Status st;
  Result<bool> dropped = DropIfThere(ctx, turn, step);
  if (!dropped.ok()) {
    st = dropped.status();
  } else if (*dropped) {
    // Only a drop changes the database, so only then does the catalogue need refreshing.
    st = Resync(ctx, turn).status().Wrap("refresh");
  }
  // The row goes last. If the drop worked but the refresh failed, the row stays; the next Recover
  // then finds nothing to drop but synchronises all the same.
  if (st.ok()) st = d_.journal.Remove(ctx, step.id);
  if (!st.ok()) {
    log::Printf("datasource: undo {} of data source {}: {} (left for the next sync)",
                Describe(step), turn.ds.id, st);
  }
  return st;
}

// Undoes what has to be undone, synchronises once for all steps together, and only then removes
// their rows.
Status StructureChanges::Recover(const Context& ctx, const StructureTurn& turn) {
  OX_ASSIGN_OR_RETURN(std::vector<metastore::StructureStep> steps,
                      d_.journal.ListForDataSource(ctx, turn.ds.id));
  if (steps.empty()) return Status();
  // Points into `steps`, which must not change until the last loop is done.
  std::vector<const metastore::StructureStep*> settled;
  int undone = 0;
  for (const metastore::StructureStep& step : steps) {
    if (IsUndo(step.kind)) {
      Result<bool> dropped = DropIfThere(ctx, turn, step);
      if (!dropped.ok()) {
        log::Printf("datasource: undo {} of data source {}: {}", Describe(step), turn.ds.id,
                    dropped.status());
        // A step that could not be undone keeps its row for a later turn and does not hold up the
        // others.
        continue;
      }
      if (*dropped) ++undone;
    }
    settled.push_back(&step);
  }
  // This one pass is also what finishes the steps that are not undone. If it fails, the function
  // returns before removing a row, so all of them are tried again.
  OX_ASSIGN_OR_RETURN(SyncResult sync, Resync(ctx, turn));
  for (const metastore::StructureStep* step : settled) {
    // Only a table that the synchronisation found is marked as created by the tool; one that is
    // gone just loses its row.
    if (step->kind == metastore::kStepKeepTable) {
      const bool synced =
          std::any_of(sync.tables.begin(), sync.tables.end(), [&](const metastore::MetaTable& t) {
            return t.schema_name == step->schema_name && t.table_name == step->table_name;
          });
      if (synced) {
        // Marked before its row is removed: an error here leaves this row and the later ones, so
        // the mark is not lost.
        OX_RETURN_IF_ERROR(d_.meta.SetTablePKOrigin(ctx, turn.ds.id, step->schema_name,
                                                    step->table_name,
                                                    metastore::kPKOriginCreatedByTool));
      }
    }
    OX_RETURN_IF_ERROR(d_.journal.Remove(ctx, step->id));
  }
  // With three steps, one undo that dropped its table, one undo that failed and one refresh, this
  // reports 2 finished and 1 undone.
  log::Printf(
      "datasource: finished {} unfinished structure change(s) of data source {} ({} undone)",
      settled.size(), turn.ds.id, undone);
  return Status();
}

// Settles the journal of each data source that has rows in it. A failure is logged and the loop
// goes on, and each source gets a deadline of its own, so a slow one does not use up the others'
// time. With three sources the deadlines add up to four times `per_source`, the listing included.
void StructureChanges::RecoverAll(std::chrono::steady_clock::duration per_source) {
  const Context listing = Context::Background().WithTimeout(per_source);
  Result<std::vector<std::string>> ids = d_.journal.ListDataSourceIDs(listing);
  if (!ids.ok()) {
    log::Printf("datasource: list unfinished structure changes: {}", ids.status());
    return;
  }
  for (const std::string& id : *ids) {
    const Context ctx = Context::Background().WithTimeout(per_source);
    Result<std::optional<metastore::DataSource>> ds = d_.data_sources.Get(ctx, id);
    if (!ds.ok()) {
      log::Printf("datasource: unfinished structure changes of data source {}: {}", id,
                  ds.status());
      continue;
    }
    if (!*ds) {
      // Its data source was deleted, with its catalogue: nothing to finish.
      if (auto steps = d_.journal.ListForDataSource(ctx, id); steps.ok()) {
        // Results are ignored on purpose of going on: a row that could not be removed is listed
        // again by the next call.
        for (const metastore::StructureStep& step : *steps) (void)d_.journal.Remove(ctx, step.id);
      }
      continue;
    }
    Result<std::shared_ptr<sql::Db>> pool = OpenPool(ctx, d_.manager, d_.enc_key, **ds);
    if (!pool.ok()) {
      log::Printf(
          "datasource: unfinished structure changes of data source {} wait for its next sync: {}",
          id, pool.status());
      continue;
    }
    // Begin recovers and logs.
    (void)Begin(ctx, **ds, *pool);
  }
}

}  // namespace oxvane::datasource
