// The records and media sections on a fresh instance built by the
// composition root: what a first run leaves in every table, cell and library
// folder, that a second run on the same day changes nothing, that a later day
// moves only the dates, and that hand edits are set back.

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/names.h"
#include "demo/values.h"
#include "lib/http/http.h"
#include "testing/demo_instance.h"
#include "testing/pdf_text.h"

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A Monday, late in the UTC day.
const SystemTime kMediaRunDay = *ParseRFC3339("2026-12-14T23:30:00Z");

// Reads the instance back through its API, so the tests judge what the server stored and not what
// the seeder meant to send.
class RecordsMediaRunTest : public DemoInstanceTest {
 protected:
  // Finds a record by the same fixed ID that the seeder uses, so no search is needed. An unknown
  // table name throws from at(), and an answer that is no object gives an empty one.
  json::Object Record(const std::string& table, std::string_view key) {
    const json::Value v = ApiClient().Get(fmt::format("/tables/{}/records/{}", TableIds().at(table),
                                                      http::PathEscape(RecId(table, key))));
    return v.is_object() ? v.get_object() : json::Object{};
  }

  // The files of a cell: original file name -> the file object.
  std::map<std::string, json::Object> Cell(const std::string& table, std::string_view key,
                                           std::string_view column) {
    // Keyed by file name, so two files of the same name would count as one.
    std::map<std::string, json::Object> out;
    const json::Object r = Record(table, key);
    const json::Value* cell = r.if_contains(column);
    // A missing or null cell gives an empty map, which lets a test fail on the missing file name
    // instead of inside this helper.
    if (cell == nullptr || !cell->is_array()) return out;
    for (const json::Value& f : cell->get_array()) {
      out[Str(f, "original_filename")] = f.get_object();
    }
    return out;
  }

  // Name and parent must both match, so a folder of the same name on another level is passed over.
  // No match gives an empty ID.
  std::string FolderId(std::string_view name, std::string_view parent) {
    for (const json::Object& f : ApiClient().ListOf("/attachment-folders", "folders")) {
      if (Str(f, "name") == name && Str(f, "parent_folder_id") == parent) return Str(f, "id");
    }
    return "";
  }

  // The ID of a column of a demo table named by its table name.
  std::string ColumnOf(const std::string& table, std::string_view column) {
    return ColumnId(TableIds().at(table), column);
  }

  // Returned as a set, so the tests compare the whole content of a folder without depending on the
  // order the server lists it in.
  std::set<std::string> FolderFiles(const std::string& folder_id) {
    std::set<std::string> out;
    for (const json::Object& e : ApiClient().ListOf(
             "/attachment-files?limit=50&offset=0&folder_id=" + folder_id, "entries")) {
      out.insert(Str(e, "original_filename"));
    }
    return out;
  }

  // Checks the run from two sides: the counts must show nothing created or updated for any kind,
  // and neither word may appear anywhere in the log. Takes the log by reference, so a caller can
  // pass the string that the run in the first argument fills.
  static void ExpectNothingChanged(const RunResult& r, const std::string& log) {
    EXPECT_TRUE(r.status.ok()) << r.status.message();
    EXPECT_THAT(r.report.problems(), ::testing::IsEmpty());
    for (const auto& [kind, n] : r.report.counts()) {
      EXPECT_EQ(n.created, 0) << kind;
      EXPECT_EQ(n.updated, 0) << kind;
    }
    EXPECT_THAT(log, Not(HasSubstr(std::string(kCreated))));
    EXPECT_THAT(log, Not(HasSubstr(std::string(kUpdated))));
  }
};

