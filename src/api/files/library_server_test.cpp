// The file library and its folders over loopback, and the record events of
// cell changes, on SQLite.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "api/files/attachment_handler.h"
#include "api/route.h"
#include "auth/context.h"
#include "lib/http/testing.h"
#include "metastore/attachment_column_repo.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "recordstore/record_store.h"
#include "storage/local_store.h"
#include "testing/files_fixture.h"
#include "testing/table_models.h"
#include "thumbnail/test_images.h"

namespace oxvane::handlers::files_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Exercises the attachment file library, its folders and cell attachments through HTTP requests,
// and checks the answers together with the metastore rows and stored bytes behind them.
// LibraryTest gives the docs and other tables one attachment column each, so a test can put a file
// in one cell, several cells or none. Two of its tests race threads on the same folders and check
// what must hold whichever request wins. AttachmentEventTest instead builds an AttachmentHandler
// by hand on the fixture's database and compares the events it hands to a recording sink.
class LibraryTest : public FilesServerTest {
 protected:
  void SetUp() override {
    FilesServerTest::SetUp();
    // A fatal failure or skip in the base SetUp only returns from that function, so without this
    // check the columns would be added to a fixture that is not ready.
    if (HasFatalFailure() || IsSkipped()) return;
    docs_column_ = AddAttachmentColumn("docs", "files");
    other_column_ = AddAttachmentColumn("other", "files");
  }
  // The IDs of a list answer's entries, in order.
  std::vector<std::string> Ids(const Reply& r) {
    // An answer without an entries array gives an empty list, so an expectation of no entries does
    // not by itself prove that the request succeeded.
    std::vector<std::string> out;
    const json::Value* e = r.Obj().if_contains("entries");
    if (e == nullptr || !e->is_array()) return out;
    for (const auto& v : e->get_array()) out.emplace_back(v.get_object().at("id").get_string());
    return out;
  }
  int64_t Total(const Reply& r) {
    const json::Value* t = r.Obj().if_contains("total");
    // -1 marks a missing or non-integer total, which keeps it apart from a real total of 0.
    return t != nullptr && t->is_int64() ? t->get_int64() : -1;
  }
  std::string Id(const Reply& r) { return Text(r, "id"); }
  std::string docs_column_;
  std::string other_column_;
};

TEST_P(LibraryTest, ListFiltersAndPaging) {
  // The names come in pairs that differ only under wildcard matching: as a LIKE pattern "50%"
  // would also match "500x.txt", and "my_file" would also match "myXfile.txt". Only the first two
  // files sit in cells; the other two belong to the library alone.
  std::string a = Id(Upload(CellPath("docs", "1", docs_column_), "50% off.txt", "a", admin_token_));
  std::string b = Id(Upload(CellPath("other", "7", other_column_), "500x.txt", "b", admin_token_));
  std::string c = Id(Upload("/api/v1/attachment-files", "my_file.pdf", "%PDF-1.4", admin_token_));
  std::string d = Id(Upload("/api/v1/attachment-files", "myXfile.txt", "d", admin_token_));
  const std::string lib = "/api/v1/attachment-files";
  // Newest first; ties (same second) by ID descending.
  Reply all = Get(lib);
  ASSERT_EQ(all.status, 200) << all.raw.body;
  EXPECT_EQ(Total(all), 4);
  EXPECT_THAT(Ids(all), UnorderedElementsAre(a, b, c, d));
  // Four files give two entries here: the types are distinct and sorted, not listed once per file.
  EXPECT_NE(all.raw.body.find(R"("mime_types":["application/pdf","text/plain"])"),
            std::string::npos)
      << all.raw.body;

  // "50%25" is the URL-encoded form of "50%". The "MY" case shows that the search ignores letter
  // case, and the empty folder_id selects files that are in no folder, which here is all four.
  struct Case {
    std::string query;
    std::vector<std::string> want;
  } cases[] = {
      // "%" and "_" in the search text are the characters themselves.
      {"?filename=50%25", {a}},
      {"?filename=my_file", {c}},
      {"?filename=_", {c}},
      {"?filename=MY", {c, d}},
      {"?mime_type=application/pdf", {c}},
      {"?meta_table_id=" + ids_["docs"], {a}},
      {"?meta_column_id=" + other_column_, {b}},
      {"?data_source_id=" + ds_id_, {a, b}},
      {"?folder_id=", {a, b, c, d}},
  };
  for (const Case& cs : cases) {
    Reply r = Get(lib + cs.query);
    ASSERT_EQ(r.status, 200) << cs.query << ": " << r.raw.body;
    EXPECT_THAT(Ids(r), ::testing::UnorderedElementsAreArray(cs.want)) << cs.query;
    // The total must follow the filter too; a count over the whole library would be 4 in each
    // case.
    EXPECT_EQ(Total(r), static_cast<int64_t>(cs.want.size())) << cs.query;
  }
  // An unusable or oversized limit is not an error: the request still succeeds with a limit that
  // has room for all four files.
  for (std::string q : {"?limit=0", "?limit=-3", "?limit=abc", "?limit=1000"}) {
    EXPECT_EQ(Ids(Get(lib + q)).size(), 4u) << q;
  }
  EXPECT_EQ(Ids(Get(lib + "?limit=1")).size(), 1u);
  // Offset 3 of 4 files leaves one entry, although the limit would allow two.
  EXPECT_EQ(Ids(Get(lib + "?limit=2&offset=3")).size(), 1u);
  // A negative offset reads from the start of the list.
  EXPECT_EQ(Ids(Get(lib + "?offset=-5")).size(), 4u);
}

