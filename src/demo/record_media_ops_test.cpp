// The record and media steps against a scripted API: what they send, what
// they report, and which answers become problems or end the run.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/abort.h"
#include "demo/media_ops.h"
#include "demo/record_ops.h"
#include "demo/values.h"
#include "testing/scripted_api.h"

namespace oxvane::demo {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Runs the steps against answers held in memory. The clients table is filled in by hand, so the
// list of requests seen holds only what the tested step sends.
class OpsTest : public ::testing::Test {
 protected:
  OpsTest()
      : http_(HandlerClient(api_.Handler())),
        client_(Context::Background(), "http://demo.internal", "tok", *http_),
        report_([this](std::string_view s) { log_ += s; }),
        seeder_(client_, report_, Clock(*ParseRFC3339("2026-12-14T12:00:00Z"))) {
    // The IDs differ from the names on purpose: routes must use t1 and c-logo, while log lines and
    // record fields use clients and logo.
    clients_.id = "t1";
    clients_.name = "clients";
    clients_.cols["logo"] = json::Object{{"id", "c-logo"}, {"effective_name", "logo"}};
    clients_.cols["files"] = json::Object{{"id", "c-files"}, {"effective_name", "files"}};
  }

  // The route without the /api/v1 prefix, which is how the scripted answers are keyed.
  std::string Path(std::string_view key) { return "/tables/t1/records/" + RecId("clients", key); }

