#include "lib/sql/postgres.h"

#include <poll.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <future>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/sql/civil_time.h"
#include "lib/sql/hex_bytes.h"
#include "lib/sql/libpq.h"
#include "lib/sql/server_util.h"
#include "lib/sql/statement_cache.h"

namespace oxvane::sql {

namespace {

using Clock = std::chrono::steady_clock;

// A blocked wait re-checks the statement's context this often.
constexpr int kPollSliceMs = 20;
// How long a cancelled statement may take to wind down before the connection is
// given up.
constexpr auto kDrainTimeout = std::chrono::seconds(30);
// Reads of what waits on an idle connection before it is used; more than a
// server's parting words ever take.
constexpr int kIdleReads = 8;

// Type OIDs of the built-in types the driver reads natively (pg_type.h).
enum : Oid {
  kBoolOid = 16,
  kByteaOid = 17,
  kInt8Oid = 20,
  kInt2Oid = 21,
  kInt4Oid = 23,
  kOidOid = 26,
  kFloat4Oid = 700,
  kFloat8Oid = 701,
  kDateOid = 1082,
  kTimestampOid = 1114,
  kTimestamptzOid = 1184,
};

struct ConnCloser {
  void operator()(PGconn* c) const { Pq().PQfinish(c); }
};
struct ResultClearer {
  void operator()(PGresult* r) const { Pq().PQclear(r); }
};
struct CancelFreer {
  void operator()(PGcancel* c) const { Pq().PQfreeCancel(c); }
};
using ConnPtr = std::unique_ptr<PGconn, ConnCloser>;
using ResultPtr = std::unique_ptr<PGresult, ResultClearer>;

using RowFn = std::function<Status(const std::vector<std::string>& columns, const Row& row)>;

// libpq's messages end in newlines and indent their hints; one line reads better
// inside a wrapped error.
std::string OneLine(std::string_view text) {
  std::string out;
  for (char c : TrimSpace(text)) {
    if (c == '\n' || c == '\r' || c == '\t') {
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

Status ConnFailed(PGconn* conn) {
  std::string msg = conn ? OneLine(Pq().PQerrorMessage(conn)) : std::string();
  if (msg.empty()) msg = "connection to the server failed";
  return Status::Of(kErrConnFailed, std::move(msg));
}

// Waits until `fd` is ready for `events` or `ctx` is done (its error is returned).
Status WaitFd(int fd, short events, const Context& ctx) {
  while (true) {
    OX_RETURN_IF_ERROR(ctx.Err());
    int timeout = kPollSliceMs;
    if (auto deadline = ctx.Deadline()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      timeout = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 1, kPollSliceMs));
    }
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, timeout);
    if (r > 0) return Status();
    if (r < 0 && errno != EINTR) {
      return Status::Of(kErrConnFailed, fmt::format("poll: {}", std::strerror(errno)));
    }
  }
}

// A server error, marked as a failure of the server's storage by its class:
// 53100 disk_full; 58030 io_error and XX001/XX002 damaged data or index.
Status WithStorageKind(Status st, std::string_view sqlstate) {
  if (sqlstate == "53100") return st.WithKind(kErrStorageFull);
  if (sqlstate == "58030" || sqlstate == "XX001" || sqlstate == "XX002") {
    return st.WithKind(kErrStorageFailed);
  }
  return st;
}

// Errors that end the session rather than the statement: connection
// exceptions (class 08), the server shutting down or restarting, or the
// session ended by an administrator (57P01..57P05), and every FATAL or PANIC.
// What the statement did is then unknown to us, never a refusal.
bool EndsSession(std::string_view severity, std::string_view sqlstate) {
  return severity == "FATAL" || severity == "PANIC" || StartsWith(sqlstate, "08") ||
         StartsWith(sqlstate, "57P0");
}

Status ServerError(PGconn* conn, const PGresult* r) {
  // A connection that broke while the statement ran also ends in an error result;
  // it is a connection failure, not the statement's.
  if (Pq().PQstatus(conn) != CONNECTION_OK) return ConnFailed(conn);
  const char* severity = Pq().PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
  if (severity == nullptr) severity = Pq().PQresultErrorField(r, PG_DIAG_SEVERITY);
  const char* primary = Pq().PQresultErrorField(r, PG_DIAG_MESSAGE_PRIMARY);
  const char* sqlstate = Pq().PQresultErrorField(r, PG_DIAG_SQLSTATE);
  if (primary == nullptr) {
    std::string msg = OneLine(Pq().PQresultErrorMessage(r));
    return WithStorageKind(
        Status::Error(msg.empty() ? "unknown error" : msg, sqlstate ? sqlstate : ""),
        sqlstate ? sqlstate : "");
  }
  std::string msg = fmt::format("{}: {}", severity ? severity : "ERROR", primary);
  if (sqlstate != nullptr) msg += fmt::format(" (SQLSTATE {})", sqlstate);
  Status st = Status::Error(std::move(msg), sqlstate ? sqlstate : "");
  if (EndsSession(severity ? severity : "", sqlstate ? sqlstate : "")) {
    return st.WithKind(kErrConnFailed);
  }
  return WithStorageKind(std::move(st), sqlstate ? sqlstate : "");
}

// ---- values ---------------------------------------------------------------

std::string FormatFloatParam(double d) {
  if (auto word = NonFiniteWord(d)) return std::string(*word);
  return fmt::format("{}", d);
}

// Text form of one parameter; nullopt for NULL.
Result<std::optional<std::string>> ParamText(const Value& v, size_t index) {
  struct Visitor {
    size_t index;
    Result<std::optional<std::string>> operator()(const Null&) const {
      return std::optional<std::string>();
    }
    Result<std::optional<std::string>> operator()(bool b) const {
      return std::optional<std::string>(b ? "true" : "false");
    }
    Result<std::optional<std::string>> operator()(int64_t i) const {
      return std::optional<std::string>(std::to_string(i));
    }
    Result<std::optional<std::string>> operator()(uint64_t u) const {
      return std::optional<std::string>(std::to_string(u));
    }
    Result<std::optional<std::string>> operator()(double d) const {
      return std::optional<std::string>(FormatFloatParam(d));
    }
    Result<std::optional<std::string>> operator()(const std::string& s) const {
      // Text parameters travel NUL-terminated: a NUL byte would cut the value short.
      if (s.find('\0') != std::string::npos) {
        return Errorf("parameter ${} contains a NUL byte, which PostgreSQL text cannot hold",
                      index + 1);
      }
      return std::optional<std::string>(s);
    }
    Result<std::optional<std::string>> operator()(const SystemTime& t) const {
      return std::optional<std::string>(FormatRFC3339Nano(t));
    }
  };
  return std::visit(Visitor{index}, v);
}

std::optional<double> FloatOf(std::string_view s) {
  if (s == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (s == "Infinity") return std::numeric_limits<double>::infinity();
  if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
  return ParseNumber<double>(s);
}

// A bytea value in an output other than the hex one every connection asks
// for, decoded and written in the layer's binary form (lib/sql/hex_bytes.h).
Value ByteaValue(const char* text) {
  size_t len = 0;
  unsigned char* raw = Pq().PQunescapeBytea(reinterpret_cast<const unsigned char*>(text), &len);
  if (raw == nullptr) return std::string(text);
  std::string bytes(reinterpret_cast<const char*>(raw), len);
  Pq().PQfreemem(raw);
  return HexBytesText(bytes);
}

// Reads a value of the date and time types: "YYYY-MM-DD[ HH:MM:SS[.ffffff][+HH[:MM[:SS]]]]"
// (DateStyle ISO, which every connection sets). "infinity" and BC dates stay text.
Value TimeValue(std::string_view s, bool has_time, bool has_zone) {
  CivilTime ct;
  size_t pos = 0;
  if (!ParseCivilDate(s, &pos, &ct)) return std::string(s);
  if (has_time) {
    if (pos >= s.size() || s[pos] != ' ' || !ParseCivilClock(s, ++pos, &pos, &ct)) {
      return std::string(s);
    }
    if (has_zone && !ParseZoneOffset(s, &pos, &ct.offset_seconds)) return std::string(s);
  }
  if (pos != s.size()) return std::string(s);
  return CivilToValue(ct, s);
}

// Reads a value as a cell. Text the layer hands on as the server sent it is
// borrowed from the result; what it writes otherwise (a time beyond what
// SystemTime holds, bytea in the escape form) is built into `*held`.
CellView ReadCell(Oid type, const char* text, int len, Value* held) {
  std::string_view s(text, static_cast<size_t>(len));
  CellView c;
  switch (type) {
    case kInt2Oid:
    case kInt4Oid:
    case kInt8Oid:
    case kOidOid:
      if (auto i = ParseNumber<int64_t>(s)) {
        c.kind = CellView::Kind::kInt;
        c.i = *i;
        return c;
      }
      break;
    case kFloat4Oid:
    case kFloat8Oid:
      if (auto d = FloatOf(s)) {
        c.kind = CellView::Kind::kDouble;
        c.d = *d;
        return c;
      }
      break;
    case kBoolOid:
      c.kind = CellView::Kind::kBool;
      c.b = s == "t";
      return c;
    case kDateOid:
      return HoldCell(TimeValue(s, false, false), held);
    case kTimestampOid:
      return HoldCell(TimeValue(s, true, false), held);
    case kTimestamptzOid:
      return HoldCell(TimeValue(s, true, true), held);
    case kByteaOid:
      // The hex output is the layer's binary form already.
      if (StartsWith(s, "\\x")) break;
      return HoldCell(ByteaValue(text), held);
    default:
      break;
  }
  c.kind = CellView::Kind::kText;
  c.text = s;
  return c;
}

std::vector<std::string> ColumnNames(const PGresult* r) {
  std::vector<std::string> names;
  int n = Pq().PQnfields(r);
  names.reserve(n);
  for (int i = 0; i < n; ++i) names.emplace_back(Pq().PQfname(r, i));
  return names;
}

// ---- the connection -------------------------------------------------------

Result<ConnPtr> Connect(const std::string& conninfo, const Context& ctx) {
  OX_RETURN_IF_ERROR(ctx.Err());
  ConnPtr conn(Pq().PQconnectStart(conninfo.c_str()));
  if (!conn) return Status::Error("out of memory opening a PostgreSQL connection");
  if (Pq().PQstatus(conn.get()) == CONNECTION_BAD) return ConnFailed(conn.get());
  PostgresPollingStatusType state = PGRES_POLLING_WRITING;
  while (state != PGRES_POLLING_OK) {
    if (state == PGRES_POLLING_FAILED) return ConnFailed(conn.get());
    short events = state == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    OX_RETURN_IF_ERROR(WaitFd(Pq().PQsocket(conn.get()), events, ctx));
    state = Pq().PQconnectPoll(conn.get());
  }
  return conn;
}

enum class Mode {
  kExec,    // one statement, results counted
  kQuery,   // one statement, rows collected
  kStream,  // one statement, rows handed over one by one
  kScript,  // several statements, no parameters
};

// SQLSTATEs of a kept statement that the server no longer runs as prepared.
constexpr std::string_view kResultTypeChanged =
    "0A000";                                            // "cached plan must not change result type"
constexpr std::string_view kNoSuchStatement = "26000";  // deallocated behind our back

// Whether `sql` may deallocate prepared statements of the session (DEALLOCATE,
// DISCARD ALL), which the connection's cache must then forget. A mention in a
// literal or a name counts too; forgetting too often costs only re-preparing.
bool MayDropStatements(std::string_view sql) {
  auto contains = [sql](std::string_view word) {
    auto it = std::search(sql.begin(), sql.end(), word.begin(), word.end(), [](char a, char b) {
      return (a >= 'A' && a <= 'Z' ? a + ('a' - 'A') : a) == b;
    });
    return it != sql.end();
  };
  return contains("deallocate") || contains("discard");
}

// A statement prepared on the server under `name`.
struct PreparedStmt {
  std::string name;
  // Learnt from its first complete run. A statement that hands back rows fails
  // once a concurrent change gave its columns other types, and inside a
  // transaction that failure could not be retried: there only statements known
  // to return no rows run from the cache.
  bool known = false;
  bool returns_rows = false;
};

// The text parameters of one statement, alive while it is sent.
struct ParamTexts {
  std::vector<std::optional<std::string>> storage;
  std::vector<const char*> values;
};

Result<ParamTexts> MakeParamTexts(const Args& args) {
  ParamTexts p;
  p.storage.reserve(args.size());
  for (size_t i = 0; i < args.size(); ++i) {
    OX_ASSIGN_OR_RETURN(auto t, ParamText(args[i], i));
    p.storage.push_back(std::move(t));
  }
  p.values.reserve(p.storage.size());
  for (const auto& s : p.storage) p.values.push_back(s ? s->c_str() : nullptr);
  return p;
}

// Where the results of one statement go.
struct Sink {
  Mode mode = Mode::kExec;
  const std::function<Status(const std::vector<std::string>&, const Row&)>* fn = nullptr;
  const CellsFn* cells = nullptr;  // kStream: each row's cells, borrowed from the result
  ResultSet* rows = nullptr;       // kQuery: rows are built in place
  ExecResult* exec = nullptr;
  std::vector<std::string>* columns_out = nullptr;
  // Filled while reading.
  bool have_columns = false;
  bool returned_rows = false;
  int64_t rows_handed = 0;
};

class PgConn : public Conn {
 public:
  PgConn(std::string conninfo, ConnPtr conn) : conninfo_(std::move(conninfo)) {
    Adopt(std::move(conn));
  }

  // Session settings the value parsing relies on.
  Status Setup(const Context& ctx) {
    return Run(ctx,
               "SET DateStyle TO 'ISO, MDY'; SET client_encoding TO 'UTF8'; "
               "SET bytea_output TO 'hex'",
               {}, Sink{.mode = Mode::kScript});
  }

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    ExecResult result;
    OX_RETURN_IF_ERROR(Run(ctx, sql, args, Sink{.mode = Mode::kExec, .exec = &result}));
    return result;
  }

  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    ResultSet rs;
    OX_RETURN_IF_ERROR(
        Run(ctx, sql, args, Sink{.mode = Mode::kQuery, .rows = &rs, .columns_out = &rs.columns}));
    return rs;
  }

