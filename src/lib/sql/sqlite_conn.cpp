#include "lib/sql/sqlite_conn.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/sql/hex_bytes.h"
#include "lib/sql/sqlite_change_log.h"
#include "lib/sql/sqlite_file_identity.h"
#include "lib/sql/sqlite_write_line.h"
#include "lib/sql/statement_cache.h"

namespace oxvane::sql {

namespace {

using Clock = std::chrono::steady_clock;

// Virtual-machine steps between two checks of the running statement's context.
constexpr int kProgressSteps = 1000;
// Pauses of the busy handler, growing like the engine's own; the last one repeats.
constexpr int kBusyDelaysMs[] = {1, 2, 5, 10, 15, 20, 25, 25, 25, 50, 50, 100};

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalizer {
  void operator()(sqlite3_stmt* stmt) const { sqlite3_finalize(stmt); }
};
using DbPtr = std::unique_ptr<sqlite3, DbCloser>;
using StmtPtr = std::unique_ptr<sqlite3_stmt, StmtFinalizer>;

// Receives each row; it may move the row's values away (the next row is read
// into what is left).
using RowFn = std::function<Status(const std::vector<std::string>& columns, Row& row)>;

bool IsBlank(std::string_view s) { return TrimSpace(s).empty(); }

// An engine error, marked as a failure of the storage when it is one.
Status EngineError(std::string message, int code) {
  Status st = Status::Error(std::move(message), std::to_string(code));
  switch (code & 0xff) {
    case SQLITE_FULL:
      return st.WithKind(kErrStorageFull);
    case SQLITE_IOERR:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
    case SQLITE_CANTOPEN:
    case SQLITE_READONLY:
      return st.WithKind(kErrStorageFailed);
    default:
      return st;
  }
}

// The bytes of a text or BLOB cell, `p` as the engine gave it (null for an
// empty one).
std::string_view CellBytes(const void* p, int len) {
  return p ? std::string_view(static_cast<const char*>(p), static_cast<size_t>(len)) : "";
}

// Reads the current row into `row`, reusing the text buffers of the row read
// before: a caller that goes through many rows allocates for the first only.
void ReadRowInto(sqlite3_stmt* stmt, Row* row) {
  int n = sqlite3_column_count(stmt);
  row->values.resize(n);
  for (int i = 0; i < n; ++i) {
    Value& v = row->values[i];
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        v = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
        break;
      case SQLITE_FLOAT:
        v = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_TEXT: {
        const void* p = sqlite3_column_text(stmt, i);  // before the length, as the library asks
        AssignText(&v, CellBytes(p, sqlite3_column_bytes(stmt, i)));
        break;
      }
      case SQLITE_BLOB: {
        // In the layer's binary form (lib/sql/hex_bytes.h).
        const void* p = sqlite3_column_blob(stmt, i);
        AssignHexBytesText(CellBytes(p, sqlite3_column_bytes(stmt, i)), &v);
        break;
      }
      default:
        v = Null{};
    }
  }
}

// The current row's cells as the engine holds them: text stays the engine's
// until the next step; binary values are written into `*binary` in the layer's
// form, reusing its buffers as ReadRowInto does.
void ReadCellsInto(sqlite3_stmt* stmt, std::vector<CellView>* cells, Row* binary) {
  int n = sqlite3_column_count(stmt);
  cells->resize(n);
  if (binary->values.size() < static_cast<size_t>(n)) binary->values.resize(n);
  for (int i = 0; i < n; ++i) {
    CellView& c = (*cells)[i];
    switch (sqlite3_column_type(stmt, i)) {
      case SQLITE_INTEGER:
        c.kind = CellView::Kind::kInt;
        c.i = static_cast<int64_t>(sqlite3_column_int64(stmt, i));
        break;
      case SQLITE_FLOAT:
        c.kind = CellView::Kind::kDouble;
        c.d = sqlite3_column_double(stmt, i);
        break;
      case SQLITE_TEXT: {
        const void* p = sqlite3_column_text(stmt, i);  // before the length, as the library asks
        c.kind = CellView::Kind::kText;
        c.text = CellBytes(p, sqlite3_column_bytes(stmt, i));
        break;
      }
      case SQLITE_BLOB: {
        const void* p = sqlite3_column_blob(stmt, i);
        Value& held = binary->values[i];
        AssignHexBytesText(CellBytes(p, sqlite3_column_bytes(stmt, i)), &held);
        c.kind = CellView::Kind::kText;
        c.text = std::get<std::string>(held);
        break;
      }
      default:
        c.kind = CellView::Kind::kNull;
    }
  }
}

std::vector<std::string> ColumnNames(sqlite3_stmt* stmt) {
  std::vector<std::string> names;
  int n = sqlite3_column_count(stmt);
  for (int i = 0; i < n; ++i) {
    const char* name = sqlite3_column_name(stmt, i);
    names.emplace_back(name ? name : "");
  }
  return names;
}

// The authorizer of a confined connection. ATTACH names its file in `arg`
// only when it is a literal; the empty name is the private temporary database
// a plain VACUUM works in.
int ConfineToFile(void*, int action, const char* arg, const char*, const char*, const char*) {
  if (action == SQLITE_ATTACH) return arg != nullptr && *arg == '\0' ? SQLITE_OK : SQLITE_DENY;
  if (action == SQLITE_DETACH) return SQLITE_DENY;
  return SQLITE_OK;
}

void UnicodeLowerFunction(sqlite3_context* call, int, sqlite3_value** argv) {
  if (sqlite3_value_type(argv[0]) == SQLITE_NULL) return sqlite3_result_null(call);
  const auto* text = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
  if (text == nullptr) return sqlite3_result_error_nomem(call);
  std::string lower =
      UnicodeLower(std::string_view(text, static_cast<size_t>(sqlite3_value_bytes(argv[0]))));
  sqlite3_result_text64(call, lower.data(), lower.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

class SqliteConn : public Conn {
 public:
  SqliteConn(DbPtr db, int busy_timeout_ms, bool confine_to_file,
             std::shared_ptr<SqliteWriteLine> line, std::shared_ptr<SqliteChangeLog> changes)
      : db_(std::move(db)),
        busy_timeout_ms_(busy_timeout_ms),
        line_(std::move(line)),
        changes_(std::move(changes)) {
    sqlite3_extended_result_codes(db_.get(), 1);
    // A double-quoted name that matches no column is an error, never the text
    // literal SQLite would otherwise read it as: a query on a column that has
    // since been dropped must fail instead of comparing against the name.
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_DQS_DML, 0, nullptr);
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_DQS_DDL, 0, nullptr);
    // fts3_tokenizer() would hand out a tokenizer's address and take a new
    // one from any SQL text: a way to make the server call any address.
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_FTS3_TOKENIZER, 0, nullptr);
    sqlite3_db_config(db_.get(), SQLITE_DBCONFIG_ENABLE_LOAD_EXTENSION, 0, nullptr);
    if (confine_to_file) sqlite3_set_authorizer(db_.get(), &ConfineToFile, nullptr);
    sqlite3_create_function_v2(db_.get(), std::string(kSqliteUnicodeLower).c_str(), 1,
                               SQLITE_UTF8 | SQLITE_DETERMINISTIC | SQLITE_INNOCUOUS, nullptr,
                               &UnicodeLowerFunction, nullptr, nullptr, nullptr);
    sqlite3_busy_handler(db_.get(), &SqliteConn::OnBusy, this);
    sqlite3_progress_handler(db_.get(), kProgressSteps, &SqliteConn::OnProgress, this);
    if (changes_) {
      sqlite3_update_hook(db_.get(), &SqliteConn::OnRowChanged, this);
      seen_changes_ = sqlite3_total_changes64(db_.get());
    }
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    ExecResult result;
    OX_RETURN_IF_ERROR(Run(ctx, sql, args, /*single=*/false, nullptr, &result));
    return result;
  }

  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    ResultSet rs;
    auto collect = [&](const std::vector<std::string>&, Row& row) {
      rs.rows.push_back(std::move(row));
      return Status();
    };
    OX_RETURN_IF_ERROR(Run(ctx, sql, args, /*single=*/true, collect, nullptr, &rs.columns));
    return rs;
  }

  Status QueryEach(
      const Context& ctx, std::string_view sql, const Args& args,
      const std::function<Status(const std::vector<std::string>&, const Row&)>& fn) override {
    auto each = [&fn](const std::vector<std::string>& columns, Row& row) {
      return fn(columns, row);
    };
    return Run(ctx, sql, args, /*single=*/true, each, nullptr);
  }

  Status QueryCells(const Context& ctx, std::string_view sql, const Args& args,
                    const CellsFn& fn) override {
    return Run(ctx, sql, args, /*single=*/true, nullptr, nullptr, nullptr, &fn);
  }

  Status ExecScript(const Context& ctx, std::string_view sql) override {
    return Run(ctx, sql, {}, /*single=*/false, nullptr, nullptr);
  }

  Status Ping(const Context& ctx) override {
    // Reads the file header, so a file that is not a database shows up here.
    return Run(ctx, "PRAGMA schema_version", {}, /*single=*/true, nullptr, nullptr);
  }

  void SetLockWait(std::optional<std::chrono::milliseconds> wait) override { lock_wait_ = wait; }

  // A connection left inside a transaction (a BEGIN run as a plain statement)
  // must not go back to a pool, nor one the engine opened read-only because
  // the file was not writable then: it would refuse every write even once
  // the file's owner or mode is mended, so each use opens afresh until a
  // connection gets the file for writing.
  bool Broken() const override {
    return broken_ || read_only_fallback_ || !sqlite3_get_autocommit(db_.get());
  }

  // The engine opened the file read-only although writing was asked for.
  void MarkReadOnlyFallback() { read_only_fallback_ = true; }

  // From now on the connection takes its place in the file's write line
  // (see Step).
  void JoinWriteLine(std::shared_ptr<SqliteWriteLine> line) { line_ = std::move(line); }

  // From now on CheckFile compares `opened` with what `path` names.
  void Watch(std::string path, const struct stat& opened) {
    watched_path_ = std::move(path);
    watched_dev_ = opened.st_dev;
    watched_ino_ = opened.st_ino;
  }

  Status CheckFile() override {
    if (watched_path_.empty()) return Status();
    struct stat now {};
    if (::stat(watched_path_.c_str(), &now) != 0) {
      broken_ = true;
      return Status::Of(kErrFileGone,
                        "sqlite: " + watched_path_ + " was deleted while the server had it open");
    }
    if (now.st_dev != watched_dev_ || now.st_ino != watched_ino_) {
      broken_ = true;
      return Status::Of(kErrFileGone, "sqlite: " + watched_path_ +
                                          " was replaced by another file while the server had "
                                          "it open");
    }
    return Status();
  }

 private:
  // Makes `ctx` visible to the busy and progress handlers for one call.
  class Bound {
   public:
    Bound(SqliteConn* conn, const Context& ctx) : conn_(conn) { conn_->ctx_ = &ctx; }
    ~Bound() { conn_->ctx_ = nullptr; }
    Bound(const Bound&) = delete;
    Bound& operator=(const Bound&) = delete;

   private:
    SqliteConn* conn_;
  };

  static void OnRowChanged(void* self, int, const char*, const char* table, sqlite3_int64) {
    auto* conn = static_cast<SqliteConn*>(self);
    ++conn->hooked_rows_;
    std::string_view name = table != nullptr ? table : "";
    auto same = [&](const std::string& seen) { return EqualFold(seen, name); };
    if (std::none_of(conn->changed_.begin(), conn->changed_.end(), same)) {
      conn->changed_.push_back(ToLower(name));
    }
  }

  // After every statement: rows changed that the hook did not see (a DELETE
  // of a whole table, tables without rowid) are changes without a name; once
  // no transaction is open any more, what changed is committed (or rolled
  // back, which only costs readers a needless fresh read) and goes to the
  // file's log before the caller hears of it.
  void SettleChanges() {
    if (!changes_) return;
    const int64_t total = sqlite3_total_changes64(db_.get());
    if (total - seen_changes_ > hooked_rows_) changed_unnamed_ = true;
    seen_changes_ = total;
    hooked_rows_ = 0;
    if ((changed_.empty() && !changed_unnamed_) || !sqlite3_get_autocommit(db_.get())) return;
    changes_->Committed(changed_, changed_unnamed_);
    changed_.clear();
    changed_unnamed_ = false;
  }

  static int OnProgress(void* self) {
    const Context* ctx = static_cast<SqliteConn*>(self)->ctx_;
    return ctx != nullptr && ctx->Done() ? 1 : 0;
  }

  // The end of the running statement's lock wait, fixed when it first waits.
  // A statement that waited in line keeps the end it began with; otherwise
  // every locking event (attempt 0) has a wait of its own.
  Clock::time_point LockWaitEnd(Clock::time_point now, bool new_event) {
    if (!lock_wait_end_ || (new_event && !lined_up_)) {
      lock_wait_end_ = now + lock_wait_.value_or(std::chrono::milliseconds(busy_timeout_ms_));
    }
    return *lock_wait_end_;
  }

  bool HoldsNoTransaction() const {
    return sqlite3_txn_state(db_.get(), nullptr) == SQLITE_TXN_NONE;
  }

  static int OnBusy(void* self, int attempt) {
    auto* conn = static_cast<SqliteConn*>(self);
    auto now = Clock::now();
    auto limit = conn->LockWaitEnd(now, attempt == 0);
    if (conn->ctx_ != nullptr && conn->ctx_->Done()) return 0;
    if (now >= limit) return 0;
    // Only a connection that holds nothing may wait for others in line: one
    // that holds a lock (a commit waiting for readers) would make the first
    // wait for it in turn.
    const bool in_line = conn->line_ && (conn->place_.held() || conn->HoldsNoTransaction());
    if (in_line) {
      if (!conn->place_.held()) conn->place_ = conn->line_->Join();
      conn->lined_up_ = true;
      if (!conn->line_->WaitToBeFirst(conn->place_, limit, conn->ctx_)) return 0;
    }
    constexpr int kCount = sizeof(kBusyDelaysMs) / sizeof(kBusyDelaysMs[0]);
    auto wake =
        Clock::now() + std::chrono::milliseconds(kBusyDelaysMs[std::min(attempt, kCount - 1)]);
    wake = std::min(wake, limit);
    if (conn->ctx_ != nullptr) {
      if (auto deadline = conn->ctx_->Deadline()) wake = std::min(wake, *deadline);
    }
    if (in_line) {
      conn->line_->Pause(wake);
    } else {
      std::this_thread::sleep_until(wake);
    }
    return 1;
  }

  // The error for a failed engine call; a statement stopped because its context
  // is done reports the context's error instead of the engine's.
  Status Failure(int rc, const Context& ctx) {
    if (Status done = ctx.Err(); !done.ok()) return done;
    int primary = rc & 0xff;
    if (primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB || primary == SQLITE_IOERR ||
        primary == SQLITE_CANTOPEN || primary == SQLITE_NOMEM) {
      broken_ = true;
    }
    int code = sqlite3_extended_errcode(db_.get());
    if (code == SQLITE_OK) code = rc;
    return EngineError(sqlite3_errmsg(db_.get()), code);
  }

  // Prepares the first statement of `*sql` and advances `*sql` past it. The
  // result is null when the rest holds no statement (blanks or comments).
  Result<StmtPtr> PrepareNext(std::string_view* sql, const Context& ctx) {
    if (sql->size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
      return Status::Error("sqlite: statement text too long");
    }
    sqlite3_stmt* raw = nullptr;
    const char* tail = nullptr;
    int rc = sqlite3_prepare_v2(db_.get(), sql->data(), static_cast<int>(sql->size()), &raw, &tail);
    StmtPtr stmt(raw);
    if (rc != SQLITE_OK) return Failure(rc, ctx);
    sql->remove_prefix(tail ? static_cast<size_t>(tail - sql->data()) : sql->size());
    return stmt;
  }

  Status Bind(sqlite3_stmt* stmt, const Args& args, size_t first, int count, const Context& ctx) {
    for (int i = 0; i < count; ++i) {
      const Value& v = args[first + i];
      int idx = i + 1;
      int rc = SQLITE_OK;
      if (std::holds_alternative<Null>(v)) {
        rc = sqlite3_bind_null(stmt, idx);
      } else if (auto* b = std::get_if<bool>(&v)) {
        rc = sqlite3_bind_int64(stmt, idx, *b ? 1 : 0);
      } else if (auto* i64 = std::get_if<int64_t>(&v)) {
        rc = sqlite3_bind_int64(stmt, idx, *i64);
      } else if (auto* u64 = std::get_if<uint64_t>(&v)) {
        if (*u64 > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
          // Beyond SQLite's integers: the digits as text, which a numeric
          // column takes as its nearest real and a text column keeps exactly,
          // rather than a wrapped negative number or a refusal.
          const std::string digits = std::to_string(*u64);
          rc = sqlite3_bind_text(stmt, idx, digits.data(), static_cast<int>(digits.size()),
                                 SQLITE_TRANSIENT);
        } else {
          rc = sqlite3_bind_int64(stmt, idx, static_cast<sqlite3_int64>(*u64));
        }
      } else if (auto* d = std::get_if<double>(&v)) {
        // SQLite stores a NaN as NULL; its word keeps it a value, in the form
        // the answers give it.
        if (std::isnan(*d)) {
          rc = sqlite3_bind_text(stmt, idx, "NaN", 3, SQLITE_STATIC);
        } else {
          rc = sqlite3_bind_double(stmt, idx, *d);
        }
      } else if (auto* s = std::get_if<std::string>(&v)) {
        // The arguments outlive the statement's execution, so no copy is needed.
        rc = sqlite3_bind_text64(stmt, idx, s->data(), s->size(), SQLITE_STATIC, SQLITE_UTF8);
      } else if (auto* t = std::get_if<SystemTime>(&v)) {
        std::string text = FormatTimeUTC(*t);
        rc =
            sqlite3_bind_text64(stmt, idx, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
      }
      if (rc != SQLITE_OK) return Failure(rc, ctx);
    }
    return Status();
  }

  // Runs the statements of `sql` in order, consuming `args` from the front.
  // `single`: the text must hold exactly one statement (queries). Rows go to
  // `on_row` when set; `result` receives the counts of the last statement;
  // `columns`, when set, receives the column names even when there is no row.
  // A text that holds one statement is prepared once per connection and kept
  // (see StatementCache), so the request path does not pay for parsing and
  // planning the same SQL again.
  Status Run(const Context& ctx, std::string_view sql, const Args& args, bool single,
             const RowFn& on_row, ExecResult* result, std::vector<std::string>* columns = nullptr,
             const CellsFn* on_cells = nullptr) {
    OX_RETURN_IF_ERROR(ctx.Err());
    Bound bound(this, ctx);
    if (StmtPtr* cached = cache_.Find(sql)) {
      return RunPrepared(cached->get(), ctx, args, on_row, result, columns, on_cells);
    }
    size_t next_arg = 0;
    bool ran_any = false;
    const std::string_view whole = sql;
    while (true) {
      size_t before = sql.size();
      OX_ASSIGN_OR_RETURN(StmtPtr stmt, PrepareNext(&sql, ctx));
      if (!stmt) {
        // An empty statement (a lone ";") or comments: go on unless nothing is left.
        if (sql.size() == before || IsBlank(sql)) break;
        continue;
      }
      if (single) {
        std::string_view rest = sql;
        OX_ASSIGN_OR_RETURN(StmtPtr extra, PrepareNext(&rest, ctx));
        if (extra) return Status::Error("sql: query text holds more than one statement");
      }
      int count = sqlite3_bind_parameter_count(stmt.get());
      bool last = single || IsBlank(sql);
      if (next_arg + count > args.size() || (last && next_arg + count < args.size())) {
        return Errorf("sql: expected {} arguments, got {}", next_arg + count, args.size());
      }
      if (!ran_any && last) {
        // The text is this one statement: keep it for the next call.
        if (!StatementCache<StmtPtr>::Keeps(whole)) {
          return RunPrepared(stmt.get(), ctx, args, on_row, result, columns, on_cells);
        }
        StmtPtr* kept = cache_.Put(whole, std::move(stmt), nullptr);
        return RunPrepared(kept->get(), ctx, args, on_row, result, columns, on_cells);
      }
      OX_RETURN_IF_ERROR(Bind(stmt.get(), args, next_arg, count, ctx));
      next_arg += count;
      OX_RETURN_IF_ERROR(Step(stmt.get(), ctx, on_row, columns, on_cells));
      ran_any = true;
      if (result) {
        result->rows_affected = sqlite3_changes64(db_.get());
        result->last_insert_id = static_cast<int64_t>(sqlite3_last_insert_rowid(db_.get()));
      }
      if (single) break;
    }
    if (single && !ran_any) return Status::Error("sql: query text holds no statement");
    if (next_arg != args.size()) {
      return Errorf("sql: expected {} arguments, got {}", next_arg, args.size());
    }
    return Status();
  }

  // Runs one kept statement with all of `args`, and resets it afterwards on
  // every path, so it holds no read snapshot or lock between calls and keeps no
  // pointer into the caller's arguments.
  Status RunPrepared(sqlite3_stmt* stmt, const Context& ctx, const Args& args, const RowFn& on_row,
                     ExecResult* result, std::vector<std::string>* columns,
                     const CellsFn* on_cells) {
    struct Reset {
      sqlite3_stmt* s;
      ~Reset() {
        sqlite3_reset(s);
        sqlite3_clear_bindings(s);
      }
    } reset{stmt};
    int count = sqlite3_bind_parameter_count(stmt);
    if (static_cast<size_t>(count) != args.size()) {
      return Errorf("sql: expected {} arguments, got {}", count, args.size());
    }
    OX_RETURN_IF_ERROR(Bind(stmt, args, 0, count, ctx));
    OX_RETURN_IF_ERROR(Step(stmt, ctx, on_row, columns, on_cells));
    if (result) {
      result->rows_affected = sqlite3_changes64(db_.get());
      result->last_insert_id = static_cast<int64_t>(sqlite3_last_insert_rowid(db_.get()));
    }
    return Status();
  }

  // Whether `stmt` takes the write lock when run with no transaction open.
  // BEGIN IMMEDIATE and BEGIN EXCLUSIVE change nothing themselves, so the
  // engine counts them as read-only.
  static bool TakesWriteLock(sqlite3_stmt* stmt) {
    if (!sqlite3_stmt_readonly(stmt)) return true;
    const char* text = sqlite3_sql(stmt);
    if (text == nullptr) return false;
    const std::string upper = ToUpper(TrimSpace(text));
    return StartsWith(upper, "BEGIN") && (upper.find("IMMEDIATE") != std::string::npos ||
                                          upper.find("EXCLUSIVE") != std::string::npos);
  }

  // Steps `stmt` to the end in its turn of the file's write line: while
  // others wait for the write lock, a statement that would take it with no
  // transaction open waits behind them instead of taking it first. One that
  // did not become first in its wait leaves the line and meets the engine's
  // lock as it is.
  Status Step(sqlite3_stmt* stmt, const Context& ctx, const RowFn& on_row,
              std::vector<std::string>* columns = nullptr, const CellsFn* on_cells = nullptr) {
    struct Settle {
      SqliteConn* conn;
      ~Settle() {
        conn->SettleChanges();
        conn->place_.Leave();
        conn->lock_wait_end_.reset();
        conn->lined_up_ = false;
        if (conn->line_ && conn->line_->Waiting() && conn->HoldsNoTransaction()) {
          conn->line_->Released();
        }
      }
    } settle{this};
    if (line_ && line_->Waiting() && HoldsNoTransaction() && TakesWriteLock(stmt)) {
      place_ = line_->Join();
      lined_up_ = true;
      if (!line_->WaitToBeFirst(place_, LockWaitEnd(Clock::now(), false), &ctx)) place_.Leave();
      OX_RETURN_IF_ERROR(ctx.Err());
    }
    return StepRows(stmt, ctx, on_row, columns, on_cells);
  }

  // Steps to the end. The column names are read after the first step: a kept
  // statement whose table changed is compiled again inside that step, and its
  // columns are the new ones from then on.
  // Rows go to `on_cells` when set, else to `on_row`.
  Status StepRows(sqlite3_stmt* stmt, const Context& ctx, const RowFn& on_row,
                  std::vector<std::string>* columns, const CellsFn* on_cells) {
    std::vector<std::string> names;
    Row row;
    std::vector<CellView> cells;
    bool first = true;
    while (true) {
      int rc = sqlite3_step(stmt);
      if (first) {
        first = false;
        if (rc == SQLITE_ROW || rc == SQLITE_DONE) {
          if (on_row || columns || on_cells) names = ColumnNames(stmt);
          if (columns) *columns = names;
        }
      }
      if (rc == SQLITE_DONE) return Status();
      if (rc != SQLITE_ROW) return Failure(rc, ctx);
      if (on_cells) {
        ReadCellsInto(stmt, &cells, &row);
        OX_RETURN_IF_ERROR((*on_cells)(names, cells));
      } else if (on_row) {
        ReadRowInto(stmt, &row);
        OX_RETURN_IF_ERROR(on_row(names, row));
      }
    }
  }

  // Declared after db_: statements are finalized before the connection closes.
  DbPtr db_;
  StatementCache<StmtPtr> cache_;  // evicted statements are finalized on the spot
  const int busy_timeout_ms_;
  std::optional<std::chrono::milliseconds> lock_wait_;  // instead of busy_timeout_ms_
  const Context* ctx_ = nullptr;                        // the running call's context
  std::shared_ptr<SqliteWriteLine> line_;               // null: a file without identity
  std::shared_ptr<SqliteChangeLog> changes_;            // null: a file without identity
  std::vector<std::string> changed_;  // tables changed by the open transaction (lower case)
  bool changed_unnamed_ = false;      // and rows of no known table
  int64_t hooked_rows_ = 0;           // rows the hook saw during the running statement
  int64_t seen_changes_ = 0;          // sqlite3_total_changes64 after the last statement
  SqliteWriteLine::Place place_;      // the running statement's, if any
  std::optional<Clock::time_point> lock_wait_end_;  // see LockWaitEnd
  bool lined_up_ = false;                           // the running statement has waited in line
  bool broken_ = false;
  bool read_only_fallback_ = false;  // see Broken
  std::string watched_path_;         // empty: not watched
  dev_t watched_dev_ = 0;
  ino_t watched_ino_ = 0;
};

}  // namespace

