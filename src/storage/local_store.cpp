/*
 * Keeps each object as one plain file below a root directory. Open, Delete and Save first pass the
 * key through ResolvePath, which turns it into a path under the root or refuses it. Save then
 * copies the source into a fresh temporary file beside the target, syncs and closes it, renames it
 * over the target and syncs the directory, in that order. Open hands its descriptor to a
 * FileReader, which closes it when destroyed. SweepTemporaryFiles knows leftovers by the name
 * pattern that CreateTemp writes, so the two must change together.
 */
#include "storage/local_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace oxvane::storage {
namespace {

namespace fs = std::filesystem;

constexpr mode_t kDirMode = 0755;
constexpr mode_t kFileMode = 0600;
constexpr size_t kCopyBuffer = 64 * 1024;

std::string ErrnoText(int e) { return std::strerror(e); }

// A failed system call of a save as "<what>: <errno text>"; out of room
// (disk, quota, file-size limit) it is kErrFull, so callers can tell it from
// a broken store.
Status SaveError(std::string what, int e) {
  std::string text = what + ": " + ErrnoText(e);
  if (e == ENOSPC || e == EDQUOT || e == EFBIG) return Status::Of(kErrFull, std::move(text));
  return Status::Error(std::move(text));
}

// Closes a descriptor on every way out.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  // Closes now and reports the result.
  int Close() {
    // The descriptor is given up whatever close returns, so the destructor cannot close a number
    // that another thread may have been given meanwhile.
    const int r = ::close(fd_);
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

class FileReader final : public ObjectReader {
 public:
  FileReader(int fd, uint64_t size) : fd_(fd), size_(size) {}
  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      // A signal before any byte arrived gives EINTR and the read is repeated; zero is the end of
      // the file and goes to the caller as it is.
      ssize_t r = ::read(fd_.get(), buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return Errorf("read file: {}", ErrnoText(errno));
    }
  }
  uint64_t Size() const override { return size_; }

 private:
  Fd fd_;
  uint64_t size_;
};

Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    // A write may take fewer bytes than asked, so p and n move on by what it took. At a file-size
    // limit the part that fits is written and the next round gets the error.
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return SaveError("write", errno);
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Status();
}

// Creates `dir` and its missing parents below `base` (which exists).
Status MakeDirs(const std::string& base, const std::string& dir) {
  std::string path = base;
  // `dir` must start with `base`: with "/r" and "/r/a/b" the rest is "/a/b", and /r/a is made
  // before /r/a/b.
  for (const std::string& part : Split(dir.substr(base.size()), '/')) {
    if (part.empty()) continue;
    path += "/" + part;
    if (::mkdir(path.c_str(), kDirMode) == 0) continue;
    // EEXIST is normal, also when two saves make the same directory at once. stat follows links,
    // so a link to a directory passes, while a plain file in the way is reported as ENOTDIR.
    if (errno != EEXIST) return SaveError("mkdir " + path, errno);
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      return Errorf("mkdir {}: {}", path, ErrnoText(ENOTDIR));
    }
  }
  return Status();
}

constexpr std::string_view kTempPrefix = ".upload-";

// At least one digit and nothing but digits must follow the prefix, so ".upload-7" matches and
// ".upload-" and ".upload-12x" do not.
bool IsTempName(std::string_view name) {
  if (!StartsWith(name, kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  name.remove_prefix(kTempPrefix.size());
  return std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A new file ".upload-<digits>" in `dir`, created exclusively with mode 0600.
Result<std::pair<int, std::string>> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    uint64_t r = 0;
    SecureRandom(&r, sizeof r);
    // The remainder keeps the number to at most ten digits. O_EXCL makes a taken name fail with
    // EEXIST, and just that error leads to another try.
    std::string path = dir + "/" + std::string(kTempPrefix) + std::to_string(r % 10000000000ull);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, kFileMode);
    if (fd >= 0) return std::make_pair(fd, std::move(path));
    if (errno != EEXIST) return SaveError("open " + path, errno);
  }
  return Errorf("no free temporary name in {}", dir);
}

Status SyncDir(const std::string& dir) {
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return Errorf("open {}: {}", dir, ErrnoText(errno));
  if (::fsync(fd.get()) != 0) return SaveError("fsync " + dir, errno);
  return Status();
}

// The byte after the root must be a slash: under "/srv/a", "/srv/a/x" is within and "/srv/ab" is
// not.
bool Within(const std::string& path, const std::string& root) {
  return path == root || (path.size() > root.size() && path.compare(0, root.size(), root) == 0 &&
                          path[root.size()] == '/');
}

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace

