#pragma once

// Changes of the structure of the users' databases made whole: one at a time
// per data source, and never left half-made.
//
// Every change of a data source's tables (tables, columns, junction tables,
// imports) and every synchronisation takes the data source's turn first
// (Begin) and keeps it until the metadata it needs is stored, so no catalogue
// reading can be merged over what another request has just made. A change
// whose DDL is followed by metadata records itself in the structure journal
// before the DDL runs (Record) and removes the record once complete (Done).
// What a change leaves unfinished, because its request failed after the DDL
// or the process died, is finished or undone by the next turn of that data
// source (a synchronisation, a structure change) or at the next start
// (RecoverAll): tables and columns that only make sense with what follows them
// (junction tables, CSV imports' tables, auto-number and foreign-key columns)
// are dropped again, other ones are kept, and the catalogue is refreshed.
//
// Thread-safe; one instance, built by the composition root and shared by the
// handlers. Everything in Deps must outlive it.

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "datasource/manager.h"
#include "datasource/structure_lock.h"
#include "datasource/sync.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/lock_wait_scope.h"
#include "lib/sql/sql.h"
#include "metastore/datasource_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/structure_journal_repo.h"

namespace oxvane::datasource {

// Record of a step that makes its table or column (an undo kind, keep_table)
// found it already in the database: its DDL would fail, and nothing may ever
// drop it or mark it as made here.
inline const ErrorKind kErrAlreadyInDatabase{"already exists in the database"};

// One data source's turn: its structure lock, the record and its pool.
struct StructureTurn {
  StructureLock lock;
  metastore::DataSource ds;
  std::shared_ptr<sql::Db> pool;
  // While the turn lasts, the statements its thread runs through `pool` wait
  // for the database's locks as long as the turn itself may be waited for
  // (StructureLocks::kDefaultWait) or their context allows: a change of an
  // SQLite file's structure must not fail merely because other connections
  // keep writing to it. Set by StructureChanges::Begin.
  std::unique_ptr<sql::LockWaitScope> lock_wait;
};

class StructureChanges;

// A recorded step of a structure change (StructureChanges::Record). Movable;
// belongs to the request's thread and must not outlive its turn.
class PendingStep {
 public:
  PendingStep(PendingStep&& other) noexcept { *this = std::move(other); }
  PendingStep& operator=(PendingStep&& other) noexcept;
  PendingStep(const PendingStep&) = delete;
  PendingStep& operator=(const PendingStep&) = delete;
  // Neither Done nor Abandon: a step of an undo kind drops its table or column
  // again now and refreshes the catalogue (a failure is logged and left to
  // recovery); a step of another kind is left to recovery.
  ~PendingStep();

  // The change is complete: the record goes. A failure (the metadata store's)
  // leaves the record; a step whose definition is stored (see
  // StructureJournalRepo::DefinitionStored) is then kept by every undo and
  // every recovery, any other one is undone as if the change had failed.
  Status Done();
  // The DDL did not run: nothing to finish or undo; the record goes.
  void Abandon();
  // Undoes a step of an undo kind now (drop, refresh, the record goes) and
  // returns what failed, which leaves the record to recovery.
  Status Undo();
  // What the step made stays from now on even when the rest fails (an undo
  // kind becomes its keep kind: undo_table keep_table, undo_column refresh).
  Status Keep();

 private:
  friend class StructureChanges;
  PendingStep(StructureChanges* owner, const StructureTurn* turn, metastore::StructureStep step)
      : owner_(owner), turn_(turn), step_(std::move(step)) {}

  StructureChanges* owner_ = nullptr;  // null once settled or moved from
  const StructureTurn* turn_ = nullptr;
  metastore::StructureStep step_;
};

class StructureChanges {
 public:
  struct Deps {
    Manager& manager;
    metastore::MetaRepo& meta;
    metastore::DataSourceRepo& data_sources;
    metastore::StructureJournalRepo& journal;
    std::string enc_key;  // the instance key, for the pools RecoverAll opens
  };
  explicit StructureChanges(
      Deps deps, std::chrono::steady_clock::duration wait = StructureLocks::kDefaultWait);
  StructureChanges(const StructureChanges&) = delete;
  StructureChanges& operator=(const StructureChanges&) = delete;

  // The data source's lock alone, for changes of metadata only (computed
  // columns, the schema import). Errors: the context's, kErrStructureBusy.
  Result<StructureLock> Lock(const Context& ctx, std::string_view data_source_id);

  // The turn of `ds` over `pool` (its pool from the Manager): the lock, then
  // the recovery of the data source's unfinished steps. A failing recovery is
  // logged and does not fail the turn; its steps wait for the next one.
  // Errors: those of Lock.
  Result<StructureTurn> Begin(const Context& ctx, const metastore::DataSource& ds,
                              std::shared_ptr<sql::Db> pool);

  // ResyncDataSource in the turn.
  Result<SyncResult> Resync(const Context& ctx, const StructureTurn& turn,
                            SyncStep* failed_step = nullptr);

  // Records a step of `kind` (metastore::kStep*) on schema.table, or on its
  // column `column`, before its DDL runs. For an undo kind and keep_table the
  // table or column must not exist yet (kErrAlreadyInDatabase), so recovery
  // never drops or marks what was there before. Errors: the catalogue reading's, the journal's.
  Result<PendingStep> Record(const Context& ctx, const StructureTurn& turn, std::string_view kind,
                             std::string_view schema, std::string_view table,
                             std::optional<std::string_view> column = std::nullopt);

  // At start, before requests are served: the recovery of every data source
  // with unfinished steps, each within `per_source`. Failures are logged;
  // steps of data sources that no longer exist are dropped.
  void RecoverAll(std::chrono::steady_clock::duration per_source);

 private:
  friend class PendingStep;
  // Finishes or undoes the turn's unfinished steps.
  Status Recover(const Context& ctx, const StructureTurn& turn);
  // Drops the table or column of an undo step when it is there and its
  // definition was never stored; false when there was nothing to drop.
  Result<bool> DropIfThere(const Context& ctx, const StructureTurn& turn,
                           const metastore::StructureStep& step);
  // The in-process undo of a step whose request did not finish it.
  Status Undo(const StructureTurn& turn, const metastore::StructureStep& step);

  Deps d_;
  StructureLocks locks_;
};

}  // namespace oxvane::datasource
