#include "datasource/manager.h"

#include <sched.h>
#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/sql/db_type.h"
#include "lib/sql/mysql.h"
#include "lib/sql/postgres.h"
#include "lib/sql/sqlite.h"

namespace oxvane::datasource {

namespace {

// Context has no wake-up signal; a waiting request re-checks it this often.
constexpr auto kWaitSlice = std::chrono::milliseconds(20);

// As many may stay idle as may be open (see kMaxIdleConnections).
sql::PoolOptions PoolLimits(int max_connections = kMaxOpenConnections) {
  sql::PoolOptions p;
  p.max_open = max_connections;
  p.max_idle = max_connections;
  p.max_idle_time = kMaxIdleTime;
  return p;
}

std::string PercentEncode(std::string_view s, std::string_view keep = {}) {
  std::string out;
  for (unsigned char c : s) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '.' || c == '_' || c == '~' ||
                      keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// Refuses a file that is one of `refused` (by device and inode, so every
// spelling, symlink and hard link of it counts).
std::function<Status(const struct stat&)> RefuseFiles(std::vector<std::string> refused) {
  return [refused = std::move(refused)](const struct stat& opened) {
    for (const std::string& path : refused) {
      struct stat st {};
      if (::stat(path.c_str(), &st) == 0 && st.st_dev == opened.st_dev &&
          st.st_ino == opened.st_ino) {
        return Status::Error(
            "refusing to open the metadata database or the env file of this instance as a data "
            "source");
      }
    }
    return Status();
  };
}

Result<std::shared_ptr<sql::Db>> OpenDB(const Config& c, const std::vector<std::string>& refused) {
  std::optional<sql::DbType> type = sql::ParseDbType(c.db_type);
  if (!type) return Errorf("unsupported db_type {}", Quote(c.db_type));
  if (sql::IsMySQLFamily(*type)) {
    sql::MySQLOptions o;
    o.host = c.host;
    o.port = c.port;
    o.user = c.username;
    o.password = c.password;
    o.database = c.database;
    o.ssl_mode = c.ssl_mode;
    o.pool = PoolLimits();
    auto db = sql::OpenMySQL(o);
    if (!db.ok()) return db.Wrap("build mysql connector for data source " + c.id);
    return db;
  }
  if (*type == sql::DbType::kSQLite) {
    if (c.file_path.empty()) return Status::Error("sqlite data source requires file_path");
    sql::SqliteOptions o;
    o.path = c.file_path;
    o.busy_timeout_ms = 5000;
    o.wal = true;
    // Counting and paging a table reads all its pages. Copied into each
    // pooled connection's page cache they would be held once per connection
    // (and with the engine's 2 MiB cache a table of some 100,000 rows no longer
    // fits, so every COUNT(*) goes back to the file); read through a map they
    // are the kernel's cached file pages, held once, and no copy is made.
    o.mmap_size_bytes = kSqliteMmapBytes;
    o.cache_kib = kSqlitePageCacheKiB;
    o.pool = PoolLimits(SqliteMaxConnections());
    // The SQL editor and the SQL import run any text here: no statement may
    // reach another file (the metadata database above all) or create one.
    o.confine_to_file = true;
    if (!refused.empty()) o.check_file = RefuseFiles(refused);
    // A registered file is never made afresh: a missing one is an error the
    // next request retries, so a restored file is found again. Only the
    // creation of a new SQLite data source makes its file.
    o.create = false;
    // A file deleted or replaced under the running server closes the pool at
    // the next borrow or write instead of taking writes nobody can read again.
    o.watch_file = true;
    auto db = sql::OpenSqlite(o);
    if (!db.ok()) return db.Wrap("open data source " + c.id);
    return db;
  }
  sql::PostgresOptions o;
  o.conninfo = BuildPostgresDSN(c);
  o.pool = PoolLimits();
  auto db = sql::OpenPostgres(o);
  if (!db.ok()) return db.Wrap("open data source " + c.id);
  return db;
}

}  // namespace

int SqliteMaxConnections() {
  static const int n = [] {
    // The cores this process may run on (a container's or taskset's share),
    // not all the machine has.
    int cores = static_cast<int>(std::thread::hardware_concurrency());
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    return std::max(kMaxOpenConnections, 2 * cores);
  }();
  return n;
}

struct Manager::Flight {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;                                       // guarded by mu
  std::optional<Result<std::shared_ptr<sql::Db>>> result;  // guarded by mu
};

// A pool and the stored form of the settings it was opened from.
struct Manager::Kept {
  std::shared_ptr<sql::Db> pool;
  std::string stored;