TEST_P(LibraryTest, ViewersDoNotSeeFilesOfDeniedTables) {
  std::string in_docs = Id(Upload(CellPath("docs", "1", docs_column_), "d.txt", "d", admin_token_));
  std::string in_other =
      Id(Upload(CellPath("other", "7", other_column_), "o.pdf", "%PDF-1.4", admin_token_));
  std::string unlinked = Id(Upload("/api/v1/attachment-files", "u.txt", "u", admin_token_));
  // A file in both tables shows for the viewer with its visible cell only.
  std::string both = Id(Upload(CellPath("other", "7", other_column_), "b.txt", "b", admin_token_));
  // Linking adds a second cell to the same file, so it now sits in other, record 7, and in docs,
  // record 2.
  ASSERT_EQ(Call("POST", CellPath("docs", "2", docs_column_) + "/link",
                 R"({"file_id":")" + both + R"("})", admin_token_)
                .status,
            201);
  // Denies the viewer the other table only. It comes after the uploads, which the administrator
  // makes, and docs gets no override.
  OX_ASSERT_OK(metastore::TablePermissionRepo(db_).Set(ctx_, NewUUID(), viewer_.id, ids_["other"],
                                                       "none", NowText()));

  Reply list = Call("GET", "/api/v1/attachment-files", "", viewer_token_);
  ASSERT_EQ(list.status, 200) << list.raw.body;
  // The file whose only cell is in the denied table drops out, while the unlinked one stays
  // because no table governs it.
  EXPECT_THAT(Ids(list), UnorderedElementsAre(in_docs, unlinked, both));
  // The total counts visible files only; 4 would tell the viewer that a hidden file exists.
  EXPECT_EQ(Total(list), 3);
  // The only PDF is the hidden file, so its type must not show up among the filter choices either.
  EXPECT_NE(list.raw.body.find(R"("mime_types":["text/plain"])"), std::string::npos);
  for (const auto& e : list.Obj().at("entries").get_array()) {
    const json::Object& entry = e.get_object();
    if (entry.at("id").get_string() == both) {
      EXPECT_EQ(entry.at("locations").get_array().size(), 1u);
      // The flat table and record fields must describe the visible cell, even though the file was
      // first uploaded into the denied table.
      EXPECT_EQ(entry.at("table_id").get_string(), ids_["docs"]);
      EXPECT_EQ(entry.at("record_pk").get_string(), "2");
    }
    if (entry.at("id").get_string() == unlinked) {
      // A file in no cell answers an empty array and empty strings, not null or absent keys.
      EXPECT_EQ(json::Write(entry.at("locations")), "[]");
      EXPECT_EQ(entry.at("table_id").get_string(), "");
    }
  }
  // A hidden file gets the same status, code and message as the unknown ID below, so the answer
  // does not reveal that it exists.
  ExpectError(Call("GET", "/api/v1/attachment-files/" + in_other, "", viewer_token_), 404,
              "not_found", "attachment file not found");
  ExpectError(Call("GET", "/api/v1/attachment-files/nope", "", viewer_token_), 404, "not_found",
              "attachment file not found");
  EXPECT_EQ(Call("GET", "/api/v1/attachment-files/" + unlinked, "", viewer_token_).status, 200);
  EXPECT_EQ(Call("GET", "/api/v1/attachment-files/" + both, "", viewer_token_).status, 200);
  // The administrator sees everything.
  EXPECT_EQ(Total(Get("/api/v1/attachment-files")), 4);
  // Uploads and deletions are an administrator's.
  EXPECT_EQ(Upload("/api/v1/attachment-files", "x.txt", "x", viewer_token_).status, 403);
  EXPECT_EQ(Call("DELETE", "/api/v1/attachment-files/" + unlinked, "", viewer_token_).status, 403);
}

