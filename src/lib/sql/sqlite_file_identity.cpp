#include "lib/sql/sqlite_file_identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "lib/base/strings.h"

namespace oxvane::sql {
namespace {

// The head of the unix VFS's file object (struct unixFile in the SQLite
// sources, unchanged in layout since 2010): the method table, the VFS, the
// inode record, then the descriptor. SQLite offers no public way to the
// descriptor; the caller below checks what it finds against the path, so a
// wrong guess refuses the file instead of trusting it.
struct UnixFileHead {
  const sqlite3_io_methods* methods;
  sqlite3_vfs* vfs;
  void* inode;
  int fd;
};

}  // namespace

Result<struct stat> OpenedFileIdentity(sqlite3* db, const std::string& path) {
  sqlite3_file* file = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_FILE_POINTER, &file) != SQLITE_OK ||
      file == nullptr || file->pMethods == nullptr) {
    return Status::Error("sqlite: cannot identify the opened database file");
  }
  const auto* head = reinterpret_cast<const UnixFileHead*>(file);
  if (head->vfs == nullptr || head->vfs->zName == nullptr ||
      std::strncmp(head->vfs->zName, "unix", 4) != 0) {
    return Status::Error("sqlite: cannot identify the opened database file");
  }
  struct stat opened {};
  struct stat named {};
  if (::fstat(head->fd, &opened) != 0 || !S_ISREG(opened.st_mode) ||
      ::stat(path.c_str(), &named) != 0 || opened.st_dev != named.st_dev ||
      opened.st_ino != named.st_ino) {
    return Errorf("sqlite: {} changed while it was opened", path);
  }
  return opened;
}

Status CreatePrivateDatabaseFile(const std::string& path) {
  if (path.empty() || path == ":memory:" || StartsWith(path, "file:")) return Status();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return Status();
  }
  if (errno == EEXIST) return Status();
  return Errorf("sqlite: create {}: {}", path, std::strerror(errno));
}

}  // namespace oxvane::sql