TEST_F(RecordsMediaRunTest, FirstRunFillsTheWorkspaceAndASecondRunChangesNothing) {
  std::string log;
  RunResult first = RunThrough("Medien", kMediaRunDay, &log);
  ASSERT_TRUE(first.status.ok()) << first.status.message() << "\n" << log;
  EXPECT_THAT(first.report.problems(), ::testing::IsEmpty()) << log;

  // Covers the ten tables whose records come from the record builders, plus contacts and services.
  const std::map<std::string, int> records = {
      {"clients", 6},       {"people", 6},     {"projects", 6},       {"tasks", 22},
      {"time_entries", 36}, {"invoices", 8},   {"invoice_items", 14}, {"meetings", 18},
      {"wiki_pages", 9},    {"blog_posts", 5}, {"contacts", 8},       {"services", 6},
  };
  const std::map<std::string, std::string> ids = TableIds();
  int total = 0;
  for (const auto& [table, want] : records) {
    // One row per page is enough, as only the total in the page information is read.
    const json::Value page =
        ApiClient().Get(fmt::format("/tables/{}/records?limit=1&offset=0", ids.at(table)));
    // Each step down gives null when the level above is missing, so an answer of another shape
    // ends in the assert below, which names the table.
    const json::Value* info =
        page.is_object() ? page.get_object().if_contains("pageInfo") : nullptr;
    const json::Value* rows = info != nullptr && info->is_object()
                                  ? info->get_object().if_contains("totalRows")
                                  : nullptr;
    ASSERT_NE(rows, nullptr) << table;
    EXPECT_EQ(rows->to_number<int64_t>(), want) << table;
    total += want;
  }
  EXPECT_EQ(total, 144);
  const std::map<std::string, KindCounts>& counts = first.report.counts();
  // 144 rows less 8 contacts and 6 services leave 130: the rows of those two tables are not
  // reported under this kind.
  EXPECT_EQ(counts.at("Datensatz").created, 130);
  // Counts one line per record and column and not single links, so the four members of shop.team
  // add one to this number.
  EXPECT_EQ(counts.at("Verknüpfung").created, 6);
  EXPECT_EQ(counts.at("Anhang").created, 26);
  EXPECT_EQ(counts.at("Ordner").created, 3);
  EXPECT_EQ(counts.at("Mediathek").created, 3);
  EXPECT_EQ(counts.at("Ordner-Zuordnung").created, 3);

  // Computed columns see the written records and links.
  const json::Object inv = Record("invoices", "inv-shop-2");
  // The server computes this total from the invoice items, while the lines carry no invoice_id in
  // their wanted fields. A right total therefore also shows that the items were attached to their
  // invoice.
  EXPECT_TRUE(SameValue(json::Value(5610.0), inv.at("total"))) << json::Write(inv.at("total"));
  const json::Object shop = Record("projects", "shop");
  ASSERT_TRUE(shop.at("team").is_array());
  EXPECT_EQ(shop.at("team").get_array().size(), 4u);
  EXPECT_EQ(Str(shop, "summary"), "Online Shop Relaunch (Active)");

  // Every picture lies in its cell, as the right type and with a preview.
  struct CellCase {
    std::string table, key, column, file, mime;
  };
  // A selection of ten from the 26 attachments, with the columns logo, avatar, cover, files and
  // attachments each present at least once.
  std::vector<CellCase> cells = {
      {"clients", "kettle", "logo", "kettle-logo.png", "image/png"},
      {"clients", "stadtklang", "logo", "stadtklang-logo.png", "image/png"},
      {"people", "frieda", "avatar", "frieda.png", "image/png"},
      {"people", "kofi", "avatar", "kofi.png", "image/png"},
      {"projects", "shop", "cover", "shop-cover.jpg", "image/jpeg"},
      {"projects", "festival", "cover", "festival-cover.jpg", "image/jpeg"},
      {"projects", "brand", "files", "northtrail-brand-guidelines.pdf", "application/pdf"},
      {"blog_posts", "post-draft", "cover", "post-draft.jpg", "image/jpeg"},
      {"wiki_pages", "brand", "attachments", "halbton-logo.png", "image/png"},
      {"wiki_pages", "brand", "attachments", "halbton-style-guide.pdf", "application/pdf"},
  };
  for (const CellCase& c : cells) {
    SCOPED_TRACE(c.table + "/" + c.key + "." + c.column);
    const std::map<std::string, json::Object> files = Cell(c.table, c.key, c.column);
    // Asserted first, because the at() below would throw for a missing file and hide which cell
    // was wrong.
    ASSERT_TRUE(files.contains(c.file));
    const json::Object& f = files.at(c.file);
    EXPECT_EQ(Str(f, "mime_type"), c.mime);
    // Every type in the list except PDF must have a preview, and a PDF must not have one.
    EXPECT_EQ(f.at("has_thumbnail").as_bool(), c.mime != "application/pdf");
  }
  // An exact count, so a file attached twice under another name would show.
  EXPECT_EQ(Cell("wiki_pages", "brand", "attachments").size(), 2u);

  // The generated PDFs read back as written.
  {
    const std::string file_id =
        Str(Cell("projects", "brand", "files").at("northtrail-brand-guidelines.pdf"), "id");
    // Fetched through the record's attachment route, which needs the column's ID and not its name.
    const RawAnswer got = ApiClient().Raw(
        "GET",
        fmt::format("/tables/{}/records/{}/attachments/{}/{}", ids.at("projects"),
                    RecId("projects", "brand"), ColumnOf("projects", "files"), file_id),
        nullptr, "");
    ASSERT_EQ(got.status, 200);
    const testing::PdfText text = testing::ReadPdfText(got.body);
    EXPECT_EQ(text.diagnostics, "");
    EXPECT_THAT(text.text, HasSubstr("Northtrail Outfitters - Brand guidelines"));
    EXPECT_THAT(text.text, HasSubstr("Delivered by Halbton Digitalagentur GmbH."));
  }
  {
    // This cell holds files taken from the library, so the file ID found in the cell also works on
    // the library's own route.
    const std::string file_id =
        Str(Cell("wiki_pages", "brand", "attachments").at("halbton-style-guide.pdf"), "id");
    const RawAnswer got = ApiClient().Raw("GET", "/attachment-files/" + file_id, nullptr, "");
    ASSERT_EQ(got.status, 200);
    const testing::PdfText text = testing::ReadPdfText(got.body);
    EXPECT_THAT(text.text, HasSubstr("Halbton Digitalagentur GmbH"));
    EXPECT_THAT(text.text, HasSubstr("2. Colours: Ink #1F2937, Signal #F59E0B and Paper #F9FAFB."));
  }

  // The library: two folder levels and three files in their folders.
  const std::string top = FolderId(kAgencyShortName, "");
  ASSERT_FALSE(top.empty());
  const std::string brand = FolderId("Brand", top);
  const std::string documents = FolderId("Documents", top);
  EXPECT_EQ(FolderFiles(brand), (std::set<std::string>{"halbton-logo.png", "office-photo.jpg"}));
  EXPECT_EQ(FolderFiles(documents), (std::set<std::string>{"halbton-style-guide.pdf"}));

  std::string again;
  // 20 minutes after 23:30 is 23:50, still the same UTC day, so no date may move.
  RunResult second = RunThrough("Medien", kMediaRunDay + std::chrono::minutes(20), &again);
  ExpectNothingChanged(second, again);
  EXPECT_THAT(again, HasSubstr(ReportLine("Datensatz", kUnchanged, "tasks/festival-release")));
  EXPECT_THAT(again, HasSubstr(ReportLine("Verknüpfung", kUnchanged, "projects/shop.team (4)")));
  EXPECT_THAT(again, HasSubstr(ReportLine(
                         "Anhang", kUnchanged,
                         "wiki_pages/brand.attachments: halbton-logo.png (aus der Mediathek)")));
  EXPECT_THAT(again, HasSubstr(ReportLine("Mediathek", kUnchanged, "office-photo.jpg")));
  // The folder step writes a line only when it moves a file, so here the kind must be absent and
  // not merely unchanged.
  EXPECT_THAT(again, Not(HasSubstr("Ordner-Zuordnung")));
}

