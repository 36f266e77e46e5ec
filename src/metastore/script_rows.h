#pragma once

// Reading endpoint and hook-binding rows together with the script each runs.

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "lib/sql/sql.h"
#include "metastore/script_repo.h"

namespace oxvane::metastore {

inline constexpr std::string_view kScriptColumns =
    "id, name, code, enabled, created_at, updated_at, version";
inline constexpr size_t kScriptWidth = 7;
// Appended to the endpoint and hook-binding columns, in ScriptRef order.
inline constexpr std::string_view kJoinedScriptColumns = "s.name, s.code, s.enabled, s.updated_at";

inline Script ScanScript(const sql::Row& row) {
  return Script{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]), sql::AsBool(row[3]),
                sql::AsText(row[4]), sql::AsText(row[5]), sql::AsInt(row[6])};
}

inline ScriptRef ScanScriptRef(const sql::Row& row, size_t first) {
  return ScriptRef{sql::AsText(row[first]), sql::AsText(row[first + 1]),
                   sql::AsBool(row[first + 2]), sql::AsText(row[first + 3])};
}

// The rows of `table` (alias `a`) with the script each runs, inner-joined so
// that a row whose script is gone is never read.
inline std::string WithScriptQuery(std::string_view own_columns, std::string_view table,
                                   std::string_view tail) {
  return fmt::format("SELECT {}, {} FROM {} a JOIN scripts s ON s.id = a.script_id {}", own_columns,
                     kJoinedScriptColumns, table, tail);
}

}  // namespace oxvane::metastore
