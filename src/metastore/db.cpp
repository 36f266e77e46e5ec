#include "metastore/db.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/base/log.h"
#include "lib/migrate/migrate.h"
#include "lib/sql/sqlite.h"
#include "metastore/common.h"

namespace oxvane::metastore {

namespace {

constexpr int kBusyTimeoutMs = 5000;

// The directory part of `path`: "." when there is none, "/" for a file at the root.
std::string DirOf(std::string_view path) {
  size_t slash = path.find_last_of('/');
  if (slash == std::string_view::npos) return ".";
  std::string_view dir = path.substr(0, slash);
  while (!dir.empty() && dir.back() == '/') dir.remove_suffix(1);
  return dir.empty() ? "/" : std::string(dir);
}

// Creates `dir` and its missing parents with mode 0755 (less the umask).
Status MkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status();
    return Errorf("mkdir {}: not a directory", dir);
  }
  size_t slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) OX_RETURN_IF_ERROR(MkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    std::string reason = std::strerror(errno);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return Errorf("mkdir {}: {}", dir, reason);
  }
  return Status();
}

// An earlier build recorded a migration 36 of its own (the column
// api_tokens.expires_at, for the demo's temporary token), since withdrawn: the
// version a file records is what other builds and tools rely on, and none of
// them knows a 36. That migration added one nullable column in a transaction
// of its own, so a file at 36, clean or dirty, differs from 35 by that column
// at most; it is set back to exactly 35. The only tokens that ever had an
// expiry were temporary ones, deleted first so that none outlives the column
// as a lasting token. A 36 without the column that is not dirty is some other
// program's and stays refused by the runner, as is a file without migration
// 35's table.
Status SetBackWithdrawnVersion(sql::Db& db, migrate::Runner& runner) {
  constexpr uint64_t kWithdrawn = 36;
  const Context ctx = Context::Background();
  OX_ASSIGN_OR_RETURN(migrate::VersionState state, runner.Version(ctx));
  if (state.version != kWithdrawn) return Status();
  auto exists = [&](std::string_view q) -> Result<bool> {
    OX_ASSIGN_OR_RETURN(sql::ResultSet rs, db.Query(ctx, q));
    return !rs.empty();
  };
  OX_ASSIGN_OR_RETURN(bool has_column, exists("SELECT 1 FROM pragma_table_info('api_tokens') "
                                              "WHERE name = 'expires_at'"));
  OX_ASSIGN_OR_RETURN(bool has_35, exists("SELECT 1 FROM sqlite_master WHERE type = 'table' "
                                          "AND name = 'security_settings'"));
  if (!has_35 || (!has_column && !state.dirty)) return Status();
  int64_t deleted = 0;
  const std::string& table = migrate::Options{}.table;
  OX_RETURN_IF_ERROR(sql::WithTx(db, ctx, sql::TxMode::kImmediate, [&](sql::Tx& tx) -> Status {
    if (has_column) {
      OX_ASSIGN_OR_RETURN(sql::ExecResult r,
                          tx.Exec(ctx, "DELETE FROM api_tokens WHERE expires_at IS NOT NULL"));
      deleted = r.rows_affected;
      OX_RETURN_IF_ERROR(tx.ExecScript(ctx, "ALTER TABLE api_tokens DROP COLUMN expires_at"));
    }
    OX_RETURN_IF_ERROR(tx.Exec(ctx, fmt::format("DELETE FROM {}", table)).status());
    return tx.Exec(ctx, fmt::format("INSERT INTO {} (version, dirty) VALUES (35, 0)", table))
        .status();
  }));
  log::Printf(
      "metastore: schema version {}{} of an earlier build set back to 35 ({}; {} temporary "
      "token(s) deleted)",
      kWithdrawn, state.dirty ? " (dirty)" : "",
      has_column ? "api_tokens.expires_at removed" : "nothing to remove", deleted);
  return Status();
}

}  // namespace

