#pragma once

// The SQLite files the system creates or registers as data sources.

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "metastore/datasource_repo.h"

namespace oxvane::datasource {

// The file-name rule of created SQLite files: trimmed, not empty ("filename is
// required"), a bare name without "/", "\", ".." or NUL, and ".db" appended
// unless it ends in .db, .sqlite or .sqlite3 (any letter case).
Result<std::string> SanitizeSQLiteFilename(std::string_view filename);

// A new "pending" SQLite record for `file_path` with a fresh ID, not yet
// stored. SQLite has no password; the empty one is sealed under `enc_key` all
// the same, so every record is alike. Errors: the encryption's, unchanged.
Result<metastore::DataSource> NewSQLiteRecord(std::string_view enc_key, std::string_view name,
                                              std::string_view file_path);

}  // namespace oxvane::datasource
