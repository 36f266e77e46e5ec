// Attachment columns and the files of a cell over loopback: adding columns,
// uploads with their checks, links, removal, serving files and thumbnails.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stb/stb_image.h>

#include "metastore/attachment_def_repo.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/attachment_folder_repo.h"
#include "metastore/table_permission_repo.h"
#include "testing/file_size_limit.h"
#include "testing/files_fixture.h"
#include "thumbnail/test_images.h"

namespace oxvane::handlers::files_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using thumbnail::test_images::Rgba;

// Even columns are opaque red and odd ones fully transparent. The result is a real PNG, so it
// passes the content sniffing and can be scaled to a thumbnail.
std::string Png(int w, int h) {
  return thumbnail::test_images::EncodePNG(
      w, h, thumbnail::test_images::Pixels(w, h, [](int x, int) {
        return x % 2 == 0 ? Rgba{200, 10, 10, 255} : Rgba{0, 0, 0, 0};
      }));
}

// Gives each test an attachment column "files" on the table "docs", whose ID is kept in `column_`.
class AttachmentTest : public FilesServerTest {
 protected:
  void SetUp() override {
    FilesServerTest::SetUp();
    // A fatal failure or a skip in the base SetUp only returns from that function, so it has to be
    // checked here before the server is used.
    if (HasFatalFailure() || IsSkipped()) return;
    column_ = AddAttachmentColumn("docs", "files");
  }
  metastore::AttachmentFile Stored(const Reply& upload) {
    auto f = Must(metastore::AttachmentFileRepo(db_).Get(ctx_, Text(upload, "id")));
    EXPECT_TRUE(f.has_value());
    // The fallback to an empty record lets the test go on to report its other mismatches instead
    // of reading an empty optional.
    return f.value_or(metastore::AttachmentFile{});
  }
  std::string column_;
};

TEST_P(AttachmentTest, UploadServeThumbnailUnlink) {
  const std::string png = Png(480, 240);
  // The client escapes the quote in the part header; the name keeps it.
  Reply up = Upload(CellPath("docs", "1", column_), R"(pic \"one\".png)", png, admin_token_);
  ASSERT_EQ(up.status, 201) << up.raw.body;
  // Compares the whole body, so field order and the final newline count too. Doubled braces are
  // literal ones in the format; the two single pairs take the ID and the size.
  EXPECT_EQ(up.raw.body, fmt::format(R"({{"id":"{}","original_filename":"pic \"one\".png",)"
                                     R"("mime_type":"image/png","size_bytes":{},)"
                                     R"("has_thumbnail":true}}
)",
                                     Text(up, "id"), png.size()));
  metastore::AttachmentFile f = Stored(up);
  // Both keys share the column and the first two characters of the ID; only the ending differs.
  // The client's name contributes nothing but ".png".
  EXPECT_EQ(f.stored_key, column_ + "/" + f.id.substr(0, 2) + "/" + f.id + ".png");
  EXPECT_EQ(f.thumbnail_stored_key, column_ + "/" + f.id.substr(0, 2) + "/" + f.id + "_thumb.jpg");

  const std::string file_path = CellPath("docs", "1", column_) + "/" + f.id;
  Reply got = Get(file_path);
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.raw.body, png);
  EXPECT_EQ(got.raw.Header("Content-Type"), "image/png");
  EXPECT_EQ(got.raw.Header("X-Content-Type-Options"), "nosniff");
  // The quote in the name has to be escaped again, or it would end the quoted file name early.
  EXPECT_EQ(got.raw.Header("Content-Disposition"), R"(inline; filename="pic \"one\".png")");
  EXPECT_EQ(got.raw.Header("Content-Length"), std::to_string(png.size()));
  EXPECT_FALSE(got.raw.HasHeader("Cache-Control"));

  Reply thumb = Get(file_path + "/thumbnail");
  ASSERT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.raw.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb.raw.Header("Content-Disposition"), "inline");
  int w = 0, h = 0, comp = 0;
  // Reads only the image's dimensions and returns 1 when it recognises the data, which also shows
  // that the body really is an image.
  ASSERT_EQ(stbi_info_from_memory(reinterpret_cast<const stbi_uc*>(thumb.raw.body.data()),
                                  static_cast<int>(thumb.raw.body.size()), &w, &h, &comp),
            1);
  // The 480 by 240 original is halved on both sides, which keeps its 2:1 shape.
  EXPECT_EQ(w, 240);
  EXPECT_EQ(h, 120);

  // The record shows the file in its attachment column.
  Reply record = Get("/api/v1/tables/" + ids_["docs"] + "/records/1");
  ASSERT_EQ(record.status, 200) << record.raw.body;
  EXPECT_NE(record.raw.body.find(f.id), std::string::npos) << record.raw.body;

  // A viewer reads the table and so the file; the cell of record 2 does not hold it.
  EXPECT_EQ(Call("GET", file_path, "", viewer_token_).status, 200);
  // The file exists and the caller may see it, yet the path is refused: a cell path serves only
  // files linked to that very cell.
  ExpectError(Get(CellPath("docs", "2", column_) + "/" + f.id), 404, "not_found",
              "attachment file not found");

  // Deleting through the cell path removes the link, not the file, as the library request below
  // shows.
  EXPECT_EQ(Call("DELETE", file_path, "", admin_token_).status, 204);
  ExpectError(Get(file_path), 404, "not_found", "attachment file not found");
  // The file stays in the library, with its bytes.
  Reply library = Get("/api/v1/attachment-files/" + f.id);
  EXPECT_EQ(library.status, 200);
  EXPECT_EQ(library.raw.body, png);
  // The link is already gone, so a repeated delete answers 404 rather than 204.
  ExpectError(Call("DELETE", file_path, "", admin_token_), 404, "not_found",
              "attachment file not found");
}