  Status QueryEach(const Context& ctx, std::string_view sql, const Args& args,
                   const RowFn& fn) override {
    return Run(ctx, sql, args, Sink{.mode = Mode::kStream, .fn = &fn});
  }

  Status QueryCells(const Context& ctx, std::string_view sql, const Args& args,
                    const CellsFn& fn) override {
    return Run(ctx, sql, args, Sink{.mode = Mode::kStream, .cells = &fn});
  }

  Status ExecScript(const Context& ctx, std::string_view sql) override {
    return Run(ctx, sql, {}, Sink{.mode = Mode::kScript});
  }

  Status Ping(const Context& ctx) override {
    return Run(ctx, "SELECT 1", {}, Sink{.mode = Mode::kExec});
  }

  // A connection left inside a transaction (a BEGIN run as a plain statement)
  // must not go back to a pool either.
  bool Broken() const override {
    return broken_ || Pq().PQstatus(conn_.get()) != CONNECTION_OK ||
           Pq().PQtransactionStatus(conn_.get()) != PQTRANS_IDLE;
  }

 private:
  void Adopt(ConnPtr conn) {
    conn_ = std::move(conn);
    // Notices (such as "drop cascades to ...") are not errors; libpq would
    // print them. A FATAL one is how a server that ends an idle session (a
    // restart, an administrator) says so just before it closes: the session
    // is over even while the close itself has not been read.
    ended_by_server_ = false;
    Pq().PQsetNoticeReceiver(
        conn_.get(),
        [](void* self, const PGresult* r) {
          const char* severity = Pq().PQresultErrorField(r, PG_DIAG_SEVERITY_NONLOCALIZED);
          const std::string_view s = severity != nullptr ? severity : "";
          if (s == "FATAL" || s == "PANIC") static_cast<PgConn*>(self)->ended_by_server_ = true;
        },
        this);
    cancel_ = std::shared_ptr<PGcancel>(Pq().PQgetCancel(conn_.get()), CancelFreer());
    last_tx_ = PQTRANS_IDLE;
    // Prepared statements belong to the server session: a new one has none.
    (void)cache_.TakeAll();
    orphans_.clear();
  }

