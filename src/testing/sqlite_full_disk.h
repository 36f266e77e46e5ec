#pragma once

// A full disk under chosen SQLite files, for tests of what the server answers
// when its storage gives out. Once installed, the default VFS of the process
// is the unix one with a different write: writes to files whose name begins
// with an armed prefix (the database and its journal, WAL) fail as a full disk
// does (SQLITE_FULL). Connections opened before Install are not affected;
// everything else behaves as the unix VFS, file identities included.
//
// Thread-safe. Installing twice does nothing; the VFS stays until the process
// ends.

#include <string>

namespace oxvane::testing {

class SqliteFullDisk {
 public:
  static void Install();
  // Writes to files under `path_prefix` fail until Clear.
  static void Arm(const std::string& path_prefix);
  static void Clear();
};

// Arms a prefix for one scope.
class FullDiskScope {
 public:
  explicit FullDiskScope(const std::string& path_prefix) { SqliteFullDisk::Arm(path_prefix); }
  ~FullDiskScope() { SqliteFullDisk::Clear(); }
  FullDiskScope(const FullDiskScope&) = delete;
  FullDiskScope& operator=(const FullDiskScope&) = delete;
};

}  // namespace oxvane::testing
