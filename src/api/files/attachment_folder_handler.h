#pragma once

// The folders of the file library under /api/v1/attachment-folders, and the
// move of a file into a folder (PATCH /attachment-files/{fileId}/folder).
// Folders are metadata only: a tree of names over the files, with no effect
// on where the bytes lie. Names are unique among the children of one parent
// (the top level counts as one parent), also under concurrent requests.
//
// Built once at start from its Deps and shared by every request thread; keeps
// no state of its own. The router requires an administrator on every route.

#include "lib/http/http.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "security/settings.h"

namespace oxvane::handlers {

class AttachmentFolderHandler {
 public:
  struct Deps {
    metastore::AttachmentFolderRepo& folders;
    metastore::AttachmentFileRepo& files;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit AttachmentFolderHandler(Deps deps) : d_(std::move(deps)) {}
  AttachmentFolderHandler(const AttachmentFolderHandler&) = delete;
  AttachmentFolderHandler& operator=(const AttachmentFolderHandler&) = delete;

  // GET /attachment-folders: {"folders"}, by name in byte order.
  Status List(http::Request& req, http::ResponseWriter& w);
  // POST /attachment-folders: 201 the folder.
  Status Create(http::Request& req, http::ResponseWriter& w);
  // PATCH /attachment-folders/{id}: 200 the folder.
  Status Rename(http::Request& req, http::ResponseWriter& w);
  // DELETE /attachment-folders/{id}: 204; only an empty folder.
  Status Delete(http::Request& req, http::ResponseWriter& w);
  // PATCH /attachment-files/{fileId}/folder: 204.
  Status AssignFile(http::Request& req, http::ResponseWriter& w);

 private:
  // 404 "attachment folder not found", 500 `lookup_failed`.
  static Result<metastore::AttachmentFolder> RequireAttachmentFolder(
      const http::Request& req, metastore::AttachmentFolderRepo& folders, std::string_view id);

  Deps d_;
};

}  // namespace oxvane::handlers
