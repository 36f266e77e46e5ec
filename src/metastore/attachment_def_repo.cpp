/*
 * Reads and writes the definitions of attachment columns. Both read paths share one SELECT that
 * joins the column's catalogue row for its name, and one scanner that decodes the stored type
 * list. ListForTable goes through the cache when there is one, while FindByColumnID queries the
 * database each time.
 */
#include "metastore/attachment_def_repo.h"

#include "metastore/attachment_column_repo.h"
#include "metastore/meta_cache.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {

// The list is built on first use and lives until the program ends, so the returned reference stays
// valid.
const std::vector<std::string>& DefaultAttachmentMimeTypes() {
  static const std::vector<std::string> kTypes{
      "image/png",
      "image/jpeg",
      "image/gif",
      "image/webp",
      "application/pdf",
      "text/plain",
      "text/csv",
      "application/zip",
      "application/vnd.openxmlformats-officedocument.wordprocessingml.document",
      "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet",
  };
  return kTypes;
}
namespace {

// The inner join hides a definition whose column row is gone. The trailing space lets callers
// append their WHERE directly, and the seven columns must keep the order ScanAttachmentDef reads.
constexpr std::string_view kAttachmentSelect =
    "SELECT a.id, a.meta_column_id, c.column_name, a.max_file_size_bytes, "
    "a.allowed_mime_types, a.storage_backend, a.created_at FROM attachment_defs a "
    "JOIN meta_columns c ON c.id = a.meta_column_id ";

Result<AttachmentDef> ScanAttachmentDef(const sql::Row& r) {
  AttachmentDef d{.id = sql::AsText(r[0]),
                  .meta_column_id = sql::AsText(r[1]),
                  .column_name = sql::AsText(r[2]),
                  .max_file_size_bytes = sql::AsInt(r[3]),
                  .allowed_mime_types = {},
                  .storage_backend = sql::AsText(r[5]),
                  .created_at = sql::AsText(r[6])};
  // The list is decoded apart from the other fields because it can fail; the error then ends the
  // scan instead of yielding a definition with no types.
  auto types = DecodeStringList(sql::AsText(r[4]));
  if (!types.ok()) return types.Wrap("unmarshal allowed_mime_types");
  // A decoded value that holds no list leaves allowed_mime_types empty.
  if (*types) d.allowed_mime_types = std::move(**types);
  return d;
}

}  // namespace

Status AttachmentDefRepo::Create(const Context& ctx, const AttachmentDef& def) const {
  return ExecWrap(*db_, ctx, kInsertAttachmentDefSql, AttachmentDefInsertArgs(def),
                  "insert attachment def");
}

Result<std::optional<AttachmentDef>> AttachmentDefRepo::FindByColumnID(
    const Context& ctx, std::string_view column_id) const {
  auto rs = db_->Query(ctx, fmt::format("{}WHERE a.meta_column_id = ?", kAttachmentSelect),
                       {sql::Text(column_id)});
  if (!rs.ok()) return rs.Wrap("find attachment def");
  // No row is a normal answer, and this test must come before rows[0] is read.
  if (rs->rows.empty()) return std::optional<AttachmentDef>();
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, 7), "find attachment def");
  OX_ASSIGN_OR_RETURN_WRAP(auto def, ScanAttachmentDef(rs->rows[0]), "find attachment def");
  return std::optional<AttachmentDef>(std::move(def));
}

Result<std::vector<AttachmentDef>> AttachmentDefRepo::ListForTable(
    const Context& ctx, std::string_view table_id) const {
  // The reader is passed as a callback, so the query can be skipped when the kept list still
  // serves.
  return ListKept(cache_ ? &cache_->attachments : nullptr, table_id,
                  [&] { return ReadForTable(ctx, table_id); });
}

Result<std::vector<AttachmentDef>> AttachmentDefRepo::ReadForTable(
    const Context& ctx, std::string_view table_id) const {
  return ListRows<AttachmentDef>(
      *db_, ctx, fmt::format("{}WHERE c.meta_table_id = ?", kAttachmentSelect),
      {sql::Text(table_id)}, 7, "list attachment defs", "scan attachment def", ScanAttachmentDef);
}

}  // namespace oxvane::metastore
