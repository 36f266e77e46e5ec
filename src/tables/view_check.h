#pragma once

// The check of a saved view's settings against its table: every filter, sort,
// grouping and summary names a column (by effective name) that may be used
// that way, every column-list entry a column ID of the table, and the module
// settings suit the view type. The checked settings are what gets stored.
//
// Pure over the data it is given, apart from the view-module and template
// look-ups passed in; safe from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "metastore/link_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"
#include "query/filter.h"
#include "query/sort.h"
#include "schema/ui_type.h"

namespace oxvane::tables {

inline constexpr int kMaxFilterDepth = 5;

// The settings of a view as a request states them (or an update merges them).
struct ViewSettings {
  std::string view_type{};
  query::FilterNode filters{};
  std::vector<query::SortSpec> sorts{};
  std::vector<std::string> group_by{};
  std::map<std::string, std::string> summaries{};
  std::vector<metastore::ViewColumn> columns{};
  std::map<std::string, std::string> module_config{};
};

// What a view module's settings check may know of the table's columns, all by
// column ID.
struct ViewColumnFacts {
  std::string table_id{};
  std::map<std::string, std::string> kinds{};
  std::map<std::string, std::string> formats{};
  std::map<std::string, schema::ColumnUIType> ui_types{};
  // Foreign-key targets, then both sides of every link definition.
  std::map<std::string, std::string> targets{};
  // IDs of the document templates bound to the table; absent: not checked.
  std::optional<std::set<std::string>> templates{};
};

// One loaded view module as the check sees it.
class ViewModule {
 public:
  virtual ~ViewModule() = default;
  // The normalised settings, or the error that refuses them.
  virtual Result<std::map<std::string, std::string>> ValidateConfig(
      const std::map<std::string, std::string>& settings, const ViewColumnFacts& facts) const = 0;
};

// The view modules by view type; fixed after start.
class ViewModuleRegistry {
 public:
  virtual ~ViewModuleRegistry() = default;
  // The module for `view_type`, or nullptr.
  virtual const ViewModule* Lookup(std::string_view view_type) const = 0;
};

// The template IDs of the table, or the listing's error.
using TemplateLister = std::function<Result<std::set<std::string>>()>;

// Checks a filter tree against the columns that may be filtered: a leaf
// without column becomes the empty filter; a leaf's column must be in
// `filterable` ("unknown filter column: <quoted name>"; the operator was
// checked when the tree was read); a node below kMaxFilterDepth fails with
// "filter nesting exceeds maximum depth of 5"; a tree of more than
// query::kMaxFilterConditions conditions with "filter has more than the
// maximum of 256 conditions". Returns the checked tree.
Result<query::FilterNode> ValidateFilterNode(const query::FilterNode& node,
                                             const std::set<std::string, std::less<>>& filterable,
                                             int depth = 0);

// Checks summaries: each key in `summarisable` ("unknown summary column: <quoted name>"),
// each function exactly "SUM", "COUNT", "AVG", "MIN" or "MAX" ("unsupported
// aggregate function: <quoted function>"). Keys are checked in ascending order.
Result<std::map<std::string, std::string>> ValidateSummaries(
    const std::map<std::string, std::string>& summaries,
    const std::set<std::string, std::less<>>& summarisable);

// Ranges that no listing could honour: "position must not be negative",
// "page_size must be at least 1"; absent values pass.
Status CheckViewRanges(std::optional<int64_t> position, std::optional<int64_t> page_size);

struct ViewCheckInputs {
  std::string table_id{};
  std::vector<metastore::MetaColumn> columns{};  // every column of the table
  // The table's link definitions; absent when there is no link store.
  std::optional<std::vector<metastore::LinkDef>> link_defs{};
  const ViewModuleRegistry* modules = nullptr;  // null: no registry
  TemplateLister templates{};                   // empty: no document host
};

// The whole check, first failure wins, in the order filters, sorts
// ("unknown sort column: <quoted name>"), group_by ("unknown group_by column: <quoted name>"),
// summaries, column list ("unknown column id: <quoted id>"), module settings. Sorts and
// grouping take physical and auto-number columns; filters also lookup and
// links columns; summaries any column. Module settings: dropped for "grid" or
// no type, and when there is no registry; checked by the registered module
// (after listing the templates: "list document templates: ..."); kept unchecked
// for a type without module.
Result<ViewSettings> ValidateViewSettings(const ViewSettings& view, const ViewCheckInputs& in);

}  // namespace oxvane::tables
