/*
 * Stores folders in the attachment_folders table and reads them back, with values bound as
 * parameters and just fixed text formatted into the SQL. The three lookups share one column list
 * and one row scanner, so a new column means changing both, the insert, and the width of 4 passed
 * to the row helpers. Delete relies on Get to tell a folder that is in use from one that does not
 * exist.
 */
#include "metastore/attachment_folder_repo.h"

#include <fmt/format.h>
#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// ScanFolder reads these by position, so the order here is part of its contract.
constexpr std::string_view kFolderColumns = "id, name, parent_folder_id, created_at";

AttachmentFolder ScanFolder(const sql::Row& row) {
  return AttachmentFolder{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsOptText(row[2]),
                          sql::AsText(row[3])};
}

}  // namespace

Status AttachmentFolderRepo::Create(const Context& ctx, const AttachmentFolder& f) {
  return db_
      ->Exec(ctx,
             "INSERT INTO attachment_folders (id, name, parent_folder_id, created_at) "
             "VALUES (?, ?, ?, ?)",
             {f.id, f.name, sql::Opt(f.parent_folder_id), f.created_at})
      .Wrap("insert attachment folder");
}

Result<std::optional<AttachmentFolder>> AttachmentFolderRepo::Get(const Context& ctx,
                                                                  std::string_view id) {
  std::string q = fmt::format("SELECT {} FROM attachment_folders WHERE id = ?", kFolderColumns);
  return FindRow<AttachmentFolder>(*db_, ctx, q, {sql::Text(id)}, 4, "get attachment folder",
                                   ScanFolder);
}

Result<std::optional<AttachmentFolder>> AttachmentFolderRepo::FindByNameAndParent(
    const Context& ctx, std::string_view name, const std::optional<std::string>& parent_id) {
  // The name comes first because its placeholder precedes that of the parent in the query below.
  sql::Args args{sql::Text(name)};
  // In SQL a comparison with NULL by "=" is not true for any row, so the top level needs IS NULL.
  // That form has no placeholder, which is why the parent is pushed to the arguments just in the
  // other case.
  std::string parent_cond = "parent_folder_id IS NULL";
  if (parent_id) {
    parent_cond = "parent_folder_id = ?";
    args.push_back(*parent_id);
  }
  // Create does not rule out two folders of one name under one parent. LIMIT 1 then picks one of
  // them, in no defined order.
  std::string q = fmt::format("SELECT {} FROM attachment_folders WHERE name = ? AND {} LIMIT 1",
                              kFolderColumns, parent_cond);
  return FindRow<AttachmentFolder>(*db_, ctx, q, args, 4,
                                   "find attachment folder by name and parent", ScanFolder);
}

Result<std::vector<AttachmentFolder>> AttachmentFolderRepo::ListAll(const Context& ctx) {
  std::string q =
      fmt::format("SELECT {} FROM attachment_folders ORDER BY name ASC", kFolderColumns);
  return ListRows<AttachmentFolder>(*db_, ctx, q, {}, 4, "list attachment folders",
                                    "scan attachment folder", ScanFolder);
}

Status AttachmentFolderRepo::Rename(const Context& ctx, std::string_view id,
                                    std::string_view name) {
  return ExecByKey(*db_, ctx, "UPDATE attachment_folders SET name = ? WHERE id = ?",
                   {sql::Text(name), sql::Text(id)}, "rename attachment folder",
                   kErrAttachmentFolderNotFound);
}

Status AttachmentFolderRepo::Delete(const Context& ctx, std::string_view id) {
  // Test and deletion in one statement: no child or file can slip in between.
  OX_ASSIGN_OR_RETURN_WRAP(
      sql::ExecResult r,
      db_->Exec(ctx,
                "DELETE FROM attachment_folders WHERE id = ? "
                "AND NOT EXISTS (SELECT 1 FROM attachment_folders WHERE parent_folder_id = ?) "
                "AND NOT EXISTS (SELECT 1 FROM files WHERE folder_id = ?)",
                {sql::Text(id), sql::Text(id), sql::Text(id)}),
      "delete attachment folder");
  // A deleted row settles the matter; the lookup below is needed just to name the reason when
  // nothing was deleted.
  if (r.rows_affected > 0) return Status();
  // Zero rows can mean an unknown ID or a folder still in use. If Get finds the folder, one of the
  // NOT EXISTS tests must have stopped the deletion.
  OX_ASSIGN_OR_RETURN(std::optional<AttachmentFolder> folder, Get(ctx, id));
  if (folder) return Status::Of(kErrAttachmentFolderNotEmpty);
  return Status::Of(kErrAttachmentFolderNotFound);
}

}  // namespace oxvane::metastore
