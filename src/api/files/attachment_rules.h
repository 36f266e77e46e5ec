#pragma once

// What the cell attachments and the file library share: the upload checks, the
// file-name rule, the storage keys, receiving a multipart upload into the byte
// store with its thumbnail, and serving stored bytes.
//
// Uploads are streamed: the form keeps at most 10 MiB in memory and spools the
// rest to one temporary file that vanishes with it on every way out; the whole body
// is capped at the target's maximum. The content type is sniffed from the first
// 512 bytes; the client's name and declared type play no part.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "metastore/effective_permission.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "storage/store.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

// Form bytes an upload keeps in memory before spooling to a temporary file.
inline constexpr size_t kUploadMemoryBytes = size_t{10} << 20;

// Types served for display in the browser; every other type is a download.
bool IsInlineImageType(std::string_view mime_type);

// The name without carriage returns and line feeds; "file" when nothing is left.
std::string SanitizeFilename(std::string_view name);
// Keys of the byte store: first segment (a column ID, or "library" for library
// uploads), the file ID's first two characters, the file ID with the stored
// name's extension (from its last ".", case kept) or with "_thumb.jpg".
std::string AttachmentStorageKey(std::string_view column_id, std::string_view file_id,
                                 std::string_view filename);
std::string LibraryAttachmentStorageKey(std::string_view file_id, std::string_view filename);
std::string ThumbnailStorageKey(std::string_view first_segment, std::string_view file_id);

// Whether a file of `mime_type` may be stored where `allowed` applies: an
// "attachment" field-type module exporting "validate_upload" decides when
// there is one (its failures are logged and the list decides); otherwise an
// exact, case-sensitive entry of the list.
bool ValidateAttachmentUpload(const modulehost::Registry* modules, std::string_view mime_type,
                              const std::vector<std::string>& allowed);

// The tables whose files the caller may not see: none for an administrator,
// else the tables denied to the user (500 `permission_lookup_failed`).
Result<std::vector<std::string>> DeniedTableIDsFor(const Context& ctx,
                                                   metastore::TablePermissionRepo& user_perms,
                                                   metastore::GroupTablePermissionRepo& group_perms,
                                                   const metastore::User& caller);
// Whether the caller may see the file: an administrator always; anyone else
// when it sits in no cell or in a cell of a table not denied to them. Errors:
// 500 `lookup_failed` (locations), 500 `permission_lookup_failed`.
Result<bool> CallerMaySeeFile(const Context& ctx, metastore::AttachmentFileRepo& files,
                              metastore::TablePermissionRepo& user_perms,
                              metastore::GroupTablePermissionRepo& group_perms,
                              const metastore::User& caller, std::string_view file_id);

// A file received into the byte store, not yet recorded.
struct ReceivedFile {
  std::string id;
  std::string filename;
  std::string stored_key;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::optional<std::string> thumbnail_stored_key;
};

struct UploadTarget {
  // The cap of the whole request body (negative counts as 0).
  int64_t max_body_bytes = 0;
  const std::vector<std::string>* allowed = nullptr;
  // "library", or the column ID.
  std::string key_segment;
  // The message of 413 `file_too_large` and the format of 415
  // `unsupported_mime_type` (one "{}" for the quoted type).
  std::string too_large_message;
  std::string refused_format;
};

// Reads the form's part "file", sniffs its type, checks it, saves it and, for
// images, its thumbnail. Errors (catalogue): 413 `file_too_large`, 413
// `too_many_parts` (a form of more than http::kMaxFormParts parts), 400
// `invalid_body` "could not parse multipart form", 400 `missing_file`, 400
// `read_failed` "could not read uploaded file", 415 `unsupported_mime_type`,
// 500 `save_failed`.
Result<ReceivedFile> ReceiveUpload(http::Request& req, storage::Store& store,
                                   const modulehost::Registry* modules, const UploadTarget& target);

// The outcome of writing the record of a received file: when `recorded`
// failed, the bytes and thumbnail are removed (so no unreferenced bytes stay
// behind; failures to remove are logged) and the answer is 500 `create_failed`.
Status KeepUpload(const Context& ctx, storage::Store& store, const ReceivedFile& file,
                  const Status& recorded);

// The stored bytes as a download: the recorded type, "nosniff", "inline" for
// inline image types else "attachment", with the quoted file name, and the
// recorded length. Errors: 404 `not_found` `missing_message` when the bytes are
// gone, 500 `read_failed` when opening fails otherwise. A stored object shorter
// than its recorded size, or a read failure once the answer has begun, drops
// the connection (http::AbortResponse) rather than end a short answer.
Status ServeStoredFile(const http::Request& req, http::ResponseWriter& w, storage::Store& store,
                       std::string_view key, std::string_view mime_type, std::string_view filename,
                       int64_t size_bytes, std::string_view missing_message);
// The thumbnail: "image/jpeg", "nosniff", "inline", streamed without a length.
Status ServeStoredThumbnail(const http::Request& req, http::ResponseWriter& w,
                            storage::Store& store, std::string_view key);

// `disposition` followed by "; filename=" and the name quoted with backslash
// escapes for quotes, backslashes and non-printable characters.
std::string ContentDisposition(std::string_view disposition, std::string_view filename);

}  // namespace oxvane::handlers
