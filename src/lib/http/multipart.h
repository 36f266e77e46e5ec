#pragma once

// Streaming reader of multipart/form-data request bodies. Field values and
// small files stay in memory up to a budget for the whole form; a file that
// would exceed it continues in a temporary file. Temporary files are created
// already unlinked (O_TMPFILE, or mkstemp and unlink at once), so they vanish
// with their descriptor on every way out, a crash included.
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

struct MultipartOptions {
  // Bytes of the form kept in memory; the Go-style default of 10 MiB.
  size_t max_memory = size_t{10} << 20;
  // Directory of the temporary files; empty: $TMPDIR, else /tmp.
  std::string temp_dir;
};

// One uploaded file of a form.
class FormFile {
 public:
  FormFile() = default;
  ~FormFile();
  FormFile(const FormFile&) = delete;
  FormFile& operator=(const FormFile&) = delete;

  // The file name as the client sent it.
  const std::string& filename() const { return filename_; }
  // The last element of the file name ("/" and "\" both separate).
  std::string BaseName() const;
  const std::string& content_type() const { return content_type_; }
  uint64_t size() const { return size_; }
  bool spooled() const { return fd_ >= 0; }

  // A reader from the first byte; the form must outlive it.
  std::unique_ptr<ByteReader> Open() const;

 private:
  friend class MultipartForm;
  friend class FormBuilder;
  std::string filename_;
  std::string content_type_;
  std::string memory_;
  int fd_ = -1;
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
