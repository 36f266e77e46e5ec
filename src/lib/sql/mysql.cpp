#include "lib/sql/mysql.h"

#include <errmsg.h>
#include <mysql.h>
#include <mysqld_error.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/sql/cancel_watch.h"
#include "lib/sql/civil_time.h"
#include "lib/sql/hex_bytes.h"
#include "lib/sql/server_util.h"
#include "lib/sql/statement_cache.h"

namespace oxvane::sql {

namespace {

using Clock = std::chrono::steady_clock;

// Bound on a connection attempt whose context has no deadline.
constexpr auto kDefaultConnectTimeout = std::chrono::seconds(10);
// Initial buffer for a text or blob column; longer values are fetched on demand.
constexpr unsigned long kInitialStringBuffer = 256;

enum class TlsMode { kOff, kPrefer, kRequire, kVerify };

Result<TlsMode> ParseTlsMode(std::string_view mode) {
  std::string m = ToLower(TrimSpace(mode));
  if (m.empty() || m == "disable" || m == "disabled") return TlsMode::kOff;
  if (m == "allow" || m == "prefer" || m == "preferred") return TlsMode::kPrefer;
  if (m == "require" || m == "required") return TlsMode::kRequire;
  if (m == "verify-ca" || m == "verify_ca" || m == "verify-full" || m == "verify_identity") {
    return TlsMode::kVerify;
  }
  return Errorf("unsupported ssl_mode {}", Quote(mode));
}

struct MysqlCloser {
  void operator()(MYSQL* m) const { mysql_close(m); }
};
struct StmtCloser {
  void operator()(MYSQL_STMT* s) const { mysql_stmt_close(s); }
};
struct ResCloser {
  void operator()(MYSQL_RES* r) const { mysql_free_result(r); }
};
using MysqlPtr = std::unique_ptr<MYSQL, MysqlCloser>;
using StmtPtr = std::unique_ptr<MYSQL_STMT, StmtCloser>;
using ResPtr = std::unique_ptr<MYSQL_RES, ResCloser>;

using RowFn = std::function<Status(const std::vector<std::string>& columns, const Row& row)>;

// Where a statement's rows go: whole rows, or each row's cells borrowed from
// the client library's buffers; neither reads them to their end and drops them.
struct RowSink {
  const RowFn* rows = nullptr;
  const CellsFn* cells = nullptr;
  bool Wanted() const { return rows != nullptr || cells != nullptr; }
  // Hands on the row read into `cells`; a whole row is made in `*row` first.
  Status Take(const std::vector<std::string>& columns, const std::vector<CellView>& cells_read,
              Row* row) const {
    if (cells != nullptr) return (*cells)(columns, cells_read);
    for (size_t i = 0; i < cells_read.size(); ++i) AssignCell(cells_read[i], &row->values[i]);
    return (*rows)(columns, *row);
  }
};

bool IsConnectionError(unsigned int code) {
  switch (code) {
    case CR_CONNECTION_ERROR:
    case CR_CONN_HOST_ERROR:
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_SERVER_HANDSHAKE_ERR:
    case CR_SSL_CONNECTION_ERROR:
    case ER_CONNECTION_KILLED:
    // The server is shutting down (a restart): the statement was cut off.
    case ER_SERVER_SHUTDOWN:
      return true;
    default:
      return false;
  }
}

// The first word of a statement, after blanks.
std::string_view FirstWord(std::string_view sql) {
  sql = TrimSpace(sql);
  size_t end = 0;
  while (end < sql.size() &&
         ((sql[end] >= 'a' && sql[end] <= 'z') || (sql[end] >= 'A' && sql[end] <= 'Z'))) {
    ++end;
  }
  return sql.substr(0, end);
}

// Client-side errors (2000..2999) leave the protocol state unknown.
bool IsClientError(unsigned int code) { return code >= 2000 && code < 3000; }

Status MakeError(unsigned int code, const char* sqlstate, const char* message) {
  std::string text = fmt::format("Error {} ({}): {}", code, sqlstate ? sqlstate : "HY000",
                                 message && *message ? message : "unknown error");
  if (IsConnectionError(code)) return Status::Of(kErrConnFailed, std::move(text));
  Status st = Status::Error(std::move(text), std::to_string(code));
  switch (code) {
    case 1021:  // ER_DISK_FULL
    case 1114:  // ER_RECORD_FILE_FULL ("The table ... is full")
      return st.WithKind(kErrStorageFull);
    case 1030:  // ER_GET_ERRNO: the storage engine failed with an OS error
    case 1034:  // ER_NOT_KEYFILE: a damaged index file
      return st.WithKind(kErrStorageFailed);
    default:
      return st;
  }
}

Status ConnError(MYSQL* m) { return MakeError(mysql_errno(m), mysql_sqlstate(m), mysql_error(m)); }
Status StmtError(MYSQL_STMT* s) {
  return MakeError(mysql_stmt_errno(s), mysql_stmt_sqlstate(s), mysql_stmt_error(s));
}

std::once_flag library_once;

void InitLibrary() {
  std::call_once(library_once, [] { mysql_library_init(0, nullptr, nullptr); });
}

// ---- values ---------------------------------------------------------------

bool IsIntegerType(enum_field_types t) {
  switch (t) {
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
    case MYSQL_TYPE_LONGLONG:
    case MYSQL_TYPE_YEAR:
      return true;
    default:
      return false;
  }
}

bool IsDateType(enum_field_types t) {
  return t == MYSQL_TYPE_DATE || t == MYSQL_TYPE_NEWDATE || t == MYSQL_TYPE_DATETIME ||
         t == MYSQL_TYPE_TIMESTAMP;
}

Value UnsignedValue(uint64_t u) {
  if (u <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    return static_cast<int64_t>(u);
  }
  return u;
}

// FLOAT columns hold single precision; reading them through their shortest
// decimal form gives 1.1 rather than 1.100000023841858, on both protocols.
Value FloatValue(float f) {
  char buf[32];
  const auto shortest = std::to_chars(buf, buf + sizeof buf, f);
  double d = 0;
  if (shortest.ec == std::errc() && std::from_chars(buf, shortest.ptr, d).ec == std::errc()) {
    return d;
  }
  return static_cast<double>(f);
}

Value DateValue(const CivilTime& ct, std::string_view raw) {
  if (ct.year == 0 && ct.month == 0 && ct.day == 0) return Null{};  // the zero date
  return CivilToValue(ct, raw);
}

// A value of the text protocol, typed by its column.
// Byte strings: BIT, GEOMETRY and the string and BLOB types of the "binary"
// character set (63), which BINARY, VARBINARY and the BLOBs carry; text
// columns come with their own character set.
bool IsBinaryField(const MYSQL_FIELD& field) {
  switch (field.type) {
    case MYSQL_TYPE_BIT:
    case MYSQL_TYPE_GEOMETRY:
      return true;
    case MYSQL_TYPE_STRING:
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
    case MYSQL_TYPE_BLOB:
      return field.charsetnr == 63;
    default:
      return false;
  }
}

// A value of the text protocol as a cell: text the layer hands on as the
// server sent it is borrowed from the result row; what it writes otherwise
// (binary values in hex, times beyond what SystemTime holds) is built into
// `*held`.
CellView TextCell(const MYSQL_FIELD& field, const char* data, unsigned long len, Value* held) {
  std::string_view s(data, len);
  CellView as_text{.kind = CellView::Kind::kText, .text = s};
  if (IsIntegerType(field.type)) {
    if (field.flags & UNSIGNED_FLAG) {
      if (auto u = ParseNumber<uint64_t>(s)) return ViewOf(UnsignedValue(*u));
    } else if (auto i = ParseNumber<int64_t>(s)) {
      return {.kind = CellView::Kind::kInt, .i = *i};
    }
    return as_text;
  }
  switch (field.type) {
    case MYSQL_TYPE_FLOAT:
      if (auto f = ParseNumber<float>(s)) return ViewOf(FloatValue(*f));
      return as_text;
    case MYSQL_TYPE_DOUBLE:
      if (auto d = ParseNumber<double>(s)) return {.kind = CellView::Kind::kDouble, .d = *d};
      return as_text;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP: {
      CivilTime ct;
      size_t pos = 0;
      if (!ParseCivilDate(s, &pos, &ct)) return as_text;
      if (pos < s.size() && (s[pos] != ' ' || !ParseCivilClock(s, pos + 1, &pos, &ct))) {
        return as_text;
      }
      if (pos != s.size()) return as_text;
      return HoldCell(DateValue(ct, s), held);
    }
    default:
      if (IsBinaryField(field)) {
        AssignHexBytesText(s, held);
        return ViewOf(*held);
      }
      return as_text;
  }
}

std::string FormatTimeOfDay(const MYSQL_TIME& t, unsigned int decimals) {
  unsigned long hours = static_cast<unsigned long>(t.day) * 24 + t.hour;
  std::string out = fmt::format("{}{:02}:{:02}:{:02}", t.neg ? "-" : "", hours, t.minute, t.second);
  if (decimals > 0 && decimals <= 6) {
    std::string frac = fmt::format("{:06}", t.second_part);
    out += "." + frac.substr(0, decimals);
  } else if (decimals > 6 && t.second_part != 0) {
    out += fmt::format(".{:06}", t.second_part);
  }
  return out;
}

Value BinaryDateValue(const MYSQL_TIME& t, enum_field_types type) {
  CivilTime ct;
  ct.year = static_cast<int>(t.year);
  ct.month = static_cast<int>(t.month);
  ct.day = static_cast<int>(t.day);
  ct.hour = static_cast<int>(t.hour);
  ct.minute = static_cast<int>(t.minute);
  ct.second = static_cast<int>(t.second);
  ct.micros = static_cast<int>(t.second_part);
  // The text is what a date the calendar does not have reads as; a real one
  // is read without it (a DATETIME column is one of the commonest).
  using namespace std::chrono;
  if (year_month_day{year(ct.year), month(t.month), day(t.day)}.ok()) return DateValue(ct, {});
  std::string raw = fmt::format("{:04}-{:02}-{:02}", t.year, t.month, t.day);
  if (type != MYSQL_TYPE_DATE && type != MYSQL_TYPE_NEWDATE) {
    raw += fmt::format(" {:02}:{:02}:{:02}", t.hour, t.minute, t.second);
  }
  return DateValue(ct, raw);
}

// Buffers of one result column of a prepared statement.
struct ResultColumn {
  enum_field_types type;
  unsigned int decimals;
  bool is_unsigned;
  bool binary = false;
  uint64_t integer = 0;
  float single = 0;
  double dbl = 0;
  MYSQL_TIME time{};
  std::string text;
  unsigned long length = 0;
  my_bool is_null = 0;
  my_bool error = 0;
};

void BindResultColumn(const MYSQL_FIELD& field, ResultColumn* col, MYSQL_BIND* bind) {
  std::memset(bind, 0, sizeof(*bind));
  col->type = field.type;
  col->decimals = field.decimals;
  col->is_unsigned = (field.flags & UNSIGNED_FLAG) != 0;
  col->binary = IsBinaryField(field);
  bind->is_null = &col->is_null;
  bind->error = &col->error;
  bind->length = &col->length;
  if (IsIntegerType(field.type)) {
    bind->buffer_type = MYSQL_TYPE_LONGLONG;
    bind->buffer = &col->integer;
    bind->is_unsigned = col->is_unsigned;
  } else if (field.type == MYSQL_TYPE_FLOAT) {
    bind->buffer_type = MYSQL_TYPE_FLOAT;
    bind->buffer = &col->single;
  } else if (field.type == MYSQL_TYPE_DOUBLE) {
    bind->buffer_type = MYSQL_TYPE_DOUBLE;
    bind->buffer = &col->dbl;
  } else if (IsDateType(field.type) || field.type == MYSQL_TYPE_TIME) {
    bind->buffer_type = field.type;
    bind->buffer = &col->time;
  } else {
    col->text.resize(kInitialStringBuffer);
    bind->buffer_type = MYSQL_TYPE_STRING;
    bind->buffer = col->text.data();
    bind->buffer_length = kInitialStringBuffer;
  }
}

// The column's value as a cell: text borrowed from the column's buffer, what
// the layer writes otherwise built into `*held` (as TextCell).
CellView ResultCell(const ResultColumn& col, Value* held) {
  if (col.is_null) return {};
  if (IsIntegerType(col.type)) {
    if (col.is_unsigned) return ViewOf(UnsignedValue(col.integer));
    return {.kind = CellView::Kind::kInt, .i = static_cast<int64_t>(col.integer)};
  }
  switch (col.type) {
    case MYSQL_TYPE_FLOAT:
      return ViewOf(FloatValue(col.single));
    case MYSQL_TYPE_DOUBLE:
      return {.kind = CellView::Kind::kDouble, .d = col.dbl};
    case MYSQL_TYPE_TIME:
      return HoldCell(FormatTimeOfDay(col.time, col.decimals), held);
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
      return HoldCell(BinaryDateValue(col.time, col.type), held);
    default:
      break;
  }
  std::string_view bytes = std::string_view(col.text).substr(0, col.length);
  if (col.binary) {
    AssignHexBytesText(bytes, held);
    return ViewOf(*held);
  }
  return {.kind = CellView::Kind::kText, .text = bytes};
}

// Buffers of one bound parameter.
struct Param {
  int64_t integer = 0;
  double dbl = 0;
  MYSQL_TIME time{};
  const std::string* text = nullptr;
  unsigned long length = 0;
};

void BindParam(const Value& v, Param* p, MYSQL_BIND* bind) {
  std::memset(bind, 0, sizeof(*bind));
  struct Visitor {
    Param* p;
    MYSQL_BIND* b;
    void operator()(const Null&) const { b->buffer_type = MYSQL_TYPE_NULL; }
    void operator()(bool v) const { Integer(v ? 1 : 0, false); }
    void operator()(int64_t v) const { Integer(v, false); }
    void operator()(uint64_t v) const { Integer(static_cast<int64_t>(v), true); }
    void operator()(double v) const {
      p->dbl = v;
      b->buffer_type = MYSQL_TYPE_DOUBLE;
      b->buffer = &p->dbl;
    }
    void operator()(const std::string& v) const {
      p->text = &v;
      p->length = v.size();
      b->buffer_type = MYSQL_TYPE_STRING;
      b->buffer = const_cast<char*>(v.data());
      b->buffer_length = v.size();
      b->length = &p->length;
    }
    void operator()(const SystemTime& v) const {
      using namespace std::chrono;
      auto us = floor<microseconds>(v);
      auto day = floor<days>(us);
      year_month_day ymd(day);
      hh_mm_ss<microseconds> hms(us - day);
      p->time.year = static_cast<unsigned>(static_cast<int>(ymd.year()));
      p->time.month = static_cast<unsigned>(ymd.month());
      p->time.day = static_cast<unsigned>(ymd.day());
      p->time.hour = static_cast<unsigned>(hms.hours().count());
      p->time.minute = static_cast<unsigned>(hms.minutes().count());
      p->time.second = static_cast<unsigned>(hms.seconds().count());
      p->time.second_part = static_cast<unsigned long>(hms.subseconds().count());
      p->time.time_type = MYSQL_TIMESTAMP_DATETIME;
      b->buffer_type = MYSQL_TYPE_DATETIME;
      b->buffer = &p->time;
    }
    void Integer(int64_t v, bool is_unsigned) const {
      p->integer = v;
      b->buffer_type = MYSQL_TYPE_LONGLONG;
      b->buffer = &p->integer;
      b->is_unsigned = is_unsigned;
    }
  };
  std::visit(Visitor{p, bind}, v);
}

std::vector<std::string> FieldNames(MYSQL_FIELD* fields, unsigned int n) {
  std::vector<std::string> names;
  names.reserve(n);
  for (unsigned int i = 0; i < n; ++i) names.emplace_back(fields[i].name, fields[i].name_length);
  return names;
}

// ---- connecting -----------------------------------------------------------

Result<MysqlPtr> Connect(const MySQLOptions& o, TlsMode tls, std::chrono::milliseconds timeout,
                         bool read_timeout) {
  InitLibrary();
  MysqlPtr m(mysql_init(nullptr));
  if (!m) return Status::Error("out of memory opening a MySQL connection");
  unsigned int secs = static_cast<unsigned int>(std::max<int64_t>(
      1, std::chrono::duration_cast<std::chrono::seconds>(timeout + std::chrono::milliseconds(999))
             .count()));
  unsigned long packet = static_cast<unsigned long>(o.max_allowed_packet);
  unsigned int no_local_files = 0;
  my_bool on = 1, off = 0;
  mysql_optionsv(m.get(), MYSQL_SET_CHARSET_NAME, "utf8mb4");
  mysql_optionsv(m.get(), MYSQL_OPT_CONNECT_TIMEOUT, &secs);
  if (read_timeout) {
    mysql_optionsv(m.get(), MYSQL_OPT_READ_TIMEOUT, &secs);
    mysql_optionsv(m.get(), MYSQL_OPT_WRITE_TIMEOUT, &secs);
  }
  mysql_optionsv(m.get(), MYSQL_OPT_MAX_ALLOWED_PACKET, &packet);
  mysql_optionsv(m.get(), MYSQL_OPT_LOCAL_INFILE, &no_local_files);
  mysql_optionsv(m.get(), MYSQL_INIT_COMMAND, "SET time_zone = '+00:00'");
  // Methods that would hand the password over as it is (dialog, clear text) are
  // not offered to the server.
  mysql_optionsv(m.get(), MARIADB_OPT_RESTRICTED_AUTH,
                 "mysql_native_password,caching_sha2_password,sha256_password,client_ed25519");
  unsigned int protocol = MYSQL_PROTOCOL_TCP;
  mysql_optionsv(m.get(), MYSQL_OPT_PROTOCOL, &protocol);
  switch (tls) {
    case TlsMode::kOff:
      break;
    case TlsMode::kPrefer:
      mysql_ssl_set(m.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
      break;
    case TlsMode::kRequire:
      mysql_ssl_set(m.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &off);
      break;
    case TlsMode::kVerify:
      mysql_ssl_set(m.get(), nullptr, nullptr, nullptr, nullptr, nullptr);
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_ENFORCE, &on);
      mysql_optionsv(m.get(), MYSQL_OPT_SSL_VERIFY_SERVER_CERT, &on);
      break;
  }
  // Affected-row counts are rows matched, not rows changed, as on the other
  // engines: an UPDATE that writes the values already stored still reports the
  // row it found, so callers can tell "no such row" from "nothing to change".
  unsigned long flags = CLIENT_MULTI_RESULTS | CLIENT_FOUND_ROWS;
  if (mysql_real_connect(m.get(), o.host.c_str(), o.user.c_str(), o.password.c_str(),
                         o.database.empty() ? nullptr : o.database.c_str(),
                         static_cast<unsigned int>(o.port), nullptr, flags) == nullptr) {
    // Every failure to get a session (network, TLS, login, database) means the
    // data source is unavailable.
    return Status::Of(kErrConnFailed, ConnError(m.get()).message());
  }
  // The client library insists on TLS only when it also verifies the certificate;
  // "require" is enforced here. No statement has run yet, and the allowed
  // authentication methods never send the password itself.
  if (tls != TlsMode::kOff && tls != TlsMode::kPrefer && mysql_get_ssl_cipher(m.get()) == nullptr) {
    return Status::Of(kErrConnFailed,
                      "TLS/SSL error: SSL is required, but the server does not support it");
  }
  return m;
}

std::chrono::milliseconds TimeLeft(const Context& ctx) {
  auto deadline = ctx.Deadline();
  if (!deadline) return kDefaultConnectTimeout;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
  return std::clamp<std::chrono::milliseconds>(left, std::chrono::milliseconds(1),
                                               kDefaultConnectTimeout);
}

// ---- cancellation -----------------------------------------------------------

// How long a side connection may take to deliver KILL QUERY.
constexpr auto kKillTimeout = std::chrono::seconds(2);
// How long a killed statement may take to return before its socket is shut down.
constexpr auto kKillGrace = std::chrono::seconds(3);

// Stops the statement running on connection `thread_id` from a side connection.
// When that does not make it return (the server is unreachable, say), the socket
// is shut down, which ends the blocking call with a lost-connection error.
CancelWatch::Action KillAction(const MySQLOptions& options, TlsMode tls, unsigned long thread_id,
                               int fd) {
  return [options, tls, thread_id, fd](const std::atomic<bool>& finished) {
    auto side = Connect(options, tls, kKillTimeout, /*read_timeout=*/true);
    if (side.ok()) {
      std::string kill = fmt::format("KILL QUERY {}", thread_id);
      (void)mysql_real_query(side->get(), kill.data(), kill.size());
    }
    auto give_up = Clock::now() + kKillGrace;
    while (!finished && Clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!finished) ::shutdown(fd, SHUT_RDWR);
  };
}

// ---- the connection -------------------------------------------------------

class MyConn : public Conn {
 public:
  MyConn(MySQLOptions options, TlsMode tls, MysqlPtr m)
      : options_(std::move(options)), tls_(tls), m_(std::move(m)) {}

  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args) override {
    ExecResult result;
    OX_RETURN_IF_ERROR(Run(ctx, sql, args, {}, &result, nullptr));
    return result;
  }

