#pragma once

// Path patterns of custom endpoints, relative to /api/v1/scripts: "/" and
// segments separated by "/"; a segment is a literal (compared byte for byte),
// a parameter (":" and a name; any one segment) or, only as the last segment,
// the wildcard "*" (the remaining segments, none or more, joined with "/" under
// the name "*").

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"
#include "metastore/custom_endpoint_repo.h"

namespace oxvane::scripting {

// Every leading and trailing "/" stripped, then split at "/"; an empty rest
// gives no segments.
std::vector<std::string_view> SplitPattern(std::string_view s);

// Errors: "path_pattern must not contain empty segments (\"//\")", "\"*\" is only
// allowed as the last segment", "\":\" must be followed by a parameter name",
// "parameter name <quoted name> is used more than once".
Status ValidatePathPattern(std::string_view pattern);

// The parameters recorded when the path matches the pattern. A parameter
// segment takes any one segment, an empty one included, and a later parameter
// of the same name replaces an earlier one; ":" alone matches nothing; "*"
// anywhere but last is a literal.
std::optional<std::map<std::string, std::string>> MatchPattern(
    const std::vector<std::string_view>& pattern, const std::vector<std::string_view>& path);

// 2 with the wildcard, 1 with a parameter, else 0.
int SpecificityClass(const std::vector<std::string_view>& pattern);

struct EndpointMatch {
  const metastore::CustomEndpointWithScript* endpoint;
  std::map<std::string, std::string> params;
};

// The first (oldest, given the list order) matching endpoint of the lowest
// class, or nullopt.
std::optional<EndpointMatch> MatchEndpoint(
    const std::vector<metastore::CustomEndpointWithScript>& endpoints, std::string_view path);

}  // namespace oxvane::scripting