TEST_F(RecordsMediaRunTest, ALaterDayPatchesOnlyTheDatesThatMoved) {
  RunResult first = RunThrough("Medien", kMediaRunDay);
  ASSERT_TRUE(first.status.ok()) << first.status.message();

  std::string log;
  // One day later is Tuesday 2026-12-15, again at 23:30 UTC. Going from Monday to Tuesday also
  // changes which entries fall on a weekend.
  RunResult next = RunThrough("Medien", kMediaRunDay + std::chrono::hours(24), &log);
  ASSERT_TRUE(next.status.ok()) << next.status.message();
  EXPECT_THAT(next.report.problems(), ::testing::IsEmpty()) << log;
  struct Case {
    std::string status, name;
  };
  // The brackets hold the exact list of patched fields in name order, so one more differing field
  // would break the match. Invoice items and wiki pages stay unchanged because they hold no date
  // that depends on the run day.
  const std::vector<Case> cases = {
      {std::string(kUpdated), "clients/kettle [client_since]"},
      {std::string(kUpdated), "people/frieda [joined_on]"},
      {std::string(kUpdated), "projects/shop [end_date, start_date]"},
      {std::string(kUpdated), "tasks/shop-discovery [due_date, start_date]"},
      // A milestone has no due date to move.
      {std::string(kUpdated), "tasks/shop-golive [start_date]"},
      {std::string(kUpdated), "invoices/inv-shop-2 [due_on, issued_on]"},
      {std::string(kUnchanged), "invoice_items/inv-shop-2-1"},
      {std::string(kUpdated), "meetings/m-shop-weekly2 [ends_at, starts_at]"},
      {std::string(kUpdated), "blog_posts/post-draft [published_on]"},
      {std::string(kUnchanged), "wiki_pages/welcome"},
      // From Monday one day back is the Sunday, moved onto the Monday; from
      // Tuesday it is the Monday itself: the same day either way.
      {std::string(kUnchanged), "time_entries/entry-01"},
      // Three days back: Friday from Monday; Saturday, moved to Friday, from Tuesday.
      {std::string(kUnchanged), "time_entries/entry-03"},
      // Four days back: Thursday from Monday, Friday from Tuesday.
      {std::string(kUpdated), "time_entries/entry-04 [started_at]"},
  };
  for (const Case& c : cases)
    EXPECT_THAT(log, HasSubstr(ReportLine("Datensatz", c.status, c.name)));
  // The folder assignment kind is left out because at() would throw for it: no file moves in this
  // run, so it has no count.
  for (const char* kind : {"Verknüpfung", "Anhang", "Ordner", "Mediathek"}) {
    EXPECT_EQ(next.report.counts().at(kind).created, 0) << kind;
    EXPECT_EQ(next.report.counts().at(kind).updated, 0) << kind;
  }
  EXPECT_EQ(next.report.counts().at("Datensatz").created, 0);

  const json::Object task = Record("tasks", "shop-discovery");
  // 60 days before 2026-12-15, one day later than after the first run.
  EXPECT_EQ(Str(task, "start_date"), "2026-10-16");

  std::string same_day;
  // The log is filled while the first argument is evaluated and read only inside the function.
  // This works because the parameter is a reference; a copy could be taken before the run.
  ExpectNothingChanged(RunThrough("Medien", kMediaRunDay + std::chrono::hours(24), &same_day),
                       same_day);
}

