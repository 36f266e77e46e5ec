/*
 * Stores files and their links to table cells as separate rows, so one file can belong to many
 * cells or to none. Cell readers go through QueryLinkedFiles and get one entry per link; library
 * readers start from files and collapse the joined rows to one per file. Library filters become a
 * clause and an argument list built side by side, shared by the page and its count. Writes that
 * touch both tables run in one transaction, which an early return before Commit undoes. Only rows
 * are handled here, not the stored bytes.
 */
#include "metastore/attachment_file_repo.h"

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

// The engine accepts at most 32,766 bound values per statement; key lists are
// read in chunks well below that so that any number of keys works.
constexpr size_t kKeysPerStatement = 500;

// The created_at here is the link's, not the file's: it tells when the file was attached to the
// cell. The nine columns must keep the order ScanLinkedFile reads.
constexpr std::string_view kLinkedFileSelect =
    "SELECT files.id, attachment_links.meta_column_id, attachment_links.record_pk, "
    "files.original_filename, files.stored_key, files.mime_type, files.size_bytes, "
    "files.thumbnail_stored_key, attachment_links.created_at "
    "FROM attachment_links JOIN files ON files.id = attachment_links.file_id";

// Here created_at is the file's own. ScanFile reads these seven columns by position, and ListAll
// relies on there being no link column among them for its DISTINCT.
constexpr std::string_view kFileColumns =
    "files.id, files.original_filename, files.stored_key, files.mime_type, files.size_bytes, "
    "files.thumbnail_stored_key, files.created_at";

// One joined row per link of a file, or one row without link data for a file
// that has none.
constexpr std::string_view kLibraryFrom =
    " FROM files LEFT JOIN attachment_links ON attachment_links.file_id = files.id"
    " LEFT JOIN meta_columns ON meta_columns.id = attachment_links.meta_column_id"
    " LEFT JOIN meta_tables ON meta_tables.id = meta_columns.meta_table_id"
    " LEFT JOIN data_sources ON data_sources.id = meta_tables.data_source_id";

// Three gives "?, ?, ?", ready to stand between the parentheses of an IN list. Zero gives an empty
// text, so callers make sure there is at least one value.
std::string Placeholders(size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += i == 0 ? "?" : ", ?";
  return out;
}

// The distinct values of `items`, first occurrence first.
std::vector<std::string> Distinct(const std::vector<std::string>& items) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  for (const std::string& s : items) {
    if (seen.insert(s).second) out.push_back(s);
  }
  return out;
}

// Follows the field order of AttachmentFile, in which column ID and record key come second and
// third; ScanFile has to fill those two with empty texts.
AttachmentFile ScanLinkedFile(const sql::Row& row) {
  return AttachmentFile{sql::AsText(row[0]), sql::AsText(row[1]),    sql::AsText(row[2]),
                        sql::AsText(row[3]), sql::AsText(row[4]),    sql::AsText(row[5]),
                        sql::AsInt(row[6]),  sql::AsOptText(row[7]), sql::AsText(row[8])};
}

// A file row of kFileColumns, without a cell.
AttachmentFile ScanFile(const sql::Row& row) {
  return AttachmentFile{sql::AsText(row[0]),
                        "",
                        "",
                        sql::AsText(row[1]),
                        sql::AsText(row[2]),
                        sql::AsText(row[3]),
                        sql::AsInt(row[4]),
                        sql::AsOptText(row[5]),
                        sql::AsText(row[6])};
}

// The tail is appended right after the FROM clause, so it may start with further JOINs, as in
// ListForDataSource, or with WHERE.
Result<std::vector<AttachmentFile>> QueryLinkedFiles(sql::Db& db, const Context& ctx,
                                                     std::string_view tail, const sql::Args& args,
                                                     std::string_view prefix) {
  return ListRows<AttachmentFile>(db, ctx, fmt::format("{} {}", kLinkedFileSelect, tail), args, 9,
                                  prefix, "scan attachment file", ScanLinkedFile);
}

// Takes an Executor, so Get can run it on the database and Link inside its transaction.
Result<std::optional<AttachmentFile>> GetFile(sql::Executor& db, const Context& ctx,
                                              std::string_view file_id) {
  std::string q = fmt::format("SELECT {} FROM files WHERE files.id = ?", kFileColumns);
  return FindRow<AttachmentFile>(db, ctx, q, {sql::Text(file_id)}, 7, "get file", ScanFile);
}