TEST_P(LibraryTest, UploadAndDeleteForGood) {
  // A real, decodable image of 64 by 32 opaque pixels, so that the upload produces a thumbnail as
  // well.
  const std::string png = thumbnail::test_images::EncodePNG(
      64, 32, thumbnail::test_images::Pixels(64, 32, [](int, int) {
        return thumbnail::test_images::Rgba{1, 2, 3, 255};
      }));
  Reply up = Upload("/api/v1/attachment-files", "lib.png", png, admin_token_);
  ASSERT_EQ(up.status, 201) << up.raw.body;
  const std::string id = Id(up);
  // Searching the raw body checks the order of the keys too, which a lookup in the parsed object
  // would not.
  EXPECT_NE(up.raw.body.find(R"("has_thumbnail":true,"created_at":")"), std::string::npos);
  EXPECT_NE(up.raw.body.find(R"("record_pk":"","data_source_id":"","data_source_name":"",)"
                             R"("table_id":"","schema_name":"","table_name":"","column_id":"",)"
                             R"("column_name":"","locations":[]})"),
            std::string::npos)
      << up.raw.body;
  auto file = Must(metastore::AttachmentFileRepo(db_).Get(ctx_, id));
  ASSERT_TRUE(file.has_value());
  // Both keys derive from the file ID, with its first two characters as a subfolder: an ID
  // starting "ab12" is stored under "library/ab/". The thumbnail is a JPEG even though the source
  // is a PNG.
  EXPECT_EQ(file->stored_key, "library/" + id.substr(0, 2) + "/" + id + ".png");
  EXPECT_EQ(file->thumbnail_stored_key, "library/" + id.substr(0, 2) + "/" + id + "_thumb.jpg");
  EXPECT_TRUE(Stored(file->stored_key));
  EXPECT_TRUE(Stored(*file->thumbnail_stored_key));
  Reply thumb = Get("/api/v1/attachment-files/" + id + "/thumbnail");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.raw.Header("Content-Type"), "image/jpeg");

  // The content decides the type: these two control bytes are detected as a generic binary stream,
  // which is refused.
  ExpectError(Upload("/api/v1/attachment-files", "x.bin", std::string("\x01\x02", 2), admin_token_),
              415, "unsupported_mime_type",
              "detected content type \"application/octet-stream\" is not allowed");
  // The content is exactly 20 * 1024 * 1024 = 20971520 bytes, and that size is already expected to
  // be refused.
  ExpectError(
      Upload("/api/v1/attachment-files", "big.txt", std::string(20971520, 'a'), admin_token_), 413,
      "file_too_large", "file exceeds the maximum size of 20971520 bytes");

  // In three cells; deleting it for good empties them all and fires nothing.
  for (auto [table, pk, column] :
       {std::tuple{"docs", "1", docs_column_}, std::tuple{"docs", "2", docs_column_},
        std::tuple{"other", "7", other_column_}}) {
    // All three links point at the one stored file; linking the same file into another cell, even
    // in another table, is no conflict.
    ASSERT_EQ(Call("POST", CellPath(table, pk, column) + "/link", R"({"file_id":")" + id + R"("})",
                   admin_token_)
                  .status,
              201);
  }
  EXPECT_EQ(Call("DELETE", "/api/v1/attachment-files/" + id, "", admin_token_).status, 204);
  // Deletion has to reach three places: the file's bytes, its thumbnail and, checked next, the
  // rows that tie it to cells.
  EXPECT_FALSE(Stored(file->stored_key));
  EXPECT_FALSE(Stored(*file->thumbnail_stored_key));
  EXPECT_TRUE(Must(metastore::AttachmentFileRepo(db_).LocationsForFile(ctx_, id)).empty());
  ExpectError(Get(CellPath("docs", "1", docs_column_) + "/" + id), 404, "not_found",
              "attachment file not found");
  // Deleting again is reported as not found rather than as a silent success.
  ExpectError(Call("DELETE", "/api/v1/attachment-files/" + id, "", admin_token_), 404, "not_found",
              "attachment file not found");
}

