/*
 * Answers the routes of the attachment file library: listing with filters, uploading, serving a
 * file or its thumbnail, and deleting. A listing turns the query into a repository filter that
 * leaves out the tables denied to the caller, then maps the rows found to the answer structs. Both
 * serving routes pass through one access check before they touch storage. Metadata rows and stored
 * bytes are kept apart, so order matters: an upload has its bytes before its row, and a deletion
 * removes the row before the bytes.
 */
#include "api/files/attachment_browser_handler.h"

#include <charconv>
#include <optional>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "api/files/attachment_rules.h"
#include "lib/base/log.h"
#include "lib/base/time.h"
#include "lib/json/record.h"
#include "wire/errors.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;

// One cell that holds the file, described from the data source down to the record.
struct LocationAnswer {
  std::string data_source_id;
  std::string data_source_name;
  std::string table_id;
  std::string schema_name;
  std::string table_name;
  std::string column_id;
  std::string column_name;
  std::string record_pk;
};
// Boost.Describe knows just the members named in this list, so a field added to the struct must be
// added here too before code working from the description can see it.
BOOST_DESCRIBE_STRUCT(LocationAnswer, (),
                      (data_source_id, data_source_name, table_id, schema_name, table_name,
                       column_id, column_name, record_pk))

struct EntryAnswer {
  std::string id;
  std::string original_filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  bool has_thumbnail = false;
  std::string created_at;
  std::string record_pk;
  std::string data_source_id;
  std::string data_source_name;
  std::string table_id;
  std::string schema_name;
  std::string table_name;
  std::string column_id;
  std::string column_name;
  // The single location fields above describe one place; this list holds the places the repository
  // returned for the file.
  std::vector<LocationAnswer> locations;
};
BOOST_DESCRIBE_STRUCT(EntryAnswer, (),
                      (id, original_filename, mime_type, size_bytes, has_thumbnail, created_at,
                       record_pk, data_source_id, data_source_name, table_id, schema_name,
                       table_name, column_id, column_name, locations))

struct ListAnswer {
  std::vector<EntryAnswer> entries;
  // Counts the matches of the whole filter, not the entries of this page, so a client can work out
  // how many pages there are.
  int64_t total = 0;
  std::vector<std::string> mime_types;
};
BOOST_DESCRIBE_STRUCT(ListAnswer, (), (entries, total, mime_types))

EntryAnswer ToEntry(const metastore::AttachmentFileView& v) {
  // Whether a thumbnail exists is passed on as a flag; the storage keys themselves stay out of the
  // answer.
  EntryAnswer e{.id = v.id,
                .original_filename = v.original_filename,
                .mime_type = v.mime_type,
                .size_bytes = v.size_bytes,
                .has_thumbnail = v.thumbnail_stored_key.has_value(),
                .created_at = v.created_at,
                .record_pk = v.record_pk,
                .data_source_id = v.data_source_id,
                .data_source_name = v.data_source_name,
                .table_id = v.meta_table_id,
                .schema_name = v.schema_name,
                .table_name = v.table_name,
                .column_id = v.meta_column_id,
                .column_name = v.column_name,
                .locations = {}};
  for (const auto& l : v.locations) {
    e.locations.push_back(LocationAnswer{l.data_source_id, l.data_source_name, l.meta_table_id,
                                         l.schema_name, l.table_name, l.meta_column_id,
                                         l.column_name, l.record_pk});
  }
  return e;
}

// A decimal parameter of at least 1, else nullopt.
std::optional<int64_t> PositiveParam(const std::string& text) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The whole text must be a number: "12abc" stops before the end, an empty text or "+5" does not
  // parse, a value too large for 64 bits reports a range error, and 0 is below the minimum. Each
  // gives nullopt, so the caller falls back to its default.
  if (ec != std::errc() || end != text.data() + text.size() || v < 1) return std::nullopt;
  return v;
}

