/*
 * Moves attachment bytes both ways: an upload is parsed, typed by its content, checked and saved
 * under a key built from a fresh ID, and stored bytes are later streamed back by key.
 * ReceiveUpload saves before any record exists, so its caller passes the outcome of writing the
 * record to KeepUpload, which deletes the bytes again if that failed. The serving functions open
 * the object before they write the status, so a missing object still gets a proper error; after
 * that a failure can only abort the connection. No state is kept between calls.
 */
#include "api/files/attachment_rules.h"

#include <algorithm>
#include <memory>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/http/multipart.h"
#include "lib/mime/sniff.h"
#include "modulehost/exports.h"
#include "thumbnail/thumbnail.h"
#include "wire/errors.h"

namespace oxvane::handlers {
namespace {

constexpr size_t kCopyChunk = 64 * 1024;

// For the first segment "library" and an ID starting "3f9c", the key starts "library/3f/3f9c". The
// two-character level spreads the files of one segment over many folders.
std::string JoinKey(std::string_view first, std::string_view file_id, std::string_view last) {
  // IDs are UUIDs, so the segments hold no "/" or "." parts to clean away.
  return fmt::format("{}/{}/{}", first, file_id.substr(0, 2), last);
}

// The stored name's extension: from its last "." (after its last "/") on.
std::string_view Extension(std::string_view name) {
  // The slash is cut first so that a dot in a folder name does not count: "a.b/README" has no
  // extension, while "report.final.PDF" gives ".PDF". The result points into `name` and must not
  // outlive it.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string_view() : base.substr(dot);
}

// Fills `buf` from `src` until it is full or the input ends.
Result<size_t> ReadFull(ByteReader& src, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    // A reader may hand over fewer bytes than asked for, so one call is not enough to fill the
    // buffer; 0 bytes marks the end of the input.
    OX_ASSIGN_OR_RETURN(size_t k, src.Read(buf + got, n - got));
    if (k == 0) break;
    got += k;
  }
  return got;
}

// Copies an open object to the answer; `limit` bytes at most when given.
void CopyObject(http::ResponseWriter& w, storage::ObjectReader& obj, std::optional<int64_t> limit) {
  std::string buf(kCopyChunk, '\0');
  int64_t sent = 0;
  for (;;) {
    size_t want = buf.size();
    // Never asks for more than is left of the limit, so an object longer than its recorded size is
    // cut there. With a limit of 100000 the reads ask for at most 65536, then 34464 bytes, and
    // then `want` is 0.
    if (limit) want = static_cast<size_t>(std::min<int64_t>(*limit - sent, want));
    if (want == 0) return;
    Result<size_t> n = obj.Read(buf.data(), want);
    // The status and headers are already written by now, so an error answer is no longer possible.
    if (!n.ok()) throw http::AbortResponse("serve stored file: " + n.status().message());
    if (*n == 0) {
      if (limit && sent < *limit) {
        throw http::AbortResponse("serve stored file: object shorter than its recorded size");
      }
      return;
    }
    w.Write(std::string_view(buf.data(), *n));
    sent += static_cast<int64_t>(*n);
  }
}

Result<std::unique_ptr<storage::ObjectReader>> OpenStored(const http::Request& req,
                                                          storage::Store& store,
                                                          std::string_view key,
                                                          std::string_view missing_message) {
  auto obj = store.Open(req.ctx, key);
  if (!obj.ok()) {
    if (obj.status().Is(storage::kErrNotFound)) {
      return wire::Fail(wire::kNotFound, std::string(missing_message));
    }
    // The status is given explicitly because ReceiveUpload uses the same code for a 400, while
    // here the store failed.
    return wire::Fail(wire::kReadFailed, 500, obj.status().message());
  }
  return obj;
}

}  // namespace

bool IsInlineImageType(std::string_view t) {
  // SVG and HTML are left out on purpose of the rule: they can carry script, which would run on
  // this origin if shown inline.
  return t == "image/png" || t == "image/jpeg" || t == "image/gif" || t == "image/webp";
}