  // Makes sure the connection is still there before anything is sent. A pooled
  // connection whose server went away (restart, idle timeout, network) is
  // replaced as long as no transaction of ours was open on it: nothing is lost.
  Status Ready(const Context& ctx) {
    if (broken_)
      return Status::Of(kErrConnFailed, "connection is unusable after an earlier failure");
    bool dead = ended_by_server_ || Pq().PQstatus(conn_.get()) != CONNECTION_OK;
    // A server that ends an idle session (a restart, an administrator) sends
    // its reason and then closes: the first read takes the message, only a
    // later one meets the end. Whatever is waiting is read until nothing is.
    for (int reads = 0; !dead && reads < kIdleReads && Readable(Pq().PQsocket(conn_.get()));
         ++reads) {
      dead = Pq().PQconsumeInput(conn_.get()) == 0 || ended_by_server_ ||
             Pq().PQstatus(conn_.get()) != CONNECTION_OK;
      while (PGnotify* n = Pq().PQnotifies(conn_.get())) Pq().PQfreemem(n);
    }
    if (!dead) return Status();
    if (last_tx_ != PQTRANS_IDLE) {
      broken_ = true;
      return Status::Of(kErrConnFailed, "connection lost inside a transaction");
    }
    auto fresh = Connect(conninfo_, ctx);
    if (!fresh.ok()) {
      broken_ = true;
      return fresh.status();
    }
    Adopt(std::move(fresh).value());
    return Setup(ctx);
  }

