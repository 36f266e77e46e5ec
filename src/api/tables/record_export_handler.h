#pragma once

// The CSV export of a table under /api/v1/tables/{tableId}/records/export: the
// rows the request's filters and saved view select, read page by page in a
// stable order and streamed as one download.
//
// Built once at start from its Deps and shared by every request thread; it
// keeps no state of its own. The router puts the table guards in front (read or
// public read), so the handler checks no permission on the path's table itself.

#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/view_repo.h"
#include "recordstore/record_store.h"

namespace oxvane::handlers {

class RecordExportHandler {
 public:
  struct Deps {
    // Resolves the table by its model and reads its pages.
    const recordstore::RecordStore& store;
    metastore::ViewRepo& views;
  };

  explicit RecordExportHandler(Deps deps);
  RecordExportHandler(const RecordExportHandler&) = delete;
  RecordExportHandler& operator=(const RecordExportHandler&) = delete;

  // GET /tables/{tableId}/records/export. A failure before the first page
  // answers as usual; one after it ends the connection (http::AbortResponse),
  // so a client never takes a cut file for a whole one.
  Status ExportRecordsCSV(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
