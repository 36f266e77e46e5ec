#pragma once

// The attachment routes of a table: adding an attachment column, and the files
// of one cell (an attachment column of one record, named by the key text of the
// path): upload, link of a stored file, removal, serving the file and its
// thumbnail. Every change of a cell's files fires "record.updated" with the
// record re-read from the user's database (nothing when it cannot be read).
//
// Built once at start from its Deps and shared by every request thread; keeps
// no state of its own. The router puts the guards in front: an administrator
// for the new column, write permission on the table for the cell changes, read
// permission (or public read) for serving.

#include <string>
#include <string_view>

#include "api/tables/record_write_handler.h"
#include "datasource/structure_changes.h"
#include "lib/http/http.h"
#include "metastore/attachment_column_repo.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "metastore/effective_permission.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "records/seams.h"
#include "security/settings.h"
#include "storage/store.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

class AttachmentHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    metastore::AttachmentDefRepo& attachment_defs;
    metastore::AttachmentColumnRepo& attachment_columns;
    metastore::AttachmentFileRepo& files;
    metastore::TablePermissionRepo& table_permissions;
    metastore::GroupTablePermissionRepo& group_table_permissions;
    storage::Store& storage;
    // The record-write gate, for re-reading the record of a changed cell.
    const RecordWriteHandler& records;
    // Field-type modules; an "attachment" module may decide uploads. Null: none.
    const modulehost::Registry* modules = nullptr;
    // Receives "record.updated"; null: nobody subscribes.
    records::RecordEvents* events = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
    // The structure locks a new column's name check and write run under;
    // null: none.
    datasource::StructureChanges* structure = nullptr;
  };

  explicit AttachmentHandler(Deps deps) : d_(std::move(deps)) {}
  AttachmentHandler(const AttachmentHandler&) = delete;
  AttachmentHandler& operator=(const AttachmentHandler&) = delete;

  // POST /tables/{tableId}/columns/attachment: 201 column answer.
  Status AddAttachmentColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/records/{pk}/attachments/{columnId}: 201.
  Status UploadAttachment(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/records/{pk}/attachments/{columnId}/link: 201.
  Status LinkAttachment(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
  // DELETE /tables/{tableId}/records/{pk}/attachments/{columnId}/{fileId}: 204.
  Status DeleteAttachment(http::Request& req, http::ResponseWriter& w);
  // GET /tables/{tableId}/records/{pk}/attachments/{columnId}/{fileId}[/thumbnail]
  Status ServeAttachment(http::Request& req, http::ResponseWriter& w);
  Status ServeAttachmentThumbnail(http::Request& req, http::ResponseWriter& w);

 private:
  // The path's table: 404 "table not found", 500 `lookup_failed`.
  Result<metastore::MetaTable> LoadTable(const http::Request& req) const;
  // The path's attachment column of `table_id` and its definition: 400
  // `invalid_field` when it is none, 500 `lookup_failed` when reading fails.
  Result<metastore::AttachmentDef> ResolveAttachmentColumn(const http::Request& req,
                                                           std::string_view table_id) const;
  // The path's record exists in the table: 404 "record not found"; the
  // record-write gate's errors for a table that cannot be written; 502
  // `query_failed` when the record cannot be read.
  Status CheckRecordExists(const http::Request& req, std::string_view table_id) const;
  // The file of exactly the path's cell: 404 "attachment file not found".
  Result<metastore::AttachmentFile> ResolveAttachmentFile(const http::Request& req) const;
  // "record.updated" for the path's record, when it can be read.
  void DispatchAttachmentEvent(const http::Request& req, std::string_view table_id) const;

  Deps d_;
};

}  // namespace oxvane::handlers