  // Asks the server to stop the running statement. PQcancel opens a connection of
  // its own and may block, so it runs apart; the caller's drain timeout bounds the
  // wait for its effect.
  // The request travels over a connection of its own, beside the drain of the
  // statement. It must have reached the server before this connection takes
  // its next statement (WaitForCancel): one arriving later would cancel that
  // statement instead.
  void SendCancel() {
    auto done = std::make_shared<std::promise<void>>();
    cancel_done_ = done->get_future();
    std::thread([cancel = cancel_, done] {
      char err[256];
      if (cancel) (void)Pq().PQcancel(cancel.get(), err, sizeof err);
      done->set_value();
    }).detach();
  }

  // False when the request is still under way: the connection must then be
  // given up.
  bool WaitForCancel() {
    if (!cancel_done_.valid()) return true;
    bool arrived = cancel_done_.wait_for(kDrainTimeout) == std::future_status::ready;
    cancel_done_ = {};
    return arrived;
  }

  // The outcome of a PQsend* call.
  Status Sent(int sent) {
    if (sent) return Status();
    if (Pq().PQstatus(conn_.get()) != CONNECTION_OK) {
      broken_ = true;
      return ConnFailed(conn_.get());
    }
    return Status::Error(OneLine(Pq().PQerrorMessage(conn_.get())));
  }

