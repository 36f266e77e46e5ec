/*
 * Builds a small handbook database in a temporary directory and reads it back with SQL. Fixture
 * supplies the same four-page tree in each of kLanguages, with titles that carry the language
 * directory, so a mix-up between tables would show. One test checks file format, schema and rows,
 * the other the error for a path that cannot be opened.
 */
#include "handbook/build_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/sqlite_file.h"
#include "testing/temp_dir.h"

namespace oxvane::handbook {
namespace {

using ::testing::ElementsAre;

std::vector<std::string> Query(const std::string& path, const std::string& sql) {
  return oxvane::testing::QuerySQLiteFile(path, sql);
}

Sources Fixture() {
  Sources s;
  // Pages 1 and 4 are chapters at positions 1 and 2; pages 2 and 3 lie under page 1, again at 1
  // and 2, so positions restart for each parent.
  s.tree = {{1, std::nullopt, 1, "a", "A"},
            {2, 1, 1, "b", "B"},
            {3, 1, 2, "c", "C"},
            {4, std::nullopt, 2, "d", "D"}};
  for (const Language& lang : kLanguages) {
    LanguagePages pages{lang, {}};
    for (const TreeEntry& e : s.tree) {
      pages.pages.push_back({e.id, std::string(lang.dir) + " " + e.working_title,
                             "Text of " + e.slug + " \"quoted\""});
    }
    s.languages.push_back(std::move(pages));
  }
  return s;
}

TEST(HandbookDatabase, HasTheFixedSchemaAndTheTree) {
  oxvane::testing::TempDir dir;
  const std::string path = dir.File("manual.db");
  // The old content is no database, so the build could not succeed on top of it. The temporary
  // stream closes at the end of this statement, before the build starts.
  std::ofstream(path) << "an older file that is replaced";
  Status built = BuildDatabase(Fixture(), path);
  ASSERT_TRUE(built.ok()) << built.message();

  EXPECT_THAT(Query(path, "PRAGMA page_size"), ElementsAre("4096"));
  EXPECT_THAT(Query(path, "PRAGMA journal_mode"), ElementsAre("delete"));
  EXPECT_THAT(Query(path, "PRAGMA freelist_count"), ElementsAre("0"));
  EXPECT_EQ(std::filesystem::file_size(path) % 4096, 0u);
  EXPECT_FALSE(std::filesystem::exists(path + "-journal"));
  // Sorted by root page and not by name, so the check follows the layout of the tables in the
  // file.
  EXPECT_THAT(Query(path, "SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY rootpage"),
              ElementsAre("Deutsch", "English", "Español", "Français", "Italiano"));
  for (const Language& lang : kLanguages) {
    const std::string table(lang.table);
    SCOPED_TRACE(table);
    // The id shows 0 for notnull because its column has no NOT NULL clause; the 1 after it marks
    // the primary key.
    EXPECT_THAT(
        Query(path, "SELECT name, type, \"notnull\", pk FROM pragma_table_info('" + table + "')"),
        ElementsAre("id|INTEGER|0|1", "title|VARCHAR(255)|1|0", "document|TEXT|1|0",
                    "parent_id|INTEGER|0|0", "sort_order|REAL|1|0"));
    EXPECT_THAT(Query(path, "SELECT \"table\", \"from\", \"to\" FROM pragma_foreign_key_list('" +
                                table + "')"),
                ElementsAre(table + "|parent_id|id"));
    // sort_order is stored as a floating-point number, whole.
    EXPECT_THAT(Query(path, "SELECT id, title, parent_id, sort_order, typeof(sort_order) FROM \"" +
                                table + "\" ORDER BY id"),
                ElementsAre("1|" + std::string(lang.dir) + " A|null|1.0|real",
                            "2|" + std::string(lang.dir) + " B|1|1.0|real",
                            "3|" + std::string(lang.dir) + " C|1|2.0|real",
                            "4|" + std::string(lang.dir) + " D|null|2.0|real"));
  }
  // The double quotes come back unchanged, since the text is bound as a parameter and not pasted
  // into the SQL.
  EXPECT_THAT(Query(path, "SELECT document FROM \"Italiano\" WHERE id = 2"),
              ElementsAre("Text of b \"quoted\""));
}

TEST(HandbookDatabase, FailsWithTheFileName) {
  oxvane::testing::TempDir dir;
  // SQLite creates a missing file but not missing directories, so this path cannot be opened.
  Status st = BuildDatabase(Fixture(), dir.File("no/such/dir/manual.db"));
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith(dir.File("no/such/dir/manual.db") + ": "));
}

}  // namespace
}  // namespace oxvane::handbook