Result<std::shared_ptr<sql::Db>> Open(std::string_view path) {
  std::string dir = DirOf(path);
  if (dir != ".") OX_RETURN_IF_ERROR_WRAP(MkdirAll(dir), "create meta db directory");
  constexpr int kMaxIdleConnections = 64;
  constexpr int kPageCacheKiB = 256;
  sql::SqliteOptions options;
  options.path = std::string(path);
  options.busy_timeout_ms = kBusyTimeoutMs;
  options.wal = true;
  options.create = true;
  // Every request borrows connections for its metadata reads; the idle set
  // covers as many requests as run at once (64 connections under load), so a
  // borrow never reopens a connection, re-runs its pragmas and loses its
  // prepared statements.
  options.pool.max_idle = kMaxIdleConnections;
  // Requests read their metadata from the process's caches; the connections
  // serve the writes and the reads that refill those caches. The file's pages
  // (until a checkpoint, nearly all of them in the WAL) would otherwise be
  // copied into each of those connections' page caches, 2 MiB each: a cache
  // per connection of a quarter MiB keeps the process's share bounded.
  options.cache_kib = kPageCacheKiB;
  OX_ASSIGN_OR_RETURN_WRAP(std::shared_ptr<sql::Db> db, sql::OpenSqlite(options), "open meta db");
  OX_RETURN_IF_ERROR_WRAP(db->Ping(Context::Background()), "ping meta db");
  return db;
}

Status Migrate(sql::Db& db) {
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<migrate::Migration> migrations,
                           migrate::LoadMigrations(embed::MetastoreMigrations()),
                           "load embedded migrations");
  OX_ASSIGN_OR_RETURN_WRAP(std::unique_ptr<migrate::Runner> runner,
                           migrate::Runner::Attach(db, std::move(migrations)),
                           "init migration driver");
  OX_RETURN_IF_ERROR_WRAP(SetBackWithdrawnVersion(db, *runner), "run migrations");
  Status s = runner->Up(Context::Background());
  if (!s.ok() && !s.Is(migrate::kErrNoChange)) return s.Wrap("run migrations");
  return EnsureLookupIndexes(db);
}

Status EnsureLookupIndexes(sql::Db& db) {
  // Indexes for the lookups every request makes (a table's columns, the tables
  // of a data source, a user's group permissions). They live outside the
  // numbered migrations so the recorded schema version stays what older and
  // newer builds expect; IF NOT EXISTS makes them free on every later start,
  // and a build without them simply does not use them.
  static constexpr std::string_view kIndexes[] = {
      "CREATE INDEX IF NOT EXISTS lookup_meta_columns_table_position "
      "ON meta_columns (meta_table_id, display_position)",
      "CREATE INDEX IF NOT EXISTS lookup_meta_tables_data_source "
      "ON meta_tables (data_source_id, schema_name, table_name)",
      "CREATE INDEX IF NOT EXISTS lookup_group_table_permissions_table "
      "ON group_table_permissions (meta_table_id)",
  };
  for (std::string_view ddl : kIndexes) {
    OX_RETURN_IF_ERROR_WRAP(db.Exec(Context::Background(), ddl).status(), "create lookup index");
  }
  OX_RETURN_IF_ERROR(EnsureStructureJournal(db));
  return EnsureFolderNameIndex(db);
}

Status EnsureStructureJournal(sql::Db& db) {
  // Outside the numbered migrations for the same reason as the indexes above:
  // older builds open the file alike and simply never read the table.
  static constexpr std::string_view kJournal[] = {
      "CREATE TABLE IF NOT EXISTS structure_journal ("
      "id TEXT PRIMARY KEY, data_source_id TEXT NOT NULL, kind TEXT NOT NULL, "
      "schema_name TEXT NOT NULL, table_name TEXT NOT NULL, column_name TEXT, "
      "created_at TEXT NOT NULL)",
      "CREATE INDEX IF NOT EXISTS lookup_structure_journal_data_source "
      "ON structure_journal (data_source_id)",
  };
  for (std::string_view ddl : kJournal) {
    OX_RETURN_IF_ERROR_WRAP(db.Exec(Context::Background(), ddl).status(),
                            "create structure journal");
  }
  return Status();
}

Status EnsureFolderNameIndex(sql::Db& db) {
  // Folder names are unique among the children of one parent (the top level
  // counts as one parent: folder IDs are never empty), so two concurrent
  // creations or renames cannot both pass the handlers' check. A store that
  // already holds such twins keeps them and goes without the index (logged
  // once per start) until they are renamed.
  auto made = db.Exec(Context::Background(),
                      "CREATE UNIQUE INDEX IF NOT EXISTS unique_attachment_folders_parent_name "
                      "ON attachment_folders (COALESCE(parent_folder_id, ''), name)");
  if (made.ok()) return Status();
  if (IsUniqueViolation(made.status())) {
    log::Printf(
        "metastore: attachment folders with twin names under one parent; folder names "
        "stay unchecked against concurrent writes: {}",
        made.status().message());
    return Status();
  }
  return made.status().Wrap("create folder name index");
}

}  // namespace oxvane::metastore
