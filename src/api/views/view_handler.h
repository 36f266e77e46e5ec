#pragma once

// The saved-view endpoints: GET and POST /tables/{tableId}/views, PATCH and
// DELETE /views/{viewId}. Every write checks the whole view against its
// table's columns (tables::ValidateViewSettings) before storing it.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the table read
// guard on the listing and the administrator guard on the writes.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include <boost/describe.hpp>
#include <set>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "metastore/link_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"
#include "security/settings.h"
#include "tables/view_check.h"

namespace oxvane::handlers {

struct ViewSortAnswer {
  std::string col;
  bool desc = false;
};
BOOST_DESCRIBE_STRUCT(ViewSortAnswer, (), (col, desc))

struct ViewColumnAnswer {
  std::string column_id;
  bool visible = false;
};
BOOST_DESCRIBE_STRUCT(ViewColumnAnswer, (), (column_id, visible))

// The answer for a view; lists and objects are never null.
struct ViewAnswer {
  std::string id;
  std::string meta_table_id;
  std::string name;
  std::string view_type;
  bool is_default = false;
  int64_t position = 0;
  json::Value filters;
  std::vector<ViewSortAnswer> sorts;
  std::vector<std::string> group_by;
  std::optional<int64_t> page_size;
  std::map<std::string, std::string> summaries;
  std::vector<ViewColumnAnswer> columns;
  std::map<std::string, std::string> module_config;
  std::string created_at;
  std::string updated_at;

  static ViewAnswer Of(const metastore::View& view);
};
BOOST_DESCRIBE_STRUCT(ViewAnswer, (),
                      (id, meta_table_id, name, view_type, is_default, position, filters, sorts,
                       group_by, page_size, summaries, columns, module_config, created_at,
                       updated_at))

class ViewHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    metastore::ViewRepo& views;
    // Null: link targets are not offered to the view modules.
    metastore::LinkDefRepo* links = nullptr;
    // Null: no view-module registry (module settings of every type dropped).
    const tables::ViewModuleRegistry* view_modules = nullptr;
    // The IDs of the document templates bound to a table; empty: no document
    // host (template references are not checked).
    std::function<Result<std::set<std::string>>(const Context&, std::string_view table_id)>
        templates{};
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit ViewHandler(Deps deps);
  ViewHandler(const ViewHandler&) = delete;
  ViewHandler& operator=(const ViewHandler&) = delete;

  // GET /tables/{tableId}/views: {"views": [...]}, creating the default view
  // when the table has none.
  Status List(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/views: 201 with the stored view.
  Status Create(http::Request& req, http::ResponseWriter& w);
  // PATCH /views/{viewId}: 200 with the view as stored afterwards. The read,
  // the merge and the write are one write turn, so concurrent updates of
  // other fields of the view all stay.
  Status Update(http::Request& req, http::ResponseWriter& w);
  // DELETE /views/{viewId}: 204; the default view is refused.
  Status Delete(http::Request& req, http::ResponseWriter& w);

 private:
  // The view of the path's viewId read through `views`: 404 `not_found` "view
  // not found", 500 `lookup_failed`.
  Result<metastore::View> PathView(const http::Request& req,
                                   const metastore::ViewRepo& views) const;
  Result<tables::ViewSettings> Check(const Context& ctx, std::string_view table_id,
                                     const tables::ViewSettings& view) const;

  Deps d_;
};

}  // namespace oxvane::handlers