// Shared by CreateUnlinked, which runs it alone, and Create, which runs it in a transaction
// together with the link.
Status InsertFile(sql::Executor& db, const Context& ctx, std::string_view id,
                  std::string_view original_filename, std::string_view stored_key,
                  std::string_view mime_type, int64_t size_bytes,
                  const std::optional<std::string>& thumbnail, std::string_view created_at) {
  return db
      .Exec(ctx,
            "INSERT INTO files (id, original_filename, stored_key, mime_type, size_bytes, "
            "thumbnail_stored_key, created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            {sql::Text(id), sql::Text(original_filename), sql::Text(stored_key),
             sql::Text(mime_type), size_bytes, sql::Opt(thumbnail), sql::Text(created_at)})
      .Wrap("insert file");
}

// Gives the link an ID of its own and returns the plain result without a prefix, so that Link can
// look for a unique violation before it adds its text.
Result<sql::ExecResult> InsertLink(sql::Executor& db, const Context& ctx,
                                   std::string_view column_id, std::string_view record_pk,
                                   std::string_view file_id, std::string_view created_at) {
  return db.Exec(ctx,
                 "INSERT INTO attachment_links (id, meta_column_id, record_pk, file_id, "
                 "created_at) VALUES (?, ?, ?, ?, ?)",
                 {NewUUID(), sql::Text(column_id), sql::Text(record_pk), sql::Text(file_id),
                  sql::Text(created_at)});
}

struct LibraryWhere {
  std::string clause;  // "" or " WHERE ..."
  sql::Args args;
};

// Only denied tables (when non-empty): a file is kept when it has no link or when
// one of its links lies in a catalogued table outside the list.
void AddDeniedCondition(const std::vector<std::string>& denied, std::vector<std::string>* conds,
                        sql::Args* args) {
  // An empty list adds nothing, which keeps files whose links lead to no catalogued table; it also
  // avoids an empty IN list.
  if (denied.empty()) return;
  // A link whose table has left the catalogue has a NULL meta_tables.id. NOT IN then yields NULL,
  // not true, so that joined row is dropped. The IS NULL test on the link's own column is what
  // keeps files with no link at all.
  conds->push_back(fmt::format("(attachment_links.file_id IS NULL OR meta_tables.id NOT IN ({}))",
                               Placeholders(denied.size())));
  for (const std::string& id : denied) args->push_back(id);
}