TEST_P(LibraryTest, MissingBytesAnswerNotFound) {
  Reply up = Upload("/api/v1/attachment-files", "gone.txt", "soon gone", admin_token_);
  auto file = Must(metastore::AttachmentFileRepo(db_).Get(ctx_, Id(up)));
  ASSERT_TRUE(file.has_value());
  // Takes the bytes away behind the server's back while the metastore row stays. The message
  // expected below therefore differs from the one for an unknown ID.
  std::filesystem::remove(StoragePath(file->stored_key));
  ExpectError(Get("/api/v1/attachment-files/" + Id(up)), 404, "not_found",
              "file no longer exists in storage");
}

TEST_P(LibraryTest, Folders) {
  const std::string f = "/api/v1/attachment-folders";
  Reply logos = Call("POST", f, R"({"name":"Logos"})", admin_token_);
  ASSERT_EQ(logos.status, 201) << logos.raw.body;
  // A top-level folder states its parent as an explicit null; at() throws if the key is absent.
  EXPECT_THAT(logos.Obj().at("parent_folder_id").is_null(), true);
  ExpectError(Call("POST", f, R"({"name":"Logos"})", admin_token_), 409, "already_exists",
              "a folder with this name already exists here");
  // Folder names are compared with case, so "logos" may stand beside "Logos".
  EXPECT_EQ(Call("POST", f, R"({"name":"logos"})", admin_token_).status, 201);
  // Names are unique per parent only: a "Logos" inside "Logos" is allowed.
  Reply inner = Call("POST", f, R"({"name":"Logos","parent_folder_id":")" + Id(logos) + R"("})",
                     admin_token_);
  ASSERT_EQ(inner.status, 201) << inner.raw.body;
  // An empty parent ID does not mean the top level; it is taken as an ID that matches no folder.
  ExpectError(Call("POST", f, R"({"name":"X","parent_folder_id":""})", admin_token_), 404,
              "not_found", "attachment folder not found");
  ExpectError(Call("POST", f, R"({"name":""})", admin_token_), 400, "missing_field",
              "name is required");
  // The body is well-formed JSON but not an object, and gets the same answer as unparsable text.
  ExpectError(Call("POST", f, "[1]", admin_token_), 400, "invalid_body",
              "request body is not valid JSON");
  Reply list = Get(f);
  ASSERT_EQ(list.status, 200);
  std::vector<std::string> names;
  for (const auto& v : list.Obj().at("folders").get_array()) {
    names.emplace_back(v.get_object().at("name").get_string());
  }
  // The list is flat, covering the top level and the nested folder alike, and sorts by bytes, so
  // capitals come before small letters.
  EXPECT_THAT(names, ElementsAre("Logos", "Logos", "logos"));

  // Keeping its own name must not count as a clash with itself; taking the sibling's name, next,
  // must.
  EXPECT_EQ(Call("PATCH", f + "/" + Id(logos), R"({"name":"Logos"})", admin_token_).status, 200);
  ExpectError(Call("PATCH", f + "/" + Id(logos), R"({"name":"logos"})", admin_token_), 409,
              "already_exists", "a folder with this name already exists here");
  // The unknown folder is reported although the body is not JSON, so the lookup comes before the
  // parsing.
  ExpectError(Call("PATCH", f + "/nope", "not json", admin_token_), 404, "not_found",
              "attachment folder not found");
  Reply renamed = Call("PATCH", f + "/" + Id(inner), R"({"name":"Old logos"})", admin_token_);
  EXPECT_EQ(Text(renamed, "name"), "Old logos");

  std::string file = Id(Upload("/api/v1/attachment-files", "a.txt", "a", admin_token_));
  const std::string assign = "/api/v1/attachment-files/" + file + "/folder";
  EXPECT_EQ(Call("PATCH", assign, R"({"folder_id":")" + Id(inner) + R"("})", admin_token_).status,
            204);
  EXPECT_THAT(Ids(Get("/api/v1/attachment-files?folder_id=" + Id(inner))), ElementsAre(file));
  // Moving the file into a folder must also take it out of the list of files without one.
  EXPECT_TRUE(Ids(Get("/api/v1/attachment-files?folder_id=")).empty());
  // Each refusal covers one reason: the inner folder holds a file, and the outer one holds only a
  // subfolder.
  ExpectError(Call("DELETE", f + "/" + Id(inner), "", admin_token_), 409, "folder_not_empty",
              "this folder still has subfolders or files in it");
  ExpectError(Call("DELETE", f + "/" + Id(logos), "", admin_token_), 409, "folder_not_empty",
              "this folder still has subfolders or files in it");
  // File and folder are both unknown here, and the folder is reported, so it is checked first.
  // With no folder named, as in the next request, the file is what is missing.
  ExpectError(Call("PATCH", "/api/v1/attachment-files/nope/folder", R"({"folder_id":"nope"})",
                   admin_token_),
              404, "not_found", "attachment folder not found");
  ExpectError(Call("PATCH", "/api/v1/attachment-files/nope/folder", "{}", admin_token_), 404,
              "not_found", "attachment file not found");
  // A body without folder_id takes the file out of its folder, which leaves the inner folder empty
  // and lets it be deleted below.
  EXPECT_EQ(Call("PATCH", assign, "{}", admin_token_).status, 204);
  EXPECT_THAT(Ids(Get("/api/v1/attachment-files?folder_id=")), ElementsAre(file));
  EXPECT_EQ(Call("DELETE", f + "/" + Id(inner), "", admin_token_).status, 204);
  ExpectError(Call("DELETE", f + "/" + Id(inner), "", admin_token_), 404, "not_found",
              "attachment folder not found");
  // Even reading the folder list is closed to viewers, unlike the file list.
  EXPECT_EQ(Call("GET", f, "", viewer_token_).status, 403);
}