TEST_P(AttachmentTest, DownloadsAndStoredNames) {
  // This column admits markup types, which the rows below need to get such files past the upload
  // check at all.
  const std::string html_column =
      AddAttachmentColumn("docs", "pages", R"(,"allowed_mime_types":["text/html","text/xml"])");
  // The rows set name against content: the type follows the bytes and the key ending follows the
  // name. So "page.png" holding HTML is stored as "text/html" with ".png", and "sheet.xlsx" is
  // seen as a zip. "README" has no dot and gets no ending, the Windows path is reduced to
  // "data.csv", and "\n" is emptied and becomes "file". The zip bytes are built with an explicit
  // length of 6 because they contain a zero byte.
  struct Case {
    std::string column;
    std::string filename;
    std::string content;
    std::string mime;
    std::string key_ending;  // after the file ID
    std::string disposition;
  } cases[] = {
      {column_, "report.final.PDF", "%PDF-1.4\n%...", "application/pdf", ".PDF",
       R"(attachment; filename="report.final.PDF")"},
      {column_, "README", "plain words", "text/plain", "", R"(attachment; filename="README")"},
      {column_, "C:\\Users\\me\\data.csv", "a,b\n1,2\n", "text/plain", ".csv",
       R"(attachment; filename="data.csv")"},
      {column_, "sheet.xlsx", std::string("PK\x03\x04\x14\0", 6) + "rest", "application/zip",
       ".xlsx", R"(attachment; filename="sheet.xlsx")"},
      {column_, "empty.txt", "", "text/plain", ".txt", R"(attachment; filename="empty.txt")"},
      {column_, "\n", "x", "text/plain", "", R"(attachment; filename="file")"},
      // Markup is never shown inline on our origin, whatever the list allows.
      {html_column, "page.png", "<html><script>alert(1)</script>", "text/html", ".png",
       R"(attachment; filename="page.png")"},
      {html_column, "logo.svg", "<?xml version=\"1.0\"?><svg xmlns=\"x\"/>", "text/xml", ".svg",
       R"(attachment; filename="logo.svg")"},
  };
  for (const Case& c : cases) {
    Reply up = Upload(CellPath("docs", "1", c.column), c.filename, c.content, admin_token_);
    // Fatal, because every later check of the row needs the ID from this answer.
    ASSERT_EQ(up.status, 201) << c.filename << ": " << up.raw.body;
    EXPECT_EQ(Text(up, "mime_type"), c.mime) << c.filename;
    metastore::AttachmentFile f = Stored(up);
    EXPECT_EQ(f.stored_key, c.column + "/" + f.id.substr(0, 2) + "/" + f.id + c.key_ending);
    // None of the rows is detected as an image, not even "page.png", so no thumbnail is attempted.
    EXPECT_FALSE(f.thumbnail_stored_key.has_value()) << c.filename;
    // For "empty.txt" the size is 0, and the download below must still be a 200 with an empty
    // body.
    EXPECT_EQ(f.size_bytes, static_cast<int64_t>(c.content.size()));
    Reply got = Get(CellPath("docs", "1", c.column) + "/" + f.id);
    ASSERT_EQ(got.status, 200) << c.filename;
    EXPECT_EQ(got.raw.body, c.content);
    EXPECT_EQ(got.raw.Header("Content-Disposition"), c.disposition);
    EXPECT_EQ(got.raw.Header("X-Content-Type-Options"), "nosniff");
    // The file itself is found here, so the message speaks of the thumbnail and not of a missing
    // attachment.
    ExpectError(Get(CellPath("docs", "1", c.column) + "/" + f.id + "/thumbnail"), 404, "not_found",
                "no thumbnail available for this file");
  }
}