// The search text as a LIKE pattern that matches it literally: "%", "_" and
// the escape character itself are escaped with a backslash.
std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // For example, 50%_a becomes 50\%\_a, which matches those five characters and nothing wider.
    // The pattern works only together with the ESCAPE clause in BuildLibraryWhere.
    if (c == '%' || c == '_' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// All conditions apply to the same joined row, that is, to one link. A file linked in table A and
// in column c of table B is therefore not found by asking for table A together with column c.
LibraryWhere BuildLibraryWhere(const AttachmentFileFilter& f) {
  std::vector<std::string> conds;
  LibraryWhere w;
  // Appends a condition and its value in one step, so the question marks and the arguments stay in
  // the same order.
  auto add = [&](bool on, std::string_view cond, std::string value) {
    if (!on) return;
    conds.emplace_back(cond);
    w.args.push_back(std::move(value));
  };
  add(!f.data_source_id.empty(), "data_sources.id = ?", f.data_source_id);
  add(!f.meta_table_id.empty(), "meta_tables.id = ?", f.meta_table_id);
  add(!f.meta_column_id.empty(), "attachment_links.meta_column_id = ?", f.meta_column_id);
  add(!f.mime_type.empty(), "files.mime_type = ?", f.mime_type);
  // The percent signs added outside the escaped text are the real wildcards, so the name may
  // contain the search text at any place.
  add(!f.filename.empty(), "files.original_filename LIKE ? ESCAPE '\\'",
      "%" + EscapeLike(f.filename) + "%");
  // Three cases: no folder_id means no folder test, an empty one asks for files in no folder, and
  // any other value asks for exactly that folder. The NULL case binds no argument, so it bypasses
  // add.
  if (f.folder_id) {
    if (f.folder_id->empty()) {
      conds.emplace_back("files.folder_id IS NULL");
    } else {
      add(true, "files.folder_id = ?", *f.folder_id);
    }
  }
  // Its placeholders come last in the clause, so its arguments must be appended last too.
  AddDeniedCondition(f.denied_table_ids, &conds, &w.args);
  if (!conds.empty()) w.clause = " WHERE " + Join(conds, " AND ");
  return w;
}

using LocationsByFile = std::unordered_map<std::string, std::vector<AttachmentFileLocation>>;

// Catalogued places of the files, each file's oldest link first. Links whose
// column, table or data source has left the catalogue are left out.
Result<LocationsByFile> LookupLocations(sql::Db& db, const Context& ctx,
                                        const std::vector<std::string>& file_ids) {
  LocationsByFile out;
  // Besides saving work, this keeps a repeated ID from landing in two chunks, which would list the
  // file's locations twice.
  std::vector<std::string> ids = Distinct(file_ids);
  // With 1,200 distinct IDs the chunks hold 500, 500 and 200. An empty list runs no query and
  // returns an empty map.
  for (size_t start = 0; start < ids.size(); start += kKeysPerStatement) {
    size_t n = std::min(kKeysPerStatement, ids.size() - start);
    std::string q = fmt::format(
        "SELECT attachment_links.file_id, data_sources.id, data_sources.name, meta_tables.id, "
        "meta_tables.schema_name, meta_tables.table_name, meta_columns.id, "
        "meta_columns.column_name, attachment_links.record_pk "
        "FROM attachment_links "
        "JOIN meta_columns ON meta_columns.id = attachment_links.meta_column_id "
        "JOIN meta_tables ON meta_tables.id = meta_columns.meta_table_id "
        "JOIN data_sources ON data_sources.id = meta_tables.data_source_id "
        "WHERE attachment_links.file_id IN ({}) ORDER BY attachment_links.created_at ASC",
        Placeholders(n));
    sql::Args args(ids.begin() + start, ids.begin() + start + n);
    using Located = std::pair<std::string, AttachmentFileLocation>;
    OX_ASSIGN_OR_RETURN(
        std::vector<Located> rows,
        ListRows<Located>(db, ctx, q, args, 9, "list attachment file locations",
                          "scan attachment file location", [](const sql::Row& row) {
                            return Located{
                                sql::AsText(row[0]),
                                AttachmentFileLocation{sql::AsText(row[1]), sql::AsText(row[2]),
                                                       sql::AsText(row[3]), sql::AsText(row[4]),
                                                       sql::AsText(row[5]), sql::AsText(row[6]),
                                                       sql::AsText(row[7]), sql::AsText(row[8])}};
                          }));
    // Rows arrive by link time and each file belongs to one chunk, so appending keeps the oldest
    // link first. A file without a catalogued link gets no entry, which the callers must expect.
    for (Located& row : rows) out[row.first].push_back(std::move(row.second));
  }
  return out;
}

// Copies one location into the flat fields of the view, so these describe a single link even when
// the file has several.
void SetPrimaryLocation(const AttachmentFileLocation& loc, AttachmentFileView* v) {
  v->meta_column_id = loc.meta_column_id;
  v->record_pk = loc.record_pk;
  v->data_source_id = loc.data_source_id;
  v->data_source_name = loc.data_source_name;
  v->meta_table_id = loc.meta_table_id;
  v->schema_name = loc.schema_name;
  v->table_name = loc.table_name;
  v->column_name = loc.column_name;
}

}  // namespace

// One insert is atomic by itself, so no transaction is opened.
Status AttachmentFileRepo::CreateUnlinked(const Context& ctx, const File& f) {
  return InsertFile(*db_, ctx, f.id, f.original_filename, f.stored_key, f.mime_type, f.size_bytes,
                    f.thumbnail_stored_key, f.created_at);
}

