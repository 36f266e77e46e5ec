#pragma once

// Conventions and package-level values shared by every repository of the
// metadata store.
//
// Repositories hold only the shared handle (std::shared_ptr<sql::Db>) returned by
// Open. A lookup that finds nothing returns std::nullopt and no error; an update or
// delete by key that must touch a row checks the count with CheckAffected; a
// multi-statement write runs in one transaction (sql::WithTx or a Tx that rolls
// back when destroyed); every error is wrapped with "verb noun: " prefixes, while
// the sentinel kinds below are returned unwrapped.

#include <set>
#include <string_view>

#include "lib/base/status.h"
#include "lib/sql/sql.h"
#include "metastore/permission_level.h"

namespace oxvane::metastore {

inline const ErrorKind kErrNoPrimaryKey{"table has no primary key"};
inline const ErrorKind kErrCompositePrimaryKey{"table has a composite primary key"};
inline const ErrorKind kErrColumnNotFound{"column not found"};
inline const ErrorKind kErrDuplicateColumnName{"duplicate column name"};

// The 13 display formats a column may carry.
const std::set<std::string_view>& ValidDisplayFormats();

// The affected-row check of an update or delete by key: Status::Of(not_found) when
// the statement touched no row, OK otherwise.
Status CheckAffected(const sql::ExecResult& result, const ErrorKind& not_found);
inline Status RowsAffectedOrNotFound(const sql::ExecResult& result, const ErrorKind& not_found) {
  return CheckAffected(result, not_found);
}

// True when the error's text contains "UNIQUE constraint failed", the engine's
// message for a broken unique constraint or unique index.
bool IsUniqueViolation(const Status& status);

// A flag as stored: 1 or 0.
inline int64_t BoolToInt(bool b) { return b ? 1 : 0; }

}  // namespace oxvane::metastore