TEST_P(AttachmentTest, UploadFailures) {
  // The three columns used below differ only in their rules: "small" caps the size, "capitals"
  // lists a type in upper case, and `column_` has the defaults.
  const std::string small = AddAttachmentColumn("docs", "small", R"(,"max_file_size_bytes":100)");
  const std::string capitals = AddAttachmentColumn(
      "docs", "capitals", R"(,"allowed_mime_types":["IMAGE/PNG","text/plain"])");
  const std::string cell = CellPath("docs", "1", column_);
  // The file is exactly 100 bytes and still too large, because the cap covers the whole request
  // body, and the boundaries and part headers come on top of the content.
  ExpectError(Upload(CellPath("docs", "1", small), "a.txt", std::string(100, 'a'), admin_token_),
              413, "file_too_large", "file exceeds the maximum size of 100 bytes for this column");
  // The sniffed type is "image/png" and the list is compared case-sensitively, so the entry
  // "IMAGE/PNG" does not admit it.
  ExpectError(Upload(CellPath("docs", "1", capitals), "a.png", Png(2, 2), admin_token_), 415,
              "unsupported_mime_type",
              "detected content type \"image/png\" is not allowed for this column");
  // The length of 3 is given because the content starts with a zero byte, which would otherwise
  // end the string at once.
  ExpectError(Upload(cell, "x.bin", std::string("\0\x01\x02", 3), admin_token_), 415,
              "unsupported_mime_type",
              "detected content type \"application/octet-stream\" is not allowed for this column");
  // The form is well formed, but its part is called "other", and only a part named "file" is
  // looked for.
  ExpectError(Upload(cell, "a.txt", "hello", admin_token_, "other"), 400, "missing_file",
              "multipart field \"file\" is required");
  // This body is not declared as a form at all, while the next one is declared correctly but
  // breaks off inside a part. Both get the same answer.
  ExpectError(Raw("POST", cell, "not a form", admin_token_, {"Content-Type: text/plain"}), 400,
              "invalid_body", "could not parse multipart form");
  ExpectError(Raw("POST", cell, "--x\r\nbroken", admin_token_,
                  {"Content-Type: multipart/form-data; boundary=x"}),
              400, "invalid_body", "could not parse multipart form");
  std::string parts;
  // Counting from 0 to 1000 inclusive makes 1001 parts, one more than the limit.
  for (int i = 0; i <= 1000; ++i) {
    parts += "--x\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\nv\r\n";
  }
  // The closing boundary completes the form, so that the number of parts is the only reason left
  // to refuse it.
  ExpectError(Raw("POST", cell, parts + "--x--\r\n", admin_token_,
                  {"Content-Type: multipart/form-data; boundary=x"}),
              413, "too_many_parts", "multipart: more than 1000 parts");
  // The column is a real attachment column, but of "docs"; it must not be usable through the path
  // of another table.
  ExpectError(Upload(CellPath("other", "7", column_), "a.txt", "hello", admin_token_), 400,
              "invalid_field", "column not found on this table, or not an attachment column");
  ExpectError(
      Upload("/api/v1/tables/nope/records/1/attachments/" + column_, "a.txt", "x", admin_token_),
      404, "not_found", "table not found");
  // A viewer without write permission is stopped by the guard.
  EXPECT_EQ(Upload(cell, "a.txt", "hello", viewer_token_).status, 403);
  // A key that names no record has no cell: nothing is stored or linked.
  const int64_t files_before = sql::AsInt(QueryValue("SELECT count(*) FROM files"));
  ExpectError(Upload(CellPath("docs", "999", column_), "a.txt", "hello", admin_token_), 404,
              "not_found", "record not found");
  // This upload succeeds on purpose: the link request needs an existing file, so that the missing
  // record is what gets refused.
  Reply lib = Upload("/api/v1/attachment-files", "free.txt", "free", admin_token_);
  ASSERT_EQ(lib.status, 201) << lib.raw.body;
  ExpectError(Call("POST", CellPath("docs", "999", column_) + "/link",
                   R"({"file_id":")" + Text(lib, "id") + R"("})", admin_token_),
              404, "not_found", "record not found");
  // The one extra row is the library upload; the upload to record 999 has added none.
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT count(*) FROM files")), files_before + 1);
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT count(*) FROM attachment_links WHERE record_pk = '999'")),
            0);
}