// The file goes in before the link that names it, and both get the same created_at. If the link
// insert fails, the file row is rolled back with it.
Status AttachmentFileRepo::Create(const Context& ctx, const AttachmentFile& f) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR(InsertFile(*tx, ctx, f.id, f.original_filename, f.stored_key, f.mime_type,
                                f.size_bytes, f.thumbnail_stored_key, f.created_at));
  OX_RETURN_IF_ERROR_WRAP(
      InsertLink(*tx, ctx, f.meta_column_id, f.record_pk, f.id, f.created_at).status(),
      "insert attachment link");
  return tx->Commit();
}

Result<AttachmentFile> AttachmentFileRepo::Link(const Context& ctx, std::string_view column_id,
                                                std::string_view record_pk,
                                                std::string_view file_id) {
  // The file read and the link insert share one transaction, so a concurrent
  // Delete cannot leave a link to a file that is gone.
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  // Reading through tx, not through the database handle, is what makes this check part of the same
  // transaction as the insert below.
  OX_ASSIGN_OR_RETURN(std::optional<AttachmentFile> file, GetFile(*tx, ctx, file_id));
  if (!file) return Status::Of(kErrAttachmentFileNotFound);
  std::string now = NowText();
  Result<sql::ExecResult> r = InsertLink(*tx, ctx, column_id, record_pk, file_id, now);
  if (!r.ok()) {
    // The file is already on this cell; callers get a fixed error to test for instead of the
    // database's text.
    if (IsUniqueViolation(r.status())) return Status::Of(kErrFileAlreadyAttached);
    return r.Wrap("insert attachment link");
  }
  OX_RETURN_IF_ERROR(tx->Commit());
  // GetFile leaves the cell fields empty and sets the file's own time. Filling in the cell and the
  // link's time makes the result look like an entry from ListForCell.
  file->meta_column_id = std::string(column_id);
  file->record_pk = std::string(record_pk);
  file->created_at = std::move(now);
  return std::move(*file);
}

Result<std::optional<AttachmentFile>> AttachmentFileRepo::Get(const Context& ctx,
                                                              std::string_view file_id) {
  // Looks at the file row alone, so the result has an empty cell and the file's own created_at,
  // whether or not links exist.
  return GetFile(*db_, ctx, file_id);
}

Result<std::optional<AttachmentFile>> AttachmentFileRepo::GetLink(const Context& ctx,
                                                                  std::string_view column_id,
                                                                  std::string_view record_pk,
                                                                  std::string_view file_id) {
  // Finds the file only through this very cell: a file that exists but is attached elsewhere gives
  // an empty optional.
  OX_ASSIGN_OR_RETURN(
      std::vector<AttachmentFile> files,
      QueryLinkedFiles(*db_, ctx,
                       "WHERE attachment_links.meta_column_id = ? AND "
                       "attachment_links.record_pk = ? AND files.id = ?",
                       {sql::Text(column_id), sql::Text(record_pk), sql::Text(file_id)},
                       "get attachment link"));
  if (files.empty()) return std::optional<AttachmentFile>();
  return std::optional<AttachmentFile>(std::move(files[0]));
}

Result<std::vector<AttachmentFile>> AttachmentFileRepo::ListForCell(const Context& ctx,
                                                                    std::string_view column_id,
                                                                    std::string_view record_pk) {
  return QueryLinkedFiles(*db_, ctx,
                          "WHERE attachment_links.meta_column_id = ? AND "
                          "attachment_links.record_pk = ? ORDER BY attachment_links.created_at",
                          {sql::Text(column_id), sql::Text(record_pk)},
                          "list attachment files for cell");
}

Result<std::vector<AttachmentFile>> AttachmentFileRepo::ListForCells(
    const Context& ctx, std::string_view column_id, const std::vector<std::string>& record_pks) {
  std::vector<AttachmentFile> out;
  // A key given twice could otherwise fall into two chunks and return its files twice.
  std::vector<std::string> keys = Distinct(record_pks);
  for (size_t start = 0; start < keys.size(); start += kKeysPerStatement) {
    size_t n = std::min(kKeysPerStatement, keys.size() - start);
    // The column ID is bound first because its placeholder comes first, so a full chunk binds 501
    // values.
    sql::Args args{sql::Text(column_id)};
    args.insert(args.end(), keys.begin() + start, keys.begin() + start + n);
    OX_ASSIGN_OR_RETURN(
        std::vector<AttachmentFile> part,
        QueryLinkedFiles(*db_, ctx,
                         fmt::format("WHERE attachment_links.meta_column_id = ? AND "
                                     "attachment_links.record_pk IN ({}) "
                                     "ORDER BY attachment_links.created_at",
                                     Placeholders(n)),
                         args, "list attachment files for cells"));
    std::move(part.begin(), part.end(), std::back_inserter(out));
  }
  // Each chunk is ordered; the whole must be too.
  std::stable_sort(out.begin(), out.end(), [](const AttachmentFile& a, const AttachmentFile& b) {
    // Times are compared as text, as they are stored. The stable sort keeps entries with equal
    // times in the order the chunks delivered them.
    return a.created_at < b.created_at;
  });
  return out;
}

