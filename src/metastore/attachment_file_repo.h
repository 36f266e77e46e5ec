#pragma once

// The file library: one record per uploaded file, its links to record cells (one
// attachment column of one record, named by its key as text) and virtual folders.
//
// Metadata only: the bytes live in the attachment byte store under the keys kept
// here, and writing or removing them is the callers' part. So that no row ever
// names bytes that are gone, callers order the two stores like this:
//   - upload: save the bytes, then Create/CreateUnlinked; when that fails,
//     remove the bytes again (at worst unreferenced bytes stay behind);
//   - removal: Get (to learn the keys), Delete, and only after Delete succeeded
//     remove the bytes and thumbnail (a failure there leaves unreferenced bytes,
//     never a row without its bytes).
//
// Lookups that find nothing return an empty optional and no error. Thread-safe:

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

inline const ErrorKind kErrAttachmentFileNotFound{"attachment file not found"};
inline const ErrorKind kErrFileAlreadyAttached{"file is already attached to this cell"};

// A stored file without any cell.
struct File {
  std::string id;
  std::string original_filename;
  std::string stored_key;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::optional<std::string> thumbnail_stored_key;
  std::string created_at;
};

// A file as seen through one cell. created_at is the link's time when read
// through a link, the upload time when read by Get (which leaves the cell empty).
struct AttachmentFile {
  std::string id;
  std::string meta_column_id;
  std::string record_pk;
  std::string original_filename;
  std::string stored_key;
  std::string mime_type;
  int64_t size_bytes = 0;
  std::optional<std::string> thumbnail_stored_key;
  std::string created_at;
};

// Media-library conditions; empty texts set none.
struct AttachmentFileFilter {
  std::string data_source_id;
  std::string meta_table_id;
  std::string meta_column_id;
  std::string mime_type;  // exact
  std::string filename;   // contained anywhere, literally (ASCII letters in any case)
  // Absent: any folder; empty: the top level only; else that folder only.
  std::optional<std::string> folder_id;
  // Places in these tables are hidden; a file only linked there is not listed.
  std::vector<std::string> denied_table_ids;
};

struct AttachmentFileLocation {
  std::string data_source_id;
  std::string data_source_name;
  std::string meta_table_id;
  std::string schema_name;
  std::string table_name;
  std::string meta_column_id;
  std::string column_name;
  std::string record_pk;
};

// One media-library row: the file (created_at = upload time), its primary
// location (the oldest visible link; empty when none) and all visible locations.
struct AttachmentFileView : AttachmentFile {
  std::string data_source_id;
  std::string data_source_name;
  std::string meta_table_id;
  std::string schema_name;
  std::string table_name;
  std::string column_name;
  std::vector<AttachmentFileLocation> locations;
};

class AttachmentFileRepo {
 public:
  explicit AttachmentFileRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // A file at the top level without a link.
  Status CreateUnlinked(const Context& ctx, const File& file);
  // The file and its first link (created_at used for both) in one transaction.
  Status Create(const Context& ctx, const AttachmentFile& file);
  // Links an existing file to a cell at the current time and returns it as seen
  // through that cell. kErrAttachmentFileNotFound, kErrFileAlreadyAttached.
  Result<AttachmentFile> Link(const Context& ctx, std::string_view column_id,
                              std::string_view record_pk, std::string_view file_id);
  Result<std::optional<AttachmentFile>> Get(const Context& ctx, std::string_view file_id);
  Result<std::optional<AttachmentFile>> GetLink(const Context& ctx, std::string_view column_id,
                                                std::string_view record_pk,
                                                std::string_view file_id);
  // Oldest link first.
  Result<std::vector<AttachmentFile>> ListForCell(const Context& ctx, std::string_view column_id,
                                                  std::string_view record_pk);
  // The attachments of many records of one column, oldest link first; any number
  // of keys (read in chunks below the engine's bound-value limit).
  Result<std::vector<AttachmentFile>> ListForCells(const Context& ctx, std::string_view column_id,
                                                   const std::vector<std::string>& record_pks);
  // No set order.
  Result<std::vector<AttachmentFile>> ListForColumn(const Context& ctx, std::string_view column_id);
  // Links in the catalogued tables of the data source; no set order.
  Result<std::vector<AttachmentFile>> ListForDataSource(const Context& ctx,
                                                        std::string_view data_source_id);
  // Removes one link; the file stays. kErrAttachmentFileNotFound when there was none.
  Status Unlink(const Context& ctx, std::string_view column_id, std::string_view record_pk,
                std::string_view file_id);
  // The file with all its links, in one transaction; kErrAttachmentFileNotFound
  // (and nothing removed) when there is no such file.
  Status Delete(const Context& ctx, std::string_view file_id);
  // Absent folder: the top level. The folder's existence is not checked.
  Status AssignFolder(const Context& ctx, std::string_view file_id,
                      const std::optional<std::string>& folder_id);
  // One page of the library, newest upload first (ties by ID descending).
  Result<std::vector<AttachmentFileView>> ListAll(const Context& ctx,
                                                  const AttachmentFileFilter& filter, int64_t limit,
                                                  int64_t offset);
  // The number of files ListAll lists without paging.
  Result<int64_t> CountAll(const Context& ctx, const AttachmentFileFilter& filter);
  // Distinct types of the files visible under the denied list, ascending.
  Result<std::vector<std::string>> ListDistinctMimeTypes(
      const Context& ctx, const std::vector<std::string>& denied_table_ids);
  // Every catalogued place of the file, oldest link first; no denied tables applied.
  Result<std::vector<AttachmentFileLocation>> LocationsForFile(const Context& ctx,
                                                               std::string_view file_id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
