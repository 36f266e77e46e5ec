/*
 * Writes an attachment column and its definition as a pair. Both inserts go through one
 * transaction, so a failure in either step returns before Commit and leaves neither row behind.
 */
#include "metastore/attachment_column_repo.h"

#include <fmt/format.h>

#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"
#include "metastore/sync_merge.h"

namespace oxvane::metastore {

// The order must match the column list of kInsertAttachmentDefSql; column_name is absent because
// it is read through a join, not stored here.
sql::Args AttachmentDefInsertArgs(const AttachmentDef& def) {
  return {sql::Text(def.id),
          sql::Text(def.meta_column_id),
          def.max_file_size_bytes,
          EncodeStringList(def.allowed_mime_types),
          sql::Text(def.storage_backend),
          sql::Text(def.created_at)};
}

Status AttachmentColumnRepo::Create(const Context& ctx, const MetaColumn& column,
                                    const AttachmentDef& def) const {
  OX_ASSIGN_OR_RETURN(auto tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx, kInsertMetaColumnSql, MetaColumnInsertArgs(column),
                              fmt::format("insert computed meta_column {}", column.column_name)));
  OX_RETURN_IF_ERROR(ExecWrap(*tx, ctx, kInsertAttachmentDefSql, AttachmentDefInsertArgs(def),
                              "insert attachment def"));
  OX_RETURN_IF_ERROR_WRAP(tx->Commit(), "commit attachment column");
  return Status();
}

}  // namespace oxvane::metastore