// A repeated parameter counts by its first value. An absent one and an empty one both give "", so
// a caller that must tell them apart has to ask HasQuery.
std::string FirstQuery(const http::Request& req, std::string_view name) {
  std::vector<std::string> values = req.QueryValues(name);
  return values.empty() ? std::string() : values.front();
}

}  // namespace

Status AttachmentBrowserHandler::List(http::Request& req, http::ResponseWriter& w,
                                      const metastore::User& caller) {
  // Worked out before any query, because the list limits the page and the count through the filter
  // and, separately, the MIME types.
  OX_ASSIGN_OR_RETURN(
      std::vector<std::string> denied,
      DeniedTableIDsFor(req.ctx, d_.table_permissions, d_.group_table_permissions, caller));
  // A bad limit is not an error: "abc" or "0" gives 50, and "9999" is cut to 500.
  int64_t limit =
      std::min(PositiveParam(FirstQuery(req, "limit")).value_or(kDefaultLimit), kMaxLimit);
  int64_t offset = PositiveParam(FirstQuery(req, "offset")).value_or(0);
  metastore::AttachmentFileFilter filter;
  filter.data_source_id = FirstQuery(req, "data_source_id");
  filter.meta_table_id = FirstQuery(req, "meta_table_id");
  filter.meta_column_id = FirstQuery(req, "meta_column_id");
  filter.mime_type = FirstQuery(req, "mime_type");
  filter.filename = FirstQuery(req, "filename");
  // An absent folder_id leaves the filter unset, while "folder_id=" sets it to an empty string;
  // the repository can thus tell the two requests apart.
  if (req.HasQuery("folder_id")) filter.folder_id = FirstQuery(req, "folder_id");
  filter.denied_table_ids = denied;

  auto page = d_.files.ListAll(req.ctx, filter, limit, offset);
  if (!page.ok()) return wire::Fail(wire::kListFailed, page.status().message());
  auto total = d_.files.CountAll(req.ctx, filter);
  if (!total.ok()) return wire::Fail(wire::kCountFailed, total.status().message());
  // Takes the denied tables but not the filter, so the types on offer do not shrink when the
  // caller narrows the list by one of them.
  auto types = d_.files.ListDistinctMimeTypes(req.ctx, denied);
  if (!types.ok()) return wire::Fail(wire::kListFailed, types.status().message());

  ListAnswer answer{.entries = {}, .total = *total, .mime_types = std::move(*types)};
  answer.entries.reserve(page->size());
  for (const auto& v : *page) answer.entries.push_back(ToEntry(v));
  return wire::Reply(w, 200, answer);
}

Status AttachmentBrowserHandler::Upload(http::Request& req, http::ResponseWriter& w) {
  // The library uses the default size limit and the default MIME types. The message for a file
  // that is too large is finished here, whereas refused_format keeps its {} for the detected type,
  // which is not known yet.
  UploadTarget target{
      .max_body_bytes = metastore::kDefaultAttachmentMaxFileSizeBytes,
      .allowed = &metastore::DefaultAttachmentMimeTypes(),
      .key_segment = "library",
      .too_large_message = fmt::format("file exceeds the maximum size of {} bytes",
                                       metastore::kDefaultAttachmentMaxFileSizeBytes),
      .refused_format = "detected content type {} is not allowed",
  };
  OX_ASSIGN_OR_RETURN(ReceivedFile f, ReceiveUpload(req, d_.storage, d_.modules, target));
  metastore::File file{.id = f.id,
                       .original_filename = f.filename,
                       .stored_key = f.stored_key,
                       .mime_type = f.mime_type,
                       .size_bytes = f.size_bytes,
                       .thumbnail_stored_key = f.thumbnail_stored_key,
                       .created_at = NowText()};
  // The row is created first, as an argument, and its status then goes to KeepUpload together with
  // the storage and the received file, so success and failure both pass through there. The file is
  // not linked to any cell yet.
  OX_RETURN_IF_ERROR(KeepUpload(req.ctx, d_.storage, f, d_.files.CreateUnlinked(req.ctx, file)));
  // Filled from the values just stored instead of being read back. The location fields stay empty,
  // because the new file is in no cell.
  metastore::AttachmentFileView view;
  view.id = file.id;
  view.original_filename = file.original_filename;
  view.mime_type = file.mime_type;
  view.size_bytes = file.size_bytes;
  view.thumbnail_stored_key = file.thumbnail_stored_key;
  view.created_at = file.created_at;
  return wire::Reply(w, 201, ToEntry(view));
}

