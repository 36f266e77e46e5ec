// The request loop of one connection.
// Design: one thread per connection with blocking sockets; the time limits are
// deadlines checked with poll() before each read (the read-header deadline is
// fixed when a request starts, so a client that dribbles bytes cannot extend
// it); the wait between keep-alive requests, always of the same length, is the
// socket's receive timeout instead, so that it costs one read and no poll. Beast supplies the
// HTTP/1.1 message parser, fed from our own buffer, so that pipelined bytes, chunked bodies and the
// header size limit are handled by one well-tested state machine while the socket code stays small.

#include "lib/http/connection.h"
#include "lib/http/peer_watch.h"

#include <cstring>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/http/conn_writer.h"
#include "lib/http/peer_watch.h"
#include "lib/http/socket.h"

namespace oxvane::http {
namespace {

namespace bhttp = boost::beast::http;
using Parser = bhttp::request_parser<bhttp::buffer_body>;
using Clock = Socket::Clock;

// An unread rest of a request body up to this size is read and dropped so that
// the connection can serve the next request; a larger rest closes it.
constexpr size_t kMaxDrain = 256 * 1024;
// How long a closing connection keeps reading what the client still sends, so
// that the client sees our answer instead of a connection reset.
constexpr auto kLingerTime = std::chrono::milliseconds(500);
constexpr size_t kInitialBuffer = 8 * 1024;

inline const ErrorKind kErrEOF{"unexpected EOF"};
inline const ErrorKind kErrBodyTooSlow{"http: request body arrives too slowly"};

struct TargetParts {
  std::string raw_path;
  std::string raw_query;
};

// Splits an origin-form ("/p?q"), absolute-form ("http://h/p?q") or "*" target.
std::optional<TargetParts> SplitTarget(std::string_view target) {
  if (target == "*") return TargetParts{"*", ""};
  if (target.empty()) return std::nullopt;
  if (target.front() != '/') {
    size_t scheme = target.find("://");
    if (scheme == std::string_view::npos) return std::nullopt;
    size_t slash = target.find_first_of("/?", scheme + 3);
    target = slash == std::string_view::npos ? std::string_view("/") : target.substr(slash);
    if (target.front() == '?') return TargetParts{"/", std::string(target.substr(1))};
  }
  size_t q = target.find('?');
  if (q == std::string_view::npos) return TargetParts{std::string(target), ""};
  return TargetParts{std::string(target.substr(0, q)), std::string(target.substr(q + 1))};
}

class Connection;

// Holds a request slot of its forwarded address while the request is served.
class RequestSlot {
 public:
  RequestSlot(AddressSlots* slots, std::string address)
      : slots_(slots), address_(std::move(address)) {}
  RequestSlot(const RequestSlot&) = delete;
  RequestSlot& operator=(const RequestSlot&) = delete;
  ~RequestSlot() { slots_->Give(address_); }

 private:
  AddressSlots* slots_;
  std::string address_;
};

class ConnBody : public BodySource {
 public:
  ConnBody(Connection* conn, uint64_t generation) : conn_(conn), generation_(generation) {}
  Result<size_t> Read(char* buf, size_t n) override;

 private:
  Connection* conn_;
  uint64_t generation_;
};

class Connection {
 public:
  Connection(int fd, std::string remote_addr, const Handler& handler, const ServerOptions& options,
             ConnControl& control)
      : socket_(fd, options.write_timeout),
        remote_addr_(std::move(remote_addr)),
        handler_(handler),
        options_(options),
        control_(control),
        in_(kInitialBuffer),
        accepted_at_(Clock::now()) {}

  void Run() {
    bool first = true;
    while (ServeOne(first)) first = false;
  }

  Result<size_t> ReadBody(uint64_t generation, char* buf, size_t n) {
    if (generation != generation_) return Status::Error("http: read on a closed request body");
    // Each read waits at most body_read_timeout, and the whole body must be in
    // by its overall deadline: a stalled or dribbling client cannot hold the
    // handler (and what it holds, such as a login attempt) for long.
    return ReadBodyData(buf, n,
                        std::min(Clock::now() + options_.body_read_timeout, body_deadline_));
  }

 private:
  enum class HeaderResult { kOk, kQuit, kTooLarge, kBad };

  // Reads more bytes into the buffer. kErrEOF when the peer closed.
  Status Fill(std::optional<Clock::time_point> deadline) {
    MakeRoom();
    OX_ASSIGN_OR_RETURN(size_t got, socket_.Read(in_.data() + end_, in_.size() - end_, deadline));
    return Filled(got);
  }