Result<std::unique_ptr<LocalStore>> LocalStore::New(const std::string& root) {
  std::error_code ec;
  fs::path abs = fs::absolute(root, ec);
  if (ec) return Errorf("resolve storage root: {}", ec.message());
  // Normalising "/data/./x/" gives "/data/x/", still with its last slash. That is cut below,
  // because ResolvePath adds its own slash and Save compares paths with the root as text.
  std::string clean = abs.lexically_normal().string();
  while (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  if (Status st = MakeDirs("", clean); !st.ok()) return st.Wrap("create storage root");
  // realpath needs an existing path, so this comes after MakeDirs.
  std::optional<std::string> real = RealPath(clean);
  if (!real) return Errorf("resolve storage root: realpath {}: {}", clean, ErrnoText(errno));
  return std::unique_ptr<LocalStore>(new LocalStore(clean, *real));
}

Result<int64_t> LocalStore::SweepTemporaryFiles() const {
  std::error_code ec;
  int64_t removed = 0;
  fs::recursive_directory_iterator it(real_root_, fs::directory_options::none, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // is_regular_file looks through a link at its target, hence the separate test that leaves
    // links alone.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (!IsTempName(it->path().filename().string())) continue;
    if (::unlink(it->path().c_str()) != 0 && errno != ENOENT) {
      return Errorf("sweep temporary files: unlink {}: {}", it->path().string(), ErrnoText(errno));
    }
    ++removed;
  }
  if (ec) return Errorf("sweep temporary files: {}", ec.message());
  return removed;
}

Result<std::string> LocalStore::ResolvePath(std::string_view key) const {
  auto escapes = [&] { return Errorf("storage: key {} escapes the storage root", Quote(key)); };
  // A NUL would end the path early in the system calls, which would then act on a shorter name
  // than the key.
  if (key.find('\0') != std::string_view::npos || (!key.empty() && key[0] == '/')) {
    return escapes();
  }
  std::string path = root_dir_;
  for (const std::string& part : Split(key, '/')) {
    if (part.empty() || part == ".") continue;
    // Refused even where the text would stay inside, as in "a/../b": if "a" is a link, the kernel
    // takes ".." from the link's target.
    if (part == "..") return escapes();
    path += "/" + part;
  }
  // A symbolic link on the way may lead anywhere: the deepest part of the path
  // that exists must resolve to a place under the root.
  std::string probe = path;
  // With just <root>/a present, key "a/b/c.txt" is probed as a/b/c.txt, a/b and then a, where the
  // loop stops; at the latest it stops at the root. lstat does not follow the last part, so a
  // dangling link counts as present and is not skipped in favour of its parent.
  struct stat st {};
  while (::lstat(probe.c_str(), &st) != 0 && probe.size() > root_dir_.size()) {
    probe.erase(probe.rfind('/'));
  }
  std::optional<std::string> real = RealPath(probe);
  // A dangling link has no real path; it cannot be checked, so it is refused.
  if (!real || !Within(*real, real_root_)) return escapes();
  return path;
}

Status LocalStore::Delete(const Context&, std::string_view key) {
  OX_ASSIGN_OR_RETURN(std::string path, ResolvePath(key));
  // ENOTDIR means that a parent in the path is a plain file, so no object can be there either.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR) {
    return Errorf("delete file: unlink {}: {}", path, ErrnoText(errno));
  }
  return Status();
}

Result<std::unique_ptr<ObjectReader>> LocalStore::Open(const Context&, std::string_view key) {
  OX_ASSIGN_OR_RETURN(std::string path, ResolvePath(key));
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT || errno == ENOTDIR) return Status::Of(kErrNotFound);
    return Errorf("open file: open {}: {}", path, ErrnoText(errno));
  }
  // Opening a directory for reading succeeds, so the kind is checked here, on the descriptor,
  // since the path could name another file by now.
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    const int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    return Errorf("open file: {}: {}", path, ErrnoText(e));
  }
  // The reader now owns the descriptor. A later Save or Delete changes just the name, so the
  // reader goes on with the file it opened.
  return std::unique_ptr<ObjectReader>(new FileReader(fd, static_cast<uint64_t>(st.st_size)));
}

Result<int64_t> LocalStore::Save(const Context&, std::string_view key, ByteReader& src) {
  OX_ASSIGN_OR_RETURN(std::string path, ResolvePath(key));
  // The root is a directory, not an object; its parent is outside.
  if (path == root_dir_) return Errorf("storage: key {} names no object", Quote(key));
  const std::string dir = path.substr(0, path.rfind('/'));
  if (Status st = MakeDirs(root_dir_, dir); !st.ok()) return st.Wrap("create storage directory");
  // The temporary file shares the target's directory, and so its file system, because rename
  // cannot move a file across file systems.
  Result<std::pair<int, std::string>> temp = CreateTemp(dir);
  if (!temp.ok()) return temp.status().Wrap("create temp file");
  Fd fd(temp->first);
  const std::string temp_path = temp->second;
  // The Status argument is built before the call, so the unlink cannot overwrite the errno it
  // reports.
  auto fail = [&](Status st) {
    ::unlink(temp_path.c_str());
    return st;
  };

  std::vector<char> buf(kCopyBuffer);
  int64_t total = 0;
  for (;;) {
    Result<size_t> n = src.Read(buf.data(), buf.size());
    if (!n.ok()) return fail(n.status().Wrap("write file"));
    if (*n == 0) break;
    if (Status st = WriteAll(fd.get(), buf.data(), *n); !st.ok())
      return fail(st.Wrap("write file"));
    total += static_cast<int64_t>(*n);
  }
  // The bytes reach the disk before the name does, so a crash leaves the old
  // object or the new one, never a torn one.
  if (::fsync(fd.get()) != 0) return fail(SaveError("write file: fsync", errno));
  // Some file systems report a failed write only at close, so the result is checked before the new
  // file may replace the old one.
  if (fd.Close() != 0) return fail(SaveError("close temp file", errno));
  if (::rename(temp_path.c_str(), path.c_str()) != 0) {
    return fail(SaveError("finalize file: rename " + path, errno));
  }
  // The rename has used up the temporary name, so there is nothing for `fail` to remove.
  if (Status st = SyncDir(dir); !st.ok()) return st.Wrap("finalize file");
  return total;
}

}  // namespace oxvane::storage
