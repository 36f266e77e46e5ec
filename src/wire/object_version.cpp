/*
 * Guards writes against stale copies by comparing the version a request names with the stored one.
 * CheckVersion asks IfMatch first, which tries the tags of the If-Match lines through TagMatches;
 * only a request without that header is judged by the body's `version`. SetETag writes the quoted
 * number that TagMatches reads back, so the two must change together.
 */
#include "wire/object_version.h"

#include <charconv>
#include <optional>
#include <string_view>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "wire/errors.h"

namespace oxvane::wire {
namespace {

Status Stale(int64_t stored) {
  return Fail(
      kVersionMismatch,
      fmt::format("the object was changed since it was read; it is now at version {}", stored));
}

// Whether one entity tag of an If-Match list names `stored`.
bool TagMatches(std::string_view tag, int64_t stored) {
  tag = TrimSpace(tag);
  if (tag == "*") return true;
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  // The size test keeps out a lone quote, which is both front and back and would make size() - 2
  // wrap below.
  if (tag.size() < 2 || tag.front() != '"' || tag.back() != '"') return false;
  tag = tag.substr(1, tag.size() - 2);
  int64_t v = 0;
  auto [end, ec] = std::from_chars(tag.data(), tag.data() + tag.size(), v);
  // The whole text between the quotes must be a number in range, so "7x" and "" match nothing.
  return ec == std::errc() && end == tag.data() + tag.size() && v == stored;
}

// nullopt when the request has no If-Match; else whether it matches.
std::optional<bool> IfMatch(const http::Request& req, int64_t stored) {
  if (!req.headers.Has("If-Match")) return std::nullopt;
  for (const std::string& line : req.headers.Values("If-Match")) {
    for (const std::string& tag : Split(line, ',')) {
      if (TagMatches(tag, stored)) return true;
    }
  }
  return false;
}

}  // namespace

Status CheckVersion(const http::Request& req, const BodyFields& body, int64_t stored) {
  // Once the header is present, the body's `version` is not read here, whatever its type.
  if (std::optional<bool> matched = IfMatch(req, stored)) {
    return *matched ? Status() : Stale(stored);
  }
  std::optional<int64_t> named;
  if (!body.Get("version", &named)) {
    return Fail(kInvalidBody, "json: cannot read version: expected an integer");
  }
  if (named && *named != stored) return Stale(stored);
  return Status();
}

Status CheckVersion(const http::Request& req, int64_t stored) {
  std::optional<bool> matched = IfMatch(req, stored);
  return !matched || *matched ? Status() : Stale(stored);
}

void SetETag(http::ResponseWriter& w, int64_t version) {
  w.Header().Set("ETag", fmt::format("\"{}\"", version));
}

}  // namespace oxvane::wire
