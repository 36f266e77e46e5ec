#pragma once

// The SQL access layer: one small interface over SQLite, PostgreSQL and
// MySQL/MariaDB. A `Db` is a pool of connections of one driver; `Tx` is one
// transaction on a connection borrowed from it. Every value travels as a bound
// parameter; statements use "?" placeholders except on PostgreSQL ("$1", ...),
// where the caller writes the dialect's form.
//
// Thread-safety: `Db` is safe to share between threads; `Tx`, `Conn` and results
// belong to one thread at a time.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"

namespace oxvane::sql {

// Using a transaction after Commit or Rollback.
inline const ErrorKind kErrTxDone{"sql: transaction has already been committed or rolled back"};
// Using a pool after Close.
inline const ErrorKind kErrDbClosed{"sql: database is closed"};
// The database server could not be reached, refused the login, or the connection
// to it was lost (server drivers only). The message says what happened; callers
// map it to "the data source is unavailable".
inline const ErrorKind kErrConnFailed{"sql: connection failed"};
// Failures of the storage under a database rather than of the statement: the
// drivers mark them so, whatever their own codes. The message is the driver's.
// The disk (or the file-size limit) is full.
inline const ErrorKind kErrStorageFull{"sql: the database's storage is full"};
// The storage could not be read or written: an I/O error, a damaged file, a
// file that cannot be opened or written.
inline const ErrorKind kErrStorageFailed{"sql: the database's storage failed"};
// An SQLite database file that is not at its path: missing when a connection
// opens it, or deleted or replaced by another file while connections had it
// open (their writes would land in the old file, which nothing can read
// again). A pool that finds this closes itself.
inline const ErrorKind kErrFileGone{"sql: the database file is missing or was replaced"};

struct Null {
  bool operator==(const Null&) const = default;
};

// One value read from or bound to a statement. Drivers map their column types onto
// these alternatives (see docs/errors.md, "Value typing"); byte strings
// arrive as text.
using Value = std::variant<Null, bool, int64_t, uint64_t, double, std::string, SystemTime>;

inline bool IsNull(const Value& v) { return std::holds_alternative<Null>(v); }

// Typed reads of a Value with the conversions the repositories need. Text reads of
// NULL give "", integer reads of NULL give 0.
int64_t AsInt(const Value& v);
double AsDouble(const Value& v);
bool AsBool(const Value& v);         // integer != 0, or bool
std::string AsText(const Value& v);  // integers and floats printed, times as RFC 3339
std::optional<std::string> AsOptText(const Value& v);  // NULL -> nullopt
std::optional<int64_t> AsOptInt(const Value& v);

// Helpers to build parameter lists: Args{ "a", int64_t{1}, Opt(maybe_text) }.
using Args = std::vector<Value>;
template <typename T>
Value Opt(const std::optional<T>& v) {
  if (!v) return Null{};
  return Value(*v);
}
inline Value Text(std::string_view s) { return Value(std::string(s)); }
// "NaN", "Infinity" or "-Infinity" for a float that is not finite (the words
// PostgreSQL reads and prints), nullopt for any other.
std::optional<std::string_view> NonFiniteWord(double d);
// Makes `*v` the text `s`, reusing the text buffer it holds: a driver that
// reads row after row into one row allocates for the first only.
std::string& AssignText(Value* v, std::string_view s);

struct Row {
  std::vector<Value> values;
  const Value& operator[](size_t i) const { return values[i]; }
  size_t size() const { return values.size(); }
};

// One cell of a streamed row as the driver holds it, for a reader that writes
// each value out at once instead of keeping the row: no copy of its text. The
// kinds are the alternatives of Value; `text` is valid only while the
// callback that received the cell runs.
struct CellView {
  enum class Kind : uint8_t { kNull, kBool, kInt, kUint, kDouble, kText, kTime };
  Kind kind = Kind::kNull;
  bool b = false;
  int64_t i = 0;
  uint64_t u = 0;
  double d = 0;
  std::string_view text{};
  SystemTime time{};
};

// The cell of a Value (its text borrowed from it).
CellView ViewOf(const Value& v);
// The cell of a value a driver had to build (text that is not the server's
// own bytes): `v` is moved into `*held`, which the cell's text borrows.
CellView HoldCell(Value v, Value* held);
// Makes `*v` the value of `c`, reusing the text buffer it holds (AssignText).
void AssignCell(const CellView& c, Value* v);

using CellsFn =
    std::function<Status(const std::vector<std::string>& columns, std::span<const CellView> cells)>;

struct ResultSet {
  std::vector<std::string> columns;
  std::vector<Row> rows;
  bool empty() const { return rows.empty(); }
};

struct ExecResult {
  int64_t rows_affected = 0;
  // Where the driver reports one; unsigned when beyond int64_t (MariaDB's
  // BIGINT UNSIGNED keys).
  Value last_insert_id = int64_t{0};
};

// Something that runs statements: a pool (each call borrows a connection for the
// call) or a transaction.
class Executor {
 public:
  virtual ~Executor() = default;