  // Runs one statement (or, for kScript, a script) and reads its results into
  // `sink`. A text seen again is prepared once and then run by name, so the
  // server neither parses nor plans it anew; a kept statement the server no
  // longer accepts (its result columns changed, or it was deallocated) is
  // dropped and the call repeated unprepared, as long as nothing was read yet
  // and no transaction is open.
  Status Run(const Context& ctx, std::string_view sql, const Args& args, Sink sink) {
    OX_RETURN_IF_ERROR(ctx.Err());
    OX_RETURN_IF_ERROR(Ready(ctx));
    if (!orphans_.empty()) DropOrphans(ctx);
    std::string text(sql);
    if (sink.mode == Mode::kScript) {
      OX_RETURN_IF_ERROR(Sent(Pq().PQsendQuery(conn_.get(), text.c_str())));
      Status st = Await(ctx, &sink);
      if (MayDropStatements(sql)) ForgetStatements(ctx);
      return st;
    }
    OX_ASSIGN_OR_RETURN(ParamTexts params, MakeParamTexts(args));
    const bool idle = Pq().PQtransactionStatus(conn_.get()) == PQTRANS_IDLE;
    OX_ASSIGN_OR_RETURN(PreparedStmt * stmt, Statement(ctx, sql, text));
    const int n = static_cast<int>(params.values.size());
    if (stmt == nullptr) {
      Status st = Sent(Pq().PQsendQueryParams(conn_.get(), text.c_str(), n, nullptr,
                                              params.values.data(), nullptr, nullptr, 0));
      if (st.ok()) st = AwaitRows(ctx, &sink);
      if (MayDropStatements(sql)) ForgetStatements(ctx);
      return st;
    }
    Sink first = sink;
    Status st = Sent(Pq().PQsendQueryPrepared(conn_.get(), stmt->name.c_str(), n,
                                              params.values.data(), nullptr, nullptr, 0));
    if (st.ok()) st = AwaitRows(ctx, &first);
    if (st.ok()) {
      stmt->known = true;
      stmt->returns_rows = first.returned_rows;
      return st;
    }
    const bool stale = st.code() == kResultTypeChanged || st.code() == kNoSuchStatement;
    if (!stale || broken_) return st;
    if (st.code() == kNoSuchStatement) {
      ForgetStatements(ctx);
    } else {
      Orphan(std::move(*cache_.Erase(sql)));
      DropOrphans(ctx);
    }
    if (!idle || first.rows_handed > 0 || first.have_columns) return st;
    st = Sent(Pq().PQsendQueryParams(conn_.get(), text.c_str(), n, nullptr, params.values.data(),
                                     nullptr, nullptr, 0));
    if (st.ok()) st = AwaitRows(ctx, &sink);
    return st;
  }

