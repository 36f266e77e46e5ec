/*
 * Gives handlers access to a request's parameters, query, cookies, body and client address. Query
 * and cookie lookups parse the raw text again on each call and cache nothing, so they follow
 * changes to raw_query and the headers. ReadBody draws its bytes through ReadSome, which keeps the
 * remaining limit and the count of bytes read; SetBody resets that count but leaves the limits,
 * which LimitBody can only tighten.
 */
#include <algorithm>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace oxvane::http {
namespace {

class StringBodySource : public BodySource {
 public:
  explicit StringBodySource(std::string body) : body_(std::move(body)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // pos_ never passes the size, so this cannot wrap; at the end k is 0, which readers take as
    // the end of the body.
    size_t k = std::min(n, body_.size() - pos_);
    std::memcpy(buf, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }

 private:
  std::string body_;
  size_t pos_ = 0;
};

// Calls fn(key, value) for every well-formed pair of a query string, in order.
// Pairs holding ";" or a bad escape are skipped, as common servers do.
template <typename Fn>
void ForEachQueryPair(std::string_view query, Fn fn) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    auto key = QueryUnescape(pair.substr(0, eq));
    if (!key) continue;
    // A key without "=" gets an empty value: "a&b=1" yields (a, "") and then (b, "1").
    auto value =
        QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!value) continue;
    // A false return from fn ends the walk, so a lookup can stop at its first match.
    if (!fn(*key, *value)) return;
  }
}

bool IsTokenChar(unsigned char c) {
  if (c <= 0x20 || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

bool IsCookieValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

// Both views point into the parsed header line and must not outlive it; Cookie() copies the value
// out for that reason.
struct CookiePair {
  std::string_view name;
  std::string_view value;
};

// The well-formed cookies of one Cookie header value; malformed ones are skipped.
std::vector<CookiePair> ParseCookieLine(std::string_view line) {
  std::vector<CookiePair> out;
  // For "a=1;" the second round starts at 4, the size, finds an empty part and moves start to 5,
  // which ends the loop.
  for (size_t start = 0; start <= line.size();) {
    size_t semi = line.find(';', start);
    if (semi == std::string_view::npos) semi = line.size();
    std::string_view part = TrimSpace(line.substr(start, semi - start));
    start = semi + 1;
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view name = TrimSpace(part.substr(0, eq));
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) {
          return IsTokenChar(static_cast<unsigned char>(c));
        })) {
      continue;
    }
    // The length check keeps a lone quote from counting as both ends; it stays in the value and
    // the byte check below rejects the cookie.
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
      value = value.substr(1, value.size() - 2);
    }
    if (!std::all_of(value.begin(), value.end(),
                     [](char c) { return IsCookieValueByte(static_cast<unsigned char>(c)); })) {
      continue;
    }
    out.push_back({name, value});
  }
  return out;
}

}  // namespace

std::unique_ptr<BodySource> StringBody(std::string body) {
  return std::make_unique<StringBodySource>(std::move(body));
}

std::string Request::Param(std::string_view name) const {
  auto it = params.find(std::string(name));
  return it == params.end() ? std::string() : it->second;
}

std::string Request::Query(std::string_view name) const {
  std::string found;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k != name) return true;
    found = std::move(v);
    return false;
  });
  return found;
}

bool Request::HasQuery(std::string_view name) const {
  bool found = false;
  ForEachQueryPair(raw_query, [&](const std::string& k, const std::string&) {
    // Tells "?a=" from a missing a, which Query() answers alike with an empty string.
    found = k == name;
    return !found;
  });
  return found;
}

std::vector<std::string> Request::QueryValues(std::string_view name) const {
  std::vector<std::string> out;
  ForEachQueryPair(raw_query, [&](const std::string& k, std::string& v) {
    if (k == name) out.push_back(std::move(v));
    return true;
  });
  return out;
}

std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (const auto& [k, v] : headers.fields()) {
    if (!EqualFold(k, "Cookie")) continue;
    for (const auto& c : ParseCookieLine(v)) {
      if (c.name == name) return std::string(c.value);
    }
  }
  return std::nullopt;
}

