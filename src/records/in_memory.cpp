/*
 * Compares, filters and sorts records held as JSON objects. CompareRecordValues sets the one order
 * that the filter operators build on, and SortRecordsInPlace follows the same order through keys
 * worked out beforehand. Nulls come first and equal each other, two values that both read as
 * numbers compare as numbers, and any other pair compares by printed text. EvaluateFilterNode
 * walks the filter tree and passes each leaf's column value to EvaluateFilterLeaf.
 */
#include "records/in_memory.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <optional>
#include <string>

#include "lib/base/strings.h"
#include "query/printed_key.h"

namespace oxvane::records {
namespace {

// Stands in for a key the record lacks, so a missing field behaves as a null one. It lives at
// namespace scope because ValueOf returns a reference to it.
const boost::json::value kNull;

const boost::json::value& ValueOf(const Record& r, std::string_view key) {
  const boost::json::value* v = r.if_contains(key);
  return v != nullptr ? *v : kNull;
}

// Accepts a text only if all of it is a number: "12" converts, "12px" does not. The sign is taken
// off first because from_chars refuses a leading plus.
std::optional<double> ParseWholeFloat(std::string_view s) {
  if (s.empty()) return std::nullopt;
  std::string_view body = s;
  bool neg = false;
  if (body.front() == '+' || body.front() == '-') {
    neg = body.front() == '-';
    body.remove_prefix(1);
  }
  std::string lower = ToLower(body);
  if (lower == "inf" || lower == "infinity") {
    return neg ? -HUGE_VAL : HUGE_VAL;
  }
  if (lower == "nan") return std::nan("");
  // One sign is already gone, so a second one, as in "+-1", is refused here; from_chars would
  // otherwise accept the minus. A lone sign leaves an empty body and is refused as well.
  if (body.empty() || body.front() == '+' || body.front() == '-') return std::nullopt;
  double d = 0;
  auto r = std::from_chars(body.data(), body.data() + body.size(), d, std::chars_format::general);
  if (r.ec == std::errc::result_out_of_range) {
    // Go's reader answers the overflowing text with ±Inf (and an error it still
    // counts as a number's text), underflow with 0.
    d = std::fabs(d) > 1 ? HUGE_VAL : 0;
  } else if (r.ec != std::errc() || r.ptr != body.data() + body.size()) {
    return std::nullopt;
  }
  return neg ? -d : d;
}

// A number as a long double, whose significand of at least 64 bits holds
// every 64-bit integer, signed or not, and every double exactly: keys beyond
// 2^53 and MySQL UNSIGNED values above INT64_MAX keep their order.
static_assert(std::numeric_limits<long double>::digits >= 64);
std::optional<long double> ExactNumber(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return static_cast<long double>(v.get_int64());
    case boost::json::kind::uint64:
      return static_cast<long double>(v.get_uint64());
    case boost::json::kind::double_:
      return static_cast<long double>(v.get_double());
    case boost::json::kind::string:
      if (auto d = ParseWholeFloat(std::string_view(v.get_string()))) return *d;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

}  // namespace

// Rounds 64-bit integers to the nearest double, so 2^53 and 2^53 + 1 become equal. Ordering goes
// through ExactNumber instead, which keeps them apart.
std::pair<double, bool> ToComparableFloat(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::int64:
      return {static_cast<double>(v.get_int64()), true};
    case boost::json::kind::uint64:
      return {static_cast<double>(v.get_uint64()), true};
    case boost::json::kind::double_:
      return {v.get_double(), true};
    case boost::json::kind::string: {
      auto d = ParseWholeFloat(std::string_view(v.get_string()));
      if (d) return {*d, true};
      return {0, false};
    }
    default:
      return {0, false};
  }
}

int CompareRecordValues(const boost::json::value& a, const boost::json::value& b) {
  if (a.is_null() && b.is_null()) return 0;
  if (a.is_null()) return -1;
  if (b.is_null()) return 1;
  std::optional<long double> na = ExactNumber(a);
  std::optional<long double> nb = ExactNumber(b);
  if (na && nb) {
    if (*na < *nb) return -1;
    if (*na > *nb) return 1;
    return 0;
  }
  // Reached when at least one side is not a number, so 10 against "abc" compares "10" with "abc".
  // Two numeric texts never get here: "10" and "9" compare as 10 and 9.
  std::string pa = query::PrintedKey(a);
  std::string pb = query::PrintedKey(b);
  int c = pa.compare(pb);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

bool EvaluateFilterLeaf(const boost::json::value& v, std::string_view op,
                        const boost::json::value& x) {
  std::optional<query::FilterOp> typed = query::ParseFilterOp(op);
  // An operator name that does not parse matches no record.
  return typed.has_value() && EvaluateFilterLeaf(v, *typed, x);
}

bool EvaluateFilterLeaf(const boost::json::value& v, query::FilterOp op,
                        const boost::json::value& x) {
  using query::FilterOp;
  switch (op) {
    case FilterOp::kEq:
      return CompareRecordValues(v, x) == 0;
    case FilterOp::kNeq:
      return CompareRecordValues(v, x) != 0;
    case FilterOp::kGt:
      return CompareRecordValues(v, x) > 0;
    case FilterOp::kGte:
      return CompareRecordValues(v, x) >= 0;
    case FilterOp::kLt:
      return CompareRecordValues(v, x) < 0;
    case FilterOp::kLte:
      return CompareRecordValues(v, x) <= 0;
    case FilterOp::kIn:
    case FilterOp::kNotIn: {
      // Without a list both operators are false, so here kNotIn is not the opposite of kIn. With
      // an empty list kIn is false and kNotIn true.
      if (!x.is_array()) return false;
      const auto& list = x.get_array();
      auto equal = [&](const boost::json::value& e) { return CompareRecordValues(v, e) == 0; };
      return op == FilterOp::kIn ? std::any_of(list.begin(), list.end(), equal)
                                 : std::none_of(list.begin(), list.end(), equal);
    }
    // A case-insensitive search for the pattern anywhere in the printed value; % and _ are
    // ordinary characters here.
    case FilterOp::kLike: {
      if (v.is_null()) return false;
      std::string pattern = x.is_string() ? UnicodeLower(std::string_view(x.get_string())) : "";
      return UnicodeLower(query::PrintedKey(v)).find(pattern) != std::string::npos;
    }
    case FilterOp::kIsNull:
      return v.is_null();
    case FilterOp::kIsNotNull:
      return !v.is_null();
  }
  return false;
}

bool EvaluateFilterNode(const Record& record, const query::FilterNode& node) {
  if (node.IsGroup()) {
    const auto& children = *node.children;
    // A group without children lets the record pass under either conjunction; any_of on an empty
    // list would otherwise make an empty OR reject it.
    if (children.empty()) return true;
    if (node.conjunction == "OR") {
      return std::any_of(children.begin(), children.end(),
                         [&](const query::FilterNode& c) { return EvaluateFilterNode(record, c); });
    }
    // Any conjunction other than the exact text "OR" is treated as AND.
    return std::all_of(children.begin(), children.end(),
                       [&](const query::FilterNode& c) { return EvaluateFilterNode(record, c); });
  }
  if (node.column.empty()) return true;
  return EvaluateFilterLeaf(ValueOf(record, node.column), node.op, node.value);
}

namespace {

// A value as CompareRecordValues sees it, worked out once for a sort.
struct SortKey {
  bool null = false;
  std::optional<long double> number;
  std::string printed;
};

SortKey KeyOf(const boost::json::value& v) {
  if (v.is_null()) return SortKey{.null = true, .number = std::nullopt, .printed = {}};
  return SortKey{.null = false, .number = ExactNumber(v), .printed = query::PrintedKey(v)};
}

int CompareKeys(const SortKey& a, const SortKey& b) {
  if (a.null || b.null) return a.null == b.null ? 0 : (a.null ? -1 : 1);
  if (a.number && b.number) return *a.number < *b.number ? -1 : (*a.number > *b.number ? 1 : 0);
  int c = a.printed.compare(b.printed);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

}  // namespace

void SortRecordsInPlace(Records& records, const std::vector<query::SortSpec>& sorts) {
  if (sorts.empty()) return;
  const size_t n = records.size();
  std::vector<SortKey> keys;
  // The keys lie in one flat array, record after record: with two sort columns, the second key of
  // record 3 is at 3 * 2 + 1 = 7.
  keys.reserve(n * sorts.size());
  for (const Record& r : records) {
    for (const auto& s : sorts) keys.push_back(KeyOf(ValueOf(r, s.column)));
  }
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  // Sorts indices, so the records themselves stay put and the key positions remain valid.
  // Descending order reverses the test rather than the result: nulls then come last, while records
  // equal in all columns still keep their original order.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    for (size_t k = 0; k < sorts.size(); ++k) {
      int c = CompareKeys(keys[a * sorts.size() + k], keys[b * sorts.size() + k]);
      if (c != 0) return sorts[k].desc ? c > 0 : c < 0;
    }
    return false;
  });
  Records sorted;
  sorted.reserve(n);
  // Each index occurs exactly once in order, so no record is moved from twice.
  for (size_t i : order) sorted.push_back(std::move(records[i]));
  records = std::move(sorted);
}

}  // namespace oxvane::records
