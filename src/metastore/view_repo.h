#pragma once

// Saved views: named ways of looking at one table (filter, sort order,
// grouping, page size, footer summaries, shown columns and the settings of the
// view module of the view's type), kept in meta_views.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "query/filter.h"
#include "query/sort.h"

namespace oxvane::metastore {

class WriteTurn;

inline const ErrorKind kErrViewNotFound{"view not found"};
inline const ErrorKind kErrDuplicateViewName{"a view with this name already exists for this table"};

// "grid", "cms", "kanban", "documents", "calendar", "wiki", "gantt".
const std::set<std::string_view>& ValidViewTypes();

// One entry of a view's column list.
struct ViewColumn {
  std::string column_id{};
  bool visible = false;  // false hides the column in this view

  bool operator==(const ViewColumn&) const = default;
};

// One saved view. The list and map fields are absent only when read from a row
// that stores JSON null; views written by this store read back with empty
// lists and maps.
struct View {
  std::string id{};
  std::string meta_table_id{};
  std::string name{};  // unique among the views of its table
  std::string view_type{};
  bool is_default = false;
  int64_t position = 0;
  query::FilterNode filters{};  // an empty node: no filter
  std::optional<std::vector<query::SortSpec>> sorts{};
  std::optional<std::vector<std::string>> group_by{};  // effective column names
  std::optional<int64_t> page_size{};
  std::optional<std::map<std::string, std::string>> summaries{};  // column -> aggregate
  std::optional<std::vector<ViewColumn>> columns{};
  std::optional<std::map<std::string, std::string>> module_config{};
  std::string created_at{};
  std::string updated_at{};
};

// Store of meta_views. Holds only the shared database handle; safe for
// concurrent use. It checks nothing inside filters, sorts, grouping, summaries,
// columns or module settings: callers validate those before writing.
class ViewRepo {
 public:
  explicit ViewRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // The table's views by position, then creation time.
  Result<std::vector<View>> ListForTable(const Context& ctx, std::string_view table_id) const;
  // Unlike other lookups, a missing view is the error kErrViewNotFound.
  Result<View> Get(const Context& ctx, std::string_view id) const;
  // Fills an empty ID (new UUID) and type ("grid"), stamps both times and
  // inserts the view. Errors: "unsupported view type <quoted type>" before any write;
  // kErrDuplicateViewName for any unique violation (name or ID taken).
  Result<View> Create(const Context& ctx, View view) const;
  // Rewrites everything but the table, the default flag and the creation time of
  // the view with view.id. An empty type is stored as it is. Errors:
  // "unsupported view type <quoted type>", kErrDuplicateViewName, kErrViewNotFound.
  Status Update(const Context& ctx, const View& view) const;
  // Deletes a view that is not the table's default; an unknown ID and the
  // default view both give kErrViewNotFound.
  Status Delete(const Context& ctx, std::string_view id) const;
  // The table's default view (found by its flag), created as "Standard" of
  // type "grid" when there is none; when an ordinary view already holds that
  // name, the default is named "Standard 2" (or the next free number). Two
  // callers racing for the creation both get the same view. Writes nothing
  // when a default exists.
  Result<View> EnsureDefault(const Context& ctx, std::string_view table_id) const;

 private:
  friend class WriteTurn;

  Result<std::optional<View>> FindDefault(const Context& ctx, std::string_view table_id) const;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