  Result<ResultSet> Query(const Context& ctx, std::string_view sql, const Args& args) override {
    ResultSet rs;
    const RowFn collect = [&rs](const std::vector<std::string>&, const Row& row) {
      rs.rows.push_back(row);
      return Status();
    };
    OX_RETURN_IF_ERROR(Run(ctx, sql, args, {.rows = &collect}, nullptr, &rs.columns));
    return rs;
  }

  Status QueryEach(const Context& ctx, std::string_view sql, const Args& args,
                   const RowFn& fn) override {
    return Run(ctx, sql, args, {.rows = &fn}, nullptr, nullptr);
  }

  Status QueryCells(const Context& ctx, std::string_view sql, const Args& args,
                    const CellsFn& fn) override {
    return Run(ctx, sql, args, {.cells = &fn}, nullptr, nullptr);
  }

  Status ExecScript(const Context& ctx, std::string_view sql) override {
    if (TrimSpace(sql).empty()) return Status();
    OX_RETURN_IF_ERROR(Begin(ctx));
    if (mysql_set_server_option(m_.get(), MYSQL_OPTION_MULTI_STATEMENTS_ON) != 0) {
      return Failed(ConnError(m_.get()));
    }
    Status status;
    {
      auto watch = WatchFor(ctx);
      status = RunScript(sql);
    }
    if (mysql_set_server_option(m_.get(), MYSQL_OPTION_MULTI_STATEMENTS_OFF) != 0 && status.ok()) {
      status = Failed(ConnError(m_.get()));
    }
    return Finish(ctx, status);
  }

