/*
 * Turns a handler's status, headers and body writes into the bytes of one HTTP/1.x answer. Writes
 * pass TakesBody, which fixes the status at 200 if none was set, and gather in buf_; SendWhenFull
 * or Flush calls Commit, which picks the framing once, and SendChunk then empties buf_ under it.
 * Finish comes last: it ends a stream already begun or sends headers and body together. Both paths
 * build the head in AppendHeaderBlock, which may clear keep_alive_, so that flag is settled only
 * after Finish.
 */
#include "lib/http/conn_writer.h"

#include <charconv>
#include <ctime>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/strings.h"

namespace oxvane::http {
namespace {

// The Date header value, formatted at most once a second per thread.
std::string_view DateText() {
  thread_local std::time_t cached_at = 0;
  thread_local char text[40];
  thread_local size_t len = 0;
  std::time_t now = std::time(nullptr);
  // A length of 0 forces formatting on the first call and after a failed snprintf. The returned
  // view points into this thread's buffer, which a later call may rewrite, so it must be copied at
  // once.
  if (now != cached_at || len == 0) {
    static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    std::tm tm;
    gmtime_r(&now, &tm);
    int n = std::snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT",
                          kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900,
                          tm.tm_hour, tm.tm_min, tm.tm_sec);
    len = n > 0 ? static_cast<size_t>(n) : 0;
    cached_at = now;
  }
  return std::string_view(text, len);
}

// Refuses blanks, control characters, non-ASCII bytes and separators, so a name like "X: a" cannot
// distort the header line; AppendHeaderBlock drops such a field whole.
bool ValidFieldName(std::string_view name) {
  if (name.empty()) return false;
  for (char ch : name) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("()<>@,;:\\\"/[]?={}").find(ch) != std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// A header value as it may go on the wire: line breaks would let a value start
// a new header (or the body), so they become blanks.
void AppendFieldValue(std::string* out, std::string_view v) {
  for (char c : v) out->push_back(c == '\r' || c == '\n' ? ' ' : c);
}

void AppendNumber(std::string* out, size_t n) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, n);
  out->append(buf, r.ptr);
}

// The whole text must be one number: "42" gives 42, while "", "-1", "4x" or a value too large for
// size_t gives nullopt, which callers treat as no length declared.
std::optional<size_t> ParseLength(std::string_view s) {
  s = TrimSpace(s);
  size_t n = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return n;
}

}  // namespace

Headers& ConnWriter::Header() {
  if (status_ == 0) return headers_;
  if (!late_headers_) late_headers_ = headers_;
  return *late_headers_;
}

void ConnWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  if (status < 100 || status > 999) {
    log::Printf("http: invalid WriteHeader code {}", status);
    status = 500;
  }
  status_ = status;
}

bool ConnWriter::BodyAllowed() const {
  // An unset status (0) also counts as below 200, so the status must be fixed before this is
  // asked.
  return !(status_ < 200 || status_ == 204 || status_ == 304);
}

bool ConnWriter::TakesBody(size_t n) {
  if (status_ == 0) WriteHeader(200);
  // Counted before the test below, because Finish announces this total for a HEAD request whose
  // bytes are dropped.
  body_bytes_ += n;
  return !(head_ || !BodyAllowed() || broken_ || n == 0);
}

void ConnWriter::SendWhenFull() {
  // Exactly 65536 buffered bytes still wait, so Finish can send them with a length; one more
  // commits, and the next line then sends them at once.
  if (!committed_ && buf_.size() > kMaxBuffered) Commit();
  if (committed_ && buf_.size() >= kMaxBuffered) SendChunk(false);
}

void ConnWriter::Write(std::string_view data) {
  if (!TakesBody(data.size())) return;
  buf_.append(data);
  SendWhenFull();
}

void ConnWriter::WriteOwned(std::string data) {
  if (!buf_.empty()) return Write(data);
  if (!TakesBody(data.size())) return;
  buf_ = std::move(data);
  SendWhenFull();
}

void ConnWriter::Flush() {
  if (status_ == 0) WriteHeader(200);
  if (!committed_) Commit();
  if (!buf_.empty()) SendChunk(false);
}

void ConnWriter::Send(std::string_view a, std::string_view b) {
  if (broken_) return;
  if (!socket_->Write(a, b).ok()) broken_ = true;
}