TEST_P(AttachmentTest, LargeUploadsSpoolAndStayWhole) {
  // 31457280 bytes are 30 MiB, which leaves room for the 12 MiB body.
  const std::string big_column =
      AddAttachmentColumn("docs", "big", R"(,"max_file_size_bytes":31457280)");
  // 12 MiB is more than the 10 MiB a form keeps in memory, so this upload has to go through the
  // temporary file.
  std::string content(size_t{12} << 20, '\0');
  // The letters repeat every 23 bytes, which does not divide the power-of-two buffer sizes, so a
  // lost, repeated or swapped 64 KiB chunk would change the content.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 23);
  Reply up = Upload(CellPath("docs", "1", big_column), "big.txt", content, admin_token_);
  ASSERT_EQ(up.status, 201) << up.raw.body;
  EXPECT_EQ(Text(up, "mime_type"), "text/plain");
  Reply got = Get(CellPath("docs", "1", big_column) + "/" + Text(up, "id"));
  ASSERT_EQ(got.status, 200);
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of text.
  EXPECT_TRUE(got.raw.body == content);
}

// Out of room while the file is written, in the store or where a large
// upload is spooled: 507 as every full disk, and nothing is recorded.
TEST_P(AttachmentTest, AFullDiskUnderAnUploadAnswers507) {
  const std::string big_column =
      AddAttachmentColumn("docs", "big", R"(,"max_file_size_bytes":31457280)");
  const int64_t files_before = sql::AsInt(QueryValue("SELECT count(*) FROM files"));
  struct Case {
    std::string what;
    size_t bytes;
  };
  // Both sizes exceed the 4 MiB limit set below but meet it in different places. 6 MiB fits in the
  // form's 10 MiB of memory and first fails when the store writes it; 14 MiB does not fit and
  // needs the temporary file.
  for (const Case& c : std::vector<Case>{{"kept in memory, then stored", size_t{6} << 20},
                                         {"spooled", size_t{14} << 20}}) {
    SCOPED_TRACE(c.what);
    const std::string content(c.bytes, 'z');
    // The lambda ends the limit's scope as soon as the answer is there, so that the checks and the
    // later uploads run without it.
    Reply up = [&] {
      oxvane::testing::FileSizeLimitScope full(size_t{4} << 20);
      return Upload(CellPath("docs", "1", big_column), "big.txt", content, admin_token_);
    }();
    EXPECT_EQ(up.status, 507) << up.raw.body;
    EXPECT_EQ(up.Code(), "storage_full") << up.raw.body;
    // The size limit stands in for a full disk, so the system's text for a file over its limit
    // shows up in the message.
    EXPECT_THAT(up.Message(), HasSubstr("File too large")) << up.raw.body;
  }
  // Checked after both cases: neither way of running out of room may leave a file record.
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT count(*) FROM files")), files_before);
  // With room again the same upload goes in.
  Reply up = Upload(CellPath("docs", "1", big_column), "big.txt", std::string(size_t{6} << 20, 'z'),
                    admin_token_);
  EXPECT_EQ(up.status, 201) << up.raw.body;
}

