#pragma once

// The connection pools of the user databases: one pool per data source, opened on
// first use and kept until the data source is deleted or the process ends.

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::datasource {

// What a pool is opened from.
struct Config {
  std::string id;       // data-source ID, the only key of the pool table
  std::string db_type;  // "postgres", "mysql", "mariadb" or "sqlite"
  std::string host;
  int port = 0;
  std::string database;
  std::string username;
  std::string password;  // decrypted
  // TLS of the connection: PostgreSQL's sslmode (empty means "disable"); for
  // MySQL/MariaDB the same names, see sql::MySQLOptions::ssl_mode.
  std::string ssl_mode;
  std::string file_path;  // SQLite database file (required for "sqlite")
  // The stored form of these settings (see StoredSettings in open_pool.h),
  // kept beside the pool; empty for settings that no record holds. A pool
  // kept under one stored form is replaced when a Get brings another: the
  // record changed, and its pool must not go on with the old secret.
  std::string stored;
};

// Every pool: at most 8 open connections, all of which may stay idle; idle ones
// are closed after 300 s. Keeping fewer idle than open makes a pool under
// steady load close a connection on most returns and open a new one on the
// next borrow, which loses its prepared statements and warm page cache.
inline constexpr int kMaxOpenConnections = 8;
inline constexpr int kMaxIdleConnections = kMaxOpenConnections;
inline constexpr auto kMaxIdleTime = std::chrono::seconds(300);
// An SQLite pool's bound, open and idle alike: two connections per core the
// process may run on, and never fewer than the others'. Its connections do
// their work on this process's cores; requests beyond the bound wait in line,
// and each connection handed on is a thread woken, on another core as often
// as not, which costs more than the scheduler's sharing of a core between
// running threads.
int SqliteMaxConnections();
// How much of an SQLite data-source file its connections read through a
// memory map: the library's own upper limit (2 GiB less 64 KiB); beyond it,
// pages go through each connection's small page cache.
inline constexpr int64_t kSqliteMmapBytes = 0x7fff0000;
// What each connection then still copies into its page cache: pages whose
// latest version is in the WAL (a table under writes, until a checkpoint),
// dirty pages and the part beyond the map. Held once per pooled connection,
// the engine's 2 MiB would be 16 MiB per data source.
inline constexpr int kSqlitePageCacheKiB = 512;

// The pools of all data sources. Thread-safe; one instance, shared by all
// requests. The lock guards the pool table only and is never held while a pool
// connects; for one ID at most one connection attempt runs at a time, in a task
// of its own that every concurrent first request waits for.
class Manager {
 public:
  // No SQLite data source may open one of `refused_files` (the instance's own
  // files, see InstanceFiles): every new connection of a pool is checked by
  // the identity of the file it opened, so a path that is later swapped for a
  // symlink or hard link to one of them is refused too.
  explicit Manager(std::chrono::steady_clock::duration connect_timeout,
                   std::vector<std::string> refused_files = {});
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The pool of `config.id`, opened and pinged (within the connect time-out, under
  // a context no request can cancel) when there is none yet, when the one
  // stored closed itself (an SQLite file that was deleted or replaced: see
  // sql::kErrFileGone), or when both it and `config` carry a stored form and
  // the two differ (the replaced pool is forgotten, not closed: requests
  // holding it finish on it). Otherwise a pool found is returned whatever the
  // other fields say.
  // SQLite files are never created here: a missing one fails with
  // sql::kErrFileGone until it is back. The caller borrows the pool and never
  // closes it. When `ctx` ends first its error is returned; the attempt goes on
  // and still stores its pool. Failures are not remembered.
  // Errors: "sqlite data source requires file_path", "unsupported db_type <quoted type>",
  // "open data source <id>: ...", "build mysql connector for data source <id>: ...",
  // "ping data source <id>: ..." (kind sql::kErrConnFailed when the server could not
  // be reached or refused the login).
  Result<std::shared_ptr<sql::Db>> Get(const Context& ctx, const Config& config);

  // The open pool of `id` when it was opened from the stored form `stored`
  // (not empty), else null. Never connects and never waits: what lets a
  // caller holding an unchanged record skip decrypting its password.
  std::shared_ptr<sql::Db> FindOpen(std::string_view id, std::string_view stored) const;

  // Closes and forgets the pool of `id`, if one is open. Closing cannot fail, so
  // this returns OK; requests still holding the pool finish their statements.
  Status Invalidate(std::string_view id);

  // Closes and forgets every pool.
  Status CloseAll();

  // The refusal of the instance's files that every new SQLite connection of a
  // pool passes, for code that opens a data source's file outside its pool
  // (the path may name another file by now); empty when nothing is refused.
  std::function<Status(const struct stat& opened)> FileCheck() const;

 private:
  struct State;
  struct Flight;
  struct Kept;
  static Result<std::shared_ptr<sql::Db>> Connect(const std::shared_ptr<State>& state,
                                                  const Config& config);

  // Shared with connection tasks, which may outlive a request (never the process).
  std::shared_ptr<State> state_;
};

// A new Manager whose pings of new pools get `connect_timeout` (the composition
// root passes 10 s).
std::shared_ptr<Manager> NewManager(std::chrono::steady_clock::duration connect_timeout,
                                    std::vector<std::string> refused_files = {});

// The files of the instance itself that no data source may open: the metadata
// database with its write-ahead log, shared-memory and journal files, and the
// env file (which holds the encryption key).
std::vector<std::string> InstanceFiles(std::string_view meta_db_path,
                                       std::string_view env_file_path);

// The libpq URL of a PostgreSQL source: postgres://user:password@host:port/database
// ?sslmode=<mode or "disable">, every part percent-encoded so that no value can
// add or change connection parameters.
std::string BuildPostgresDSN(const Config& config);

}  // namespace oxvane::datasource