  Status Ping(const Context& ctx) override {
    OX_RETURN_IF_ERROR(Begin(ctx));
    Status status;
    {
      auto watch = WatchFor(ctx);
      if (mysql_ping(m_.get()) != 0) status = Failed(ConnError(m_.get()));
    }
    return Finish(ctx, status);
  }

  // A connection left inside a transaction (a BEGIN run as a plain statement)
  // must not go back to a pool either.
  bool Broken() const override { return broken_ || InTransaction(); }

 private:
  bool InTransaction() const {
    unsigned int status = 0;
    mariadb_get_infov(m_.get(), MARIADB_CONNECTION_SERVER_STATUS, &status);
    return (status & SERVER_STATUS_IN_TRANS) != 0;
  }

  CancelWatch::Guard WatchFor(const Context& ctx) {
    return CancelWatch::Instance().Watch(
        ctx, KillAction(options_, tls_, mysql_thread_id(m_.get()), mysql_get_socket(m_.get())));
  }

  Status Failed(Status s) {
    unsigned int code = ParseNumber<unsigned int>(s.code()).value_or(0);
    if (s.Is(kErrConnFailed) || IsClientError(code)) {
      broken_ = true;
    }
    return s;
  }

  // Checks the context and that the connection is still there before anything
  // is sent. A pooled connection whose server went away (restart, wait_timeout,
  // network) is replaced as long as no transaction was open on it: nothing is
  // lost. In an idle connection, anything to read means the server closed it.
  Status Begin(const Context& ctx) {
    OX_RETURN_IF_ERROR(ctx.Err());
    if (broken_) {
      return Status::Of(kErrConnFailed, "connection is unusable after an earlier failure");
    }
    if (!Readable(mysql_get_socket(m_.get()))) return Status();
    if (was_in_tx_) {
      broken_ = true;
      return Status::Of(kErrConnFailed, "connection lost inside a transaction");
    }
    auto fresh = Connect(options_, tls_, TimeLeft(ctx), false);
    if (!fresh.ok()) {
      broken_ = true;
      return fresh.status();
    }
    m_ = std::move(fresh).value();
    // The kept statements belonged to the old session; closing them now
    // sends nothing.
    (void)cache_.TakeAll();
    return Status();
  }

