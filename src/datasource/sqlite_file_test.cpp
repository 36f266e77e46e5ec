/*
 * Pins the file-name rule: which names pass, in what final form, and the message of each refusal.
 */
#include "datasource/sqlite_file.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "testing/meta_db.h"

namespace oxvane::datasource {
namespace {

TEST(SanitizeSQLiteFilenameTest, Rules) {
  const std::pair<std::string, std::string> ok[] = {
      {"  notes  ", "notes.db"}, {"Notes.SQLITE", "Notes.SQLITE"}, {"x.sqlite3", "x.sqlite3"},
      {"x.DB", "x.DB"},          {"data.txt", "data.txt.db"},
  };
  for (const auto& [in, want] : ok) EXPECT_EQ(metastore::Must(SanitizeSQLiteFilename(in)), want);
  // The last name is given its length, 3, because a string built from the literal alone would stop
  // at the NUL and be the valid name "a".
  for (std::string bad : std::vector<std::string>{"../x.db", "sub/x.db", "sub\\x.db", "a..b.db",
                                                  std::string("a\0b", 3)}) {
    auto r = SanitizeSQLiteFilename(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.status().message(), "filename must be a bare name -- no path separators or \"..\"");
  }
  // Blanks alone are trimmed to nothing and so count as empty.
  EXPECT_EQ(SanitizeSQLiteFilename("   ").status().message(), "filename is required");
}

}  // namespace
}  // namespace oxvane::datasource