TEST_F(RecordsMediaRunTest, HandEditsAreSetBackAndAdditionsKept) {
  RunResult first = RunThrough("Medien", kMediaRunDay);
  ASSERT_TRUE(first.status.ok()) << first.status.message();
  const std::map<std::string, std::string> ids = TableIds();
  // The edits go through the same API as the seeder's own writes, so they look to the next run
  // like changes made by a user.
  Client api = ApiClient();
  auto path = [&](const std::string& table, std::string_view key) {
    return fmt::format("/tables/{}/records/{}", ids.at(table), RecId(table, key));
  };
  auto patch = [&](const std::string& table, std::string_view key, std::string_view field,
                   json::Value v) {
    json::Object body;
    body[field] = std::move(v);
    api.Call("PATCH", path(table, key), json::Value(body));
  };

  // The fixed ID is free again after the delete, so the next run gets 404 for it and creates the
  // task under the same ID.
  api.Call("DELETE", path("tasks", "shop-content"));
  patch("clients", "kettle", "industry", json::Value("Retail"));
  // The root page cannot be given a parent (every page descends from it, and
  // the server refuses cycles), so a page below it is moved instead.
  patch("wiki_pages", "review", "parent_id", json::Value(RecId("wiki_pages", "onboarding")));
  // The wanted due date of a milestone is an explicit null, so this value counts as a difference
  // and is cleared.
  patch("tasks", "shop-golive", "due_date", json::Value("2027-02-01"));
  // Here the wanted fields have no parent_id at all, so the edit is never compared.
  patch("tasks", "shop-discovery", "parent_id", json::Value(RecId("tasks", "shop-dev")));
  const std::string team = ColumnOf("projects", "team");
  // One wanted member is removed and one unwanted member added, to tell the two rules for links
  // apart: missing links come back and extra ones stay.
  api.Call("DELETE",
           fmt::format("{}/links/{}/{}", path("projects", "shop"), team, RecId("people", "elif")));
  json::Object extra;
  extra["target_id"] = RecId("people", "kofi");
  api.Call("POST", fmt::format("{}/links/{}", path("projects", "shop"), team), json::Value(extra));
  const std::string logo_column = ColumnOf("clients", "logo");
  // The file's ID has to be read before the delete, as the route names the file by ID.
  const std::string logo_file = Str(Cell("clients", "kettle", "logo").at("kettle-logo.png"), "id");
  api.Call("DELETE",
           fmt::format("{}/attachments/{}/{}", path("clients", "kettle"), logo_column, logo_file));
  const std::string top = FolderId(kAgencyShortName, "");
  const std::string brand = FolderId("Brand", top);
  const std::string documents = FolderId("Documents", top);
  // The cell and the library share this file, so its ID from the cell can be used to move it in
  // the library.
  const std::string library_logo =
      Str(Cell("wiki_pages", "brand", "attachments").at("halbton-logo.png"), "id");
  // Moves the logo out of Brand into Documents without touching the cell that shows it.
  json::Object move;
  move["folder_id"] = documents;
  api.Call("PATCH", "/attachment-files/" + library_logo + "/folder", json::Value(move));

  std::string log;
  // The run day is the same as in the first run, so dates cannot differ and every change in the
  // log comes from an edit above.
  RunResult repair = RunThrough("Medien", kMediaRunDay, &log);
  ASSERT_TRUE(repair.status.ok()) << repair.status.message();
  EXPECT_THAT(repair.report.problems(), ::testing::IsEmpty()) << log;
  struct Case {
    std::string kind, status, name;
  };
  // The team line says 4 although the project now has five members, because it counts the wanted
  // ones. The logo in the library stays unchanged while its folder assignment is made again, since
  // the two are separate steps.
  const std::vector<Case> cases = {
      {"Datensatz", std::string(kCreated), "tasks/shop-content"},
      {"Datensatz", std::string(kUpdated), "clients/kettle [industry]"},
      {"Datensatz", std::string(kUpdated), "wiki_pages/review [parent_id]"},
      {"Datensatz", std::string(kUpdated), "tasks/shop-golive [due_date]"},
      // The seeder sets no parent on a top-level task, so one set by hand stays.
      {"Datensatz", std::string(kUnchanged), "tasks/shop-discovery"},
      {"Verknüpfung", std::string(kCreated), "projects/shop.team (4)"},
      {"Anhang", std::string(kCreated), "clients/kettle.logo: kettle-logo.png"},
      {"Anhang", std::string(kUnchanged), "clients/northtrail.logo: northtrail-logo.png"},
      {"Mediathek", std::string(kUnchanged), "halbton-logo.png"},
      {"Ordner-Zuordnung", std::string(kCreated), "halbton-logo.png"},
  };
  for (const Case& c : cases) EXPECT_THAT(log, HasSubstr(ReportLine(c.kind, c.status, c.name)));
  // Only the deleted task is created; the other edits lead to patches of existing records.
  EXPECT_EQ(repair.report.counts().at("Datensatz").created, 1);

  EXPECT_EQ(Str(Record("tasks", "shop-content"), "title"), "Product texts");
  // The page is back below its wanted parent, not merely away from the one set by hand.
  EXPECT_EQ(Str(Record("wiki_pages", "review"), "parent_id"), RecId("wiki_pages", "processes"));
  EXPECT_TRUE(Record("tasks", "shop-golive").at("due_date").is_null());
  EXPECT_EQ(Str(Record("tasks", "shop-discovery"), "parent_id"), RecId("tasks", "shop-dev"));
  std::set<std::string> members;
  const json::Object shop = Record("projects", "shop");
  for (const json::Value& m : shop.at("team").as_array()) {
    members.insert(Str(m, "id"));
  }
  // The four wanted members, with elif linked again, and kofi as the addition that was kept.
  EXPECT_EQ(members, (std::set<std::string>{RecId("people", "frieda"), RecId("people", "jonas"),
                                            RecId("people", "amelie"), RecId("people", "elif"),
                                            RecId("people", "kofi")}));
  EXPECT_TRUE(Cell("clients", "kettle", "logo").contains("kettle-logo.png"));
  EXPECT_EQ(FolderFiles(brand), (std::set<std::string>{"halbton-logo.png", "office-photo.jpg"}));

  // The kept additions must not be seen as differences either, so a further run on the same day
  // has nothing left to do.
  std::string again;
  ExpectNothingChanged(RunThrough("Medien", kMediaRunDay, &again), again);
}

}  // namespace
}  // namespace oxvane::demo