  // The result of a call: the context's error when it ended the statement.
  Status Finish(const Context& ctx, Status status) {
    was_in_tx_ = !broken_ && InTransaction();
    if (Status err = ctx.Err(); !err.ok() && !status.ok()) return err;
    return status;
  }

  Status Run(const Context& ctx, std::string_view sql, const Args& args, const RowSink& fn,
             ExecResult* exec, std::vector<std::string>* columns_out) {
    OX_RETURN_IF_ERROR(Begin(ctx));
    Status status;
    {
      auto watch = WatchFor(ctx);
      status = args.empty() ? RunText(sql, fn, exec, columns_out)
                            : RunPrepared(sql, args, fn, exec, columns_out);
      if (watch.Fired() && status.ok()) status = ctx.Err();
    }
    return Finish(ctx, status);
  }

  // Reads and drops any further result sets (CALL returns one per SELECT plus a
  // status).
  Status DrainResults() {
    while (true) {
      int next = mysql_next_result(m_.get());
      if (next == -1) return Status();
      if (next > 0) return Failed(ConnError(m_.get()));
      ResPtr more(mysql_store_result(m_.get()));
      if (!more && mysql_field_count(m_.get()) != 0) return Failed(ConnError(m_.get()));
    }
  }

  Status RunText(std::string_view sql, const RowSink& fn, ExecResult* exec,
                 std::vector<std::string>* columns_out) {
    if (mysql_real_query(m_.get(), sql.data(), sql.size()) != 0) {
      return Failed(ConnError(m_.get()));
    }
    ResPtr res(mysql_use_result(m_.get()));
    if (!res) {
      if (mysql_field_count(m_.get()) != 0) return Failed(ConnError(m_.get()));
      if (exec != nullptr) {
        exec->rows_affected = static_cast<int64_t>(mysql_affected_rows(m_.get()));
        exec->last_insert_id = UnsignedValue(mysql_insert_id(m_.get()));
      }
      return DrainResults();
    }
    unsigned int n = mysql_num_fields(res.get());
    MYSQL_FIELD* fields = mysql_fetch_fields(res.get());
    std::vector<std::string> columns = FieldNames(fields, n);
    if (columns_out != nullptr) *columns_out = columns;
    Status stop;
    int64_t count = 0;
    // Each row is read into the one before it, keeping its text buffers.
    std::vector<CellView> cells(n);
    Row r;
    Row held;
    r.values.resize(n);
    held.values.resize(n);
    while (MYSQL_ROW row = mysql_fetch_row(res.get())) {
      ++count;
      if (!stop.ok() || !fn.Wanted()) continue;  // the rest is read and dropped
      unsigned long* lengths = mysql_fetch_lengths(res.get());
      for (unsigned int i = 0; i < n; ++i) {
        cells[i] = row[i] == nullptr ? CellView{}
                                     : TextCell(fields[i], row[i], lengths[i], &held.values[i]);
      }
      stop = fn.Take(columns, cells, &r);
    }
    if (mysql_errno(m_.get()) != 0) return Failed(ConnError(m_.get()));
    res.reset();
    if (exec != nullptr) exec->rows_affected = count;
    OX_RETURN_IF_ERROR(DrainResults());
    return stop;
  }