TEST_P(LibraryTest, ConcurrentCreatesKeepNamesUnique) {
  constexpr int kClients = 12;
  // Each value is JSON text pasted into the request body. The first round races at the top level;
  // the second creates a parent and races inside it. SQL unique indexes commonly let NULLs repeat,
  // so uniqueness without a parent is a case of its own.
  for (std::string parent : {std::string("null"), std::string()}) {
    if (parent.empty()) {
      Reply p = Call("POST", "/api/v1/attachment-folders", R"({"name":"parent"})", admin_token_);
      parent = "\"" + Id(p) + "\"";
    }
    std::atomic<int> created{0}, conflicts{0};
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      // The lambda captures by reference, so the threads must be joined before the counters and
      // the parent text go out of scope.
      clients.emplace_back([&] {
        Reply r = Call("POST", "/api/v1/attachment-folders",
                       R"({"name":"Race","parent_folder_id":)" + parent + "}", admin_token_);
        if (r.status == 201) ++created;
        if (r.status == 409 && r.Code() == "already_exists") ++conflicts;
      });
    }
    for (auto& t : clients) t.join();
    EXPECT_EQ(created.load(), 1) << parent;
    // The other 11 must each get the conflict answer; any other failure, such as a 500 from a busy
    // database, would leave this count short.
    EXPECT_EQ(conflicts.load(), kClients - 1) << parent;
  }
}

