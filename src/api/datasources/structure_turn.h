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
// `ddl_failure` when the table or column is already in the database (what
// the DDL would have answered), else 500 `persist_failed`.
Status StructureStepFailure(const Status& st, const wire::ApiError& ddl_failure);
// The catalogue refresh at the end of a turn whose change is made: 502
// `resync_failed` saying what was `done` ("table was created", ...) when the
// refresh fails; the change stays made. Returns what the refresh stored.
Result<datasource::SyncResult> ResyncAfterChange(const Context& ctx,
                                                 datasource::StructureChanges& structure,
                                                 const datasource::StructureTurn& turn,
                                                 std::string_view done);

}  // namespace oxvane::handlers