TEST_P(AttachmentTest, LinkRules) {
  const std::string png = Png(20, 10);
  Reply lib = Upload("/api/v1/attachment-files", "shared.png", png, admin_token_);
  ASSERT_EQ(lib.status, 201) << lib.raw.body;
  const std::string file_id = Text(lib, "id");
  const std::string body = R"({"file_id":")" + file_id + R"("})";
  // The three columns on "other" take the same file to different outcomes: the first accepts it,
  // "tiny" fails on size and "pdfs" on type.
  const std::string other_column = AddAttachmentColumn("other", "files");
  const std::string tiny = AddAttachmentColumn("other", "tiny", R"(,"max_file_size_bytes":10)");
  const std::string pdf_only =
      AddAttachmentColumn("other", "pdfs", R"(,"allowed_mime_types":["application/pdf"])");

  Reply linked = Call("POST", CellPath("docs", "1", column_) + "/link", body, admin_token_);
  ASSERT_EQ(linked.status, 201) << linked.raw.body;
  EXPECT_EQ(Text(linked, "id"), file_id);
  // Linking is not idempotent: the same file in the same cell a second time is a conflict, though
  // other cells may still take it.
  ExpectError(Call("POST", CellPath("docs", "1", column_) + "/link", body, admin_token_), 409,
              "already_linked", "file is already attached to this cell");
  EXPECT_EQ(Call("POST", CellPath("other", "7", other_column) + "/link", body, admin_token_).status,
            201);
  // One location for each cell the file is linked in: record 1 of "docs" and record 7 of "other".
  EXPECT_THAT(Must(metastore::AttachmentFileRepo(db_).LocationsForFile(ctx_, file_id)).size(), 2u);
  // Linking applies the target column's own limits to a file that is already stored. A PNG's
  // signature and header chunk alone take 33 bytes, so any PNG exceeds 10.
  ExpectError(Call("POST", CellPath("other", "7", tiny) + "/link", body, admin_token_), 413,
              "file_too_large", "file exceeds the maximum size of 10 bytes for this column");
  ExpectError(Call("POST", CellPath("other", "7", pdf_only) + "/link", body, admin_token_), 415,
              "unsupported_mime_type",
              "file's content type \"image/png\" is not allowed for this column");
  // Three bad IDs with three answers: an unknown one is a 404, an empty one counts as missing, and
  // a number fails already when the body is decoded.
  ExpectError(
      Call("POST", CellPath("docs", "2", column_) + "/link", R"({"file_id":"nope"})", admin_token_),
      404, "not_found", "file not found");
  ExpectError(
      Call("POST", CellPath("docs", "2", column_) + "/link", R"({"file_id":""})", admin_token_),
      400, "missing_field", "file_id is required");
  ExpectError(
      Call("POST", CellPath("docs", "2", column_) + "/link", R"({"file_id":5})", admin_token_), 400,
      "invalid_body", "request body is not valid JSON");

  // A viewer with write permission on "docs" but none on "other": a file
  // linked only in "other" is invisible, an unlinked one is not.
  metastore::TablePermissionRepo perms(db_);
  OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), viewer_.id, ids_["docs"], "write", NowText()));
  OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), viewer_.id, ids_["other"], "none", NowText()));
  // Uploaded straight into a cell of "other", so that table, denied to the viewer, is the file's
  // only location.
  Reply only_other = Upload(CellPath("other", "7", other_column), "o.txt", "other", admin_token_);
  ASSERT_EQ(only_other.status, 201);
  // The answer is the same as for an unknown ID, so the viewer does not learn that the file
  // exists.
  ExpectError(Call("POST", CellPath("docs", "2", column_) + "/link",
                   R"({"file_id":")" + Text(only_other, "id") + R"("})", viewer_token_),
              404, "not_found", "file not found");
  // In the library only and in no cell, so there is no table whose permissions could hide it.
  Reply unlinked = Upload("/api/v1/attachment-files", "u.txt", "free", admin_token_);
  EXPECT_EQ(Call("POST", CellPath("docs", "2", column_) + "/link",
                 R"({"file_id":")" + Text(unlinked, "id") + R"("})", viewer_token_)
                .status,
            201);
  // The shared file sits in "docs" too, so the viewer sees it.
  EXPECT_EQ(Call("POST", CellPath("docs", "2", column_) + "/link", body, viewer_token_).status,
            201);
}

