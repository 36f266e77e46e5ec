/*
 * Parses a multipart/form-data body as it arrives, keeping a sliding buffer instead of the whole
 * body. MultipartForm::Read takes the boundary from the Content-Type and runs a FormBuilder, which
 * alternates between two steps: AfterBoundary decides whether a part follows, and Part reads its
 * headers, then streams its data through SkipTo into ToValue or ToFile. The steps share buf_ and
 * pos_, and each starts where the one before stopped, so their order matters. FormFile::Open later
 * reads from memory or from the spool, whichever holds the bytes.
 */
#include "lib/http/multipart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::http {

namespace {

constexpr size_t kChunk = 64 * 1024;
// Limit on one part's header block. It also bounds how far the buffer grows while Part waits for
// the empty line.
constexpr size_t kMaxPartHeader = 16 * 1024;

Status Malformed(std::string_view why) {
  return Status::Of(kErrMultipartMalformed, fmt::format("multipart: {}", why));
}

// "a=b; c=\"d\"" parameters after the first ";" of a header value.
std::vector<std::pair<std::string, std::string>> HeaderParams(std::string_view v) {
  // Names are lower-cased, so callers compare them with ==; order and duplicates are kept.
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = v.find(';');
  while (i != std::string_view::npos && i < v.size()) {
    ++i;
    while (i < v.size() && (v[i] == ' ' || v[i] == '\t')) ++i;
    size_t eq = v.find('=', i);
    if (eq == std::string_view::npos) break;
    std::string key = ToLower(TrimSpace(v.substr(i, eq - i)));
    size_t j = eq + 1;
    while (j < v.size() && (v[j] == ' ' || v[j] == '\t')) ++j;
    std::string value;
    if (j < v.size() && v[j] == '"') {
      ++j;
      // A missing closing quote is no error: the value runs to the end and the find below returns
      // npos, which ends the outer loop.
      while (j < v.size() && v[j] != '"') {
        // Browsers send Windows paths with bare backslashes; only a backslash
        // before a quote or a backslash escapes.
        if (v[j] == '\\' && j + 1 < v.size() && (v[j + 1] == '"' || v[j + 1] == '\\')) ++j;
        value.push_back(v[j++]);
      }
      ++j;  // the closing quote
      // Starting behind the quote keeps a semicolon inside it as data: "q;u.csv" stays whole.
      i = v.find(';', j);
    } else {
      size_t end = v.find(';', j);
      value = std::string(TrimSpace(v.substr(j, end == std::string_view::npos ? v.npos : end - j)));
      i = end;
    }
    out.emplace_back(std::move(key), std::move(value));
  }
  return out;
}

// A failed system call of the spool; out of room it is kErrSpoolFull.
Status SpoolError(std::string text, int e) {
  text += std::strerror(e);
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) return Status::Of(kErrSpoolFull, std::move(text));
  return Status::Error(std::move(text));
}

// The caller owns the returned descriptor. A failed O_TMPFILE is not reported, since not every
// file system supports it; a named file is tried next.
Result<int> TempFile(const std::string& dir_option) {
  std::string dir = dir_option;
  if (dir.empty()) {
    const char* env = std::getenv("TMPDIR");
    dir = env != nullptr && *env != '\0' ? env : "/tmp";
  }
#ifdef O_TMPFILE
  int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd >= 0) return fd;
#endif
  std::string path = dir + "/oxvane-upload-XXXXXX";
  int fd2 = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd2 < 0) return SpoolError("multipart: create temporary file in " + dir + ": ", errno);
  ::unlink(path.c_str());
  return fd2;
}

// write may take fewer bytes than asked, so the rest is offered again until none is left.
Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SpoolError("multipart: write temporary file: ", errno);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Status();
}

}  // namespace