  // The order of these members matters, since they are built from top to bottom: the HTTP client
  // needs the scripted API, the API client needs the HTTP client, and the seeder needs client and
  // report. The report's callback appends to log_, so log_ has to stand before report_.
  ScriptedApi api_;
  std::shared_ptr<httpclient::Client> http_;
  Client client_;
  std::string log_;
  Report report_;
  Seeder seeder_;
  Table clients_;
};

TEST_F(OpsTest, AMissingRecordIsCreatedWithItsIdAndWhatTheServerChangedIsAProblem) {
  // No answer is set for the read. That it counts as not found shows in the POST, because
  // EnsureRecord aborts on any other error. The answer changes both fields, yet its odd id causes
  // no problem, since only the wanted fields are compared.
  api_.replies["POST /tables/t1/records"] = {201, R"({"id":"x","name":"Copper","active":0})"};
  const json::Object want{{"name", "Copper Kettle"}, {"active", true}};
  EXPECT_EQ(EnsureRecord(seeder_, clients_, "kettle", want), RecId("clients", "kettle"));
  // Exactly one read and one write; the answer to the POST is checked directly, without reading
  // the record again.
  ASSERT_EQ(api_.seen.size(), 2u);
  EXPECT_EQ(api_.seen[0].method + " " + api_.seen[0].target, "GET " + Path("kettle"));
  const json::Value sent = *json::Parse(api_.seen[1].body);
  EXPECT_EQ(Str(sent, "id"), RecId("clients", "kettle"));
  EXPECT_EQ(Str(sent, "name"), "Copper Kettle");
  EXPECT_THAT(log_, HasSubstr("  Datensatz        angelegt     clients/kettle\n"));
  // The problems come in field name order, each with the wanted value first and the server's value
  // second.
  EXPECT_THAT(report_.problems(),
              ElementsAre("ERWARTET: clients/kettle.active = true, Server: 0",
                          "ERWARTET: clients/kettle.name = Copper Kettle, Server: Copper"));
}

TEST_F(OpsTest, AStoredRecordIsPatchedInTheDifferingFieldsOnly) {
  struct Case {
    const char* name;
    std::string stored;  // the GET answer
    std::vector<std::string> writes;
    std::string patch_body;
    std::string line;
  };
  const std::string path = Path("kettle");
  // In the first case 1 counts as true and midnight UTC as the plain date, and the extra field is
  // ignored because only wanted fields are compared. In the second the text "false" differs from
  // true, so it is patched along with the name.
  const std::vector<Case> cases = {
      {"same after the lenient comparison",
       R"({"id":"x","name":"Copper","active":1,"since":"2026-12-14T00:00:00Z","extra":"kept"})",
       {},
       "",
       "  Datensatz        unverändert  clients/kettle\n"},
      {"two fields differ, named sorted",
       R"({"id":"x","name":"Other","active":"false","since":"2026-12-14"})",
       {"PATCH " + path},
       R"({"active":true,"name":"Copper"})",
       "  Datensatz        aktualisiert clients/kettle [active, name]\n"},
      {"a missing field counts as null",
       R"({"id":"x","name":"Copper","active":true})",
       {"PATCH " + path},
       R"({"since":"2026-12-14"})",
       "  Datensatz        aktualisiert clients/kettle [since]\n"},
  };
  const json::Object want{{"name", "Copper"}, {"active", true}, {"since", "2026-12-14"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one fixture, so requests and log lines of the case before must go; the
    // scripted answers are simply overwritten.
    api_.seen.clear();
    log_.clear();
    api_.replies["GET " + path] = {200, c.stored};
    api_.replies["PATCH " + path] = {200, R"({"name":"Copper","active":1,"since":"2026-12-14"})"};
    EnsureRecord(seeder_, clients_, "kettle", want);
    EXPECT_EQ(api_.Writes(), c.writes);
    if (!c.patch_body.empty()) {
      EXPECT_EQ(api_.seen.back().body, c.patch_body);
    }
    EXPECT_EQ(log_, c.line);
  }
  // The report is not reset between the cases, so this one check covers all three.
  EXPECT_THAT(report_.problems(), IsEmpty());
}

TEST_F(OpsTest, AFailedReadOtherThanNotFoundEndsTheRun) {
  // Taking this answer for a missing record would send a POST for a record that may well exist, so
  // only 404 may lead to a create.
  api_.replies["GET " + Path("kettle")] = {502, R"({"error":{"code":"connection_failed"}})"};
  // Caught by hand instead of with a throw macro, because the status inside the exception is
  // checked as well.
  try {
    EnsureRecord(seeder_, clients_, "kettle", json::Object{{"name", "Copper"}});
    FAIL() << "no abort";
  } catch (const AbortError& e) {
    EXPECT_TRUE(e.status().Is(kErrApiCall));
    EXPECT_EQ(e.status().message(), "GET /api/v1" + Path("kettle") +
                                        R"( -> HTTP 502: {"error":{"code":"connection_failed"}})");
  }
  EXPECT_THAT(api_.Writes(), IsEmpty());
}

TEST_F(OpsTest, AttachmentsAreFoundByNameAndUploadAnswersChecked) {
  struct Case {
    const char* name;
    std::string column, file, cell, answer;
    bool uploads;
    std::vector<std::string> problems;
  };
  // Used by the renamed case only, whose problems name table, record, column and wanted file.
  const std::string label = "clients/kettle.logo: kettle-logo.png";
  // The cell is searched by exact file name over all its entries, as the first case shows with its
  // match in second place; null and an empty list both count as no files. Whether a preview is
  // expected depends on the wanted file name: scan.PNG gets no problem although its answer says
  // nothing about a thumbnail.
  const std::vector<Case> cases = {
      {"already in the cell",
       "logo",
       "kettle-logo.png",
       R"([{"original_filename":"old.png"},{"original_filename":"kettle-logo.png"}])",
       "",
       false,
       {}},
      {"uploaded as asked",
       "logo",
       "kettle-logo.png",
       "null",
       R"({"original_filename":"kettle-logo.png","has_thumbnail":true})",
       true,
       {}},
      {"renamed and without preview",
       "logo",
       "kettle-logo.png",
       "[]",
       R"({"original_filename":"kettle_logo.png","has_thumbnail":false})",
       true,
       {"ERWARTET: Anhang " + label + R"( heißt "kettle-logo.png", Server: "kettle_logo.png")",
        "ERWARTET: Vorschaubild für " + label}},
      {"a document needs no preview",
       "files",
       "guide.pdf",
       "[]",
       R"({"original_filename":"guide.pdf","has_thumbnail":false})",
       true,
       {}},
      {"upper-case ending is not a picture",
       "files",
       "scan.PNG",
       "[]",
       R"({"original_filename":"scan.PNG"})",
       true,
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh report for each case, so that problems and counts start from nothing.
    Report report;
    Seeder s(client_, report, Clock(*ParseRFC3339("2026-12-14T12:00:00Z")));
    api_.seen.clear();
    // For the logo column with a null cell this builds {"id":"x","logo":null}.
    api_.replies["GET " + Path("kettle")] = {200,
                                             R"({"id":"x",")" + c.column + R"(":)" + c.cell + "}"};
    const std::string upload = "POST " + Path("kettle") + "/attachments/c-" + c.column;
    api_.replies[upload] = {201, c.answer};
    bool made = false;
    // The content comes from a callback, and the flag shows that it is called only when an upload
    // is needed, so an unchanged run does not build pictures or documents for nothing.
    EnsureAttachment(s, clients_, "kettle", c.column, c.file, [&] {
      made = true;
      return std::string("bytes");
    });
    EXPECT_EQ(made, c.uploads);
    EXPECT_EQ(api_.Writes(),
              c.uploads ? std::vector<std::string>{upload} : std::vector<std::string>{});
    if (c.uploads) {
      EXPECT_THAT(api_.seen.back().body, HasSubstr("filename=\"" + c.file + "\""));
      EXPECT_THAT(api_.seen.back().body, HasSubstr("bytes"));
    }
    EXPECT_EQ(report.problems(), c.problems);
    // The lookup also works for the unchanged case, because that is reported under the same kind.
    // A renamed upload still counts as created; the deviation shows only among the problems.
    EXPECT_EQ(report.counts().at("Anhang").created, c.uploads ? 1 : 0);
  }
}

TEST_F(OpsTest, LibraryFilesAreMovedIntoTheirFolderOnlyWhenElsewhere) {
  // Answers are looked up by method and full target, so the query has to match to the letter,
  // including the order of its parameters.
  const std::string all = "GET /attachment-files?limit=50&offset=0&filename=halbton-logo.png";
  const std::string in_brand =
      "GET /attachment-files?limit=50&offset=0&folder_id=f-brand&filename=halbton-logo.png";
  // The name filter matches parts of names; only the exact name counts.
  api_.replies[all] = {200, R"({"entries":[{"id":"x1","original_filename":"halbton-logo.png.bak"},)"
                            R"({"id":"f1","original_filename":"halbton-logo.png"}]})"};
  struct Case {
    const char* name;
    std::string in_folder;
    bool moves;
  };
  // Whether the file is in its folder is found with a second listing limited to that folder, and
  // an empty list there means it has to be moved.
  const std::vector<Case> cases = {
      {"in another folder", R"({"entries":[]})", true},
      {"already there", R"({"entries":[{"id":"f1","original_filename":"halbton-logo.png"}]})",
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    api_.seen.clear();
    log_.clear();
    api_.replies[in_brand] = {200, c.in_folder};
    api_.replies["PATCH /attachment-files/f1/folder"] = {204, ""};
    // The returned f1 shows that the near match x1, listed first, was passed over. As the file is
    // found by name, it is not uploaded again.
    EXPECT_EQ(EnsureLibraryFile(
                  seeder_, "halbton-logo.png", [] { return std::string("x"); }, "f-brand"),
              "f1");
    EXPECT_EQ(api_.Writes(), c.moves ? std::vector<std::string>{"PATCH /attachment-files/f1/folder"}
                                     : std::vector<std::string>{});
    if (c.moves) {
      EXPECT_EQ(api_.seen.back().body, R"({"folder_id":"f-brand"})");
    }
    // A file already in place gives no folder line at all, not even an unchanged one.
    EXPECT_EQ(log_,
              "  Mediathek        unverändert  halbton-logo.png\n" +
                  std::string(c.moves ? "  Ordner-Zuordnung angelegt     halbton-logo.png\n" : ""));
  }
}

}  // namespace
}  // namespace oxvane::demo