  // Fill with the deadline `wait` from now (see Socket::ReadWithin).
  Status FillWithin(std::chrono::milliseconds wait) {
    MakeRoom();
    OX_ASSIGN_OR_RETURN(size_t got, socket_.ReadWithin(in_.data() + end_, in_.size() - end_, wait));
    return Filled(got);
  }

  Status Filled(size_t got) {
    if (got == 0) return Status::Of(kErrEOF);
    end_ += got;
    return Status();
  }

  // Free space at the end of the buffer for the next read.
  void MakeRoom() {
    if (start_ == end_) start_ = end_ = 0;
    if (end_ == in_.size()) {
      if (start_ > 0) {
        std::memmove(in_.data(), in_.data() + start_, end_ - start_);
        end_ -= start_;
        start_ = 0;
      } else {
        // Room for the largest header block allowed (and one byte to see it is
        // too large), so the parser can tell.
        in_.resize(
            std::min(in_.size() * 2, std::max(options_.max_header_bytes + 1, in_.size() + 1)));
      }
    }
  }

  HeaderResult ReadHeader(Parser& parser, bool first) {
    if (start_ == end_) {
      // Waiting for the next request: the idle limit, except on a fresh
      // connection, whose first request falls under the header limit at once.
      if (first) {
        if (!Fill(accepted_at_ + options_.read_header_timeout).ok()) return HeaderResult::kQuit;
      } else if (!WaitIdle()) {
        return HeaderResult::kQuit;
      }
    }
    auto deadline = (first ? accepted_at_ : Clock::now()) + options_.read_header_timeout;
    while (true) {
      boost::beast::error_code ec;
      size_t used = 0;
      try {
        used = parser.put(boost::asio::const_buffer(in_.data() + start_, end_ - start_), ec);
      } catch (const std::length_error&) {
        // One field longer than the parser can store, though within the
        // header limit.
        return HeaderResult::kTooLarge;
      }
      start_ += used;
      if (parser.is_header_done()) return HeaderResult::kOk;
      if (ec == bhttp::error::header_limit) return HeaderResult::kTooLarge;
      if (ec && ec != bhttp::error::need_more) return HeaderResult::kBad;
      if (used > 0 && start_ < end_) continue;
      if (!Fill(deadline).ok()) return HeaderResult::kQuit;
    }
  }

  // Waits for the first byte of the next keep-alive request, marked idle so
  // that the server may close the connection to make room or to shut down.
  bool WaitIdle() {
    control_.idle.store(true);
    // Checked after the flag is up: a shutdown either sees the flag or is seen here.
    if (Draining()) return false;
    Status s = FillWithin(options_.idle_timeout);
    // Whoever clears the flag first owns the connection's fate: when the
    // server took it, the connection is being closed under us.
    bool still_ours = control_.idle.exchange(false);
    return s.ok() && still_ours;
  }

  bool Draining() const { return control_.draining != nullptr && control_.draining->load(); }

  Result<size_t> ReadBodyData(char* buf, size_t n, std::optional<Clock::time_point> deadline) {
    if (parser_ == nullptr || parser_->is_done() || n == 0) return size_t{0};
    if (expect_continue_ && !continue_sent_) {
      continue_sent_ = true;
      OX_RETURN_IF_ERROR(socket_.Write("HTTP/1.1 100 Continue\r\n\r\n"));
    }
    while (true) {
      if (start_ < end_) {
        auto& body = parser_->get().body();
        body.data = buf;
        body.size = n;
        boost::beast::error_code ec;
        size_t used =
            parser_->put(boost::asio::const_buffer(in_.data() + start_, end_ - start_), ec);
        start_ += used;
        size_t got = n - body.size;
        body.data = nullptr;
        if (ec && ec != bhttp::error::need_buffer && ec != bhttp::error::need_more) {
          body_failed_ = true;
          return Errorf("http: malformed request body: {}", ec.message());
        }
        if (got > 0) return got;
        if (parser_->is_done()) return size_t{0};
        if (used > 0 && start_ < end_) continue;
      }
      Status s = FillBody(deadline);
      if (!s.ok()) {
        body_failed_ = true;
        return s.Is(kErrEOF) || s.Is(kErrBodyTooSlow) ? s : s.Wrap("http: read request body");
      }
    }
  }

