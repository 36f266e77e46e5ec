#pragma once

// Streaming reader of multipart/form-data request bodies. Field values and
// small files stay in memory up to a budget for the whole form; a file that
// would exceed it continues in the form's one spool file (each spooled file a
// contiguous range of it), so a form holds at most one descriptor however many
// parts it has. The spool file is created
// already unlinked (O_TMPFILE, or mkstemp and unlink at once), so it vanishes
// with its descriptor on every way out, a crash included.
//
// A form has at most MultipartOptions::max_parts parts (values and files);
// one more fails the read with kErrTooManyParts.
//
// A body limit set on the request (Request::LimitBody) applies while the form
// is read; reading past it fails with kErrBodyTooLarge, and so does a declared
// Content-Length beyond it, before anything is read.
//
// A MultipartForm is not safe for concurrent use; its files may be opened any
// number of times, one reader each.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/byte_reader.h"
#include "lib/base/result.h"
#include "lib/http/http.h"

namespace oxvane::http {

// The body is no readable multipart form (no boundary, a broken part, an early
// end, values beyond the memory budget). The message says what was wrong.
inline const ErrorKind kErrMultipartMalformed{"http: malformed multipart form"};
// The body holds more parts than MultipartOptions::max_parts.
inline const ErrorKind kErrTooManyParts{"http: too many parts in a multipart form"};
// A file part beyond the memory budget met a full disk (or quota, or
// file-size limit) where it is spooled.
inline const ErrorKind kErrSpoolFull{"http: no space left for an uploaded file"};

// Parts a form may have unless the caller says otherwise.
inline constexpr size_t kMaxFormParts = 1000;

struct MultipartOptions {
  // Bytes of the form kept in memory; the Go-style default of 10 MiB.
  size_t max_memory = size_t{10} << 20;
  // Directory of the spool file; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
  // Parts (values and files) the form may have.
  size_t max_parts = kMaxFormParts;
};

class SpoolFile;

// One uploaded file of a form.
class FormFile {
 public:
  FormFile() = default;
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  // The file name as the client sent it.
  const std::string& filename() const { return filename_; }
  // The last element of the file name ("/" and "\" both separate).
  std::string BaseName() const;
  const std::string& content_type() const { return content_type_; }
  uint64_t size() const { return size_; }
  bool spooled() const { return spool_ != nullptr; }

  // A reader from the first byte; the form must outlive it.
  std::unique_ptr<ByteReader> Open() const;

 private:
  friend class MultipartForm;
  friend class FormBuilder;
  std::string filename_;
  std::string content_type_;
  std::string memory_;
  // Where a spooled file lies: `size_` bytes from `offset_` of the form's spool.
  std::shared_ptr<const SpoolFile> spool_;
  uint64_t offset_ = 0;
  uint64_t size_ = 0;
};

class MultipartForm {
 public:
  // Reads the whole body of `req` as multipart/form-data.
  static Result<MultipartForm> Read(Request& req, const MultipartOptions& options = {});

  // The first value of a field that is no file.
  std::optional<std::string> Value(std::string_view name) const;
  // The first file sent under `name`, or nullptr.
  const FormFile* File(std::string_view name) const;

 private:
  friend class FormBuilder;
  std::vector<std::pair<std::string, std::string>> values_;
  std::vector<std::pair<std::string, std::unique_ptr<FormFile>>> files_;
};

// The boundary parameter of a multipart Content-Type, or nullopt when the
// type is not multipart/form-data or has none.
std::optional<std::string> MultipartBoundary(std::string_view content_type);

}  // namespace oxvane::http