  // Runs `sql` as a prepared statement, kept for the next call with the same
  // text (the server re-prepares it by itself after its tables changed). A
  // statement that failed is not kept: its state is not worth trusting.
  Status RunPrepared(std::string_view sql, const Args& args, const RowSink& fn, ExecResult* exec,
                     std::vector<std::string>* columns_out) {
    StmtPtr fresh;
    MYSQL_STMT* stmt = nullptr;
    bool kept = false;
    if (StmtPtr* found = cache_.Find(sql)) {
      stmt = found->get();
      kept = true;
    } else {
      fresh.reset(mysql_stmt_init(m_.get()));
      if (!fresh) return Failed(ConnError(m_.get()));
      if (mysql_stmt_prepare(fresh.get(), sql.data(), sql.size()) != 0) {
        return Failed(StmtError(fresh.get()));
      }
      stmt = fresh.get();
    }
    Status status = Execute(stmt, args, fn, exec, columns_out);
    if (kept && !status.ok()) {
      (void)cache_.Erase(sql);  // closing it also reads what the server still sends
      // The table's columns changed since the statement was kept: the client
      // refuses its old result layout before anything was read. A query runs
      // again, prepared afresh.
      if (status.code() == std::to_string(CR_NEW_STMT_METADATA) && !broken_ &&
          EqualFold(FirstWord(sql), "select")) {
        return RunPrepared(sql, args, fn, exec, columns_out);
      }
    } else if (!kept && status.ok() && StatementCache<StmtPtr>::Keeps(sql)) {
      std::optional<StmtPtr> evicted;  // closed as it goes
      cache_.Put(sql, std::move(fresh), &evicted);
    }
    return status;
  }

