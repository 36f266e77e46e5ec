#include <functional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "demo/media_images.h"
#include "demo/names.h"
#include "demo/record_data.h"
#include "demo/record_ops.h"
#include "demo/seeder.h"
#include "demo/values.h"
#include "lib/base/strings.h"
#include "lib/http/http.h"
#include "lib/pdf/text_page.h"

namespace oxvane::demo {
namespace {

// Files are only drawn when they have to be uploaded, so a run over a
// finished workspace encodes nothing.
using MakeFile = std::function<std::string()>;

constexpr std::string_view kAttachmentKind = "Anhang";
constexpr std::string_view kFolderKind = "Ordner";
constexpr std::string_view kLibraryKind = "Mediathek";
constexpr std::string_view kFolderAssignmentKind = "Ordner-Zuordnung";
constexpr std::string_view kFromLibrary = " (aus der Mediathek)";

Rgb Colour(std::string_view hex) {
  std::optional<Rgb> c = ParseHex(hex);
  if (!c) Abortf("invalid colour {}", Quote(hex));
  return *c;
}

std::string Bytes(Result<std::string> encoded, std::string_view what) {
  if (!encoded.ok()) Abort(encoded.status().Wrap(what));
  return std::move(encoded).value();
}

MakeFile Logo(std::string_view hex, int size, std::string name) {
  return [hex, size, name] { return Bytes(LogoPNG(Colour(hex), size), name); };
}
MakeFile Avatar(std::string_view hex, int size, std::string name) {
  return [hex, size, name] { return Bytes(AvatarPNG(Colour(hex), size), name); };
}
MakeFile Cover(std::string_view from, std::string_view to, int w, int h, std::string name) {
  return [from, to, w, h, name] { return Bytes(CoverJPEG(Colour(from), Colour(to), w, h), name); };
}
MakeFile Pdf(std::string title, std::vector<std::string> lines) {
  return
      [title = std::move(title), lines = std::move(lines)] { return pdf::TextPage(title, lines); };
}

std::string Label(const Table& t, std::string_view key, std::string_view column,
                  std::string_view file_name) {
  return fmt::format("{}/{}.{}: {}", t.name, key, column, file_name);
}

std::string AttachmentRoute(const Table& t, std::string_view key, std::string_view column) {
  return fmt::format("{}/attachments/{}", RecordPath(t, RecId(t.name, key)), t.ColId(column));
}

// The file names the record's attachment cell holds.
std::set<std::string> AttachmentNames(Seeder& s, const Table& t, std::string_view key,
                                      std::string_view column) {
  const json::Object record = GetRecord(s, t, RecId(t.name, key));
  std::set<std::string> names;
  const json::Value* cell = record.if_contains(t.Key(column));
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
  if (stored != file_name) {
    s.report().Problemf("ERWARTET: Anhang {} heißt {}, Server: {}", label, Quote(file_name),
                        Quote(stored));
  }
  const bool image = EndsWith(file_name, ".png") || EndsWith(file_name, ".jpg");
  const json::Value* thumb =
      answer.is_object() ? answer.get_object().if_contains("has_thumbnail") : nullptr;
  if (image && !(thumb != nullptr && thumb->is_bool() && thumb->get_bool())) {
    s.report().Problemf("ERWARTET: Vorschaubild für {}", label);
  }
}

// `parent_id` empty: a top-level folder.
std::string EnsureFolder(Seeder& s, std::string_view name, const std::string& parent_id) {
  for (const json::Object& f : s.client().ListOf("/attachment-folders", "folders")) {
    if (Str(f, "name") == name && Str(f, "parent_folder_id") == parent_id) {
      s.report().Add(kFolderKind, name, kUnchanged);
      return Str(f, "id");
    }
  }
  json::Object body;
  body["name"] = name;
  body["parent_folder_id"] = parent_id.empty() ? json::Value(nullptr) : json::Value(parent_id);
  const json::Value answer = s.client().Call("POST", "/attachment-folders", json::Value(body));
  s.report().Add(kFolderKind, name, kCreated);
  return Str(answer, "id");
}

std::string LibraryQuery(std::string_view file_name, std::string_view folder_id) {
  std::string q = "/attachment-files?limit=50&offset=0";
  if (!folder_id.empty()) q += "&folder_id=" + http::QueryEscape(folder_id);
  return q + "&filename=" + http::QueryEscape(file_name);
}

// `folder_id` empty: wherever the file lies.
std::string EnsureLibraryFile(Seeder& s, const std::string& file_name, const MakeFile& make,
                              const std::string& folder_id) {
  json::Object entry;
  bool found = false;
  for (json::Object& e : s.client().ListOf(LibraryQuery(file_name, ""), "entries")) {
    if (Str(e, "original_filename") == file_name) {
      entry = std::move(e);
      found = true;
      break;
    }
  }
  if (found) {
    s.report().Add(kLibraryKind, file_name, kUnchanged);
  } else {
    const json::Value answer = s.client().MustUpload("/attachment-files", {}, file_name, make());
    if (answer.is_object()) entry = answer.get_object();
    s.report().Add(kLibraryKind, file_name, kCreated);
  }
  const std::string file_id = Str(entry, "id");
  if (folder_id.empty()) return file_id;
  for (const json::Object& e : s.client().ListOf(LibraryQuery(file_name, folder_id), "entries")) {
    if (Str(e, "id") == file_id) return file_id;
  }
  json::Object body;
  body["folder_id"] = folder_id;
  s.client().Call("PATCH", fmt::format("/attachment-files/{}/folder", http::PathEscape(file_id)),
                  json::Value(body));
  s.report().Add(kFolderAssignmentKind, file_name, kCreated);
  return file_id;
}

void EnsureLinkedAttachment(Seeder& s, const Table& t, std::string_view key,
                            std::string_view column, const std::string& file_id,
                            const std::string& file_name) {
  const std::string label = Label(t, key, column, file_name) + std::string(kFromLibrary);
  if (AttachmentNames(s, t, key, column).contains(file_name)) {
    s.report().Add(kAttachmentKind, label, kUnchanged);
    return;
  }
  json::Object body;
  body["file_id"] = file_id;
  s.client().Call("POST", AttachmentRoute(t, key, column) + "/link", json::Value(body));
  s.report().Add(kAttachmentKind, label, kCreated);
}

}  // namespace

void Seeder::SeedMedia() {
  const Table& clients = table("clients");
  const Table& people = table("people");
  const Table& projects = table("projects");
  const Table& wiki = table("wiki_pages");
  const Table& blog = table("blog_posts");

  for (const ClientData& c : Clients()) {
    const std::string name = fmt::format("{}-logo.png", c.firm.key);
    EnsureAttachment(*this, clients, c.firm.key, "logo", name, Logo(c.brand_color, 256, name));
  }
  for (const PersonData& p : People()) {
    const std::string name = fmt::format("{}.png", p.key);
    EnsureAttachment(*this, people, p.key, "avatar", name, Avatar(p.avatar_color, 192, name));
  }
  for (const ProjectData& p : Projects()) {
    const std::string name = fmt::format("{}-cover.jpg", p.key);
    EnsureAttachment(*this, projects, p.key, "cover", name,
                     Cover(p.cover_from, p.cover_to, 640, 360, name));
  }
  {
    const ProjectData& brand = ProjectByKey("brand");
    const ClientFirm& firm = ClientNo(brand.client).firm;
    EnsureAttachment(*this, projects, brand.key, "files",
                     fmt::format("{}-brand-guidelines.pdf", firm.key),
                     Pdf(fmt::format("{} - Brand guidelines", firm.name),
                         {"Logo, colour palette and typography.",
                          fmt::format("Delivered by {}.", kAgencyName)}));
  }
  for (const BlogPostData& p : BlogPosts()) {
    const std::string name = fmt::format("{}.jpg", p.key);
    EnsureAttachment(*this, blog, p.key, "cover", name,
                     Cover(p.cover_from, p.cover_to, 800, 450, name));
  }

  const std::string top = EnsureFolder(*this, kAgencyShortName, "");
  const std::string brand_folder = EnsureFolder(*this, "Brand", top);
  const std::string documents_folder = EnsureFolder(*this, "Documents", top);

  const std::string short_lower = ToLower(kAgencyShortName);
  const std::string logo_name = short_lower + "-logo.png";
  const std::string guide_name = short_lower + "-style-guide.pdf";
  const std::string logo_id =
      EnsureLibraryFile(*this, logo_name, Logo("#1F2937", 320, logo_name), brand_folder);
  const std::string guide_id = EnsureLibraryFile(
      *this, guide_name,
      Pdf(std::string(kAgencyName),
          {fmt::format("Brand guidelines of {} - a demo document", kAgencyShortName), "",
           "1. Logo: always on a calm background, with clear space around it.",
           "2. Colours: Ink #1F2937, Signal #F59E0B and Paper #F9FAFB.",
           "3. Type: one sans-serif family in two weights.",
           "4. Voice: friendly and precise, without jargon.", "",
           "Generated by the Oxvane demo seed."}),
      documents_folder);
  EnsureLibraryFile(*this, "office-photo.jpg",
                    Cover("#37474F", "#FFE082", 960, 540, "office-photo.jpg"), brand_folder);

  EnsureLinkedAttachment(*this, wiki, "brand", "attachments", logo_id, logo_name);
  EnsureLinkedAttachment(*this, wiki, "brand", "attachments", guide_id, guide_name);
}

}  // namespace oxvane::demo
