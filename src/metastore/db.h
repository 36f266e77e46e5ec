#pragma once

// The metadata database: opening it and bringing its schema up to date.

#include <memory>
#include <string_view>

#include "lib/base/result.h"
#include "lib/embed/embed.h"
#include "lib/sql/sql.h"

namespace oxvane::embed {
// The schema migrations, compiled into the program.
const Tree& MetastoreMigrations();
}  // namespace oxvane::embed

namespace oxvane::metastore {

// Opens the SQLite file at `path` (creating it and its directory, mode 0755, when
// missing) with a 5000 ms busy timeout and WAL journal mode, and checks that it
// opens. The returned handle is shared by every repository. Errors:
// "create meta db directory: ...", "open meta db: ...", "ping meta db: ...".
Result<std::shared_ptr<sql::Db>> Open(std::string_view path);

// Applies every pending embedded migration; OK also when none was pending.
// Errors: "load embedded migrations: ...", "init migration driver: ...",
// "run migrations: ..." (for a dirty database: "run migrations: Dirty database
// version N. Fix and force version.", with nothing applied). A file at the
// withdrawn version 36 of an earlier build (clean, or dirty) is first set back
// to 35, its one addition (api_tokens.expires_at) and the temporary tokens that
// used it removed. Then runs EnsureLookupIndexes.
Status Migrate(sql::Db& db);

// Creates, when missing, the indexes of the request path's lookups that the
// numbered migrations lack (see docs/records.md). Error: "create lookup
// index: ...".
Status EnsureLookupIndexes(sql::Db& db);
// The unique index over a folder's parent and name (run by EnsureLookupIndexes).
Status EnsureFolderNameIndex(sql::Db& db);
// The table of metastore::StructureJournalRepo (run by EnsureLookupIndexes).
// Error: "create structure journal: ...".
Status EnsureStructureJournal(sql::Db& db);

}  // namespace oxvane::metastore
