/*
 * Resolves table, attachment column and cell from the request path, then changes or serves the
 * files linked there. The cell routes pass through LoadTable and ResolveAttachmentColumn first, so
 * the column id and limits used later belong to the path's table. Upload and link then check that
 * the record exists, while removal and serving look for the exact link. After a stored change the
 * record is read again for the event, and a failure there does not alter the answer. Receiving and
 * sending of bytes is left to shared helpers.
 */
#include "api/files/attachment_handler.h"

#include <fmt/format.h>

#include "api/datasources/structure_turn.h"
#include "api/files/attachment_answers.h"
#include "api/files/attachment_rules.h"
#include "api/tables/column_answer.h"
#include "api/tables/column_name_check.h"
#include "auth/context.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "records/params.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "security/middleware.h"
#include "wire/errors.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

// Clients learn whether a thumbnail exists, not under which key it is stored.
AttachmentAnswer ToAttachmentAnswer(const metastore::AttachmentFile& f) {
  return AttachmentAnswer{f.id, f.original_filename, f.mime_type, f.size_bytes,
                          f.thumbnail_stored_key.has_value()};
}

// Used by upload and link alike, so the same limit reads the same in both: for 1000 it says "file
// exceeds the maximum size of 1000 bytes for this column".
std::string ColumnTooLarge(int64_t max) {
  return fmt::format("file exceeds the maximum size of {} bytes for this column", max);
}

}  // namespace

// A failed read and an unknown id arrive on two levels, the Result and the optional inside it,
// hence two checks and two dereferences.
Result<metastore::MetaTable> AttachmentHandler::LoadTable(const http::Request& req) const {
  auto table = d_.meta_repo.GetTable(req.ctx, req.Param("tableId"));
  if (!table.ok()) return wire::Fail(wire::kLookupFailed, table.status().message());
  if (!*table) return wire::Fail(wire::kNotFound, "table not found");
  return std::move(**table);
}

// Expects the id of a table that was already loaded. The router's guards look at the table in the
// path, so a column of another table has to be refused here even though its id exists.
Result<metastore::AttachmentDef> AttachmentHandler::ResolveAttachmentColumn(
    const http::Request& req, std::string_view table_id) const {
  auto column = d_.meta_repo.GetColumn(req.ctx, req.Param("columnId"));
  // A store that cannot be read is the server's failure, not a bad request.
  if (!column.ok()) {
    return wire::Fail(wire::kLookupFailed, "lookup column: " + column.status().message());
  }
  // The empty optional is tested first because the other two tests read through it. All three
  // cases share one answer, so the caller isn't told which one applied.
  if (!*column || (*column)->meta_table_id != table_id ||
      (*column)->field_kind != metastore::FieldKind::kAttachment) {
    return wire::Fail(wire::kInvalidField,
                      "column not found on this table, or not an attachment column");
  }
  auto def = d_.attachment_defs.FindByColumnID(req.ctx, (*column)->id);
  if (!def.ok()) {
    return wire::Fail(wire::kLookupFailed, "lookup attachment def: " + def.status().message());
  }
  if (!*def) return wire::Fail(wire::kInvalidField, "no attachment definition for this column");
  return std::move(**def);
}

// Column, record key and file id are matched together. A file that exists but is linked in another
// cell is therefore "not found" here.
Result<metastore::AttachmentFile> AttachmentHandler::ResolveAttachmentFile(
    const http::Request& req) const {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadTable(req));
  OX_ASSIGN_OR_RETURN(metastore::AttachmentDef def, ResolveAttachmentColumn(req, table.id));
  auto link = d_.files.GetLink(req.ctx, def.meta_column_id, req.Param("pk"), req.Param("fileId"));
  if (!link.ok()) return wire::Fail(wire::kLookupFailed, link.status().message());
  if (!*link) return wire::Fail(wire::kNotFound, "attachment file not found");
  return std::move(**link);
}