  // Fill for a body, held to the minimum rate: only the time spent waiting
  // for the client counts (not the handler's own pauses between reads), and
  // each window of it must have brought its share of bytes.
  Status FillBody(std::optional<Clock::time_point> deadline) {
    if (options_.min_body_rate == 0 || options_.body_rate_window.count() <= 0) {
      return Fill(deadline);
    }
    const auto started = Clock::now();
    const auto window_end = started + (options_.body_rate_window - rate_waited_);
    const bool window_first = !deadline || window_end < *deadline;
    const size_t before = end_ - start_;
    Status s = Fill(window_first ? window_end : *deadline);
    rate_waited_ += std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
    if (s.ok()) rate_bytes_ += end_ - start_ - before;
    // A wait cut short by the window's end (rather than the read deadline)
    // ends the window, however the clock rounded; a failed read is no such
    // wait and is told as it is.
    const bool cut_by_window = window_first && s.Is(kErrTimeout);
    if (rate_waited_ >= options_.body_rate_window || cut_by_window) {
      const double window_s = std::chrono::duration<double>(options_.body_rate_window).count();
      if (static_cast<double>(rate_bytes_) <
          static_cast<double>(options_.min_body_rate) * window_s) {
        return Status::Of(kErrBodyTooSlow);
      }
      rate_waited_ = std::chrono::milliseconds(0);
      rate_bytes_ = 0;
      if (cut_by_window) return Status();  // the client kept pace: wait on
    }
    return s;
  }

  // Reads and drops the rest of the body when it is small. False when the
  // connection cannot go on.
  bool DrainBody() {
    if (parser_->is_done()) return true;
    if (body_failed_ || (expect_continue_ && !continue_sent_)) return false;
    if (auto left = parser_->content_length_remaining(); left && *left > kMaxDrain) return false;
    auto deadline = Clock::now() + options_.read_header_timeout;
    char scratch[16 * 1024];
    size_t drained = 0;
    while (!parser_->is_done()) {
      auto got = ReadBodyData(scratch, sizeof scratch, deadline);
      if (!got.ok() || (*got == 0 && !parser_->is_done())) return false;
      drained += *got;
      if (drained > kMaxDrain) return false;
    }
    return true;
  }

  // Stops sending, then reads what the client still sends for a short while
  // before the socket closes, so that our last answer is not lost to a reset.
  void LingeringClose() {
    socket_.CloseWrite();
    auto until = Clock::now() + kLingerTime;
    char scratch[16 * 1024];
    while (Clock::now() < until) {
      auto got = socket_.Read(scratch, sizeof scratch, until);
      if (!got.ok() || *got == 0) return;
    }
  }

  void Reject(int status, std::string_view detail = {}) {
    std::string body = fmt::format("{} {}", status, StatusText(status));
    if (!detail.empty()) body.append(": ").append(detail);
    std::string out = fmt::format(
        "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\n"
        "Connection: close\r\n\r\n{}",
        status, StatusText(status), body.size(), body);
    (void)socket_.Write(out);
    LingeringClose();
  }

  // Checks the parsed header and fills `req`; on failure answers and returns false.
  bool BuildRequest(Parser& parser, Request& req) {
    const auto& msg = parser.get();
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    req.headers.Reserve(static_cast<size_t>(std::distance(msg.begin(), msg.end())));
    for (const auto& f : msg) {
      req.headers.Add(std::string(f.name_string()), std::string(f.value()));
    }
    if (msg.version() == 11) {
      size_t hosts = msg.count(bhttp::field::host);
      if (hosts != 1) {
        Reject(400, hosts == 0 ? "missing required Host header" : "too many Host headers");
        return false;
      }
    }
    // Only plain chunked framing is understood. Any other coding leaves the end
    // of the body unknown, and guessing it would let the rest of a body pass as
    // a second request.
    auto codings = req.headers.Values("Transfer-Encoding");
    if (!codings.empty() && (codings.size() > 1 || !EqualFold(TrimSpace(codings[0]), "chunked"))) {
      Reject(501, "unsupported transfer encoding");
      return false;
    }
    auto parts = SplitTarget(req.target);
    std::optional<std::string> path;
    if (parts) path = PathUnescape(parts->raw_path);
    if (!path) {
      Reject(400, "invalid request target");
      return false;
    }
    req.raw_path = std::move(parts->raw_path);
    req.raw_query = std::move(parts->raw_query);
    req.path = std::move(*path);
    req.remote_addr = remote_addr_;
    req.ctx = control_.ctx.WithCancel();

    std::string expect = req.headers.Get("Expect");
    expect_continue_ = false;
    continue_sent_ = false;
    if (!expect.empty()) {
      if (msg.version() == 11 && EqualFold(expect, "100-continue")) {
        expect_continue_ = true;
      } else {
        Reject(417);
        return false;
      }
    }
    int64_t length = 0;
    if (auto cl = parser.content_length()) {
      length = static_cast<int64_t>(std::min<uint64_t>(*cl, INT64_MAX));
    } else if (parser.chunked()) {
      length = -1;
    }
    if (parser.is_done()) expect_continue_ = false;  // nothing to wait for
    req.SetBody(std::make_unique<ConnBody>(this, generation_), length);
    return true;
  }

