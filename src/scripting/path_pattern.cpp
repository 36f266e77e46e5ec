/*
 * Splits endpoint patterns and request paths into segments the same way, then compares them one by
 * one. MatchEndpoint tries the whole list and uses SpecificityClass to choose among the patterns
 * that match. The segments are views, so the strings they were split from must outlive them.
 */
#include "scripting/path_pattern.h"

#include <set>

#include "lib/base/strings.h"

namespace oxvane::scripting {

std::vector<std::string_view> SplitPattern(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  std::vector<std::string_view> out;
  if (s.empty()) return out;
  size_t start = 0;
  for (;;) {
    // Only the outer slashes were stripped, so an inner "//" yields an empty segment: "/a//b/"
    // gives "a", "", "b".
    size_t slash = s.find('/', start);
    if (slash == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, slash - start));
    start = slash + 1;
  }
}

Status ValidatePathPattern(std::string_view pattern) {
  std::vector<std::string_view> segs = SplitPattern(pattern);
  std::set<std::string_view> names;
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (seg.empty()) return Errorf("path_pattern must not contain empty segments (\"//\")");
    if (seg == "*" && i + 1 != segs.size()) {
      return Errorf("\"*\" is only allowed as the last segment");
    }
    // Literals need no further check; "*" inside a longer segment, as in "a*", is an ordinary
    // character.
    if (seg.front() != ':') continue;
    if (seg.size() == 1) return Errorf("\":\" must be followed by a parameter name");
    if (!names.insert(seg.substr(1)).second) {
      return Errorf("parameter name {} is used more than once", Quote(seg.substr(1)));
    }
  }
  return Status();
}

std::optional<std::map<std::string, std::string>> MatchPattern(
    const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path) {
  std::map<std::string, std::string> params;
  size_t i = 0;
  for (;; ++i) {
    if (i == pattern.size()) {
      if (i == path.size()) return params;
      return std::nullopt;
    }
    std::string_view seg = pattern[i];
    if (seg == "*" && i + 1 == pattern.size()) {
      std::string rest;
      for (size_t j = i; j < path.size(); ++j) {
        if (j > i) rest += '/';
        rest += path[j];
      }
      params["*"] = std::move(rest);
      return params;
    }
    if (i == path.size()) return std::nullopt;
    if (!seg.empty() && seg.front() == ':') {
      if (seg.size() == 1) return std::nullopt;  // a parameter without a name
      params[std::string(seg.substr(1))] = std::string(path[i]);
    } else if (seg != path[i]) {
      return std::nullopt;
    }
  }
}

int SpecificityClass(const std::vector<std::string_view>& pattern) {
  int cls = 0;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == "*" && i + 1 == pattern.size()) return 2;
    if (pattern[i].size() > 1 && pattern[i].front() == ':') cls = 1;
  }
  return cls;
}

std::optional<EndpointMatch> MatchEndpoint(
    const std::vector<metastore::CustomEndpointWithScript>& endpoints, std::string_view path) {
  const std::vector<std::string_view> segs = SplitPattern(path);
  std::optional<EndpointMatch> best;
  // One above the highest class, so the first match is always taken.
  int best_class = 3;
  for (const auto& ep : endpoints) {
    std::vector<std::string_view> pat = SplitPattern(ep.path_pattern);
    std::optional<std::map<std::string, std::string>> params = MatchPattern(pat, segs);
    if (!params) continue;
    const int cls = SpecificityClass(pat);
    if (cls < best_class) {
      best_class = cls;
      // Points into `endpoints`; the caller's list must outlive the match.
      best = EndpointMatch{&ep, std::move(*params)};
    }
  }
  return best;
}

}  // namespace oxvane::scripting