Status AttachmentHandler::CheckRecordExists(const http::Request& req,
                                            std::string_view table_id) const {
  auto t = d_.records.LoadEditableTable(req.ctx, table_id);
  if (!t.ok()) return RecordWriteHandler::EditableTableError(t.status());
  // The path carries the key as text; it is converted for the key column and the dialect before
  // any query, and a text that does not convert is the request's fault.
  auto key = records::KeyField(t->dialect, t->pk, req.Param("pk"));
  if (!key.ok()) return wire::Fail(wire::kInvalidField, key.status());
  // Fetches the key column alone, since the question is just whether the row exists.
  auto row = records::FetchRecordByPK(req.ctx, *t->pool, t->dialect, t->table.schema_name,
                                      t->table.table_name, {t->pk.column_name}, *key);
  if (row.ok()) return Status();
  // This one error means that the record is absent; any other is a query that failed, and must not
  // be reported as a missing record.
  if (row.status().Is(records::kErrNoRows)) return wire::Fail(wire::kNotFound, "record not found");
  return wire::Fail(wire::kQueryFailed, row.status());
}

// Call it after the change is stored. It returns nothing on purpose: each failure below drops the
// event quietly, because the change already stands and the client's answer must not turn into an
// error.
void AttachmentHandler::DispatchAttachmentEvent(const http::Request& req,
                                                std::string_view table_id) const {
  // Leaves before the queries below, which serve nothing but the event.
  if (d_.events == nullptr) return;
  auto t = d_.records.LoadEditableTable(req.ctx, table_id);
  if (!t.ok()) return;
  auto key = records::KeyField(t->dialect, t->pk, req.Param("pk"));
  if (!key.ok()) return;
  // Unlike CheckRecordExists, this fetches the writable columns, because the row becomes the
  // content of the event.
  auto row = records::FetchRecordByPK(req.ctx, *t->pool, t->dialect, t->table.schema_name,
                                      t->table.table_name, t->WritableNames(), *key);
  if (!row.ok()) return;
  // Must come before the next statement, which moves the row away.
  records::ApplyEffectiveColumnNames(*row, t->writable);
  d_.events->Fire(t->table.data_source_id, records::kRecordUpdated, json::Value(std::move(*row)),
                  records::EventTable{t->table.id, t->table.schema_name, t->table.table_name},
                  auth::UserFromContext(req));
}

Status AttachmentHandler::AddAttachmentColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadTable(req));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name;
  int64_t max_size = 0;
  std::vector<std::string> allowed;
  body.Get("name", &name);
  body.Get("max_file_size_bytes", &max_size);
  body.Get("allowed_mime_types", &allowed);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  // Zero and negative limits count as not given: a request with 0 or -5 gets the default size, not
  // an unlimited column. An empty type list likewise gets the default types instead of refusing
  // every file.
  if (max_size <= 0) max_size = metastore::kDefaultAttachmentMaxFileSizeBytes;
  if (allowed.empty()) allowed = metastore::DefaultAttachmentMimeTypes();

  // The name check and the write under the data source's structure lock, so
  // no column of the same name comes in between.
  datasource::StructureLock held;
  // The lock is declared outside this block so that it lasts until the method returns, past the
  // write. Moved inside, it would be released before the name check.
  if (d_.structure != nullptr) {
    OX_ASSIGN_OR_RETURN(held, LockStructure(req.ctx, *d_.structure, table.data_source_id));
  }
  // The list read here under the lock serves the name check, the key check and the new position.
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> columns,
                      LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name));
  // A cell is named by a single key text in the path, which cannot address a record of a table
  // with no key or a composite one.
  if (!metastore::SinglePrimaryKeyColumn(columns).ok()) {
    return wire::Fail(wire::kInvalidField,
                      "this table needs exactly one primary key column to support attachments");
  }

  // The new column goes to the end in both orders: a table with four columns gives it position 5.
  const int64_t position = static_cast<int64_t>(columns.size()) + 1;
  metastore::MetaColumn column;
  column.id = NewUUID();
  column.meta_table_id = table.id;
  column.column_name = name;
  // The files are tied to the column's id and the record's key in the file repository, not to a
  // value in the record, so there is no database type to name.
  column.db_data_type = "virtual";
  column.ui_type = schema::UIType::kText;
  column.ordinal_position = position;
  column.display_position = position;
  column.is_nullable = true;
  column.field_kind = metastore::FieldKind::kAttachment;
  column.display_format = "plain";
  column.format_config = "{}";
  // Refers to the column by the id generated above, so the column has to be filled in first.
  metastore::AttachmentDef def{.id = NewUUID(),
                               .meta_column_id = column.id,
                               .column_name = name,
                               .max_file_size_bytes = max_size,
                               .allowed_mime_types = allowed,
                               .storage_backend = "local",
                               .created_at = NowText()};
  // Column and definition appear together or not at all: a column without its
  // definition would refuse every upload.
  Status created = d_.attachment_columns.Create(req.ctx, column, def);
  if (!created.ok()) return wire::Fail(wire::kCreateFailed, created.message());

  // The limits live in the definition, which ToColumnAnswer does not get, so they are added by
  // hand. The definition holds its own copy of the types, which leaves this one free to be moved.
  ColumnAnswer answer = ToColumnAnswer(column);
  answer.attachment_max_file_size_bytes = max_size;
  answer.attachment_allowed_mime_types = std::move(allowed);
  return wire::Reply(w, 201, answer);
}

