#pragma once

// The definitions of attachment columns, keyed by the column's ID.
//
// Fields marked "joined" are filled by the listings from the columns the
// definition names and are ignored by every write. Lists come in no defined
// order unless stated. Updates of a definition that does not exist fail with
// kErrColumnNotFound (unwrapped); other failures are wrapped with a prefix
// naming the step. Holds only the shared database handle: safe for concurrent
// use.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

struct AttachmentDef {
  std::string id{};
  std::string meta_column_id{};
  std::string column_name{};  // joined
  int64_t max_file_size_bytes = 0;
  std::vector<std::string> allowed_mime_types{};
  std::string storage_backend{};
  std::string created_at{};
};

class AttachmentDefRepo {
 public:
  explicit AttachmentDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, const AttachmentDef& def) const;
  Result<std::optional<AttachmentDef>> FindByColumnID(const Context& ctx,
                                                      std::string_view column_id) const;
  Result<std::vector<AttachmentDef>> ListForTable(const Context& ctx,
                                                  std::string_view table_id) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
