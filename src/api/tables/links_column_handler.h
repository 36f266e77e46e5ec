#pragma once

// POST /api/v1/tables/{tableId}/columns/links: a links column on the path's
// table and one on the target table, over a new junction table that it creates
// in the user database or over an existing one.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the
// administrator guard in front. The name checks and everything after them run
// in the data source's structure turn, or under its structure lock when the
// junction table exists already.

#include <string>

#include "datasource/sources.h"
#include "datasource/structure_changes.h"
#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"
#include "metastore/computed_column_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/meta_repo.h"
#include "security/settings.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

class LinksColumnHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    // The table's database.
    const datasource::Sources& sources;
    metastore::AuditLogRepo& audit_repo;
    // The link definitions an existing junction table is checked against.
    metastore::LinkDefRepo& links;
    // The links pair with its definition.
    metastore::ComputedColumnRepo& column_writes;
    // The turns of structure changes and synchronisations.
    datasource::StructureChanges& structure;
    // Field-type modules that may name native types of the junction's key
    // columns; null: none.
    const modulehost::Registry* modules = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit LinksColumnHandler(Deps deps);
  LinksColumnHandler(const LinksColumnHandler&) = delete;
  LinksColumnHandler& operator=(const LinksColumnHandler&) = delete;

  // POST /tables/{tableId}/columns/links: 201 column answer of the side-A
  // column; a new junction table, or an existing one, in the user database.
  Status AddLinksColumn(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