// A file the caller may not see gets the same 404 and text as one that does not exist, so the
// answer does not reveal that it is there.
Result<metastore::AttachmentFile> AttachmentBrowserHandler::RequireFileAccess(
    const http::Request& req, const metastore::User& caller) const {
  const std::string file_id = req.Param("fileId");
  OX_ASSIGN_OR_RETURN(bool visible, CallerMaySeeFile(req.ctx, d_.files, d_.table_permissions,
                                                     d_.group_table_permissions, caller, file_id));
  if (!visible) return wire::Fail(wire::kNotFound, "attachment file not found");
  auto file = d_.files.Get(req.ctx, file_id);
  if (!file.ok()) return wire::Fail(wire::kLookupFailed, file.status().message());
  // The access check and this read are separate calls, so the file can disappear between them.
  if (!*file) return wire::Fail(wire::kNotFound, "attachment file not found");
  return std::move(**file);
}

Status AttachmentBrowserHandler::ServeFile(http::Request& req, http::ResponseWriter& w,
                                           const metastore::User& caller) {
  OX_ASSIGN_OR_RETURN(metastore::AttachmentFile file, RequireFileAccess(req, caller));
  return ServeStoredFile(req, w, d_.storage, file.stored_key, file.mime_type,
                         file.original_filename, file.size_bytes,
                         "file no longer exists in storage");
}

Status AttachmentBrowserHandler::ServeFileThumbnail(http::Request& req, http::ResponseWriter& w,
                                                    const metastore::User& caller) {
  OX_ASSIGN_OR_RETURN(metastore::AttachmentFile file, RequireFileAccess(req, caller));
  // Having no thumbnail is a normal state of a file, and is answered with its own text.
  if (!file.thumbnail_stored_key) {
    return wire::Fail(wire::kNotFound, "no thumbnail available for this file");
  }
  return ServeStoredThumbnail(req, w, d_.storage, *file.thumbnail_stored_key);
}

Status AttachmentBrowserHandler::Delete(http::Request& req, http::ResponseWriter& w) {
  const std::string file_id = req.Param("fileId");
  // Read before the deletion, because the storage keys are needed afterwards and the row that
  // holds them will be gone.
  auto file = d_.files.Get(req.ctx, file_id);
  if (!file.ok()) return wire::Fail(wire::kLookupFailed, file.status().message());
  if (!*file) return wire::Fail(wire::kNotFound, "attachment file not found");
  // The rows go first, in their transaction: bytes left behind by a failure
  // after it are harmless, while a row naming bytes that are gone is not.
  Status st = d_.files.Delete(req.ctx, file_id);
  if (!st.ok()) {
    // Another request may have deleted the file since the read above; that is answered as not
    // found and not as a failure.
    if (st.Is(metastore::kErrAttachmentFileNotFound)) {
      return wire::Fail(wire::kNotFound, "attachment file not found");
    }
    return wire::Fail(wire::kDeleteFailed, st.message());
  }
  // The stored key is wrapped in an optional so that one loop can handle it together with the
  // thumbnail's key, which may be missing.
  for (const std::optional<std::string>& key :
       {std::optional<std::string>((*file)->stored_key), (*file)->thumbnail_stored_key}) {
    if (!key) continue;
    Status removed = d_.storage.Delete(req.ctx, *key);
    // A failure here is logged and the loop goes on to the next key. The answer stays 204, since
    // the row is gone and a repeated request would find no file; the log line names the key that
    // remains.
    if (!removed.ok()) {
      log::Printf("attachment delete: file {} is gone, its bytes {} stay: {}", file_id, *key,
                  removed.message());
    }
  }
  return wire::NoContent(w);
}

}  // namespace oxvane::handlers