  Status Execute(MYSQL_STMT* stmt, const Args& args, const RowSink& fn, ExecResult* exec,
                 std::vector<std::string>* columns_out) {
    unsigned long want = mysql_stmt_param_count(stmt);
    if (want != args.size()) {
      return Errorf("sql: expected {} arguments, got {}", want, args.size());
    }
    std::vector<Param> params(args.size());
    std::vector<MYSQL_BIND> binds(args.size());
    for (size_t i = 0; i < args.size(); ++i) BindParam(args[i], &params[i], &binds[i]);
    if (mysql_stmt_bind_param(stmt, binds.data()) != 0) return Failed(StmtError(stmt));
    if (mysql_stmt_execute(stmt) != 0) {
      if (mysql_stmt_errno(stmt) == CR_NEW_STMT_METADATA) return StmtError(stmt);
      return Failed(StmtError(stmt));
    }
    ResPtr meta(mysql_stmt_result_metadata(stmt));
    if (!meta) {
      if (mysql_stmt_errno(stmt) != 0) return Failed(StmtError(stmt));
      if (exec != nullptr) {
        exec->rows_affected = static_cast<int64_t>(mysql_stmt_affected_rows(stmt));
        exec->last_insert_id = UnsignedValue(mysql_stmt_insert_id(stmt));
      }
      return DrainStatement(stmt);
    }
    Status status = FetchRows(stmt, meta.get(), fn, exec, columns_out);
    meta.reset();
    if (status.ok()) return DrainStatement(stmt);
    mysql_stmt_free_result(stmt);
    return status;
  }

