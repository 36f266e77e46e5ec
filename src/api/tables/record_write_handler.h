#pragma once

// The record writes of a table under /api/v1/tables/{tableId}/records: create,
// update and delete, the record store's checked writes (each with its
// read-back in one transaction and its record event), and the record-write
// gate other routes stand behind too.
//
// Built once at start from its Deps and shared by every request thread; it
// keeps no state of its own. The router puts the signed-in and
// write-permission guards in front, so the handler checks no permission on the
// path's table itself.

#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "records/editable_table.h"
#include "records/seams.h"
#include "recordstore/record_store.h"
#include "security/settings.h"

namespace oxvane::handlers {

class RecordWriteHandler {
 public:
  struct Deps {
    // Writes the records, with the routes' checks, claims and read-back.
    const recordstore::RecordStore& store;
    // Receives record events; null: nobody subscribes.
    records::RecordEvents* events = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit RecordWriteHandler(Deps deps);
  RecordWriteHandler(const RecordWriteHandler&) = delete;
  RecordWriteHandler& operator=(const RecordWriteHandler&) = delete;

  // POST /tables/{tableId}/records
  Status CreateRecord(http::Request& req, http::ResponseWriter& w);
  // PATCH /tables/{tableId}/records/{pk}
  Status UpdateRecord(http::Request& req, http::ResponseWriter& w);
  // DELETE /tables/{tableId}/records/{pk}
  Status DeleteRecord(http::Request& req, http::ResponseWriter& w);

  // The record-write gate: the table as the record store resolves it for
  // writes (recordstore::RecordStore::Editable).
  Result<records::EditableTable> LoadEditableTable(const Context& ctx,
                                                   std::string_view table_id) const;
  // The catalogue error for an error of LoadEditableTable.
  static Status EditableTableError(const Status& error);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
