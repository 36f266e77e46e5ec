#pragma once

// The parameters of the record routes: which columns of a table may be used
// for what, the parsers and validators of `sort`, `where`, `group_by`,
// `summary`, `fields`, `limit` and `offset`, and the translation of effective
// names into database column names.
//
// Everything here is a pure function of its inputs; a TableColumns is built
// once per request from the table's column list and only read afterwards.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "metastore/meta_repo.h"
#include "query/aggregate_fn.h"
#include "query/filter.h"
#include "query/sort.h"
#include "records/record.h"

namespace oxvane::records {

using NameSet = std::set<std::string, std::less<>>;

inline constexpr int kMaxFilterDepth = 5;
inline constexpr int64_t kDefaultPageSize = 100;
inline constexpr int64_t kMaxPageSize = 1000;

// Which parameters accept which columns: the record list also sorts and
// filters by formula columns (in memory); the CSV export does not.
enum class Purpose { kList, kExport };

// One table's columns and what each may be used for, by effective name.
struct TableColumns {
  std::vector<metastore::MetaColumn> all;  // display order
  std::map<std::string, const metastore::MetaColumn*, std::less<>> by_effective;
  std::map<std::string, std::string, std::less<>> column_of;  // effective -> column name
  NameSet sortable, filterable, groupable, summarizable;
  NameSet formulas;                       // effective names of formula columns
  std::vector<std::string> real_columns;  // column names of the real columns, display order
  // Some column needs the evaluator on every full read: a computed column or
  // a foreign key (its label).
  bool needs_compute = false;

  // `all` is moved in; the maps point into it, so the value must not be copied
  // (use it where it was built).
  static TableColumns Build(std::vector<metastore::MetaColumn> all, Purpose purpose);
  TableColumns() = default;
  TableColumns(const TableColumns&) = delete;
  TableColumns& operator=(const TableColumns&) = delete;
  TableColumns(TableColumns&&) = default;
  TableColumns& operator=(TableColumns&&) = default;
};

// limit: used when it parses as a decimal integer above 0, else the default;
// capped at 1000 either way (a default below 1 gives 100). offset: used when it
// parses and is above 0, else 0.
struct Page {
  int64_t limit = kDefaultPageSize;
  int64_t offset = 0;
};
Page ParsePagination(std::string_view limit, std::string_view offset,
                     std::optional<int64_t> default_limit);

// Comma-separated names, a leading "-" for descending; an empty value gives no
// sorts. "unknown sort column: <quoted name>".
Result<std::vector<query::SortSpec>> ParseSort(std::string_view value, const NameSet& sortable);
// Comma-separated names. "unknown group_by column: <quoted name>".
Result<std::vector<std::string>> ParseGroupBy(std::string_view value, const NameSet& groupable);
// Filter tree JSON, validated; an empty value gives the empty filter.
// "unsupported filter operator: <quoted operator>" as the tree reader gives it,
// "invalid where JSON: ..." for any other unreadable text, then the errors of
// ValidateFilterNode.
Result<query::FilterNode> ParseWhere(std::string_view value, const NameSet& filterable);
// "filter nesting exceeds maximum depth of <n>", "filter has more than the maximum of <n>
// conditions" (query::kMaxFilterConditions, counted at depth 0), "unknown filter column: <quoted
// name>". Leaves without a column become empty.
Result<query::FilterNode> ValidateFilterNode(const NameSet& names, int depth,
                                             const query::FilterNode& node);
// Requested summaries: effective name -> aggregate function.
using Summaries = std::map<std::string, query::AggregateFn>;

// A JSON object from name to "SUM", "COUNT", "AVG", "MIN" or "MAX"; an empty
// value gives none. "invalid summary JSON: ...", then ValidateSummaries.
Result<std::optional<Summaries>> ParseSummary(std::string_view value, const NameSet& summarizable);
// "unknown summary column: <quoted name>", "unsupported aggregate function: <quoted function>".
Result<Summaries> ValidateSummaries(const std::map<std::string, std::string>& summaries,
                                    const NameSet& names);

// Names replaced by their column names; unknown names are kept.
using NameMap = std::map<std::string, std::string, std::less<>>;
query::FilterNode TranslateFilterColumns(const NameMap& names, const query::FilterNode& node);
std::vector<query::SortSpec> TranslateSortColumns(const NameMap& names,
                                                  const std::vector<query::SortSpec>& sorts);
std::vector<std::string> TranslateGroupByColumns(const NameMap& names,
                                                 const std::vector<std::string>& group_by);

// Completes `sorts` to an order without ties, by effective names, so that
// pages cut from it with LIMIT and OFFSET partition the rows: every
// primary-key column the sorts do not name yet is appended ascending. A table
// without a primary key gets every real column instead (rows equal in all of
// them cannot be told apart), and the answer is false.
bool AddDefaultOrder(const TableColumns& columns, std::vector<query::SortSpec>* sorts);

bool FilterReferencesAny(const NameSet& names, const query::FilterNode& node);
bool SortReferencesAny(const NameSet& names, const std::vector<query::SortSpec>& sorts);

// The `fields` projection.
struct FieldSelection {
  NameSet set;                        // selected effective names
  std::vector<std::string> physical;  // column names of the selected real columns, once each
  bool needs_compute = false;         // a selected column is computed or a foreign key

  // Removes every key not selected; "_fk_display" keeps the selected labels
  // (and goes when none is left); "_fk_display_format" always goes.
  void Project(Record& record) const;
};
// "unknown field: <quoted name>"; an empty value (after trimming) gives no selection.
Result<std::optional<FieldSelection>> ParseFields(std::string_view value,
                                                  const TableColumns& columns);

// Renames the keys of columns with a display name to that name, column by
// column in the order given (a value moved onto a name replaces what is
// there); other keys stay as they are. Only the record's own keys.
void RenameColumnKeys(Record& record, const std::vector<metastore::MetaColumn>& columns);
// RenameColumnKeys, then the same inside "_fk_display" and
// "_fk_display_format" when they hold maps: the answer the record routes give.
void ApplyEffectiveColumnNames(Record& record, const std::vector<metastore::MetaColumn>& columns);

}  // namespace oxvane::records
