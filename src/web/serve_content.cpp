/*
 * Answers a request with one in-memory file, in stages that can each end it. The If-Match and
 * If-None-Match headers are decided first, then the Range header is parsed and may be refused, and
 * what is left picks the body: the whole file, one stretch of it, or a multipart body built from
 * several. The headers are settled before the status is written, because the type and length
 * depend on that choice.
 */
#include "web/serve_content.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "web/byte_range.h"
#include "web/content_type.h"

namespace oxvane::web {
namespace {

// True when the comma-separated entity-tag list holds the wildcard.
bool ListsWildcard(std::string_view header) {
  // Items are trimmed after the split, so the wildcard is also found in a list such as "\"a\", *".
  for (const std::string& item : Split(header, ',')) {
    if (TrimSpace(item) == "*") return true;
  }
  return false;
}

bool IsGetOrHead(const http::Request& r) { return r.method == "GET" || r.method == "HEAD"; }

void FailPrecondition(http::ResponseWriter& w) {
  w.Header().Del("Cache-Control");
  w.WriteHeader(412);
}

// Decides the conditional headers; true when the answer has been sent. With no
// validators of their own the files only match the wildcard.
bool AnsweredByPreconditions(http::Request& r, http::ResponseWriter& w) {
  std::string if_match = r.headers.Get("If-Match");
  // No file has an entity tag that a listed one could equal, so a list without the wildcard fails.
  if (!if_match.empty() && !ListsWildcard(if_match)) {
    FailPrecondition(w);
    return true;
  }
  std::string if_none_match = r.headers.Get("If-None-Match");
  if (!if_none_match.empty() && ListsWildcard(if_none_match)) {
    if (!IsGetOrHead(r)) {
      FailPrecondition(w);
      return true;
    }
    // A 304 has no body, so the headers that would describe one are removed.
    w.Header().Del("Content-Type");
    w.Header().Del("Content-Length");
    w.WriteHeader(304);
    return true;
  }
  return false;
}

std::string NewBoundary() {
  // 30 random bytes become 60 hex digits, within the 70 characters that a multipart boundary may
  // have.
  std::string raw = SecureRandomBytes(30);
  std::string hex;
  hex.reserve(raw.size() * 2);
  for (unsigned char c : raw) fmt::format_to(std::back_inserter(hex), "{:02x}", c);
  return hex;
}

// The multipart/byteranges body of several stretches of `data`.
std::string MultipartBody(std::string_view data, const std::vector<ByteRange>& ranges,
                          std::string_view boundary, std::string_view part_type) {
  std::string body;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const ByteRange& range = ranges[i];
    // The line break before a boundary belongs to the boundary and not to the part before it, so
    // the first part goes without one.
    fmt::format_to(std::back_inserter(body),
                   "{}--{}\r\nContent-Range: {}\r\nContent-Type: {}\r\n\r\n", i == 0 ? "" : "\r\n",
                   boundary, range.ContentRange(data.size()), part_type);
    body.append(data.substr(range.start, range.length));
  }
  fmt::format_to(std::back_inserter(body), "\r\n--{}--\r\n", boundary);
  return body;
}

}  // namespace

void PlainError(http::ResponseWriter& w, int status, std::string_view text) {
  http::Headers& h = w.Header();
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  w.Write(text);
  w.Write("\n");
}

void ServeContent(http::Request& r, http::ResponseWriter& w, std::string_view name,
                  std::string_view data) {
  if (AnsweredByPreconditions(r, w)) return;

  http::Headers& h = w.Header();
  if (!h.Has("Content-Type")) h.Set("Content-Type", ContentTypeFor(name, data));
  std::string type = h.Get("Content-Type");

  // Without a validator the client's copy cannot be proven current, so a
  // conditional range request gets the whole file.
  std::string range_header = r.headers.Get("Range");
  if (!r.headers.Get("If-Range").empty() && IsGetOrHead(r)) range_header.clear();

  Result<std::vector<ByteRange>> parsed = ParseRange(range_header, data.size());
  std::vector<ByteRange> ranges;
  // A range that misses an empty file is let through with no ranges and ends as a 200 without
  // bytes.
  if (parsed.ok()) {
    ranges = std::move(parsed).value();
  } else if (!(parsed.status().Is(kErrNoOverlap) && data.empty())) {
    if (parsed.status().Is(kErrNoOverlap)) {
      h.Set("Content-Range", fmt::format("bytes */{}", data.size()));
    }
    h.Del("Cache-Control");
    PlainError(w, 416, parsed.status().message());
    return;
  }

  // Overlapping ranges that ask for more than the file are answered with the
  // file once rather than amplified.
  uint64_t asked = 0;
  // Two ranges of 60 bytes in a file of 100 ask for 120 and get the whole file; a sum of exactly
  // 100 is still served as ranges.
  for (const ByteRange& range : ranges) asked += range.length;
  if (asked > data.size()) ranges.clear();

  int status = 200;
  std::string multipart;
  std::string_view body = data;
  if (ranges.size() == 1) {
    status = 206;
    h.Set("Content-Range", ranges[0].ContentRange(data.size()));
    body = data.substr(ranges[0].start, ranges[0].length);
  } else if (ranges.size() > 1) {
    status = 206;
    std::string boundary = NewBoundary();
    // The parts carry the file's own type, read earlier, because the header's type is replaced on
    // the next line.
    multipart = MultipartBody(data, ranges, boundary, type);
    h.Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
    // The view points into multipart, which is declared outside this branch so that it still
    // exists at the final write.
    body = multipart;
  }

  h.Set("Accept-Ranges", "bytes");
  h.Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(status);
  if (r.method != "HEAD") w.Write(body);
}

}  // namespace oxvane::web
