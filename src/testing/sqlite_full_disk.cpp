#include "testing/sqlite_full_disk.h"

#include <sqlite3.h>

#include <map>
#include <memory>
#include <mutex>

namespace oxvane::testing {
namespace {

// Each file keeps the unix VFS's own file object (so the server's identity
// check still reads it); only its method table is swapped for a copy whose
// write and close pass through here.
struct OpenFile {
  std::string name;
  const sqlite3_io_methods* real = nullptr;
};

struct State {
  std::mutex mu;
  sqlite3_vfs* unix_vfs = nullptr;
  sqlite3_vfs vfs{};
  std::string armed;                                                                // guarded by mu
  std::map<const sqlite3_io_methods*, std::unique_ptr<sqlite3_io_methods>> tables;  // guarded
  std::map<sqlite3_file*, OpenFile> files;                                          // guarded by mu
};

State& S() {
  static State* state = new State();  // never destroyed: connections may outlive main
  return *state;
}

int Write(sqlite3_file* file, const void* data, int amount, sqlite3_int64 offset) {
  const sqlite3_io_methods* real = nullptr;
  {
    std::lock_guard lock(S().mu);
    const OpenFile& f = S().files.at(file);
    if (!S().armed.empty() && f.name.compare(0, S().armed.size(), S().armed) == 0) {
      return SQLITE_FULL;
    }
    real = f.real;
  }
  return real->xWrite(file, data, amount, offset);
}

int Close(sqlite3_file* file) {
  const sqlite3_io_methods* real = nullptr;
  {
    std::lock_guard lock(S().mu);
    auto it = S().files.find(file);
    real = it->second.real;
    S().files.erase(it);
  }
  file->pMethods = real;
  return real->xClose(file);
}

int Open(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* out_flags) {
  State& s = S();
  int rc = s.unix_vfs->xOpen(s.unix_vfs, name, file, flags, out_flags);
  if (rc != SQLITE_OK || file->pMethods == nullptr) return rc;
  std::lock_guard lock(s.mu);
  std::unique_ptr<sqlite3_io_methods>& table = s.tables[file->pMethods];
  if (!table) {
    table = std::make_unique<sqlite3_io_methods>(*file->pMethods);
    table->xWrite = &Write;
    table->xClose = &Close;
  }
  s.files[file] = OpenFile{name != nullptr ? name : "", file->pMethods};
  file->pMethods = table.get();
  return rc;
}

}  // namespace

void SqliteFullDisk::Install() {
  static std::once_flag once;
  std::call_once(once, [] {
    State& s = S();
    s.unix_vfs = sqlite3_vfs_find("unix");
    s.vfs = *s.unix_vfs;
    s.vfs.pNext = nullptr;
    s.vfs.zName = "oxvane-full-disk";
    s.vfs.xOpen = &Open;
    sqlite3_vfs_register(&s.vfs, /*makeDflt=*/1);
  });
}

void SqliteFullDisk::Arm(const std::string& path_prefix) {
  std::lock_guard lock(S().mu);
  S().armed = path_prefix;
}

void SqliteFullDisk::Clear() {
  std::lock_guard lock(S().mu);
  S().armed.clear();
}

}  // namespace oxvane::testing
