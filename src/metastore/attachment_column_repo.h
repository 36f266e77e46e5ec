#pragma once

// Attachment columns as one unit: the column's catalogue row and its
// definition (maximum size, allowed types) are written in one transaction, so
// there is never a column without a definition, which would refuse every
// upload, nor a definition without its column.

#include <memory>

#include "lib/base/context.h"
#include "lib/base/status.h"
#include "lib/sql/sql.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/meta_repo.h"

namespace oxvane::metastore {

// The INSERT of one attachment_defs row and its arguments (the type list as a
// JSON array text).
inline constexpr std::string_view kInsertAttachmentDefSql =
    "INSERT INTO attachment_defs (id, meta_column_id, max_file_size_bytes, "
    "allowed_mime_types, storage_backend, created_at) VALUES (?, ?, ?, ?, ?, ?)";
sql::Args AttachmentDefInsertArgs(const AttachmentDef& def);

class AttachmentColumnRepo {
 public:
  explicit AttachmentColumnRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // Inserts `column` as given (see MetaRepo::CreateComputedColumn) and `def`.
  // Errors: "begin tx: ...", "insert computed meta_column <name>: ...", "insert
  // attachment def: ...", "commit attachment column: ..."; nothing is kept.
  Status Create(const Context& ctx, const MetaColumn& column, const AttachmentDef& def) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
