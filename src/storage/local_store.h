#pragma once

// The byte store as plain files under one root directory.

#include <memory>
#include <string>

#include "storage/store.h"

namespace oxvane::storage {

// A key is a relative path with "/" between its parts. Keys that could leave
// the root are refused ("storage: key <quoted key> escapes the storage root"): a key
// with a ".." part, one starting with "/", one holding a NUL, and one whose
// path passes through a symbolic link that leads outside the root.
//
// Objects are written to a temporary file (".upload-" and random digits, mode
// 0600) in the object's directory, flushed to disk, and renamed into place;
// the directory is flushed after the rename. Holds no lock and no mutable
// state: any number of threads may use one store. Contexts are not consulted.
class LocalStore final : public Store {
 public:
  // Makes `root` absolute and creates it with any missing parents (0755).
  // Errors: "resolve storage root: ...", "create storage root: ...".
  static Result<std::unique_ptr<LocalStore>> New(const std::string& root);

  const std::string& root_dir() const { return root_dir_; }

  Status Delete(const Context& ctx, std::string_view key) override;
  Result<std::unique_ptr<ObjectReader>> Open(const Context& ctx, std::string_view key) override;
  Result<int64_t> Save(const Context& ctx, std::string_view key, ByteReader& src) override;

  // The file path of `key`, or the escape error.
  Result<std::string> ResolvePath(std::string_view key) const;

  // Removes every temporary file (".upload-" and digits) under the root, the
  // remains of saves that a dead process never finished; for the start, when
  // no save runs. Symbolic links are not followed. Returns how many went.
  // Error: "sweep temporary files: ..." (what was removed before stays removed).
  Result<int64_t> SweepTemporaryFiles() const;

 private:
  LocalStore(std::string root, std::string real_root)
      : root_dir_(std::move(root)), real_root_(std::move(real_root)) {}

  const std::string root_dir_;   // absolute, as configured
  const std::string real_root_;  // with symbolic links resolved
};

}  // namespace oxvane::storage
