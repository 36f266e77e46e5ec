/*
 * Speaks HTTP/1.1 over one blocking socket. Fill is where bytes are received; it appends them to
 * `buf_`, and the readers take what they need from its front. Whatever arrives beyond one answer
 * therefore stays for the next read, which makes kept-alive and pipelined connections work.
 * Answers carry no link to their request, so they must be read in the order the requests were
 * sent. Transport failures come back as a Status.
 */
#include "testing/http_client.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/strings.h"

namespace oxvane::testing {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

// Tells a header with an empty value from a missing one, which Header cannot; ReadResponse needs
// that to choose how the body ends.
bool HttpResponse::HasHeader(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.first, name)) return true;
  }
  return false;
}

HttpClient::~HttpClient() { Close(); }

// Leaves -1 in the source, so its destructor does not close the descriptor now owned here.
HttpClient::HttpClient(HttpClient&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), buf_(std::move(other.buf_)), timeout_(other.timeout_) {}

HttpClient& HttpClient::operator=(HttpClient&& other) noexcept {
  // Without this check a self-move would close the connection it is meant to keep.
  if (this != &other) {
    Close();
    fd_ = std::exchange(other.fd_, -1);
    buf_ = std::move(other.buf_);
    timeout_ = other.timeout_;
  }
  return *this;
}

// May be called repeatedly, as `fd_` is -1 afterwards. Bytes already in `buf_` are kept.
void HttpClient::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

Result<HttpClient> HttpClient::Connect(int port, std::string host, std::string source) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &res); rc != 0) {
    return Errorf("resolve {}: {}", host, gai_strerror(rc));
  }
  HttpClient c;
  // Tries each resolved address in turn and keeps the first that connects; the descriptors of
  // failed attempts are closed.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    // `source` is applied to IPv4 candidates only; others connect without binding.
    if (!source.empty() && ai->ai_family == AF_INET) {
      sockaddr_in from{};
      from.sin_family = AF_INET;
      if (inet_pton(AF_INET, source.c_str(), &from.sin_addr) != 1 ||
          ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0) {
        ::close(fd);
        continue;
      }
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      c.fd_ = fd;
      break;
    }
    ::close(fd);
  }
  freeaddrinfo(res);
  if (c.fd_ < 0) return Errorf("connect {}:{}: {}", host, port, std::strerror(errno));
  return c;
}

Status HttpClient::SendRaw(std::string_view bytes) {
  while (!bytes.empty()) {
    // The kernel may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed peer into an EPIPE error instead of a SIGPIPE that would end the test process.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("send: {}", std::strerror(errno));
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

Status HttpClient::Send(std::string_view method, std::string_view target, std::string_view body,
                        const std::vector<std::string>& header_lines) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: localhost\r\n", method, target);
  bool has_length = false;
  for (const auto& line : header_lines) {
    req.append(line).append("\r\n");
    // A caller who sets the framing keeps it: no second length is added, so tests can send a
    // chunked body, already encoded, or a length that differs from the body.
    if (StartsWith(ToLower(line), "content-length:") ||
        StartsWith(ToLower(line), "transfer-encoding:")) {
      has_length = true;
    }
  }
  if (!body.empty() && !has_length) req.append(fmt::format("Content-Length: {}\r\n", body.size()));
  req.append("\r\n").append(body);
  return SendRaw(req);
}

// Waits for data and does one receive of up to 16 KiB. The timeout bounds this single wait, not a
// whole answer, and starts afresh after an interrupting signal.
Status HttpClient::Fill() {
  pollfd p{fd_, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  } while (r < 0 && errno == EINTR);
  if (r == 0) return Status::Error("read: timeout");
  if (r < 0) return Errorf("poll: {}", std::strerror(errno));
  char tmp[16 * 1024];
  ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
  if (n < 0) return Errorf("read: {}", std::strerror(errno));
  // ReadUntilClose compares this exact text, and the "read: " prefix above, to recognise a closed
  // connection; change them together.
  if (n == 0) return Status::Error("EOF");
  buf_.append(tmp, static_cast<size_t>(n));
  return Status();
}

// Returns the line without its CRLF: with "a\r\nbc" buffered it yields "a" and leaves "bc".
Result<std::string> HttpClient::ReadLine() {
  while (true) {
    size_t nl = buf_.find("\r\n");
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 2);
      return line;
    }
    OX_RETURN_IF_ERROR(Fill());
  }
}

// Appends to `out` rather than replacing it, so successive chunks build up one body. On failure
// the bytes received so far stay in `buf_`.
Status HttpClient::ReadExactly(size_t n, std::string* out) {
  while (buf_.size() < n) OX_RETURN_IF_ERROR(Fill());
  out->append(buf_, 0, n);
  buf_.erase(0, n);
  return Status();
}