Result<std::vector<AttachmentFile>> AttachmentFileRepo::ListForColumn(const Context& ctx,
                                                                      std::string_view column_id) {
  return QueryLinkedFiles(*db_, ctx, "WHERE attachment_links.meta_column_id = ?",
                          {sql::Text(column_id)}, "list attachment files for column");
}

Result<std::vector<AttachmentFile>> AttachmentFileRepo::ListForDataSource(
    const Context& ctx, std::string_view data_source_id) {
  // The tail begins with joins because a link knows only its column; the data source is reached
  // through the column's table. Links whose column or table row is gone are left out.
  return QueryLinkedFiles(*db_, ctx,
                          "JOIN meta_columns ON meta_columns.id = attachment_links.meta_column_id "
                          "JOIN meta_tables ON meta_tables.id = meta_columns.meta_table_id "
                          "WHERE meta_tables.data_source_id = ?",
                          {sql::Text(data_source_id)}, "list attachment files for data source");
}

Status AttachmentFileRepo::Unlink(const Context& ctx, std::string_view column_id,
                                  std::string_view record_pk, std::string_view file_id) {
  // Removes the link and leaves the file row, so the file remains in the library even when this
  // was its last link.
  return ExecByKey(*db_, ctx,
                   "DELETE FROM attachment_links WHERE meta_column_id = ? AND record_pk = ? AND "
                   "file_id = ?",
                   {sql::Text(column_id), sql::Text(record_pk), sql::Text(file_id)},
                   "delete attachment link", kErrAttachmentFileNotFound);
}

Status AttachmentFileRepo::Delete(const Context& ctx, std::string_view file_id) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  // The number of links removed is not checked, because a file without links may be deleted too.
  // Whether the file existed is decided by the second DELETE.
  OX_RETURN_IF_ERROR_WRAP(
      tx->Exec(ctx, "DELETE FROM attachment_links WHERE file_id = ?", {sql::Text(file_id)})
          .status(),
      "delete attachment links");
  OX_ASSIGN_OR_RETURN_WRAP(sql::ExecResult r,
                           tx->Exec(ctx, "DELETE FROM files WHERE id = ?", {sql::Text(file_id)}),
                           "delete file");
  // No file row: returning here rolls the link deletions back as well.
  OX_RETURN_IF_ERROR(CheckAffected(r, kErrAttachmentFileNotFound));
  return tx->Commit();
}

Status AttachmentFileRepo::AssignFolder(const Context& ctx, std::string_view file_id,
                                        const std::optional<std::string>& folder_id) {
  // Without a folder_id the column is set to NULL, which is the state ListAll finds when its
  // filter holds an empty folder_id.
  return ExecByKey(*db_, ctx, "UPDATE files SET folder_id = ? WHERE id = ?",
                   {sql::Opt(folder_id), sql::Text(file_id)}, "assign attachment file folder",
                   kErrAttachmentFileNotFound);
}

