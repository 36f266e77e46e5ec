/*
 * Brings attachments, library folders and library files to the wanted state by looking first and
 * writing only what is missing. Each step reports its item as unchanged or created, so a repeated
 * run finds its earlier work by name. The steps chain through IDs: a folder's ID goes into the
 * library file step, and the file ID that step returns is what gets linked into a record's cell.
 */
#include "demo/media_ops.h"

#include <fmt/format.h>

#include "demo/record_ops.h"
#include "demo/values.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"

namespace oxvane::demo {
namespace {

constexpr std::string_view kAttachmentKind = "Anhang";
constexpr std::string_view kFolderKind = "Ordner";
constexpr std::string_view kLibraryKind = "Mediathek";
constexpr std::string_view kFolderAssignmentKind = "Ordner-Zuordnung";
constexpr std::string_view kFromLibrary = " (aus der Mediathek)";

// Names one cell and file in the report, for example "clients/kettle.logo: a.png".
std::string Label(const Table& t, std::string_view key, std::string_view column,
                  std::string_view file_name) {
  return fmt::format("{}/{}.{}: {}", t.name, key, column, file_name);
}

// Shared by upload and link; the link step appends "/link". The route needs the column's ID, not
// its name.
std::string AttachmentRoute(const Table& t, std::string_view key, std::string_view column) {
  return fmt::format("{}/attachments/{}", RecordPath(t, RecId(t.name, key)), t.ColId(column));
}

// With an empty folder ID the filter is left out and the query covers files in any folder. Both
// values are escaped, so an "&" in a file name cannot start another parameter.
std::string LibraryQuery(std::string_view file_name, std::string_view folder_id) {
  std::string q = "/attachment-files?limit=50&offset=0";
  if (!folder_id.empty()) q += "&folder_id=" + http::QueryEscape(folder_id);
  return q + "&filename=" + http::QueryEscape(file_name);
}

}  // namespace

std::set<std::string> AttachmentNames(Seeder& s, const Table& t, std::string_view key,
                                      std::string_view column) {
  const json::Object record = GetRecord(s, t, RecId(t.name, key));
  std::set<std::string> names;
  const json::Value* cell = record.if_contains(t.Key(column));
  // A cell that is absent or holds no array counts as empty, which makes the callers go on and
  // fill it.
  if (cell == nullptr || !cell->is_array()) return names;
  for (const json::Value& file : cell->get_array()) {
    if (file.is_object()) names.insert(Str(file.get_object(), "original_filename"));
  }
  return names;
}

void EnsureAttachment(Seeder& s, const Table& t, std::string_view key, std::string_view column,
                      const std::string& file_name, const MakeFile& make) {
  const std::string label = Label(t, key, column, file_name);
  if (AttachmentNames(s, t, key, column).contains(file_name)) {
    s.report().Add(kAttachmentKind, label, kUnchanged);
    return;
  }
  const json::Value answer =
      s.client().MustUpload(AttachmentRoute(t, key, column), {}, file_name, make());
  s.report().Add(kAttachmentKind, label, kCreated);
  const std::string stored = Str(answer, "original_filename");
  // A different stored name matters beyond this run: the lookup above compares with file_name, so
  // the next run would not recognise the file and would upload it again.
  if (stored != file_name) {
    s.report().Problemf("ERWARTET: Anhang {} heißt {}, Server: {}", label, Quote(file_name),
                        Quote(stored));
  }
  const bool image = EndsWith(file_name, ".png") || EndsWith(file_name, ".jpg");
  const json::Value* thumb = Member(answer, "has_thumbnail");
  // A missing flag, a flag that is not a boolean and false all count as no preview. Other file
  // types are not expected to have one.
  if (image && !(thumb != nullptr && thumb->is_bool() && thumb->get_bool())) {
    s.report().Problemf("ERWARTET: Vorschaubild für {}", label);
  }
}

std::string EnsureFolder(Seeder& s, std::string_view name, const std::string& parent_id) {
  for (const json::Object& f : s.client().ListOf("/attachment-folders", "folders")) {
    // Name and parent must both match, so a folder of the same name elsewhere in the tree is not
    // taken for this one.
    if (Str(f, "name") == name && Str(f, "parent_folder_id") == parent_id) {
      s.report().Add(kFolderKind, name, kUnchanged);
      return Str(f, "id");
    }
  }
  json::Object body;
  body["name"] = name;
  // Top level is sent as an explicit null, not as an empty ID.
  body["parent_folder_id"] = parent_id.empty() ? json::Value(nullptr) : json::Value(parent_id);
  const json::Value answer = s.client().Call("POST", "/attachment-folders", json::Value(body));
  s.report().Add(kFolderKind, name, kCreated);
  return Str(answer, "id");
}

std::string EnsureLibraryFile(Seeder& s, const std::string& file_name, const MakeFile& make,
                              const std::string& folder_id) {
  json::Object entry;
  const std::vector<json::Object> listed =
      s.client().ListOf(LibraryQuery(file_name, ""), "entries");
  // The listing is searched again for the exact name, so other names in the server's answer are
  // passed over.
  if (const json::Object* e = FindByField(listed, "original_filename", file_name)) {
    entry = *e;
    s.report().Add(kLibraryKind, file_name, kUnchanged);
  } else {
    const json::Value answer = s.client().MustUpload("/attachment-files", {}, file_name, make());
    if (answer.is_object()) entry = answer.get_object();
    s.report().Add(kLibraryKind, file_name, kCreated);
  }
  const std::string file_id = Str(entry, "id");
  if (folder_id.empty()) return file_id;
  // Asks again with the folder filter and matches by ID, because a different file of the same name
  // may lie in that folder. The pointer is only compared with null, as the temporary list it
  // points into is gone after the condition.
  if (FindByField(s.client().ListOf(LibraryQuery(file_name, folder_id), "entries"), "id",
                  file_id) != nullptr) {
    return file_id;
  }
  json::Object body;
  body["folder_id"] = folder_id;
  s.client().Call("PATCH", fmt::format("/attachment-files/{}/folder", http::PathEscape(file_id)),
                  json::Value(body));
  // Reported in addition to the file's own entry, so a new file that has to be moved adds two
  // entries; one already in the folder adds no assignment.
  s.report().Add(kFolderAssignmentKind, file_name, kCreated);
  return file_id;
}

void EnsureLinkedAttachment(Seeder& s, const Table& t, std::string_view key,
                            std::string_view column, const std::string& file_id,
                            const std::string& file_name) {
  const std::string label = Label(t, key, column, file_name) + std::string(kFromLibrary);
  // Compares names, not file IDs: a file uploaded directly under this name also counts as present,
  // and no link is made.
  if (AttachmentNames(s, t, key, column).contains(file_name)) {
    s.report().Add(kAttachmentKind, label, kUnchanged);
    return;
  }
  json::Object body;
  body["file_id"] = file_id;
  s.client().Call("POST", AttachmentRoute(t, key, column) + "/link", json::Value(body));
  s.report().Add(kAttachmentKind, label, kCreated);
}

}  // namespace oxvane::demo