  // Whether a caller with `config` may have this pool: it is open, and it was
  // not opened from another version of the caller's record.
  bool Serves(const Config& config) const {
    if (pool->Closed()) return false;
    return stored.empty() || config.stored.empty() || stored == config.stored;
  }
};

struct Manager::State {
  State(std::chrono::steady_clock::duration t, std::vector<std::string> refused)
      : connect_timeout(t), refused_files(std::move(refused)) {}
  const std::chrono::steady_clock::duration connect_timeout;
  const std::vector<std::string> refused_files;
  // Shared by the lookups of every request (FindOpen), exclusive for changes.
  std::shared_mutex mu;
  std::map<std::string, Kept, std::less<>> pools;                          // guarded by mu
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> connecting;  // guarded by mu
};

Manager::Manager(std::chrono::steady_clock::duration connect_timeout,
                 std::vector<std::string> refused_files)
    : state_(std::make_shared<State>(connect_timeout, std::move(refused_files))) {}

Manager::~Manager() { (void)CloseAll(); }

std::shared_ptr<Manager> NewManager(std::chrono::steady_clock::duration connect_timeout,
                                    std::vector<std::string> refused_files) {
  return std::make_shared<Manager>(connect_timeout, std::move(refused_files));
}

std::function<Status(const struct stat&)> Manager::FileCheck() const {
  if (state_->refused_files.empty()) return {};
  return RefuseFiles(state_->refused_files);
}

std::vector<std::string> InstanceFiles(std::string_view meta_db_path,
                                       std::string_view env_file_path) {
  std::vector<std::string> files;
  if (!meta_db_path.empty()) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      files.push_back(std::string(meta_db_path) + suffix);
    }
  }
  if (!env_file_path.empty()) files.emplace_back(env_file_path);
  return files;
}

Result<std::shared_ptr<sql::Db>> Manager::Connect(const std::shared_ptr<State>& state,
                                                  const Config& config) {
  {
    std::lock_guard lock(state->mu);
    if (auto it = state->pools.find(config.id);
        it != state->pools.end() && it->second.Serves(config)) {
      return it->second.pool;
    }
  }
  OX_ASSIGN_OR_RETURN(std::shared_ptr<sql::Db> db, OpenDB(config, state->refused_files));
  // The first ping is this pool's own: a request that gives up waiting must not
  // stop it.
  Context ping_ctx = Context::Background().WithTimeout(state->connect_timeout);
  if (Status ping = db->Ping(ping_ctx); !ping.ok()) {
    db->Close();
    return ping.Wrap("ping data source " + config.id);
  }
  std::lock_guard lock(state->mu);
  state->pools[config.id] = Kept{db, config.stored};
  return db;
}

Result<std::shared_ptr<sql::Db>> Manager::Get(const Context& ctx, const Config& config) {
  std::shared_ptr<Flight> flight;
  {
    std::lock_guard lock(state_->mu);
    if (auto it = state_->pools.find(config.id); it != state_->pools.end()) {
      // A pool that closed itself (its file went), or one of settings the
      // record no longer holds, is replaced by a new one.
      if (it->second.Serves(config)) return it->second.pool;
      state_->pools.erase(it);
    }
    auto& slot = state_->connecting[config.id];
    if (!slot) {
      slot = std::make_shared<Flight>();
      std::thread([state = state_, flight = slot, config] {
        auto result = Connect(state, config);
        {
          std::lock_guard lock(state->mu);
          auto it = state->connecting.find(config.id);
          if (it != state->connecting.end() && it->second == flight) state->connecting.erase(it);
        }
        {
          std::lock_guard lock(flight->mu);
          flight->result.emplace(std::move(result));
          flight->done = true;
        }
        flight->cv.notify_all();
      }).detach();
    }
    flight = slot;
  }
  std::unique_lock lock(flight->mu);
  while (!flight->done) {
    OX_RETURN_IF_ERROR(ctx.Err());
    flight->cv.wait_for(lock, kWaitSlice);
  }
  return *flight->result;
}

std::shared_ptr<sql::Db> Manager::FindOpen(std::string_view id, std::string_view stored) const {
  if (stored.empty()) return nullptr;
  std::shared_lock lock(state_->mu);
  auto it = state_->pools.find(id);
  if (it == state_->pools.end() || it->second.stored != stored || it->second.pool->Closed()) {
    return nullptr;
  }
  return it->second.pool;
}

Status Manager::Invalidate(std::string_view id) {
  std::shared_ptr<sql::Db> pool;
  std::lock_guard lock(state_->mu);
  if (auto it = state_->pools.find(id); it != state_->pools.end()) {
    pool = std::move(it->second.pool);
    state_->pools.erase(it);
    pool->Close();
  }
  return Status();
}

Status Manager::CloseAll() {
  std::lock_guard lock(state_->mu);
  for (auto& [id, kept] : state_->pools) kept.pool->Close();
  state_->pools.clear();
  return Status();
}

std::string BuildPostgresDSN(const Config& c) {
  std::string host = c.host;
  // An IPv6 address needs brackets in a URL authority.
  bool ipv6 = host.find(':') != std::string::npos;
  std::string authority = ipv6 && !StartsWith(host, "[") ? "[" + PercentEncode(host, ":") + "]"
                                                         : PercentEncode(host, ipv6 ? "[]:" : "");
  return fmt::format("postgres://{}:{}@{}:{}/{}?sslmode={}", PercentEncode(c.username),
                     PercentEncode(c.password), authority, c.port, PercentEncode(c.database),
                     PercentEncode(c.ssl_mode.empty() ? "disable" : c.ssl_mode));
}

}  // namespace oxvane::datasource