// A folder deleted while a file is moved into it or a folder made in it keeps
// none of them: the move and the new folder are refused, or the folder stays
// because it is no longer empty.
TEST_P(LibraryTest, AFolderDeletedWhileFilledLosesNothing) {
  const std::string f = "/api/v1/attachment-folders";
  const std::string file = Id(Upload("/api/v1/attachment-files", "a.txt", "a", admin_token_));
  // Which request wins varies from run to run, so the race is repeated, each time on a new folder
  // named F0 to F29.
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    const std::string folder =
        Id(Call("POST", f, R"({"name":"F)" + std::to_string(round) + R"("})", admin_token_));
    // Each thread writes only its own reply, and they are read after the joins, so no lock is
    // needed.
    Reply moved, child, deleted;
    std::vector<std::thread> clients;
    clients.emplace_back([&] {
      moved = Call("PATCH", "/api/v1/attachment-files/" + file + "/folder",
                   R"({"folder_id":")" + folder + R"("})", admin_token_);
    });
    clients.emplace_back([&] {
      child = Call("POST", f, R"({"name":"child","parent_folder_id":")" + folder + R"("})",
                   admin_token_);
    });
    clients.emplace_back([&] { deleted = Call("DELETE", f + "/" + folder, "", admin_token_); });
    for (auto& t : clients) t.join();
    const bool gone = deleted.status == 204;
    // The delete may win or be refused because the folder is no longer empty; any other status
    // fails.
    EXPECT_TRUE(gone || deleted.status == 409) << deleted.raw.body;
    if (gone) {
      // A successful delete means the folder was empty at that moment, so the move and the new
      // child must both have come later and found no folder.
      EXPECT_EQ(moved.status, 404) << moved.raw.body;
      EXPECT_EQ(child.status, 404) << child.raw.body;
    }
    // Wherever the file is, a listing reaches it.
    const std::string where = moved.status == 204 ? folder : "";
    EXPECT_THAT(Ids(Get("/api/v1/attachment-files?folder_id=" + where)), ::testing::Contains(file));
    Reply folders = Get(f);
    for (const auto& v : folders.Obj().at("folders").get_array()) {
      const json::Value& parent = v.get_object().at("parent_folder_id");
      // No folder may remain whose parent is the deleted one, since nothing could lead to it any
      // more.
      EXPECT_FALSE(gone && parent.is_string() && parent.get_string() == folder);
    }
    // Back to no folder, and the round's folders out of the way.
    ASSERT_EQ(
        Call("PATCH", "/api/v1/attachment-files/" + file + "/folder", "{}", admin_token_).status,
        204);
    // The child goes first, because a folder that still has a subfolder refuses deletion. The file
    // has already been moved out above.
    if (child.status == 201) Call("DELETE", f + "/" + Id(child), "", admin_token_);
    if (!gone) Call("DELETE", f + "/" + folder, "", admin_token_);
  }
}

