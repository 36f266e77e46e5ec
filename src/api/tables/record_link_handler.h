#pragma once

// The link routes of a record under /api/v1/tables/{tableId}/records/{pk}/links:
// one junction row of a links column added or removed.
//
// Built once at start from its Deps and shared by every request thread; it
// keeps no state of its own. The router puts the signed-in and write-permission
// guards in front for the path's table; read permission on the linked table is
// checked here.

#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/table_permission_repo.h"
#include "recordstore/record_store.h"
#include "security/settings.h"

namespace oxvane::handlers {

class RecordLinkHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    // Resolves the path's table for the write (the record-write gate).
    const recordstore::RecordStore& store;
    metastore::LinkDefRepo& link_defs;
    metastore::TablePermissionRepo& table_permissions;
    metastore::GroupTablePermissionRepo& group_table_permissions;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit RecordLinkHandler(Deps deps);
  RecordLinkHandler(const RecordLinkHandler&) = delete;
  RecordLinkHandler& operator=(const RecordLinkHandler&) = delete;

  // POST /tables/{tableId}/records/{pk}/links/{columnId}
  Status AddLink(http::Request& req, http::ResponseWriter& w);
  // DELETE /tables/{tableId}/records/{pk}/links/{columnId}/{targetId}
  Status RemoveLink(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
