#pragma once

// The handlers' way into the structure turns of a data source
// (datasource::StructureChanges), with the answers of their failures.

#include <memory>
#include <string_view>

#include "datasource/structure_changes.h"
#include "datasource/structure_lock.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/datasource_repo.h"
#include "wire/errors.h"

namespace oxvane::handlers {

// The data source's structure turn (datasource::StructureChanges::Begin):
// 503 `structure_busy` when another change keeps it too long (or the request
// ended while waiting).
Result<datasource::StructureTurn> BeginStructureTurn(const Context& ctx,
                                                     datasource::StructureChanges& structure,
                                                     const metastore::DataSource& ds,
                                                     std::shared_ptr<sql::Db> pool);
// The data source's structure lock alone, for changes of metadata only; the
// same failure.
Result<datasource::StructureLock> LockStructure(const Context& ctx,
                                                datasource::StructureChanges& structure,
                                                std::string_view data_source_id);
// The answer to a structure step that could not be recorded before its DDL:
// 409 `already_exists` when the table or column is already in the database
// (a name taken, or the retry of a change whose answer was lost), else 500
// `persist_failed`.
Status StructureStepFailure(const Status& st);
// Records, before statements of the user's own whose changes of the structure
// are not known in advance (the SQL editor, an SQL import), that the
// catalogue must be refreshed after them, so that a process ending before
// the refresh leaves it to the next turn or start. The answer of a failure
// is StructureStepFailure's.
Result<datasource::PendingStep> RecordRefresh(const Context& ctx,
                                              datasource::StructureChanges& structure,
                                              const datasource::StructureTurn& turn);
// The change of `step` and its refresh are complete: its record goes. One
// that stays only makes the next turn refresh again, so a failure is logged
// as `what`'s.
void FinishStep(datasource::PendingStep& step, std::string_view what);
// The catalogue refresh at the end of a turn whose change is made: 502
// `resync_failed` saying what was `done` ("table was created", ...) when the
// refresh fails; the change stays made. Returns what the refresh stored.
Result<datasource::SyncResult> ResyncAfterChange(const Context& ctx,
                                                 datasource::StructureChanges& structure,
                                                 const datasource::StructureTurn& turn,
                                                 std::string_view done);

}  // namespace oxvane::handlers