  // For work that may change the session of its connection (SET, the search
  // path, the time zone, the date style): the connection of this transaction
  // or held connection is closed when the work ends instead of going back to
  // the pool, where its next borrower would meet the change. Executors that
  // hold no connection of their own ignore it.
  virtual void CloseConnectionAfterUse() {}

  virtual Result<ExecResult> Exec(const Context& ctx, std::string_view sql,
                                  const Args& args = {}) = 0;
  // Reads the whole result.
  virtual Result<ResultSet> Query(const Context& ctx, std::string_view sql,
                                  const Args& args = {}) = 0;
  // Streams the result row by row; `fn` may stop the iteration by returning an
  // error, which QueryEach then returns. `columns` is filled before the first row.
  virtual Status QueryEach(
      const Context& ctx, std::string_view sql, const Args& args,
      const std::function<Status(const std::vector<std::string>& columns, const Row& row)>& fn) = 0;
  // Streams the result row by row like QueryEach, each row's cells as the
  // driver holds them (CellView). The default goes through QueryEach; a driver
  // that can hand out its own buffers overrides it.
  virtual Status QueryCells(const Context& ctx, std::string_view sql, const Args& args,
                            const CellsFn& fn);
  // Runs a script of several statements without parameters.
  virtual Status ExecScript(const Context& ctx, std::string_view sql) = 0;
};

// One open connection to a database. Drivers implement it.
class Conn : public Executor {
 public:
  // Cheap liveness check used by pools and by Ping.
  virtual Status Ping(const Context& ctx) = 0;
  // Set when a failure showed the connection unusable; a pool then drops it.
  virtual bool Broken() const = 0;
  // For a connection to a file that is to be watched (SqliteOptions::
  // watch_file): kErrFileGone once the file it opened is no longer the one at
  // its path. Pools ask on every borrow, after every write through the pool
  // and around every commit. Others: OK.
  virtual Status CheckFile() { return Status(); }
  // How long the coming statements wait for a lock other connections hold;
  // nullopt: the driver's own limit. Pools set it on every loan (see
  // LockWaitScope). Drivers without such a limit ignore it.
  virtual void SetLockWait(std::optional<std::chrono::milliseconds> wait) { (void)wait; }
};

enum class TxMode {
  kDeferred,   // the engine's default
  kImmediate,  // SQLite: take the write lock at BEGIN (for read-then-write work)
};

// One transaction. Destroying it without Commit rolls it back, so every early
// return leaves nothing behind.
class Tx : public Executor {
 public:
  virtual Status Commit() = 0;
  virtual Status Rollback() = 0;
};

// What a pool needs from a driver: a way to open one more connection.
using Connector = std::function<Result<std::unique_ptr<Conn>>(const Context& ctx)>;

struct PoolOptions {
  int max_open = 0;                                     // 0: unlimited
  int max_idle = 2;                                     // idle connections kept
  std::chrono::steady_clock::duration max_idle_time{};  // 0: idle connections never expire
  // BEGIN statement per mode (drivers differ); defaults suit SQLite.
  std::string begin_deferred = "BEGIN";
  std::string begin_immediate = "BEGIN IMMEDIATE";
};

// A pool of connections. Safe for concurrent use.
class Db : public Executor {
 public:
  virtual Result<std::unique_ptr<Tx>> Begin(const Context& ctx,
                                            TxMode mode = TxMode::kDeferred) = 0;
  virtual Status Ping(const Context& ctx) = 0;
  virtual void Close() = 0;
  virtual int OpenConnections() const = 0;
  // True once Close ran, also when the pool closed itself because its file
  // went (kErrFileGone); such a pool answers every call with that error.
  virtual bool Closed() const { return false; }
  // Runs `fn` with one connection held for all the statements it runs through
  // the executor it is handed, outside a transaction (each statement stands
  // alone), and gives the connection back however `fn` ends: one borrow (and
  // one check of a watched file) for a request's few reads in a row instead of
  // one per statement. Writes through it are checked against the file after
  // each, as the pool's own are; a connection a failure broke is exchanged for
  // another before the next statement. The error of the borrow is returned
  // without calling `fn`. `fn` must not borrow from this pool itself: with every
  // connection held, it would wait for its own. A handle that is no pool hands
  // `fn` itself.
  virtual Status WithConn(const Context& ctx, const std::function<Status(Executor&)>& fn) {
    (void)ctx;
    return fn(*this);
  }
};

std::shared_ptr<Db> NewPool(Connector connector, PoolOptions options);

// Runs `fn` in a transaction: commits when it returns OK, rolls back otherwise.
Status WithTx(Db& db, const Context& ctx, TxMode mode, const std::function<Status(Tx& tx)>& fn);

}  // namespace oxvane::sql