// The form's temporary file, shared by the files spooled into it.
class SpoolFile {
 public:
  // Takes ownership of fd; the last shared_ptr holder, builder or spooled file, closes it.
  explicit SpoolFile(int fd) : fd_(fd) {}
  ~SpoolFile() { ::close(fd_); }
  SpoolFile(const SpoolFile&) = delete;
  SpoolFile& operator=(const SpoolFile&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

namespace {

// One spooled file: its range of the spool file.
class SpoolReader : public ByteReader {
 public:
  SpoolReader(int fd, uint64_t offset, uint64_t size)
      : fd_(fd), pos_(offset), end_(offset + size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // The next file's bytes may follow directly, so a read stops at end_: with 50 bytes left, a
    // request for 1000 gets at most 50.
    n = static_cast<size_t>(std::min<uint64_t>(n, end_ - pos_));
    if (n == 0) return size_t{0};
    for (;;) {
      // pread leaves the descriptor's own position alone, so readers sharing it do not disturb
      // each other.
      ssize_t got = ::pread(fd_, buf, n, static_cast<off_t>(pos_));
      if (got < 0) {
        if (errno == EINTR) continue;
        return Errorf("read temporary file: {}", std::strerror(errno));
      }
      pos_ += static_cast<uint64_t>(got);
      return static_cast<size_t>(got);
    }
  }

 private:
  int fd_;
  uint64_t pos_;
  uint64_t end_;
};

}  // namespace

std::string FormFile::BaseName() const {
  size_t cut = filename_.find_last_of("/\\");
  return cut == std::string::npos ? filename_ : filename_.substr(cut + 1);
}

std::unique_ptr<ByteReader> FormFile::Open() const {
  if (spool_ != nullptr) return std::make_unique<SpoolReader>(spool_->fd(), offset_, size_);
  return std::make_unique<StringViewReader>(memory_);
}

std::optional<std::string> MultipartBoundary(std::string_view content_type) {
  std::string_view media = content_type.substr(0, content_type.find(';'));
  if (!EqualFold(TrimSpace(media), "multipart/form-data")) return std::nullopt;
  for (auto& [k, v] : HeaderParams(content_type)) {
    if (k == "boundary" && !v.empty() && v.size() <= 70) return v;
  }
  return std::nullopt;
}

// Builds a form from the body, one part at a time.
class FormBuilder {
 public:
  // For the boundary XyZ the delimiter is CR LF and --XyZ, 7 bytes, so the line break before a
  // boundary is not part of the data.
  FormBuilder(Request& req, const MultipartOptions& opt, std::string boundary)
      : req_(req), opt_(opt), delimiter_("\r\n--" + std::move(boundary)) {
    // The body's first boundary has no line break before it; one in front lets
    // a single search find every boundary.
    buf_ = "\r\n";
  }

  // SkipTo stops right behind a boundary, where AfterBoundary must start; Part ends with a SkipTo
  // and so restores that state. form_ is moved out, so a builder serves one Run.
  Result<MultipartForm> Run() {
    // Preamble: everything before the first boundary is dropped.
    OX_RETURN_IF_ERROR(SkipTo(/*sink=*/nullptr));
    for (;;) {
      OX_ASSIGN_OR_RETURN(bool more, AfterBoundary());
      if (!more) return std::move(form_);
      OX_RETURN_IF_ERROR(Part());
    }
  }

 private:
  using Sink = Status (FormBuilder::*)(std::string_view);

  // Drops consumed bytes and appends one read, so indexes and views into buf_ taken before the
  // call are stale. The body's end first shows as success with eof_ set; a further call fails.
  Status Fill() {
    if (eof_) return Malformed("unexpected end of the body");
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    Result<size_t> got = req_.ReadSome(buf_.data() + old, kChunk);
    if (!got.ok()) {
      buf_.resize(old);
      return got.status();
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
    return Status();
  }

  Status Ensure(size_t k) {
    while (buf_.size() - pos_ < k) {
      OX_RETURN_IF_ERROR(Fill());
      if (eof_ && buf_.size() - pos_ < k) return Malformed("unexpected end of the body");
    }
    return Status();
  }

  // Hands everything up to the next delimiter to `sink` and consumes the
  // delimiter itself. The boundary text followed by anything but "-", blanks
  // or a line break is data (a body may hold "--XyZZ" for the boundary XyZ).
  Status SkipTo(Sink sink) {
    auto emit = [&](size_t end) -> Status {
      if (sink != nullptr && end > pos_) {
        OX_RETURN_IF_ERROR((this->*sink)(std::string_view(buf_).substr(pos_, end - pos_)));
      }
      // end may lie before pos_ when little is unread; going back would deliver consumed bytes
      // again.
      pos_ = std::max(pos_, end);
      return Status();
    };
    size_t skip = 0;  // from pos_: where the search goes on
    for (;;) {
      size_t at = std::string_view(buf_).find(delimiter_, pos_ + skip);
      if (at != std::string_view::npos) {
        size_t after = at + delimiter_.size();
        // The byte that decides has not arrived. The data in front goes out first, so after Fill
        // the delimiter opens the buffer and is found again.
        if (after >= buf_.size() && !eof_) {
          OX_RETURN_IF_ERROR(emit(at));
          skip = 0;
          OX_RETURN_IF_ERROR(Fill());
          continue;
        }
        if (after < buf_.size() &&
            std::string_view("- \t\r\n").find(buf_[after]) == std::string_view::npos) {
          // pos_ stays, so the bytes searched past are still delivered as data.
          skip = at + 1 - pos_;
          continue;
        }
        OX_RETURN_IF_ERROR(emit(at));
        pos_ = after;
        return Status();
      }
      // Keep a tail that may be the start of a delimiter.
      size_t safe = buf_.size() > delimiter_.size() ? buf_.size() - delimiter_.size() : 0;
      // With a 7-byte delimiter and 100 bytes buffered, the data before offset 93 goes out and 7
      // bytes wait. A false boundary rejected above has a byte behind it, so it starts before this
      // cut and resetting skip does not meet it again.
      OX_RETURN_IF_ERROR(emit(safe));
      skip = 0;
      if (eof_) return Malformed("no closing boundary");
      OX_RETURN_IF_ERROR(Fill());
    }
  }

  // After a boundary: "--" ends the form, else blanks and CR LF open a part.
  Result<bool> AfterBoundary() {
    // SkipTo lets a lone "-" through; two bytes are needed to tell it from "--", and the
    // line-break check below rejects it.
    OX_RETURN_IF_ERROR(Ensure(2));
    if (buf_.compare(pos_, 2, "--") == 0) {
      pos_ += 2;
      return false;  // an epilogue after it is ignored
    }
    for (;;) {
      OX_RETURN_IF_ERROR(Ensure(1));
      char c = buf_[pos_];
      if (c != ' ' && c != '\t') break;
      ++pos_;
    }
    OX_RETURN_IF_ERROR(Ensure(2));
    if (buf_.compare(pos_, 2, "\r\n") != 0) return Malformed("bad boundary line");
    pos_ += 2;
    return true;
  }

  Status Part() {
    // Counted before the part's headers are parsed: with max_parts 5 the sixth part fails here.
    if (++parts_ > opt_.max_parts) {
      return Status::Of(kErrTooManyParts,
                        fmt::format("multipart: more than {} parts", opt_.max_parts));
    }
    // Headers up to the empty line.
    size_t end;
    for (;;) {
      end = buf_.find("\r\n\r\n", pos_);
      if (end != std::string::npos) break;
      if (buf_.size() - pos_ > kMaxPartHeader) return Malformed("part header too large");
      OX_RETURN_IF_ERROR(Fill());
      if (eof_ && buf_.find("\r\n\r\n", pos_) == std::string::npos) {
        return Malformed("unexpected end in a part header");
      }
    }
    std::string_view head(buf_.data() + pos_, end - pos_);
    // One read can bring up to 64 KiB, so an oversized header may arrive complete and pass the
    // check in the loop.
    if (head.size() > kMaxPartHeader) return Malformed("part header too large");
    // Copies, not views: SkipTo below refills the buffer and invalidates head.
    std::string name, filename, content_type;
    bool has_filename = false, has_disposition = false;
    for (std::string_view line : SplitLines(head)) {
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) return Malformed("bad part header line");
      std::string_view key = TrimSpace(line.substr(0, colon));
      std::string_view value = TrimSpace(line.substr(colon + 1));
      if (EqualFold(key, "Content-Disposition")) {
        has_disposition = true;
        for (auto& [k, v] : HeaderParams(value)) {
          if (k == "name") name = v;
          if (k == "filename") {
            filename = v;
            has_filename = true;
          }
        }
      } else if (EqualFold(key, "Content-Type")) {
        content_type = std::string(value);
      }
    }
    pos_ = end + 4;
    if (!has_disposition) return Malformed("part without Content-Disposition");
    // Browsers send an empty filename for a file input left blank; such a part is stored as a
    // value.
    if (has_filename && !filename.empty()) {
      auto file = std::make_unique<FormFile>();
      file->filename_ = std::move(filename);
      file->content_type_ = std::move(content_type);
      // The unique_ptr keeps the file at a fixed address, so this pointer holds when files_ grows.
      file_ = file.get();
      form_.files_.emplace_back(std::move(name), std::move(file));
      Status s = SkipTo(&FormBuilder::ToFile);
      file_ = nullptr;
      return s;
    }
    value_.clear();
    OX_RETURN_IF_ERROR(SkipTo(&FormBuilder::ToValue));
    form_.values_.emplace_back(std::move(name), std::move(value_));
    value_.clear();
    return Status();
  }

  static std::vector<std::string_view> SplitLines(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
      size_t nl = s.find("\r\n");
      out.push_back(s.substr(0, nl));
      if (nl == std::string_view::npos) break;
      s.remove_prefix(nl + 2);
    }
    return out;
  }

  Status ToValue(std::string_view data) {
    // Values have no spool to move to, so exceeding the budget fails the form. With a limit of
    // 1000 and 900 used, 100 bytes fit and 101 do not.
    if (data.size() > opt_.max_memory - std::min(used_, opt_.max_memory)) {
      return Malformed("form values exceed the memory limit");
    }
    used_ += data.size();
    value_.append(data);
    return Status();
  }

  // Gets the file in pieces. With a limit of 1000 and 900 bytes of this file in memory, a piece of
  // 200 moves the 900 to the spool, gives them back to used_ and follows them there; size_ becomes
  // 1100.
  Status ToFile(std::string_view data) {
    FormFile& f = *file_;
    if (f.spool_ == nullptr) {
      if (used_ + data.size() <= opt_.max_memory) {
        used_ += data.size();
        f.size_ += data.size();
        f.memory_.append(data);
        return Status();
      }
      // The file moves to the end of the spool, which one part fills at a
      // time, so its bytes stay contiguous.
      if (spool_ == nullptr) {
        OX_ASSIGN_OR_RETURN(int fd, TempFile(opt_.temp_dir));
        spool_ = std::make_shared<SpoolFile>(fd);
      }
      f.spool_ = spool_;
      f.offset_ = spool_end_;
      // These bytes are already in size_, so just the new piece is added below.
      OX_RETURN_IF_ERROR(Spool(f.memory_));
      used_ -= f.memory_.size();
      std::string().swap(f.memory_);
    }
    f.size_ += data.size();
    return Spool(data);
  }

  Status Spool(std::string_view data) {
    OX_RETURN_IF_ERROR(WriteAll(spool_->fd(), data));
    spool_end_ += data.size();
    return Status();
  }

  Request& req_;
  const MultipartOptions& opt_;
  const std::string delimiter_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  size_t used_ = 0;  // bytes of the form held in memory
  size_t parts_ = 0;
  std::shared_ptr<SpoolFile> spool_;  // created when the first file spills
  uint64_t spool_end_ = 0;
  MultipartForm form_;
  // Target of ToFile; set by Part around its SkipTo, null otherwise.
  FormFile* file_ = nullptr;
  std::string value_;
};

Result<MultipartForm> MultipartForm::Read(Request& req, const MultipartOptions& options) {
  auto boundary = MultipartBoundary(req.headers.Get("Content-Type"));
  if (!boundary) return Malformed("no multipart/form-data boundary");
  // A negative length means none was declared; the limit then acts while the body is read.
  if (req.body_limit() && req.content_length() >= 0 &&
      static_cast<uint64_t>(req.content_length()) > *req.body_limit()) {
    return Status::Of(kErrBodyTooLarge);
  }
  FormBuilder b(req, options, std::move(*boundary));
  return b.Run();
}

std::optional<std::string> MultipartForm::Value(std::string_view name) const {
  for (const auto& [k, v] : values_) {
    if (k == name) return v;
  }
  return std::nullopt;
}

const FormFile* MultipartForm::File(std::string_view name) const {
  for (const auto& [k, f] : files_) {
    if (k == name) return f.get();
  }
  return nullptr;
}

}  // namespace oxvane::http