  // The kept statement to run `sql` by, prepared now when the text comes back
  // a second time; null: run it unprepared.
  Result<PreparedStmt*> Statement(const Context& ctx, std::string_view sql,
                                  const std::string& text) {
    PGTransactionStatusType tx = Pq().PQtransactionStatus(conn_.get());
    if (tx == PQTRANS_INERROR) return nullptr;  // it fails either way
    const bool in_tx = tx != PQTRANS_IDLE;
    if (PreparedStmt* found = cache_.Find(sql)) {
      if (in_tx && (!found->known || found->returns_rows)) return nullptr;
      return found;
    }
    if (!StatementCache<PreparedStmt>::Keeps(sql) || MayDropStatements(sql) ||
        !cache_.SeenBefore(sql)) {
      return nullptr;
    }
    std::string name = fmt::format("oxvane_{}", ++statements_prepared_);
    OX_RETURN_IF_ERROR(
        Sent(Pq().PQsendPrepare(conn_.get(), name.c_str(), text.c_str(), 0, nullptr)));
    Sink prepare{.mode = Mode::kExec};
    OX_RETURN_IF_ERROR(Await(ctx, &prepare));
    std::optional<PreparedStmt> evicted;
    PreparedStmt* kept = cache_.Put(sql, PreparedStmt{.name = std::move(name)}, &evicted);
    if (evicted) {
      Orphan(std::move(*evicted));
      DropOrphans(ctx);
    }
    return kept;
  }

  // A kept statement given up: it is dropped on the server at the next
  // moment outside a transaction (a failing DEALLOCATE would end one).
  void Orphan(PreparedStmt stmt) { orphans_.push_back(std::move(stmt.name)); }

  void DropOrphans(const Context& ctx) {
    if (broken_ || Pq().PQtransactionStatus(conn_.get()) != PQTRANS_IDLE) return;
    std::vector<std::string> names = std::move(orphans_);
    orphans_.clear();
    for (const std::string& name : names) {
      std::string text = "DEALLOCATE " + name;
      if (!Sent(Pq().PQsendQuery(conn_.get(), text.c_str())).ok()) return;
      Sink sink{.mode = Mode::kScript};
      // One that is gone already (DEALLOCATE ALL) needs nothing more.
      if (Status st = Await(ctx, &sink); !st.ok() && st.code() != kNoSuchStatement) return;
    }
  }