void ConfigureSqliteOnce() {
  static const bool configured = [] {
    // The engine's memory statistics take one process-wide mutex on every
    // allocation; nothing here reads them, and under many threads that lock is
    // a large part of each statement's cost. Only possible before the library
    // initialises, so this runs before the first connection opens.
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    return sqlite3_initialize() == SQLITE_OK;
  }();
  (void)configured;
}

Result<std::unique_ptr<Conn>> OpenSqliteConn(const SqliteOptions& options, const Context& ctx) {
  ConfigureSqliteOnce();
  OX_RETURN_IF_ERROR(ctx.Err());
  if (options.path.find('\0') != std::string::npos) {
    return Status::Error("sqlite: file name contains a NUL byte");
  }
  std::string path = options.path;
  // Where the library accepts URI file names globally, a relative name beginning
  // with "file:" would be parsed as one; "./" keeps it an ordinary name.
  if (StartsWith(path, "file:")) path = "./" + path;
  // Without creation a missing file is not an error of the engine: it may be
  // restored, and the next connection finds it.
  if (!options.create && !options.read_only) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) {
      return Status::Of(kErrFileGone, "sqlite: database file " + options.path + " does not exist");
    }
  }
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) {
      flags |= SQLITE_OPEN_CREATE;
      OX_RETURN_IF_ERROR(CreatePrivateDatabaseFile(path));
    }
  }
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  DbPtr db(raw);
  if (rc != SQLITE_OK) {
    std::string message = raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc);
    int code = raw ? sqlite3_extended_errcode(raw) : rc;
    return EngineError(message, code);
  }
  std::optional<struct stat> opened;
  if (options.check_file || options.watch_file) {
    OX_ASSIGN_OR_RETURN(opened, OpenedFileIdentity(db.get(), path));
  } else if (auto identity = OpenedFileIdentity(db.get(), path); identity.ok()) {
    opened = *identity;  // an in-memory database has none, and needs no write line
  }
  if (options.check_file) OX_RETURN_IF_ERROR(options.check_file(*opened));
  sqlite3* const conn_db = db.get();
  std::shared_ptr<SqliteWriteLine> line;
  std::shared_ptr<SqliteChangeLog> changes;
  if (opened && !options.read_only) {
    line = SqliteWriteLine::ForFile(opened->st_dev, opened->st_ino);
    changes = SqliteChangeLog::ForFile(opened->st_dev, opened->st_ino);
  }
  // The write line is joined only after the connection's own set-up below.
  auto conn = std::make_unique<SqliteConn>(std::move(db), options.busy_timeout_ms,
                                           options.confine_to_file, nullptr, std::move(changes));
  if (options.watch_file) conn->Watch(path, *opened);
  // SQLITE_OPEN_READWRITE falls back to reading alone when the file is not
  // writable to this process (a file restored with another owner).
  if (!options.read_only && sqlite3_db_readonly(conn_db, "main") == 1) {
    conn->MarkReadOnlyFallback();
  }
  if (options.mmap_size_bytes > 0) {
    OX_RETURN_IF_ERROR(
        conn->Query(ctx, "PRAGMA mmap_size=" + std::to_string(options.mmap_size_bytes), {})
            .status());
  }
  if (options.cache_kib > 0) {
    OX_RETURN_IF_ERROR(
        conn->Query(ctx, "PRAGMA cache_size=-" + std::to_string(options.cache_kib), {}).status());
  }
  if (options.wal && !options.read_only) {
    OX_ASSIGN_OR_RETURN(auto mode, conn->Query(ctx, "PRAGMA journal_mode=WAL", {}));
    (void)mode;  // an in-memory database answers "memory"; that is fine
  } else {
    OX_RETURN_IF_ERROR(conn->Ping(ctx));
  }
  // Only now: the journal-mode statement counts as a write, and in the line
  // it would wait behind writers that wait for a lock held by the very
  // request that needs this new connection (one that holds a transaction on
  // another connection and reads through a fresh one), a circle the line's
  // own rule cannot see. Meeting the engine's lock, it passes: a file
  // already in WAL mode takes no lock for it.
  conn->JoinWriteLine(std::move(line));
  return std::unique_ptr<Conn>(std::move(conn));
}

}  // namespace oxvane::sql
