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

struct MetaCache;

// The limits an attachment column gets when whoever creates it names none;
// library uploads are checked against them too. The types come in this order.
inline constexpr int64_t kDefaultAttachmentMaxFileSizeBytes = int64_t{20} << 20;
const std::vector<std::string>& DefaultAttachmentMimeTypes();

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
  // With `cache`, ListForTable answers from memory what it read since the
  // last change of the catalogue or its definitions.
  explicit AttachmentDefRepo(std::shared_ptr<sql::Db> db,
                             std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  Status Create(const Context& ctx, const AttachmentDef& def) const;
  Result<std::optional<AttachmentDef>> FindByColumnID(const Context& ctx,
                                                      std::string_view column_id) const;
  Result<std::vector<AttachmentDef>> ListForTable(const Context& ctx,
                                                  std::string_view table_id) const;

 private:
  // ListForTable without the cache.
  Result<std::vector<AttachmentDef>> ReadForTable(const Context& ctx,
                                                  std::string_view table_id) const;

  std::shared_ptr<sql::Db> db_;
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
