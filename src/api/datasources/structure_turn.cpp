/*
 * Passes structure work on to `datasource::StructureChanges` and turns its failures into the API's
 * errors. A handler first takes the turn, records a step before its statements run, refreshes the
 * catalogue after them and finishes the step last. The record has to outlive the refresh, as it is
 * what makes a later turn repeat a refresh that never completed.
 */
#include "api/datasources/structure_turn.h"

#include <string>
#include <utility>

#include "lib/base/log.h"

namespace oxvane::handlers {

// Any failure of `Begin`, whatever its cause, is answered as `structure_busy` with the cause's own
// text.
Result<datasource::StructureTurn> BeginStructureTurn(const Context& ctx,
                                                     datasource::StructureChanges& structure,
                                                     const metastore::DataSource& ds,
                                                     std::shared_ptr<sql::Db> pool) {
  Result<datasource::StructureTurn> turn = structure.Begin(ctx, ds, std::move(pool));
  if (!turn.ok()) return wire::Fail(wire::kStructureBusy, turn.status());
  return turn;
}

Result<datasource::StructureLock> LockStructure(const Context& ctx,
                                                datasource::StructureChanges& structure,
                                                std::string_view data_source_id) {
  Result<datasource::StructureLock> held = structure.Lock(ctx, data_source_id);
  if (!held.ok()) return wire::Fail(wire::kStructureBusy, held.status());
  return held;
}

// Call it with a failed status only: it has no success case, and whatever is not the known
// conflict becomes `persist_failed`.
Status StructureStepFailure(const Status& st) {
  if (st.Is(datasource::kErrAlreadyInDatabase)) return wire::Fail(wire::kAlreadyExists, st);
  return wire::Fail(wire::kPersistFailed, st);
}

Result<datasource::PendingStep> RecordRefresh(const Context& ctx,
                                              datasource::StructureChanges& structure,
                                              const datasource::StructureTurn& turn) {
  // The whole data source is refreshed; the step names its default schema
  // and no table.
  Result<datasource::PendingStep> step =
      structure.Record(ctx, turn, metastore::kStepRefresh, metastore::DefaultSchema(turn.ds), "");
  if (!step.ok()) return StructureStepFailure(step.status());
  return step;
}

// Returns nothing on purpose: the change is already made, so a record that cannot be removed must
// not turn the request into a failure.
void FinishStep(datasource::PendingStep& step, std::string_view what) {
  if (Status st = step.Done(); !st.ok()) {
    log::Printf("{}: forget finished structure step: {}", what, st);
  }
}

Result<datasource::SyncResult> ResyncAfterChange(const Context& ctx,
                                                 datasource::StructureChanges& structure,
                                                 const datasource::StructureTurn& turn,
                                                 std::string_view done) {
  Result<datasource::SyncResult> sync = structure.Resync(ctx, turn);
  if (sync.ok()) return sync;
  // `done` opens the sentence, so it is a clause without a full stop: "table was created" gives
  // "table was created but refreshing its metadata failed -- try syncing manually: " and then the
  // cause.
  return wire::Fail(wire::kResyncFailed,
                    std::string(done) +
                        " but refreshing its metadata failed -- try syncing manually: " +
                        sync.status().message());
}

}  // namespace oxvane::handlers
