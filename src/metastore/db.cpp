#include "metastore/db.h"

#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <string>

#include "lib/migrate/migrate.h"
#include "lib/sql/sqlite.h"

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

}  // namespace

Result<std::shared_ptr<sql::Db>> Open(std::string_view path) {
  std::string dir = DirOf(path);
  if (dir != ".") OX_RETURN_IF_ERROR_WRAP(MkdirAll(dir), "create meta db directory");
  constexpr int kMaxIdleConnections = 16;
  sql::SqliteOptions options;
  options.path = std::string(path);
  options.busy_timeout_ms = kBusyTimeoutMs;
  options.wal = true;
  options.create = true;
  // Every request borrows connections for its metadata reads; keeping a few
  // idle spares avoids reopening a connection (and re-running its pragmas) on
  // most borrows once several requests run at the same time.
  options.pool.max_idle = kMaxIdleConnections;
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
  Status s = runner->Up(Context::Background());
  if (s.Is(migrate::kErrNoChange)) return Status();
  return s.Wrap("run migrations");
}

}  // namespace oxvane::metastore
