#pragma once

// The record routes of a table under /api/v1/tables/{tableId}/records: the
// paged list (filters, sorts, grouping, summaries, saved-view defaults) and one
// record by key. The CSV export is RecordExportHandler's
// (record_export_handler.h), the writes RecordWriteHandler's
// (record_write_handler.h), the links of a record RecordLinkHandler's
// (record_link_handler.h).
//
// Built once at start from its Deps and shared by every request thread; it
// keeps no state of its own. The router puts the table guards in front (read or
// public read for the reads, signed-in with write permission for the writes),
// so the handler checks no permission on the path's table itself.

#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/view_repo.h"
#include "recordstore/list_run.h"
#include "recordstore/record_store.h"

namespace oxvane::handlers {

class RecordHandler {
 public:
  struct Deps {
    // Resolves the table by its model, lists its records and reads one.
    const recordstore::RecordStore& store;
    metastore::ViewRepo& views;
    // The bounds of filters and sorts on formula columns and summaries over
    // computed columns, which read the whole table.
    recordstore::ListBounds bounds;
  };

  explicit RecordHandler(Deps deps);
  RecordHandler(const RecordHandler&) = delete;
  RecordHandler& operator=(const RecordHandler&) = delete;

  // GET /tables/{tableId}/records
  Status Records(http::Request& req, http::ResponseWriter& w);
  // GET /tables/{tableId}/records/{pk}
  Status GetRecord(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