  // Forgets every kept statement after something may have deallocated some of
  // them; those still on the server are dropped there.
  void ForgetStatements(const Context& ctx) {
    for (PreparedStmt& stmt : cache_.TakeAll()) Orphan(std::move(stmt));
    DropOrphans(ctx);
  }

  // Await for a statement that may return rows: in kStream mode the rows come
  // one result each.
  Status AwaitRows(const Context& ctx, Sink* sink) {
    if (sink->mode == Mode::kStream) Pq().PQsetSingleRowMode(conn_.get());
    return Await(ctx, sink);
  }

  // Handles one result of the statement; an error result becomes its Status.
  Status Consume(PGresult* r, Sink* sink) {
    const LibPq& pq = Pq();  // once: three calls per cell
    switch (pq.PQresultStatus(r)) {
      case PGRES_COMMAND_OK:
        if (sink->exec != nullptr) {
          sink->exec->rows_affected += ParseNumber<int64_t>(pq.PQcmdTuples(r)).value_or(0);
        }
        return Status();
      case PGRES_TUPLES_OK:
      case PGRES_SINGLE_TUPLE: {
        const int nf = pq.PQnfields(r);
        if (nf > 0) sink->returned_rows = true;
        const int nt = pq.PQntuples(r);
        if (sink->exec != nullptr) sink->exec->rows_affected += nt;
        if (sink->fn == nullptr && sink->cells == nullptr && sink->rows == nullptr) {
          return Status();
        }
        if (!sink->have_columns) {
          columns_ = ColumnNames(r);
          types_.resize(nf);
          for (int c = 0; c < nf; ++c) types_[c] = pq.PQftype(r, c);
          if (sink->columns_out != nullptr) *sink->columns_out = columns_;
          sink->have_columns = true;
        }
        if (sink->rows != nullptr) sink->rows->rows.reserve(sink->rows->rows.size() + nt);
        // Each row is read as cells first; whole rows are made from them. A
        // streamed row is read into the one before it, keeping its buffers.
        cells_.resize(nf);
        if (built_.values.size() < static_cast<size_t>(nf)) built_.values.resize(nf);
        for (int i = 0; i < nt; ++i) {
          for (int c = 0; c < nf; ++c) {
            cells_[c] = pq.PQgetisnull(r, i, c)
                            ? CellView{}
                            : ReadCell(types_[c], pq.PQgetvalue(r, i, c), pq.PQgetlength(r, i, c),
                                       &built_.values[c]);
          }
          ++sink->rows_handed;
          if (sink->cells != nullptr) {
            OX_RETURN_IF_ERROR((*sink->cells)(columns_, cells_));
            continue;
          }
          Row* row = sink->rows != nullptr ? &sink->rows->rows.emplace_back() : &row_;
          row->values.resize(nf);
          for (int c = 0; c < nf; ++c) AssignCell(cells_[c], &row->values[c]);
          if (sink->fn != nullptr) OX_RETURN_IF_ERROR((*sink->fn)(columns_, *row));
        }
        return Status();
      }
      case PGRES_EMPTY_QUERY:
        return Status();
      case PGRES_COPY_IN:
        (void)Pq().PQputCopyEnd(conn_.get(), "COPY FROM STDIN is not supported");
        return Status::Error("COPY FROM STDIN is not supported");
      case PGRES_COPY_OUT: {
        char* buf = nullptr;
        while (Pq().PQgetCopyData(conn_.get(), &buf, 0) > 0) Pq().PQfreemem(buf);
        return Status::Error("COPY TO STDOUT is not supported");
      }
      case PGRES_FATAL_ERROR:
      case PGRES_NONFATAL_ERROR:
        return ServerError(conn_.get(), r);
      default:
        broken_ = true;
        return Status::Error(
            fmt::format("unexpected result: {}", Pq().PQresStatus(Pq().PQresultStatus(r))));
    }
  }