  // Serves one request; false when the connection is to be closed.
  bool ServeOne(bool first) {
    if (start_ == end_ && in_.size() > 8 * kInitialBuffer) {
      // One large header block must not pin its buffer for the connection's life.
      std::vector<char>(kInitialBuffer).swap(in_);
      start_ = end_ = 0;
    }
    Parser parser;
    parser.header_limit(
        static_cast<uint32_t>(std::min<size_t>(options_.max_header_bytes, UINT32_MAX)));
    parser.body_limit(boost::none);
    switch (ReadHeader(parser, first)) {
      case HeaderResult::kOk:
        break;
      case HeaderResult::kQuit:
        return false;
      case HeaderResult::kTooLarge:
        Reject(431);
        return false;
      case HeaderResult::kBad:
        Reject(400);
        return false;
    }
    parser_ = &parser;
    body_failed_ = false;
    body_deadline_ = Clock::now() + options_.body_timeout;
    rate_waited_ = std::chrono::milliseconds(0);
    rate_bytes_ = 0;
    ++generation_;
    Request req;
    if (!BuildRequest(parser, req)) return false;
    std::optional<RequestSlot> slot;
    if (control_.request_slots != nullptr) {
      std::string address = ClientAddress(req, true);
      if (!control_.request_slots->Take(address)) {
        parser_ = nullptr;
        Reject(503, "too many requests from one address");
        return false;
      }
      slot.emplace(control_.request_slots, std::move(address));
    }

    const auto& msg = parser.get();
    ConnWriter writer(&socket_, req.method == "HEAD", msg.version(), parser.keep_alive());
    bool ok;
    {
      // A client that goes away ends the request's work with it.
      PeerWatch::Guard watch = PeerWatch::Instance().Watch(socket_.fd(), req.ctx);
      ok = CallHandler(req, writer);
    }
    // Work the handler started under the request ends with it.
    req.ctx.Cancel();
    ++generation_;  // the handler's body reader is dead from here on
    if (!ok) {
      parser_ = nullptr;
      if (!writer.committed()) {
        Reject(500);
      }
      return false;
    }
    bool keep = true;
    if (Draining()) {
      writer.CloseAfter();
      keep = false;
    }
    if (keep && !writer.committed() && !DrainBody()) {
      writer.CloseAfter();
      keep = false;
    }
    writer.Finish();
    if (writer.broken()) return false;
    if (keep && !writer.keep_alive()) keep = false;
    if (keep && !DrainBody()) keep = false;
    parser_ = nullptr;
    if (!keep) LingeringClose();
    return keep;
  }

  bool CallHandler(Request& req, ConnWriter& writer) {
    try {
      handler_(req, writer);
      return true;
    } catch (const AbortResponse& e) {
      log::Printf("http: answer to {} aborted: {}", remote_addr_, e.what());
    } catch (const std::exception& e) {
      log::Printf("http: panic serving {}: {}", remote_addr_, e.what());
    } catch (...) {
      log::Printf("http: panic serving {}: unknown exception", remote_addr_);
    }
    return false;
  }

  Socket socket_;
  std::string remote_addr_;
  const Handler& handler_;
  const ServerOptions& options_;
  ConnControl& control_;
  std::vector<char> in_;
  size_t start_ = 0;
  size_t end_ = 0;
  Clock::time_point accepted_at_;
  Clock::time_point body_deadline_;
  // Of the current body: time spent waiting for it in this rate window, and
  // the bytes that arrived meanwhile.
  std::chrono::milliseconds rate_waited_{0};
  size_t rate_bytes_ = 0;
  Parser* parser_ = nullptr;  // the request being served
  uint64_t generation_ = 0;
  bool expect_continue_ = false;
  bool continue_sent_ = false;
  bool body_failed_ = false;
};

Result<size_t> ConnBody::Read(char* buf, size_t n) { return conn_->ReadBody(generation_, buf, n); }

}  // namespace

bool AddressSlots::Take(const std::string& address) {
  std::lock_guard lock(mu_);
  // A fresh entry holds none, below any cap: a refusal leaves no entry behind.
  size_t& held = held_[address];
  if (held >= cap_) return false;
  ++held;
  return true;
}

void AddressSlots::Give(const std::string& address) {
  std::lock_guard lock(mu_);
  auto it = held_.find(address);
  if (it == held_.end()) return;
  if (--it->second == 0) held_.erase(it);
}

void ServeConnection(int fd, std::string remote_addr, const Handler& handler,
                     const ServerOptions& options, ConnControl& control) {
  try {
    Connection conn(fd, std::move(remote_addr), handler, options, control);
    conn.Run();
  } catch (const std::exception& e) {
    log::Printf("http: connection error: {}", e.what());
  }
}

}  // namespace oxvane::http