  Status DrainStatement(MYSQL_STMT* stmt) {
    mysql_stmt_free_result(stmt);
    while (mysql_stmt_more_results(stmt)) {
      int next = mysql_stmt_next_result(stmt);
      if (next == -1) break;
      if (next > 0) return Failed(StmtError(stmt));
      mysql_stmt_free_result(stmt);
    }
    return Status();
  }

  Status FetchRows(MYSQL_STMT* stmt, MYSQL_RES* meta, const RowSink& fn, ExecResult* exec,
                   std::vector<std::string>* columns_out) {
    unsigned int n = mysql_num_fields(meta);
    MYSQL_FIELD* fields = mysql_fetch_fields(meta);
    std::vector<std::string> columns = FieldNames(fields, n);
    if (columns_out != nullptr) *columns_out = columns;
    std::vector<ResultColumn> cols(n);
    std::vector<MYSQL_BIND> binds(n);
    for (unsigned int i = 0; i < n; ++i) BindResultColumn(fields[i], &cols[i], &binds[i]);
    if (mysql_stmt_bind_result(stmt, binds.data()) != 0) return Failed(StmtError(stmt));
    int64_t count = 0;
    // Each row is read into the one before it, keeping its text buffers.
    std::vector<CellView> cells(n);
    Row r;
    Row held;
    r.values.resize(n);
    held.values.resize(n);
    while (true) {
      int rc = mysql_stmt_fetch(stmt);
      if (rc == MYSQL_NO_DATA) break;
      if (rc == 1) return Failed(StmtError(stmt));
      ++count;
      if (!fn.Wanted()) continue;
      if (rc == MYSQL_DATA_TRUNCATED) OX_RETURN_IF_ERROR(FetchLongColumns(stmt, &cols, &binds));
      for (unsigned int i = 0; i < n; ++i) cells[i] = ResultCell(cols[i], &held.values[i]);
      OX_RETURN_IF_ERROR(fn.Take(columns, cells, &r));
    }
    if (exec != nullptr) exec->rows_affected = count;
    return Status();
  }