  // Reads every result of what was sent last.
  Status Await(const Context& ctx, Sink* sink) {
    Status failure;    // the first error of the statement (or of the sink)
    Status ctx_error;  // set once the context ended the wait
    bool cancelled = false;
    Context drain = Context::Background();
    auto cancel = [&] {
      if (cancelled) return;
      cancelled = true;
      SendCancel();
      drain = Context::Background().WithTimeout(kDrainTimeout);
    };
    while (true) {
      while (Pq().PQisBusy(conn_.get())) {
        Status waited = WaitFd(Pq().PQsocket(conn_.get()), POLLIN, cancelled ? drain : ctx);
        if (!waited.ok()) {
          if (waited.Is(kErrConnFailed)) {
            broken_ = true;
            return waited;
          }
          if (cancelled) {
            // The server does not wind the statement down: give the connection up.
            broken_ = true;
            return !ctx_error.ok() ? ctx_error : failure;
          }
          ctx_error = waited;
          cancel();
          continue;
        }
        if (Pq().PQconsumeInput(conn_.get()) == 0) {
          broken_ = true;
          return ConnFailed(conn_.get());
        }
      }
      ResultPtr r(Pq().PQgetResult(conn_.get()));
      if (!r) break;
      if (cancelled || !failure.ok()) continue;  // winding down: results are dropped
      if (Status err = ctx.Err(); !err.ok()) {
        ctx_error = err;
        cancel();
        continue;
      }
      Status consumed = Consume(r.get(), sink);
      if (!consumed.ok()) {
        failure = consumed;
        if (consumed.Is(kErrConnFailed)) broken_ = true;
        // A statement still sending rows is stopped rather than read to its
        // end; one the server already ended needs no request.
        if (sink->mode == Mode::kStream && Pq().PQresultStatus(r.get()) == PGRES_SINGLE_TUPLE) {
          cancel();
        }
      }
    }
    if (cancelled && !WaitForCancel()) broken_ = true;
    last_tx_ = Pq().PQtransactionStatus(conn_.get());
    if (Pq().PQstatus(conn_.get()) != CONNECTION_OK) broken_ = true;
    if (!ctx_error.ok()) return ctx_error;
    return failure;
  }

  std::string conninfo_;
  ConnPtr conn_;
  std::shared_ptr<PGcancel> cancel_;
  std::future<void> cancel_done_;  // of the latest cancel request
  PGTransactionStatusType last_tx_ = PQTRANS_IDLE;
  StatementCache<PreparedStmt> cache_;
  uint64_t statements_prepared_ = 0;  // names are never reused within a session
  std::vector<std::string> orphans_;  // given up, still to be dropped on the server
  // The running statement's columns and a row buffer, reused between results.
  std::vector<std::string> columns_;
  std::vector<Oid> types_;
  Row row_;                      // a streamed row
  Row built_;                    // the values a cell borrows when the layer built them
  std::vector<CellView> cells_;  // of the row being read
  bool broken_ = false;
  bool ended_by_server_ = false;  // a FATAL notice came while idle (see Adopt)
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenPostgresConn(const std::string& conninfo, const Context& ctx) {
  OX_ASSIGN_OR_RETURN(ConnPtr raw, Connect(conninfo, ctx));
  auto conn = std::make_unique<PgConn>(conninfo, std::move(raw));
  OX_RETURN_IF_ERROR(conn->Setup(ctx));
  return std::unique_ptr<Conn>(std::move(conn));
}

Result<std::shared_ptr<Db>> OpenPostgres(const PostgresOptions& options) {
  OX_RETURN_IF_ERROR(LoadLibPq().status());
  char* err = nullptr;
  PQconninfoOption* parsed = Pq().PQconninfoParse(options.conninfo.c_str(), &err);
  if (parsed == nullptr) {
    std::string msg = err ? OneLine(err) : "out of memory";
    if (err) Pq().PQfreemem(err);
    return Status::Error("invalid connection string: " + msg);
  }
  Pq().PQconninfoFree(parsed);
  PoolOptions pool = options.pool;
  pool.begin_deferred = "BEGIN";
  pool.begin_immediate = "BEGIN";
  std::string conninfo = options.conninfo;
  return NewPool([conninfo](const Context& ctx) { return OpenPostgresConn(conninfo, ctx); }, pool);
}

}  // namespace oxvane::sql
