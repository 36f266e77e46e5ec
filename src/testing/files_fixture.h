/*
 * Creates the tables through the server's own user database, then drives its routes over HTTP.
 * SetUp fills `ids_`, and the path and column helpers turn table names into IDs through it, so
 * they work only after SetUp. Upload wraps content with Form and sends it through Raw, which opens
 * a new connection per request; the storage helpers look at the attachment directory on disk
 * directly, behind the API.
 */
#pragma once

// Test support for the attachment, library and folder routes: the whole server
// of the composition root over loopback (records_testing::RecordsServerTest),
// with a table "docs" (id, title; records 1 and 2), a second table "other"
// (record 7) and one without a primary key, and multipart requests.

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "testing/records_fixture.h"

namespace oxvane::handlers::files_testing {

using records_testing::Reply;

// Delimiter lines in the body put two more dashes before this value, so there they start with six.
inline constexpr std::string_view kBoundary = "----oxvane-test-boundary-7d1f";

// A multipart/form-data body with one file part.
inline std::string Form(std::string_view field, std::string_view filename,
                        std::string_view content) {
  // A plain field "note" comes before the file part, so a handler has to skip parts it does not
  // want. The file part claims an unusual content type, which lets a test tell the claimed type
  // from a detected one. The last delimiter ends in "--", which closes the form.
  return fmt::format(
      "--{0}\r\nContent-Disposition: form-data; name=\"note\"\r\n\r\nignored\r\n"
      "--{0}\r\nContent-Disposition: form-data; name=\"{1}\"; filename=\"{2}\"\r\n"
      "Content-Type: application/x-claimed\r\n\r\n{3}\r\n--{0}--\r\n",
      kBoundary, field, filename, content);
}

class FilesServerTest : public records_testing::RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // A fatal failure or skip in the base SetUp returns only from that function, so it is checked
    // here before the tables are created.
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string key = type_ == "postgres" ? "BIGINT PRIMARY KEY" : "INTEGER PRIMARY KEY";
    UserExec("CREATE TABLE " + Q("docs") + " (id " + key + ", title TEXT)");
    UserExec("INSERT INTO " + Q("docs") + " (id, title) VALUES (1, 'first'), (2, 'second')");
    UserExec("CREATE TABLE " + Q("other") + " (id " + key + ", title TEXT)");
    UserExec("INSERT INTO " + Q("other") + " (id, title) VALUES (7, 'seven')");
    UserExec("CREATE TABLE " + Q("nopk") + " (a TEXT, b TEXT)");
    // Maps table name to ID; the assertion below expects exactly the three tables created above.
    ids_ = Sync();
    ASSERT_EQ(ids_.size(), 3u);
  }

  // One request with raw headers; `token` empty sends none.
  Reply Raw(std::string_view method, const std::string& target, std::string_view body,
            const std::string& token, std::vector<std::string> headers) {
    Reply r;
    auto client = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(client.ok()) << client.status().message();
    if (!client.ok()) return r;
    // Replaces the client's default of 5 seconds for each wait.
    client->set_timeout(std::chrono::seconds(60));
    if (!token.empty()) headers.push_back("Authorization: Bearer " + token);
    auto resp = client->Do(method, target, body, headers);
    EXPECT_TRUE(resp.ok()) << resp.status().message();
    if (!resp.ok()) return r;
    r.status = resp->status;
    r.raw = std::move(*resp);
    // A body that is not JSON is no failure: `r.body` keeps its initial value and `r.raw` still
    // holds the bytes.
    if (auto parsed = json::Parse(r.raw.body); parsed.ok()) r.body = std::move(*parsed);
    return r;
  }

  // A multipart upload of `content` as part "file" named `filename`.
  Reply Upload(const std::string& target, std::string_view filename, std::string_view content,
               const std::string& token, std::string_view field = "file") {
    return Raw("POST", target, Form(field, filename, content), token,
               {fmt::format("Content-Type: multipart/form-data; boundary={}", kBoundary)});
  }

  std::string CellPath(std::string_view table, std::string_view pk, std::string_view column) {
    return fmt::format("/api/v1/tables/{}/records/{}/attachments/{}", ids_[std::string(table)], pk,
                       column);
  }

  // Adds an attachment column through the API and returns its ID.
  std::string AddAttachmentColumn(std::string_view table, std::string_view name,
                                  std::string_view extra = "") {
    // `extra` is pasted right after the name, so it must begin with a comma, as in `,"key":1`.
    Reply r = Call("POST", "/api/v1/tables/" + ids_[std::string(table)] + "/columns/attachment",
                   fmt::format(R"({{"name":"{}"{}}})", name, extra), admin_token_);
    EXPECT_EQ(r.status, 201) << r.raw.body;
    const json::Value* id = r.Obj().if_contains("id");
    return id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
  }

  std::string Text(const Reply& r, std::string_view key) const {
    const json::Value* v = r.Obj().if_contains(key);
    return v != nullptr && v->is_string() ? std::string(v->get_string()) : "";
  }

  std::string StoragePath(std::string_view key) const {
    return dir_.File("attachments") + "/" + std::string(key);
  }
  bool Stored(std::string_view key) const { return std::filesystem::exists(StoragePath(key)); }

  // Table name to table ID as of SetUp; tables added later are not in it. Looking up an unknown
  // name with [] inserts an empty ID.
  std::map<std::string, std::string> ids_;
};

// Compares the whole message and shows the raw body on each mismatch.
inline void ExpectError(const Reply& r, int status, std::string_view code,
                        std::string_view message) {
  EXPECT_EQ(r.status, status) << r.raw.body;
  EXPECT_EQ(r.Code(), code) << r.raw.body;
  EXPECT_EQ(r.Message(), message) << r.raw.body;
}

}  // namespace oxvane::handlers::files_testing