Result<HttpResponse> HttpClient::ReadResponse(bool head) {
  HttpResponse resp;
  while (true) {
    OX_ASSIGN_OR_RETURN(std::string status_line, ReadLine());
    // "HTTP/1.1 200 OK"
    auto parts = Split(status_line, ' ');
    if (parts.size() < 2 || !StartsWith(parts[0], "HTTP/1.")) {
      return Errorf("bad status line {}", Quote(status_line));
    }
    resp.status = std::stoi(parts[1]);
    // "HTTP/1.1 " takes 9 characters, so the search starts at the status code: in "HTTP/1.1 200
    // OK" it finds the space at 12, and the reason is "OK". Without a second space the reason is
    // empty.
    size_t sp = status_line.find(' ', 9);
    resp.reason = sp == std::string::npos ? "" : status_line.substr(sp + 1);
    // Drops the headers of an interim answer read in the previous turn.
    resp.headers.clear();
    while (true) {
      OX_ASSIGN_OR_RETURN(std::string line, ReadLine());
      if (line.empty()) break;
      size_t colon = line.find(':');
      if (colon == std::string::npos) return Errorf("bad header line {}", Quote(line));
      resp.headers.emplace_back(line.substr(0, colon),
                                std::string(TrimSpace(std::string_view(line).substr(colon + 1))));
    }
    if (resp.status >= 200 || resp.status == 101) break;  // skip interim answers
  }
  // These answers have no body even when they carry a Content-Length; reading on would wait for
  // bytes that do not come.
  if (head || resp.status == 204 || resp.status == 304) return resp;
  // Checked before Content-Length because chunked framing takes precedence in HTTP/1.1.
  if (EqualFold(resp.Header("Transfer-Encoding"), "chunked")) {
    resp.chunked = true;
    while (true) {
      OX_ASSIGN_OR_RETURN(std::string size_line, ReadLine());
      // The size is hexadecimal, so "1a" means 26 bytes. Parsing stops at the first other
      // character, which skips a chunk extension after ";".
      size_t size = std::stoul(size_line, nullptr, 16);
      if (size == 0) {
        while (true) {  // trailers
          OX_ASSIGN_OR_RETURN(std::string t, ReadLine());
          if (t.empty()) break;
        }
        break;
      }
      OX_RETURN_IF_ERROR(ReadExactly(size, &resp.body));
      std::string crlf;
      // Takes the CRLF that follows the chunk data; otherwise the next ReadLine would see an empty
      // size line.
      OX_RETURN_IF_ERROR(ReadExactly(2, &crlf));
    }
  } else if (resp.HasHeader("Content-Length")) {
    OX_RETURN_IF_ERROR(ReadExactly(std::stoul(resp.Header("Content-Length")), &resp.body));
  } else {
    // With neither framing header, only the close marks the end of the body, so the connection
    // cannot serve another request.
    OX_ASSIGN_OR_RETURN(resp.body, ReadUntilClose());
  }
  return resp;
}

Result<HttpResponse> HttpClient::Do(std::string_view method, std::string_view target,
                                    std::string_view body,
                                    const std::vector<std::string>& header_lines) {
  OX_RETURN_IF_ERROR(Send(method, target, body, header_lines));
  return ReadResponse(method == "HEAD");
}

Result<std::string> HttpClient::ReadRawUntil(std::string_view marker) {
  while (true) {
    size_t at = buf_.find(marker);
    if (at != std::string::npos) {
      std::string out = buf_.substr(0, at + marker.size());
      buf_.erase(0, at + marker.size());
      return out;
    }
    OX_RETURN_IF_ERROR(Fill());
  }
}

Result<std::string> HttpClient::ReadUntilClose() {
  while (true) {
    Status s = Fill();
    if (!s.ok()) {
      // A reset counts as a close, too. Other errors, a timeout among them, are returned, and the
      // bytes read so far stay in `buf_`.
      if (s.message() == "EOF" || StartsWith(s.message(), "read: Connection reset")) break;
      return s;
    }
  }
  return std::exchange(buf_, std::string());
}

bool HttpClient::WaitClosed(std::chrono::milliseconds wait) {
  auto saved = timeout_;
  // Bounds each wait inside ReadUntilClose, so a peer that keeps sending can extend the total.
  // Bytes received before the close are discarded.
  timeout_ = wait;
  auto rest = ReadUntilClose();
  timeout_ = saved;
  return rest.ok();
}

}  // namespace oxvane::testing
