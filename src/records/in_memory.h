#pragma once

// Filtering, sorting and paging of records in memory, for record lists that
// filter or sort by a formula column (which the database knows nothing of).
// Records here carry effective names and their computed values.

#include <chrono>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "query/filter.h"
#include "query/filter_op.h"
#include "query/sort.h"
#include "records/record.h"

namespace oxvane::records {

// The most rows the in-memory path reads; a table with more is refused rather
// than judged on part of its rows.
inline constexpr int64_t kInMemoryRowLimit = 1000000;
// The most bytes of values (json::ValueBytes) its records may hold, stored and
// computed ones together, and the longest it may take to read and compute
// them; a table that needs more is refused too.
inline constexpr size_t kInMemoryBytes = size_t{256} << 20;
inline constexpr std::chrono::milliseconds kInMemoryTimeLimit{15000};
// How many requests may hold the in-memory path's records at once, process-wide,
// so that together they take at most this many times kInMemoryBytes however
// many connections sort by a formula; a request waits for its turn within its
// time limit.
inline constexpr int kInMemoryRunsAtOnce = 4;

// Whether the record passes the filter node (a group without children and a
// leaf without a column pass everything; "OR" exactly joins with OR, anything
// else with AND).
bool EvaluateFilterNode(const Record& record, const query::FilterNode& node);
// One leaf: `v` the record's value (null when missing), `x` the operand.
// An operator text that is no operator passes nothing.
bool EvaluateFilterLeaf(const boost::json::value& v, std::string_view op,
                        const boost::json::value& x);
bool EvaluateFilterLeaf(const boost::json::value& v, query::FilterOp op,
                        const boost::json::value& x);
// Null first; numbers (and numeric text) by value; everything else by printed
// form, byte by byte. -1, 0 or 1.
int CompareRecordValues(const boost::json::value& a, const boost::json::value& b);
// Integers (signed and unsigned), floats and text that reads whole as a float
// count as numeric.
std::pair<double, bool> ToComparableFloat(const boost::json::value& v);
// A stable sort by the entries in order (names are record keys), comparing as
// CompareRecordValues does; each record's sort values are printed once.
void SortRecordsInPlace(Records& records, const std::vector<query::SortSpec>& sorts);

}  // namespace oxvane::records