// The bytes are received before the file's row is written, so everything that can refuse the
// request by its path is checked ahead of ReceiveUpload.
Status AttachmentHandler::UploadAttachment(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadTable(req));
  OX_ASSIGN_OR_RETURN(metastore::AttachmentDef def, ResolveAttachmentColumn(req, table.id));
  // Before any byte is received: a file in a cell of no record would be
  // stored for nothing and show up once a record takes that key.
  OX_RETURN_IF_ERROR(CheckRecordExists(req, table.id));
  // A negative stored limit becomes 0, while 5000 stays 5000. The same value serves as the cap and
  // in the message, so the two agree.
  const int64_t max = std::max<int64_t>(def.max_file_size_bytes, 0);
  // Points into the definition for the allowed types, so the definition must stay alive and
  // unchanged until ReceiveUpload returns. The size message is passed finished, the refusal text
  // with its placeholder still open.
  UploadTarget target{
      .max_body_bytes = max,
      .allowed = &def.allowed_mime_types,
      .key_segment = def.meta_column_id,
      .too_large_message = ColumnTooLarge(max),
      .refused_format = "detected content type {} is not allowed for this column",
  };
  OX_ASSIGN_OR_RETURN(ReceivedFile f, ReceiveUpload(req, d_.storage, d_.modules, target));

  // Id, storage keys, type and size are taken from the received file, so the row describes what
  // was stored. Column and record key place it in the path's cell.
  metastore::AttachmentFile file{.id = f.id,
                                 .meta_column_id = def.meta_column_id,
                                 .record_pk = req.Param("pk"),
                                 .original_filename = f.filename,
                                 .stored_key = f.stored_key,
                                 .mime_type = f.mime_type,
                                 .size_bytes = f.size_bytes,
                                 .thumbnail_stored_key = f.thumbnail_stored_key,
                                 .created_at = NowText()};
  // Create runs first, as an argument, and KeepUpload gets its outcome along with the store and
  // the received file. An error returns here, before the event and the 201.
  OX_RETURN_IF_ERROR(KeepUpload(req.ctx, d_.storage, f, d_.files.Create(req.ctx, file)));
  DispatchAttachmentEvent(req, table.id);
  return wire::Reply(w, 201, ToAttachmentAnswer(file));
}

