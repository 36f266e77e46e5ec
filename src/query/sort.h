#pragma once

// One key of a record sort order, and its JSON form.
//
// A sort key has no JSON names of its own: wherever it is stored or exchanged
// (saved views, the schema document) it is the object {"Column": text,
// "Desc": boolean}. Reading matches keys exactly first, else without regard to
// letter case, and ignores unknown keys.

#include <string>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/result.h"

namespace oxvane::query {

struct SortSpec {
  std::string column;  // the column name as the caller resolved it
  bool desc = false;   // descending when true

  bool operator==(const SortSpec&) const = default;
};

boost::json::value SortSpecToJson(const SortSpec& sort);
boost::json::value SortsToJson(const std::vector<SortSpec>& sorts);

// Reads one {"Column","Desc"} object; null gives the zero SortSpec. Fails when
// the value is not an object or a key holds the wrong JSON type.
Result<SortSpec> SortSpecFromJson(const boost::json::value& v);
// Reads an array of such objects; null gives an empty list.
Result<std::vector<SortSpec>> SortsFromJson(const boost::json::value& v);

}  // namespace oxvane::query