// TEST_P cases run only once instantiated; the parameter also becomes the suffix of each test's
// name.
INSTANTIATE_TEST_SUITE_P(Databases, LibraryTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

// Collects the events a handler hands on.
class RecordingEvents : public records::RecordEvents {
 public:
  // Flattens an event to one line of event, table, record JSON and user email, with "-" when there
  // is no user, so that whole events compare as strings.
  void Fire(std::string_view, std::string_view event, const json::Value& record,
            const records::EventTable& table, const metastore::User* user) override {
    lines.push_back(fmt::format("{} {} {} {}", event, table.table_name, json::Write(record),
                                user != nullptr ? user->email : "-"));
  }
  // In firing order, which the test's ElementsAre relies on.
  std::vector<std::string> lines;
};

// Separate from LibraryTest, so its two columns are not set up; the test adds the one it needs.
class AttachmentEventTest : public FilesServerTest {};

TEST_P(AttachmentEventTest, EachCellChangeFiresOneUpdate) {
  const std::string column = AddAttachmentColumn("docs", "files");
  // The event shows effective names.
  auto cols = Columns(ids_["docs"]);
  // With this display name, the expected events carry the key "Title" instead of the column's own
  // name, "title".
  OX_ASSERT_OK(metastore::MetaRepo(db_).SetColumnDisplayName(ctx_, cols["title"].id, "Title"));
  // These repositories are locals declared ahead of the handler that uses them, so they are
  // destroyed after it.
  metastore::MetaRepo meta(db_);
  metastore::DataSourceRepo ds_repo(db_);
  metastore::AutoNumberDefRepo autos(db_);
  metastore::TablePermissionRepo perms(db_);
  metastore::GroupTablePermissionRepo group_perms(db_);
  metastore::AttachmentDefRepo defs(db_);
  metastore::AttachmentColumnRepo attachment_columns(db_);
  metastore::AttachmentFileRepo files(db_);
  auto store = metastore::Must(storage::LocalStore::New(dir_.File("events-store")));
  auto pools = datasource::NewManager(std::chrono::seconds(10));
  datasource::Sources sources({.data_sources = ds_repo, .manager = *pools, .enc_key = key_});
  testing::TableModelsOver models(db_);
  recordstore::RecordStore record_store(
      {.models = models.models, .sources = sources, .auto_numbers = autos});
  // This handler gets no event sink, so the recorded lines come through the attachment handler,
  // which is given one below.
  RecordWriteHandler records(
      RecordWriteHandler::Deps{.store = record_store, .events = nullptr, .security = nullptr});
  RecordingEvents events;
  AttachmentHandler h(AttachmentHandler::Deps{.meta_repo = meta,
                                              .attachment_defs = defs,
                                              .attachment_columns = attachment_columns,
                                              .files = files,
                                              .table_permissions = perms,
                                              .group_table_permissions = group_perms,
                                              .storage = *store,
                                              .records = records,
                                              .events = &events});
  // Calls one handler method directly. No router matches the path, so the path parameters are set
  // by hand and "/x" is only a filler.
  auto call = [&](auto fn, std::string method, std::string pk, std::string body,
                  std::string file_id = "", bool form = false) {
    http::Request req = http::MakeRequest(method, "/x", std::move(body));
    if (form) {
      // The boundary must be the one the form body was built with, or the parts cannot be found.
      req.headers.Set("Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary));
    }
    req.params["tableId"] = ids_["docs"];
    req.params["columnId"] = column;
    req.params["pk"] = pk;
    if (!file_id.empty()) req.params["fileId"] = file_id;
    // Puts the administrator in the request as the caller; the expected events end with that
    // user's email.
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    RunRoute(h, fn, req, rec);
    return rec;
  };
  auto up =
      call(&AttachmentHandler::UploadAttachment, "POST", "1", Form("file", "a.txt", "a"), "", true);
  ASSERT_EQ(up.code(), 201) << up.body();
  std::string id =
      metastore::Must(json::Parse(up.body())).get_object().at("id").get_string().c_str();
  // A key that names no record is refused: no change, no event.
  EXPECT_EQ(call(&AttachmentHandler::UploadAttachment, "POST", "999", Form("file", "b.txt", "b"),
                 "", true)
                .code(),
            404);
  EXPECT_EQ(call(&AttachmentHandler::LinkAttachment, "POST", "2", R"({"file_id":")" + id + R"("})")
                .code(),
            201);
  EXPECT_EQ(call(&AttachmentHandler::DeleteAttachment, "DELETE", "2", "", id).code(), 204);
  // The file has already left this cell, so the second removal is refused and must add no line.
  EXPECT_EQ(call(&AttachmentHandler::DeleteAttachment, "DELETE", "2", "", id).code(), 404);
  const std::string t = T("docs");
  // Three changes give three lines: the upload to record 1, then the link to and the removal from
  // record 2. The two refused calls leave no trace, and the record shown omits the attachment
  // column.
  EXPECT_THAT(
      events.lines,
      ElementsAre("record.updated " + t + R"( {"Title":"first","id":1} admin@example.com)",
                  "record.updated " + t + R"( {"Title":"second","id":2} admin@example.com)",
                  "record.updated " + t + R"( {"Title":"second","id":2} admin@example.com)"));
}

INSTANTIATE_TEST_SUITE_P(Databases, AttachmentEventTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::files_testing
