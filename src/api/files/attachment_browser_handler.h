#pragma once

// The file library under /api/v1/attachment-files: every stored file once,
// with the cells that hold it, searched and paged; uploads without a cell,
// serving, and deletion for good. Files that sit only in tables denied to the
// caller are hidden from them, and so are the cells in such tables.
//
// Built once at start from its Deps and shared by every request thread; keeps
// no state of its own. The router requires a signed-in caller, and an
// administrator for uploads and deletions.

#include "lib/http/http.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "metastore/effective_permission.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "storage/store.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

class AttachmentBrowserHandler {
 public:
  struct Deps {
    metastore::AttachmentFileRepo& files;
    storage::Store& storage;
    metastore::TablePermissionRepo& table_permissions;
    metastore::GroupTablePermissionRepo& group_table_permissions;
    // An "attachment" module may decide uploads; null: none.
    const modulehost::Registry* modules = nullptr;
  };

  explicit AttachmentBrowserHandler(Deps deps) : d_(std::move(deps)) {}
  AttachmentBrowserHandler(const AttachmentBrowserHandler&) = delete;
  AttachmentBrowserHandler& operator=(const AttachmentBrowserHandler&) = delete;

  // GET /attachment-files: {"entries","total","mime_types"}.
  Status List(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  // POST /attachment-files: 201, the new entry.
  Status Upload(http::Request& req, http::ResponseWriter& w);
  // GET /attachment-files/{fileId} and /thumbnail.
  Status ServeFile(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  Status ServeFileThumbnail(http::Request& req, http::ResponseWriter& w,
                            const metastore::User& caller);
  // DELETE /attachment-files/{fileId}: 204.
  Status Delete(http::Request& req, http::ResponseWriter& w);

 private:
  // The path's file, when the caller may see it: 404 "attachment file not
  // found" for unknown and hidden files alike.
  Result<metastore::AttachmentFile> RequireFileAccess(const http::Request& req,
                                                      const metastore::User& caller) const;

  Deps d_;
};

}  // namespace oxvane::handlers
