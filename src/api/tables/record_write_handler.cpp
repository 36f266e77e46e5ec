/*
 * Serves record creation, update and deletion as thin steps around the record store. Each route
 * first resolves the table through the gate, then reads a body if it takes one, and lets the store
 * do the write. Failures are returned as a Status before anything is put in the response, so a
 * success code is written only once the store has succeeded.
 */
#include "api/tables/record_write_handler.h"

#include <utility>

#include "api/tables/editable_table_gate.h"
#include "auth/context.h"
#include "lib/json/json.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

using records::EditableTable;

// The record-write body: one JSON object (null counts as empty).
Result<json::Object> ReadWriteBody(http::Request& req, size_t max_bytes) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, max_bytes));
  if (body.value().is_object()) return body.value().get_object();
  return json::Object();
}

}  // namespace

RecordWriteHandler::RecordWriteHandler(Deps deps) : d_(std::move(deps)) {}

Result<EditableTable> RecordWriteHandler::LoadEditableTable(const Context& ctx,
                                                            std::string_view table_id) const {
  // The store's error is passed on raw; the routes below translate it with EditableTableError
  // before returning it.
  return d_.store.Editable(ctx, table_id);
}

Status RecordWriteHandler::EditableTableError(const Status& error) {
  // The namespace qualifier is needed: an unqualified call would find this member first and
  // recurse without end.
  return handlers::EditableTableError(error);
}

Status RecordWriteHandler::CreateRecord(http::Request& req, http::ResponseWriter& w) {
  // The gate runs before the body is read, so a table that cannot be written is refused whatever
  // the body holds.
  auto t = LoadEditableTable(req.ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  // The cap is worked out for each request rather than stored at construction, so it can follow
  // the live settings.
  OX_ASSIGN_OR_RETURN(json::Object body, ReadWriteBody(req, security::BodyCap(req, d_.security)));
  OX_ASSIGN_OR_RETURN(records::Record record,
                      d_.store.Create(req.ctx, *t, body,
                                      recordstore::EventsTo{.events = d_.events,
                                                            .user = auth::UserFromContext(req)}));
  wire::WriteJSON(w, 201, json::Value(std::move(record)));
  return Status();
}

Status RecordWriteHandler::UpdateRecord(http::Request& req, http::ResponseWriter& w) {
  auto t = LoadEditableTable(req.ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  OX_ASSIGN_OR_RETURN(json::Object body, ReadWriteBody(req, security::BodyCap(req, d_.security)));
  // The key goes to the store as the path's text; this handler neither parses nor checks it.
  OX_ASSIGN_OR_RETURN(records::Record record,
                      d_.store.Update(req.ctx, *t, req.Param("pk"), body,
                                      recordstore::EventsTo{.events = d_.events,
                                                            .user = auth::UserFromContext(req)}));
  wire::WriteJSON(w, 200, json::Value(std::move(record)));
  return Status();
}

Status RecordWriteHandler::DeleteRecord(http::Request& req, http::ResponseWriter& w) {
  auto t = LoadEditableTable(req.ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  OX_RETURN_IF_ERROR(d_.store.Delete(
      req.ctx, *t, req.Param("pk"),
      recordstore::EventsTo{.events = d_.events, .user = auth::UserFromContext(req)}));
  // A 204 response carries no body, so only the header is written.
  w.WriteHeader(204);
  return Status();
}

}  // namespace oxvane::handlers