TEST_P(AttachmentTest, AddAttachmentColumnRules) {
  const std::string path = "/api/v1/tables/" + ids_["docs"] + "/columns/attachment";
  // A negative maximum is not refused but replaced by the default, 20971520 bytes or 20 MiB, as
  // the answer and the stored definition below show.
  Reply r = Call("POST", path, R"({"name":"defaults","max_file_size_bytes":-5})", admin_token_);
  ASSERT_EQ(r.status, 201) << r.raw.body;
  EXPECT_NE(r.raw.body.find(R"("field_kind":"attachment")"), std::string::npos) << r.raw.body;
  // Matched as one run of text, so the order of the default types is fixed as well as their
  // number.
  EXPECT_NE(
      r.raw.body.find(
          R"("attachment_max_file_size_bytes":20971520,"attachment_allowed_mime_types":)"
          R"(["image/png","image/jpeg","image/gif","image/webp","application/pdf","text/plain",)"
          R"("text/csv","application/zip",)"
          R"("application/vnd.openxmlformats-officedocument.wordprocessingml.document",)"
          R"("application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"])"),
      std::string::npos)
      << r.raw.body;
  EXPECT_NE(r.raw.body.find(R"("db_data_type":"virtual","ui_type":"text","ordinal_position":4)"),
            std::string::npos)
      << r.raw.body;
  // Reads the definition back from the metadata, to show that the default was stored and not
  // merely reported.
  auto def = Must(metastore::AttachmentDefRepo(db_).FindByColumnID(ctx_, Text(r, "id")));
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->max_file_size_bytes, 20971520);
  EXPECT_EQ(def->storage_backend, "local");

  // The name is taken by the column that SetUp added.
  ExpectError(Call("POST", path, R"({"name":"files"})", admin_token_), 409, "already_exists",
              "column \"files\" already exists");
  // A name another column shows as its display name is taken too.
  Exec(
      "UPDATE meta_columns SET display_name = 'Titel' WHERE meta_table_id = ? AND "
      "column_name = 'title'",
      {sql::Text(ids_["docs"])});
  ExpectError(Call("POST", path, R"({"name":"Titel"})", admin_token_), 409, "already_exists",
              "column \"Titel\" already exists");
  ExpectError(Call("POST", path, R"({"max_file_size_bytes":1})", admin_token_), 400,
              "missing_field", "name is required");
  // Unlike -5, a fraction cannot be read as an integer at all, so the whole body is rejected
  // instead of falling back to the default.
  ExpectError(Call("POST", path, R"({"name":"x","max_file_size_bytes":1.5})", admin_token_), 400,
              "invalid_body", "request body is not valid JSON");
  // Links name their record by a single key value, so a table without a primary key cannot hold
  // attachments.
  ExpectError(Call("POST", "/api/v1/tables/" + ids_["nopk"] + "/columns/attachment",
                   R"({"name":"x"})", admin_token_),
              400, "invalid_field",
              "this table needs exactly one primary key column to support attachments");
  EXPECT_EQ(Call("POST", path, R"({"name":"y"})", viewer_token_).status, 403);
}