// Moves no bytes: it adds a link to a file that is already stored. That file may have come in
// under another column's rules, so its size and type are held against this column's.
Status AttachmentHandler::LinkAttachment(http::Request& req, http::ResponseWriter& w,
                                         const metastore::User& caller) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadTable(req));
  OX_ASSIGN_OR_RETURN(metastore::AttachmentDef def, ResolveAttachmentColumn(req, table.id));
  OX_RETURN_IF_ERROR(CheckRecordExists(req, table.id));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string file_id;
  body.Get("file_id", &file_id);
  if (!body.ok()) return wire::InvalidBody();
  if (file_id.empty()) return wire::Fail(wire::kMissingField, "file_id is required");

  auto file = d_.files.Get(req.ctx, file_id);
  if (!file.ok()) return wire::Fail(wire::kLookupFailed, file.status().message());
  if (!*file) return wire::Fail(wire::kNotFound, "file not found");
  OX_ASSIGN_OR_RETURN(bool visible, CallerMaySeeFile(req.ctx, d_.files, d_.table_permissions,
                                                     d_.group_table_permissions, caller, file_id));
  // A file hidden from the caller gets the same answer as an unknown one, so the reply does not
  // reveal that it exists.
  if (!visible) return wire::Fail(wire::kNotFound, "file not found");
  // The limit itself is allowed: with 1000, a file of 1000 bytes passes and one of 1001 is
  // refused.
  if ((*file)->size_bytes > def.max_file_size_bytes) {
    return wire::Fail(wire::kFileTooLarge, ColumnTooLarge(def.max_file_size_bytes));
  }
  // Judges the type recorded for the file, without opening its content. The modules are passed
  // along here as they are for an upload.
  if (!ValidateAttachmentUpload(d_.modules, (*file)->mime_type, def.allowed_mime_types)) {
    return wire::Fail(wire::kUnsupportedMimeType,
                      fmt::format("file's content type {} is not allowed for this column",
                                  Quote((*file)->mime_type)));
  }
  // The file can vanish or be attached by another request after the checks above, so Link's own
  // errors for both cases are told apart from a real failure.
  auto linked = d_.files.Link(req.ctx, def.meta_column_id, req.Param("pk"), file_id);
  if (!linked.ok()) {
    if (linked.status().Is(metastore::kErrFileAlreadyAttached)) {
      return wire::Fail(wire::kAlreadyLinked, "file is already attached to this cell");
    }
    if (linked.status().Is(metastore::kErrAttachmentFileNotFound)) {
      return wire::Fail(wire::kNotFound, "file not found");
    }
    return wire::Fail(wire::kLinkFailed, 500, linked.status().message());
  }
  DispatchAttachmentEvent(req, table.id);
  return wire::Reply(w, 201, ToAttachmentAnswer(*linked));
}

// Takes away this cell's link and makes no call to storage. The ids come from the link just
// resolved, not from the raw path.
Status AttachmentHandler::DeleteAttachment(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::AttachmentFile file, ResolveAttachmentFile(req));
  Status st = d_.files.Unlink(req.ctx, file.meta_column_id, file.record_pk, file.id);
  if (!st.ok()) {
    // The link was there a moment ago, so another request removed it in between; the answer is the
    // same as if it had never been found.
    if (st.Is(metastore::kErrAttachmentFileNotFound)) {
      return wire::Fail(wire::kNotFound, "attachment file not found");
    }
    return wire::Fail(wire::kDeleteFailed, st.message());
  }
  // The path's table id was already proven to exist while the file was resolved, so it can be used
  // again without a second load here.
  DispatchAttachmentEvent(req, req.Param("tableId"));
  return wire::NoContent(w);
}

// Type, name and size come from the file's row and the bytes from storage, so a row can outlive
// its bytes; the last argument is the message for that case.
Status AttachmentHandler::ServeAttachment(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::AttachmentFile file, ResolveAttachmentFile(req));
  return ServeStoredFile(req, w, d_.storage, file.stored_key, file.mime_type,
                         file.original_filename, file.size_bytes,
                         "file no longer exists in storage");
}

Status AttachmentHandler::ServeAttachmentThumbnail(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::AttachmentFile file, ResolveAttachmentFile(req));
  // Has to precede the dereference below. A file without a thumbnail is a normal case, which the
  // attachment answer already announces through its flag.
  if (!file.thumbnail_stored_key) {
    return wire::Fail(wire::kNotFound, "no thumbnail available for this file");
  }
  return ServeStoredThumbnail(req, w, d_.storage, *file.thumbnail_stored_key);
}

}  // namespace oxvane::handlers