Result<std::vector<AttachmentFileView>> AttachmentFileRepo::ListAll(
    const Context& ctx, const AttachmentFileFilter& filter, int64_t limit, int64_t offset) {
  LibraryWhere w = BuildLibraryWhere(filter);
  // A file with three links yields three joined rows; since only file columns are selected,
  // DISTINCT makes them one, and LIMIT counts files, not links. The ID as second sort key gives
  // files of equal time a fixed order, so that pages do not overlap or skip.
  std::string q = fmt::format(
      "SELECT DISTINCT {}{}{} ORDER BY files.created_at DESC, files.id DESC LIMIT ? OFFSET ?",
      kFileColumns, kLibraryFrom, w.clause);
  // LIMIT and OFFSET are the last two placeholders, so these values must follow the filter's
  // arguments, in this order.
  w.args.push_back(limit);
  w.args.push_back(offset);
  OX_ASSIGN_OR_RETURN(
      std::vector<AttachmentFileView> out,
      ListRows<AttachmentFileView>(*db_, ctx, q, w.args, 7, "list all attachment files",
                                   "scan attachment file view", [](const sql::Row& row) {
                                     AttachmentFileView v;
                                     // Assigns only the base part of the view; its location fields
                                     // keep their defaults until the loop below fills them.
                                     static_cast<AttachmentFile&>(v) = ScanFile(row);
                                     return v;
                                   }));
  std::vector<std::string> ids;
  for (const AttachmentFileView& v : out) ids.push_back(v.id);
  // The page query has lost the link data through DISTINCT, so the locations of this page's files
  // are fetched in a second step.
  OX_ASSIGN_OR_RETURN(LocationsByFile locations, LookupLocations(*db_, ctx, ids));
  // The WHERE clause keeps a file when one of its links is visible, but LookupLocations returns
  // every catalogued link. With links in t1 and t2 and t1 denied, the file is listed, and this set
  // removes the t1 location from it.
  std::unordered_set<std::string> denied(filter.denied_table_ids.begin(),
                                         filter.denied_table_ids.end());
  for (AttachmentFileView& v : out) {
    auto it = locations.find(v.id);
    // A file without catalogued links stays in the list, with no locations and empty cell fields.
    if (it == locations.end()) continue;
    for (AttachmentFileLocation& loc : it->second) {
      if (!denied.contains(loc.meta_table_id)) v.locations.push_back(std::move(loc));
    }
    // The oldest visible link, even when the filter matched the file through another.
    if (!v.locations.empty()) SetPrimaryLocation(v.locations.front(), &v);
  }
  return out;
}

Result<int64_t> AttachmentFileRepo::CountAll(const Context& ctx,
                                             const AttachmentFileFilter& filter) {
  // Uses the same clause as ListAll, so the total fits the pages for the same filter. Counting
  // distinct IDs is needed because the joins repeat a file once per link.
  LibraryWhere w = BuildLibraryWhere(filter);
  std::string q = fmt::format("SELECT COUNT(DISTINCT files.id){}{}", kLibraryFrom, w.clause);
  OX_ASSIGN_OR_RETURN_WRAP(sql::ResultSet rs, db_->Query(ctx, q, w.args),
                           "count all attachment files");
  if (rs.empty()) return int64_t{0};
  return sql::AsInt(rs.rows[0][0]);
}

Result<std::vector<std::string>> AttachmentFileRepo::ListDistinctMimeTypes(
    const Context& ctx, const std::vector<std::string>& denied_table_ids) {
  std::vector<std::string> conds;
  sql::Args args;
  AddDeniedCondition(denied_table_ids, &conds, &args);
  // AddDeniedCondition adds at most one condition, so the first entry is the whole clause and
  // nothing needs joining.
  std::string clause = conds.empty() ? "" : " WHERE " + conds.front();
  // The joins are there for the denied tables: a type is listed only if some file of that type
  // passes the condition.
  std::string q = fmt::format("SELECT DISTINCT files.mime_type{}{} ORDER BY files.mime_type ASC",
                              kLibraryFrom, clause);
  return ListRows<std::string>(*db_, ctx, q, args, 1, "list distinct mime types", "scan mime type",
                               [](const sql::Row& row) { return sql::AsText(row[0]); });
}

Result<std::vector<AttachmentFileLocation>> AttachmentFileRepo::LocationsForFile(
    const Context& ctx, std::string_view file_id) {
  OX_ASSIGN_OR_RETURN(LocationsByFile all, LookupLocations(*db_, ctx, {std::string(file_id)}));
  auto it = all.find(std::string(file_id));
  // The lookup leaves out files without a catalogued link, so an unlinked file and an unknown ID
  // both give an empty list and no error.
  if (it == all.end()) return std::vector<AttachmentFileLocation>();
  return std::move(it->second);
}

}  // namespace oxvane::metastore
