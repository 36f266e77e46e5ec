#pragma once

// Virtual folders of the file library. Metadata only; a folder holds no bytes.
//
// Lookups that find nothing return an empty optional and no error. Thread-safe:
// the repository holds only the shared database handle.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

inline const ErrorKind kErrAttachmentFolderNotFound{"attachment folder not found"};
inline const ErrorKind kErrAttachmentFolderNotEmpty{"attachment folder is not empty"};

struct AttachmentFolder {
  std::string id;
  std::string name;
  std::optional<std::string> parent_folder_id;  // absent: top level
  std::string created_at;
};

class AttachmentFolderRepo {
 public:
  explicit AttachmentFolderRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // Names are not checked for uniqueness (callers use FindByNameAndParent first).
  Status Create(const Context& ctx, const AttachmentFolder& folder);
  Result<std::optional<AttachmentFolder>> Get(const Context& ctx, std::string_view id);
  // A folder of exactly that name under the parent (absent: the top level).
  Result<std::optional<AttachmentFolder>> FindByNameAndParent(
      const Context& ctx, std::string_view name, const std::optional<std::string>& parent_id);
  // Flat, by name in byte order.
  Result<std::vector<AttachmentFolder>> ListAll(const Context& ctx);
  Status Rename(const Context& ctx, std::string_view id, std::string_view name);
  // Only an empty folder (no child folder, no file) is deleted:
  // kErrAttachmentFolderNotEmpty, kErrAttachmentFolderNotFound.
  Status Delete(const Context& ctx, std::string_view id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
