/*
 * Converts sort keys to JSON and back. The list functions go element by element through the
 * single-key ones and keep the order; the first element that cannot be read ends the whole read
 * with its error.
 */
#include "query/sort.h"

#include <boost/json.hpp>

#include "lib/base/strings.h"

namespace oxvane::query {
namespace {

namespace bj = boost::json;

Status SortTypeError(std::string_view key, std::string_view want) {
  return Errorf("json: cannot unmarshal into sort key {} of type {}", Quote(key), want);
}

}  // namespace

bj::value SortSpecToJson(const SortSpec& sort) {
  return bj::object{{"Column", sort.column}, {"Desc", sort.desc}};
}

bj::value SortsToJson(const std::vector<SortSpec>& sorts) {
  bj::array out;
  out.reserve(sorts.size());
  for (const auto& s : sorts) out.push_back(SortSpecToJson(s));
  return out;
}

Result<SortSpec> SortSpecFromJson(const bj::value& v) {
  // Whatever the object leaves out keeps its default: an empty column name, ascending.
  SortSpec sort;
  if (v.is_null()) return sort;
  if (!v.is_object()) return Status::Error("json: cannot unmarshal non-object into a sort key");
  // Members are taken in the object's order, so with {"Column":"a","column":"b"} the later one
  // wins and the name is b.
  for (const auto& [k, member] : v.get_object()) {
    // The two names differ even without regard to case, so a folded match
    // is the whole matching rule here.
    if (member.is_null()) continue;
    if (EqualFold(k, "Column")) {
      if (!member.is_string()) return SortTypeError("Column", "string");
      sort.column = std::string(member.get_string());
    } else if (EqualFold(k, "Desc")) {
      if (!member.is_bool()) return SortTypeError("Desc", "bool");
      sort.desc = member.get_bool();
    }
  }
  return sort;
}

Result<std::vector<SortSpec>> SortsFromJson(const bj::value& v) {
  std::vector<SortSpec> sorts;
  if (v.is_null()) return sorts;
  if (!v.is_array()) return Status::Error("json: cannot unmarshal non-array into a sort list");
  sorts.reserve(v.get_array().size());
  for (const auto& el : v.get_array()) {
    // A null element adds a default key instead of being skipped, so positions still match the
    // array.
    OX_ASSIGN_OR_RETURN(SortSpec s, SortSpecFromJson(el));
    sorts.push_back(std::move(s));
  }
  return sorts;
}

}  // namespace oxvane::query
