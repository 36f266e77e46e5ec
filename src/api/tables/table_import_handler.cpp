/*
 * Resolves the path's table as editable first; only then does the shared CSV import see the
 * request, and a refusal goes through EditableTableError instead.
 */
#include "api/tables/table_import_handler.h"

#include "api/datasources/csv_table_import.h"
#include "api/tables/editable_table_gate.h"

namespace oxvane::handlers {

TableImportHandler::TableImportHandler(Deps deps) : d_(std::move(deps)) {}

Status TableImportHandler::ImportCSVIntoTable(http::Request& req, http::ResponseWriter& w) {
  auto t = d_.store.Editable(req.ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  // The qualifier selects the free function; the bare name would find this member.
  return handlers::ImportCSVIntoTable(req, w, *t, d_.audit_repo, d_.max_upload_bytes);
}

}  // namespace oxvane::handlers