std::string SanitizeFilename(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (char c : name) {
    // The name ends up in a Content-Disposition header, where a line break would end the header
    // line. "a\r\nb.txt" becomes "ab.txt".
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out.empty() ? "file" : out;
}

std::string AttachmentStorageKey(std::string_view column_id, std::string_view file_id,
                                 std::string_view filename) {
  return JoinKey(column_id, file_id, std::string(file_id) + std::string(Extension(filename)));
}

std::string LibraryAttachmentStorageKey(std::string_view file_id, std::string_view filename) {
  return AttachmentStorageKey("library", file_id, filename);
}

std::string ThumbnailStorageKey(std::string_view first_segment, std::string_view file_id) {
  return JoinKey(first_segment, file_id, std::string(file_id) + "_thumb.jpg");
}

bool ValidateAttachmentUpload(const modulehost::Registry* modules, std::string_view mime_type,
                              const std::vector<std::string>& allowed) {
  // The condition tests whether the module gave an answer, not what it was: a module's "false"
  // refuses the type even when the list contains it.
  if (std::optional<bool> by_module = modulehost::ValidateUpload(modules, mime_type, allowed)) {
    return *by_module;
  }
  return std::find(allowed.begin(), allowed.end(), mime_type) != allowed.end();
}

Result<std::vector<std::string>> DeniedTableIDsFor(const Context& ctx,
                                                   metastore::TablePermissionRepo& user_perms,
                                                   metastore::GroupTablePermissionRepo& group_perms,
                                                   const metastore::User& caller) {
  if (metastore::IsAdmin(caller)) return std::vector<std::string>();
  auto denied = metastore::DeniedTableIDsForUser(ctx, user_perms, group_perms, caller.id);
  if (!denied.ok()) return wire::Fail(wire::kPermissionLookupFailed, denied.status().message());
  return denied;
}

Result<bool> CallerMaySeeFile(const Context& ctx, metastore::AttachmentFileRepo& files,
                              metastore::TablePermissionRepo& user_perms,
                              metastore::GroupTablePermissionRepo& group_perms,
                              const metastore::User& caller, std::string_view file_id) {
  if (metastore::IsAdmin(caller)) return true;
  auto locations = files.LocationsForFile(ctx, file_id);
  if (!locations.ok()) return wire::Fail(wire::kLookupFailed, locations.status().message());
  // A file in no cell belongs to no table, so no table permission can hide it.
  if (locations->empty()) return true;
  OX_ASSIGN_OR_RETURN(std::vector<std::string> denied,
                      DeniedTableIDsFor(ctx, user_perms, group_perms, caller));
  for (const auto& l : *locations) {
    // One visible table is enough: a file linked in a denied and in a permitted table may be seen.
    if (std::find(denied.begin(), denied.end(), l.meta_table_id) == denied.end()) return true;
  }
  return false;
}

Result<ReceivedFile> ReceiveUpload(http::Request& req, storage::Store& store,
                                   const modulehost::Registry* modules,
                                   const UploadTarget& target) {
  // Must come before the form is read. The clamp keeps a negative maximum from turning into a huge
  // unsigned one.
  req.LimitBody(static_cast<size_t>(std::max<int64_t>(target.max_body_bytes, 0)));
  http::MultipartOptions options;
  options.max_memory = kUploadMemoryBytes;
  Result<http::MultipartForm> form = http::MultipartForm::Read(req, options);
  if (!form.ok()) {
    if (form.status().Is(http::kErrBodyTooLarge)) {
      return wire::Fail(wire::kFileTooLarge, target.too_large_message);
    }
    if (form.status().Is(http::kErrTooManyParts)) {
      return wire::Fail(wire::kTooManyParts, form.status().message());
    }
    if (form.status().Is(http::kErrSpoolFull)) {
      return wire::Fail(wire::kStorageFull, form.status().message());
    }
    return wire::Fail(wire::kInvalidBody, "could not parse multipart form");
  }
  const http::FormFile* part = form->File("file");
  if (part == nullptr) {
    return wire::Fail(wire::kMissingFile, "multipart field \"file\" is required");
  }

  std::string head(mime::kSniffLength, '\0');
  {
    std::unique_ptr<ByteReader> src = part->Open();
    Result<size_t> n = ReadFull(*src, head.data(), head.size());
    if (!n.ok()) return wire::Fail(wire::kReadFailed, "could not read uploaded file");
    // Cut to what was read, so that the padding zeros of a short file are not sniffed as content.
    head.resize(*n);
  }
  std::string mime_type(mime::BaseType(mime::Sniff(head)));
  if (!ValidateAttachmentUpload(modules, mime_type, *target.allowed)) {
    // The format comes from the target at run time, so the compiler cannot check it; a second "{}"
    // would make fmt throw.
    return wire::Fail(wire::kUnsupportedMimeType,
                      fmt::format(fmt::runtime(target.refused_format), Quote(mime_type)));
  }

  ReceivedFile f;
  f.id = NewUUID();
  f.filename = SanitizeFilename(part->BaseName());
  f.stored_key = AttachmentStorageKey(target.key_segment, f.id, f.filename);
  f.mime_type = std::move(mime_type);
  // Opened anew because sniffing consumed the start of the first reader; the saved copy has to
  // begin at byte 0.
  std::unique_ptr<ByteReader> src = part->Open();
  Result<int64_t> saved = store.Save(req.ctx, f.stored_key, *src);
  if (!saved.ok()) {
    // Out of room is the server's storage, answered as every full disk is.
    return wire::Fail(saved.status().Is(storage::kErrFull) ? wire::kStorageFull : wire::kSaveFailed,
                      saved.status().message());
  }
  f.size_bytes = *saved;
  if (StartsWith(f.mime_type, "image/")) {
    // Runs after the save because it works from the stored key. No failure is returned from here:
    // an image without a thumbnail is still a received file.
    f.thumbnail_stored_key = thumbnail::GenerateThumbnail(
        req.ctx, store, f.stored_key, ThumbnailStorageKey(target.key_segment, f.id));
  }
  return f;
}

Status KeepUpload(const Context& ctx, storage::Store& store, const ReceivedFile& file,
                  const Status& recorded) {
  if (recorded.ok()) return recorded;
  for (const std::optional<std::string>& key :
       {std::optional<std::string>(file.stored_key), file.thumbnail_stored_key}) {
    if (!key) continue;
    // A failed delete is only logged, so the second key is still tried and the caller still gets
    // the reason the record failed.
    Status st = store.Delete(ctx, *key);
    if (!st.ok()) log::Printf("attachment upload: remove unrecorded {}: {}", *key, st.message());
  }
  return wire::Fail(wire::kCreateFailed, recorded.message());
}

std::string ContentDisposition(std::string_view disposition, std::string_view filename) {
  return fmt::format("{}; filename={}", disposition, Quote(filename));
}

Status ServeStoredFile(const http::Request& req, http::ResponseWriter& w, storage::Store& store,
                       std::string_view key, std::string_view mime_type, std::string_view filename,
                       int64_t size_bytes, std::string_view missing_message) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<storage::ObjectReader> obj,
                      OpenStored(req, store, key, missing_message));
  http::Headers& h = w.Header();
  h.Set("Content-Type", std::string(mime_type));
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Disposition",
        ContentDisposition(IsInlineImageType(mime_type) ? "inline" : "attachment", filename));
  // The same clamp as for the copy limit below, so that the announced length and the bytes sent
  // agree.
  h.Set("Content-Length", std::to_string(std::max<int64_t>(size_bytes, 0)));
  w.WriteHeader(200);
  // HEAD gets the same status and headers, including a 404 for missing bytes, but no body.
  if (req.method != "HEAD") CopyObject(w, *obj, std::max<int64_t>(size_bytes, 0));
  return Status();
}

Status ServeStoredThumbnail(const http::Request& req, http::ResponseWriter& w,
                            storage::Store& store, std::string_view key) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<storage::ObjectReader> obj,
                      OpenStored(req, store, key, "thumbnail no longer exists in storage"));
  http::Headers& h = w.Header();
  h.Set("Content-Type", "image/jpeg");
  h.Set("X-Content-Type-Options", "nosniff");
  h.Set("Content-Disposition", "inline");
  w.WriteHeader(200);
  // No size is passed in for thumbnails, so the copy runs to the end of the object and cannot
  // notice a short one.
  if (req.method != "HEAD") CopyObject(w, *obj, std::nullopt);
  return Status();
}

}  // namespace oxvane::handlers