  // Fetches the text columns of the current row that did not fit their buffer.
  Status FetchLongColumns(MYSQL_STMT* stmt, std::vector<ResultColumn>* cols,
                          std::vector<MYSQL_BIND>* binds) {
    for (unsigned int i = 0; i < cols->size(); ++i) {
      ResultColumn& c = (*cols)[i];
      MYSQL_BIND& b = (*binds)[i];
      if (!c.error || b.buffer_type != MYSQL_TYPE_STRING || c.length <= b.buffer_length) continue;
      std::string full(c.length, '\0');
      MYSQL_BIND one = b;
      one.buffer = full.data();
      one.buffer_length = c.length;
      if (mysql_stmt_fetch_column(stmt, &one, i, 0) != 0) return Failed(StmtError(stmt));
      c.text = std::move(full);
      // The column's buffer now points at the longer string for the rows to come.
      b.buffer = c.text.data();
      b.buffer_length = c.length;
      if (mysql_stmt_bind_result(stmt, binds->data()) != 0) return Failed(StmtError(stmt));
    }
    return Status();
  }

  Status RunScript(std::string_view sql) {
    if (mysql_real_query(m_.get(), sql.data(), sql.size()) != 0) {
      return Failed(ConnError(m_.get()));
    }
    while (true) {
      ResPtr res(mysql_store_result(m_.get()));
      if (!res && mysql_field_count(m_.get()) != 0) return Failed(ConnError(m_.get()));
      int next = mysql_next_result(m_.get());
      if (next == -1) return Status();
      if (next > 0) return Failed(ConnError(m_.get()));
    }
  }

  MySQLOptions options_;
  TlsMode tls_;
  // Declared before m_, so the session is gone first and closing the kept
  // statements sends nothing to a server that may be gone as well.
  StatementCache<StmtPtr> cache_;
  MysqlPtr m_;
  bool broken_ = false;
  bool was_in_tx_ = false;
};

}  // namespace

Result<std::unique_ptr<Conn>> OpenMySQLConn(const MySQLOptions& options, const Context& ctx) {
  OX_ASSIGN_OR_RETURN(TlsMode tls, ParseTlsMode(options.ssl_mode));
  OX_RETURN_IF_ERROR(ctx.Err());
  OX_ASSIGN_OR_RETURN(MysqlPtr m, Connect(options, tls, TimeLeft(ctx), false));
  return std::unique_ptr<Conn>(std::make_unique<MyConn>(options, tls, std::move(m)));
}

Result<std::shared_ptr<Db>> OpenMySQL(const MySQLOptions& options) {
  if (auto tls = ParseTlsMode(options.ssl_mode); !tls.ok()) return tls.status();
  if (options.host.empty()) return Status::Error("mysql: host is required");
  if (options.port <= 0 || options.port > 65535) {
    return Errorf("mysql: invalid port {}", options.port);
  }
  PoolOptions pool = options.pool;
  pool.begin_deferred = "BEGIN";
  pool.begin_immediate = "BEGIN";
  MySQLOptions copy = options;
  return NewPool([copy](const Context& ctx) { return OpenMySQLConn(copy, ctx); }, pool);
}

}  // namespace oxvane::sql