// Metadata failures: a file whose record cannot be written leaves no bytes
// behind, and a definition that cannot be read is the server's failure.
TEST_P(AttachmentTest, MetadataFailures) {
  // Without this table the record cannot be completed, but that only shows after the bytes have
  // been stored, which is the case KeepUpload cleans up.
  Exec("DROP TABLE attachment_links");
  Reply up = Upload(CellPath("docs", "1", column_), "p.png", Png(300, 200), admin_token_);
  EXPECT_EQ(up.status, 500) << up.raw.body;
  EXPECT_EQ(up.Code(), "create_failed");
  size_t left = 0;
  // Recursive because the keys add a folder level below the column. Only regular files count, so
  // emptied folders may remain.
  for (const auto& e :
       std::filesystem::recursive_directory_iterator(dir_.File("attachments/" + column_))) {
    if (e.is_regular_file()) ++left;
  }
  EXPECT_EQ(left, 0u) << "bytes or thumbnail left behind";

  // Now the upload fails earlier, while the column's definition is looked up.
  Exec("DROP TABLE attachment_defs");
  Reply lookup = Upload(CellPath("docs", "1", column_), "a.txt", "a", admin_token_);
  EXPECT_EQ(lookup.status, 500) << lookup.raw.body;
  EXPECT_EQ(lookup.Code(), "lookup_failed");
  // Searching backwards from position 0 can only match at the very start, so this checks the
  // prefix and leaves the database's own wording open.
  EXPECT_EQ(lookup.Message().rfind("lookup attachment def: ", 0), 0u) << lookup.Message();
}

// The parameter doubles as the test name's suffix, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Databases, AttachmentTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

// One round trip on a server database: the column, an upload into a cell, the
// record answer listing it, serving, and the event's re-read of the record.
class AttachmentRoundTripTest : public FilesServerTest {};

TEST_P(AttachmentRoundTripTest, UploadListServe) {
  // Added here because this suite uses the base fixture directly, without the SetUp that creates
  // `column_`.
  const std::string column = AddAttachmentColumn("docs", "files");
  const std::string png = Png(300, 300);
  Reply up = Upload(CellPath("docs", "2", column), "p.png", png, admin_token_);
  ASSERT_EQ(up.status, 201) << up.raw.body;
  EXPECT_EQ(up.raw.body.find(R"("has_thumbnail":true)") != std::string::npos, true);
  // The list answer has to name the file too, not only the answer for a single record.
  Reply list = Get("/api/v1/tables/" + ids_["docs"] + "/records?sort=id");
  ASSERT_EQ(list.status, 200) << list.raw.body;
  EXPECT_NE(list.raw.body.find(Text(up, "id")), std::string::npos);
  Reply got = Get(CellPath("docs", "2", column) + "/" + Text(up, "id"));
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.raw.body == png);
  EXPECT_EQ(Get(CellPath("docs", "2", column) + "/" + Text(up, "id") + "/thumbnail").status, 200);
}

// Runs the same body once for each database, while the detailed rules above are tested on "sqlite"
// alone.
INSTANTIATE_TEST_SUITE_P(Databases, AttachmentRoundTripTest,
                         ::testing::Values("sqlite", "postgres"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::files_testing
