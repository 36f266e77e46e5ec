// The CSV import into an existing table of TableHandler.

#include "api/datasources/csv_table_import.h"
#include "api/tables/editable_table_gate.h"
#include "api/tables/table_handler.h"

namespace oxvane::handlers {

// Loads the path's table through the editable-table gate, answers a refusal by way of
// EditableTableError, and otherwise passes the request to the free function, which needs the
// handlers:: qualifier because this member hides its name.
Status TableHandler::ImportCSVIntoTable(http::Request& req, http::ResponseWriter& w) {
  auto t = LoadEditableTable(req.ctx,
                             EditableTableSources{d_.meta_repo, d_.ds_repo, d_.manager, d_.enc_key},
                             req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  return handlers::ImportCSVIntoTable(req, w, *t, d_.audit_repo, d_.max_upload_bytes);
}

}  // namespace oxvane::handlers
