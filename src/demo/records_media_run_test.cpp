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

#include "demo/demo_instance.h"
#include "demo/names.h"
#include "demo/values.h"
#include "lib/http/http.h"
#include "testing/pdf_text.h"

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// A Monday, late in the UTC day.
const SystemTime kRunDay = *ParseRFC3339("2026-12-14T23:30:00Z");

std::string Line(std::string_view kind, std::string_view status, std::string_view name) {
  return "  " + PadRight(kind, 16) + " " + PadRight(status, 12) + " " + std::string(name) + "\n";
}

class RecordsMediaRunTest : public DemoInstanceTest {
 protected:
  // Table name -> table ID of the demo data source.
  std::map<std::string, std::string> TableIds() {
    Client api = Api();
    std::string ds;
    for (const json::Object& d : api.ListOf("/datasources", "datasources")) {
      if (Str(d, "name") == "Demo") ds = Str(d, "id");
    }
    std::map<std::string, std::string> out;
    for (const json::Object& t : api.ListOf("/datasources/" + ds + "/tables", "tables")) {
      out[Str(t, "table_name")] = Str(t, "id");
    }
    return out;
  }

  json::Object Record(const std::string& table, std::string_view key) {
    const json::Value v = Api().Get(fmt::format("/tables/{}/records/{}", TableIds().at(table),
                                                http::PathEscape(RecId(table, key))));
    return v.is_object() ? v.get_object() : json::Object{};
  }

  // The files of a cell: original file name -> the file object.
  std::map<std::string, json::Object> Cell(const std::string& table, std::string_view key,
                                           std::string_view column) {
    std::map<std::string, json::Object> out;
    const json::Object r = Record(table, key);
    const json::Value* cell = r.if_contains(column);
    if (cell == nullptr || !cell->is_array()) return out;
    for (const json::Value& f : cell->get_array()) {
      out[Str(f, "original_filename")] = f.get_object();
    }
    return out;
  }

  std::string FolderId(std::string_view name, std::string_view parent) {
    for (const json::Object& f : Api().ListOf("/attachment-folders", "folders")) {
      if (Str(f, "name") == name && Str(f, "parent_folder_id") == parent) return Str(f, "id");
    }
    return "";
  }

  std::string ColumnId(const std::string& table, std::string_view column) {
    const json::Value t = Api().Get("/tables/" + TableIds().at(table));
    for (const json::Value& c : t.at("columns").as_array()) {
      if (Str(c, "name") == column) return Str(c, "id");
    }
    return "";
  }

  std::set<std::string> FolderFiles(const std::string& folder_id) {
    std::set<std::string> out;
    for (const json::Object& e :
         Api().ListOf("/attachment-files?limit=50&offset=0&folder_id=" + folder_id, "entries")) {
      out.insert(Str(e, "original_filename"));
    }
    return out;
  }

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
  RunResult first = RunThrough("Medien", kRunDay, &log);
  ASSERT_TRUE(first.status.ok()) << first.status.message() << "\n" << log;
  EXPECT_THAT(first.report.problems(), ::testing::IsEmpty()) << log;

  const std::map<std::string, int> records = {
      {"clients", 6},       {"people", 6},     {"projects", 6},       {"tasks", 22},
      {"time_entries", 36}, {"invoices", 8},   {"invoice_items", 14}, {"meetings", 18},
      {"wiki_pages", 9},    {"blog_posts", 5}, {"contacts", 8},       {"services", 6},
  };
  const std::map<std::string, std::string> ids = TableIds();
  int total = 0;
  for (const auto& [table, want] : records) {
    const json::Value page =
        Api().Get(fmt::format("/tables/{}/records?limit=1&offset=0", ids.at(table)));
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
  EXPECT_EQ(counts.at("Datensatz").created, 130);
  EXPECT_EQ(counts.at("Verknüpfung").created, 6);
  EXPECT_EQ(counts.at("Anhang").created, 26);
  EXPECT_EQ(counts.at("Ordner").created, 3);
  EXPECT_EQ(counts.at("Mediathek").created, 3);
  EXPECT_EQ(counts.at("Ordner-Zuordnung").created, 3);

  // Computed columns see the written records and links.
  const json::Object inv = Record("invoices", "inv-shop-2");
  EXPECT_TRUE(SameValue(json::Value(5610.0), inv.at("total"))) << json::Write(inv.at("total"));
  const json::Object shop = Record("projects", "shop");
  ASSERT_TRUE(shop.at("team").is_array());
  EXPECT_EQ(shop.at("team").get_array().size(), 4u);
  EXPECT_EQ(Str(shop, "summary"), "Online Shop Relaunch (Active)");

  // Every picture lies in its cell, as the right type and with a preview.
  struct CellCase {
    std::string table, key, column, file, mime;
  };
  std::vector<CellCase> cells = {
      {"clients", "kettle", "logo", "kettle-logo.png", "image/png"},
      {"clients", "stadtklang", "logo", "stadtklang-logo.png", "image/png"},
      {"people", "mara", "avatar", "mara.png", "image/png"},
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
    ASSERT_TRUE(files.contains(c.file));
    const json::Object& f = files.at(c.file);
    EXPECT_EQ(Str(f, "mime_type"), c.mime);
    EXPECT_EQ(f.at("has_thumbnail").as_bool(), c.mime != "application/pdf");
  }
  EXPECT_EQ(Cell("wiki_pages", "brand", "attachments").size(), 2u);

  // The generated PDFs read back as written.
  {
    const std::string file_id =
        Str(Cell("projects", "brand", "files").at("northtrail-brand-guidelines.pdf"), "id");
    const RawAnswer got =
        Api().Raw("GET",
                  fmt::format("/tables/{}/records/{}/attachments/{}/{}", ids.at("projects"),
                              RecId("projects", "brand"), ColumnId("projects", "files"), file_id),
                  nullptr, "");
    ASSERT_EQ(got.status, 200);
    const testing::PdfText text = testing::ReadPdfText(got.body);
    EXPECT_EQ(text.diagnostics, "");
    EXPECT_THAT(text.text, HasSubstr("Northtrail Outfitters - Brand guidelines"));
    EXPECT_THAT(text.text, HasSubstr("Delivered by Halbton Digitalagentur GmbH."));
  }
  {
    const std::string file_id =
        Str(Cell("wiki_pages", "brand", "attachments").at("halbton-style-guide.pdf"), "id");
    const RawAnswer got = Api().Raw("GET", "/attachment-files/" + file_id, nullptr, "");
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
  RunResult second = RunThrough("Medien", kRunDay + std::chrono::minutes(20), &again);
  ExpectNothingChanged(second, again);
  EXPECT_THAT(again, HasSubstr(Line("Datensatz", kUnchanged, "tasks/festival-release")));
  EXPECT_THAT(again, HasSubstr(Line("Verknüpfung", kUnchanged, "projects/shop.team (4)")));
  EXPECT_THAT(
      again, HasSubstr(Line("Anhang", kUnchanged,
                            "wiki_pages/brand.attachments: halbton-logo.png (aus der Mediathek)")));
  EXPECT_THAT(again, HasSubstr(Line("Mediathek", kUnchanged, "office-photo.jpg")));
  EXPECT_THAT(again, Not(HasSubstr("Ordner-Zuordnung")));
}

}  // namespace
}  // namespace oxvane::demo