// Rebuilds what remains as a single Cookie header, so several headers are merged and malformed
// cookies are dropped too. The text is copied into kept before Del, because the parsed views point
// into the headers.
void Request::RemoveCookie(std::string_view name) {
  std::string kept;
  for (const auto& [k, v] : headers.fields()) {
    if (!EqualFold(k, "Cookie")) continue;
    for (const auto& c : ParseCookieLine(v)) {
      if (c.name == name) continue;
      if (!kept.empty()) kept.append("; ");
      kept.append(c.name).push_back('=');
      // The parser strips quotes, so values with a space or comma get them back: a="x y" keeps its
      // form.
      bool quote = c.value.find_first_of(" ,") != std::string_view::npos;
      if (quote) kept.push_back('"');
      kept.append(c.value);
      if (quote) kept.push_back('"');
    }
  }
  headers.Del("Cookie");
  if (!kept.empty()) headers.Add("Cookie", std::move(kept));
}

void Request::SetBody(std::unique_ptr<BodySource> body, int64_t content_length) {
  body_ = std::move(body);
  content_length_ = content_length;
  body_read_ = 0;
}

void Request::LimitBody(size_t max_bytes) {
  // Limits nest: the tighter of what the old one still allows and the new one.
  if (!limit_left_ || max_bytes < *limit_left_) limit_left_ = max_bytes;
  if (!body_limit_ || max_bytes < *body_limit_) body_limit_ = max_bytes;
}

Result<size_t> Request::ReadSome(char* buf, size_t n) {
  if (!body_ || n == 0) return size_t{0};
  if (limit_left_ && *limit_left_ == 0) {
    // At the limit: one more byte means the body is too large.
    char probe;
    OX_ASSIGN_OR_RETURN(size_t got, body_->Read(&probe, 1));
    // A body exactly as long as the limit ends normally here.
    if (got == 0) return size_t{0};
    return Status::Of(kErrBodyTooLarge);
  }
  // Asking for no more than what is left keeps the subtraction below from wrapping.
  if (limit_left_) n = std::min(n, *limit_left_);
  OX_ASSIGN_OR_RETURN(size_t got, body_->Read(buf, n));
  if (limit_left_) *limit_left_ -= got;
  body_read_ += got;
  return got;
}

Result<std::string> Request::ReadBody(size_t max_bytes) {
  std::string out;
  size_t cap = max_bytes;
  if (limit_left_) cap = std::min(cap, *limit_left_);
  // A negative length means undeclared. Otherwise only the unread part counts: 1000 declared with
  // 300 read leaves 700, which fails against a cap of 500.
  if (content_length_ >= 0) {
    size_t left =
        static_cast<size_t>(content_length_) - std::min<size_t>(body_read_, content_length_);
    // A declared length beyond the cap can only end in a failure; say so before
    // reading (and buffering) anything.
    if (left > cap) return Status::Of(kErrBodyTooLarge);
    out.reserve(left + 1);  // + 1: the read that sees the end needs room too
  }
  constexpr size_t kStep = 16 * 1024;
  while (true) {
    // room must never be 0: ReadSome would return 0 for it, and the loop would take that for the
    // end of the body. Once the reserved space is full, the buffer grows by kStep.
    size_t room = out.capacity() > out.size() ? out.capacity() - out.size() : kStep;
    size_t old = out.size();
    out.resize(old + room);
    auto got = ReadSome(out.data() + old, room);
    if (!got.ok()) return got.status();
    out.resize(old + *got);
    if (*got == 0) break;
    // Needed for undeclared lengths, which skip the check above; the buffer may pass max_bytes by
    // part of one read before this fails.
    if (out.size() > max_bytes) return Status::Of(kErrBodyTooLarge);
  }
  return out;
}

std::string_view HostOfAddress(std::string_view addr) {
  if (StartsWith(addr, "[")) {
    size_t close = addr.find(']');
    if (close == std::string_view::npos || close + 1 >= addr.size() || addr[close + 1] != ':') {
      return addr;
    }
    return addr.substr(1, close - 1);
  }
  size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos) return addr;
  std::string_view h = addr.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return addr;  // IPv6 without brackets
  return h;
}

std::string ClientAddress(const Request& req, bool trust_proxy_headers) {
  if (trust_proxy_headers) {
    std::vector<std::string> lines = req.headers.Values("X-Forwarded-For");
    if (!lines.empty()) {
      // Only the last entry of the last header counts, since a proxy appends the peer it saw: "a,
      // b" gives "b". An empty last entry falls back to the connection's own address.
      std::string_view line = lines.back();
      size_t comma = line.rfind(',');
      std::string_view last =
          TrimSpace(comma == std::string_view::npos ? line : line.substr(comma + 1));
      if (!last.empty()) return std::string(last);
    }
  }
  return std::string(HostOfAddress(req.remote_addr));
}

}  // namespace oxvane::http