void ConnWriter::AppendHeaderBlock(std::string* out, std::optional<size_t> content_length,
                                   bool chunked) {
  out->append("HTTP/1.1 ");
  AppendNumber(out, static_cast<size_t>(status_));
  out->push_back(' ');
  std::string_view text = StatusText(status_);
  if (text.empty()) {
    out->append("status code ");
    AppendNumber(out, static_cast<size_t>(status_));
  } else {
    out->append(text);
  }
  out->append("\r\n");
  bool has_date = false;
  for (const auto& [name, value] : headers_.fields()) {
    // The framing fields come only from the arguments, written below: a second length, or a length
    // beside chunked, would leave the end of the body ambiguous.
    if (!ValidFieldName(name) || EqualFold(name, "Transfer-Encoding") ||
        EqualFold(name, "Content-Length")) {
      continue;
    }
    if (EqualFold(name, "Connection")) {
      if (EqualFold(TrimSpace(value), "close")) keep_alive_ = false;
      continue;  // written below from the final decision
    }
    if (EqualFold(name, "Date")) has_date = true;
    out->append(name).append(": ");
    AppendFieldValue(out, value);
    out->append("\r\n");
  }
  if (!has_date) out->append("Date: ").append(DateText()).append("\r\n");
  if (content_length) {
    out->append("Content-Length: ");
    AppendNumber(out, *content_length);
    out->append("\r\n");
  }
  if (chunked) out->append("Transfer-Encoding: chunked\r\n");
  if (!keep_alive_) {
    out->append("Connection: close\r\n");
  } else if (version_ == 10) {
    // HTTP/1.0 closes by default, so staying open must be stated; HTTP/1.1 needs no such line.
    out->append("Connection: keep-alive\r\n");
  }
  out->append("\r\n");
}

void ConnWriter::Commit() {
  committed_ = true;
  std::optional<size_t> length;
  bool framed = !head_ && BodyAllowed();
  if (auto declared = ParseLength(headers_.Get("Content-Length"))) {
    length = declared;
    // A HEAD answer or a 304 announces a length but sends no body. Recording it here would make
    // Finish see a short body and close the connection.
    if (framed) declared_length_ = declared;
  } else if (framed) {
    if (version_ >= 11) {
      chunked_ = true;
    } else {
      keep_alive_ = false;  // the end of the body is the end of the connection
    }
  }
  std::string head;
  AppendHeaderBlock(&head, length, chunked_);
  // The connection decision is final once the headers are out.
  Send(head);
}

void ConnWriter::SendChunk(bool last) {
  if (chunked_) {
    std::string frame;
    // With "hello" buffered, frame is "5\r\n" and buf_ becomes "hello\r\n". An empty buffer gets
    // no size line, since a chunk of size 0 would end the body early.
    if (!buf_.empty()) {
      char hex[20];
      auto r = std::to_chars(hex, hex + sizeof hex, buf_.size(), 16);
      frame.append(hex, r.ptr).append("\r\n");
      buf_.append("\r\n");
    }
    if (last) buf_.append("0\r\n\r\n");
    Send(frame, buf_);
  } else if (declared_length_) {
    // With 10 declared, 8 sent and 5 buffered, room is 2 and three bytes are cut. The min keeps
    // the unsigned subtraction from wrapping.
    size_t room = *declared_length_ - std::min(sent_body_, *declared_length_);
    if (buf_.size() > room) {
      log::Line("http: wrote more than the declared Content-Length");
      buf_.resize(room);
      keep_alive_ = false;
    }
    sent_body_ += buf_.size();
    Send(buf_);
  } else {
    Send(buf_);
  }
  buf_.clear();
}

void ConnWriter::Finish() {
  if (finished_) return;
  finished_ = true;
  if (status_ == 0) WriteHeader(200);
  if (committed_) {
    SendChunk(true);
    // After a short body the client still waits for the missing bytes, and would take the next
    // answer for them if the connection stayed open.
    if (declared_length_ && sent_body_ != *declared_length_) keep_alive_ = false;
    return;
  }
  committed_ = true;
  std::optional<size_t> length;
  if (head_) {
    // A HEAD answer announces the length the GET would have, when known.
    length = ParseLength(headers_.Get("Content-Length"));
    // With no bytes written the length stays unannounced, as 0 might be wrong for the matching
    // GET.
    if (!length && body_bytes_ > 0) length = body_bytes_;
  } else if (BodyAllowed()) {
    // The real size replaces whatever Content-Length the handler set.
    length = buf_.size();
  } else if (status_ == 304) {
    length = ParseLength(headers_.Get("Content-Length"));
  }
  std::string out;
  out.reserve(512);
  AppendHeaderBlock(&out, length, false);
  Send(out, buf_);
}

}  // namespace oxvane::http
