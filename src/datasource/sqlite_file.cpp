/*
 * Settles the name of an SQLite file to be created and fills in the data source record for such a
 * file; neither function opens the file or stores the record.
 */
#include "datasource/sqlite_file.h"

#include <utility>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/crypto/secret.h"
#include "lib/sql/db_type.h"

namespace oxvane::datasource {

Result<std::string> SanitizeSQLiteFilename(std::string_view filename) {
  std::string name(TrimSpace(filename));
  if (name.empty()) return Status::Error("filename is required");
  // ".." is refused anywhere, so "a..b.db" fails too. A NUL would end the name early wherever it
  // is passed on as a C string.
  if (name.find('/') != std::string::npos || name.find('\\') != std::string::npos ||
      name.find("..") != std::string::npos || name.find('\0') != std::string::npos) {
    return Status::Error("filename must be a bare name -- no path separators or \"..\"");
  }
  // Only this copy is lowered for the comparison: "Notes.SQLITE" keeps its letters, while
  // "data.txt" becomes "data.txt.db".
  std::string lower = ToLower(name);
  if (!EndsWith(lower, ".db") && !EndsWith(lower, ".sqlite") && !EndsWith(lower, ".sqlite3")) {
    name += ".db";
  }
  return name;
}

Result<metastore::DataSource> NewSQLiteRecord(std::string_view enc_key, std::string_view name,
                                              std::string_view file_path) {
  OX_ASSIGN_OR_RETURN(std::string sealed, crypto::EncryptSecret(enc_key, ""));
  metastore::DataSource ds;
  ds.id = NewUUID();
  ds.name = std::string(name);
  ds.db_type = sql::DbType::kSQLite;
  ds.file_path = std::string(file_path);
  ds.encrypted_password = std::move(sealed);
  ds.status = "pending";
  ds.created_at = NowText();
  // Copied instead of read from the clock again, so a new record has two equal times.
  ds.updated_at = ds.created_at;
  return ds;
}

}  // namespace oxvane::datasource
