/*
 * Exercises the handbook reader in layers: ParseTree and ParsePage on text held in memory, then
 * ReadSources on a small source directory written to disk. The failure tables compare the whole
 * error text, so a reworded message or a shifted line number fails here. The directory tests share
 * a fixture whose SetUp writes a consistent tree with two languages; each failing case then
 * damages one file of it before reading.
 */
#include "handbook/source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace oxvane::handbook {
namespace {

using ::testing::ElementsAre;

// Page 4 sits under 3, which sits under 1, so it reaches exactly kMaxDepth. Page 5 has position 2
// although it comes last, because positions count among siblings only: at the top level it follows
// page 1.
constexpr std::string_view kTree =
    "# comment line\n"
    "1\t\t1\tstart\tStart\n"
    "2\t1\t1\tfirst\tFirst\n"
    "3\t1\t2\tsecond\tSecond\n"
    "4\t3\t1\tdeep\tDeep\n"
    "\n"
    "5\t\t2\tmore\tMore\n";

TEST(HandbookTree, ReadsEntriesSkippingCommentsAndBlankLines) {
  Result<std::vector<TreeEntry>> tree = ParseTree(kTree, "tree.tsv");
  ASSERT_TRUE(tree.ok()) << tree.status().message();
  ASSERT_EQ(tree->size(), 5u);
  EXPECT_EQ((*tree)[0].id, 1);
  EXPECT_FALSE((*tree)[0].parent_id.has_value());
  // Index 3 holds page 4: the comment line and the blank line produce no entries, so the indexes
  // follow the listed pages alone.
  EXPECT_EQ((*tree)[3].parent_id, 3);
  EXPECT_EQ((*tree)[3].position, 1);
  EXPECT_EQ((*tree)[3].slug, "deep");
  EXPECT_EQ(PageFileName((*tree)[3]), "04-deep.md");
  EXPECT_EQ(PageFileName(TreeEntry{.id = 88, .slug = "changelog"}), "88-changelog.md");
}

TEST(HandbookTree, RefusesInconsistentTrees) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  // Ends the errors about the shape of a single row; errors about how rows fit together do not
  // carry it.
  const std::string want_cols = " (want id, parent id, position, slug and title, tab-separated)";
  // A fault found in one row names its line, and a repeated id names the second listing (t.tsv:2).
  // Faults that need the whole tree name only the file. In "position gap" two top-level pages have
  // positions 1 and 3, while two siblings must be 1 and 2; in "four levels" the chain 1, 2, 3, 4
  // goes one past kMaxDepth.
  const std::vector<Case> cases = {
      {"four columns", "1\t\t1\tstart\n", "t.tsv:1: 4 columns" + want_cols},
      {"id not a number", "x\t\t1\tstart\tS\n",
       "t.tsv:1: the id is not a positive whole number" + want_cols},
      {"parent zero", "1\t0\t1\tstart\tS\n",
       "t.tsv:1: the parent id is not a positive whole number" + want_cols},
      {"position zero", "1\t\t0\tstart\tS\n",
       "t.tsv:1: the position is not a positive whole number" + want_cols},
      {"slug with capitals", "1\t\t1\tStart\tS\n",
       "t.tsv:1: the slug is not made of a-z, 0-9 and -" + want_cols},
      {"id twice", "1\t\t1\ta\tA\n1\t\t2\tb\tB\n", "t.tsv:2: page 1 is listed twice"},
      {"unknown parent", "1\t\t1\ta\tA\n2\t9\t1\tb\tB\n",
       "t.tsv: page 2 names the parent 9, which is not listed"},
      {"cycle", "1\t2\t1\ta\tA\n2\t1\t1\tb\tB\n", "t.tsv: page 1 is its own ancestor"},
      {"four levels", "1\t\t1\ta\tA\n2\t1\t1\tb\tB\n3\t2\t1\tc\tC\n4\t3\t1\td\tD\n",
       "t.tsv: page 4 lies 4 levels deep, at most 3 are allowed"},
      {"position gap", "1\t\t1\ta\tA\n2\t\t3\tb\tB\n",
       "t.tsv: the positions under the top level are not 1 to 2 each once"},
      {"position twice", "1\t\t1\ta\tA\n2\t1\t1\tb\tB\n3\t1\t1\tc\tC\n",
       "t.tsv: the positions under page 1 are not 1 to 2 each once"},
      {"nothing listed", "# only a comment\n", "t.tsv: lists no page"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::vector<TreeEntry>> tree = ParseTree(c.text, "t.tsv");
    // The assertion leaves the whole test on failure, so the message is read only from a failed
    // result and later cases do not run.
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.status().message(), c.error);
  }
}

TEST(HandbookPage, SplitsTitleAndTrimmedDocument) {
  struct Case {
    std::string name;
    std::string text;
    std::string title;
    std::string document;
  };
  // The title loses trailing spaces as well as the CR, and CRLF inside the document becomes a
  // plain line feed. Trimming works on blank lines, not on characters: four leading spaces mark a
  // code block in Markdown and have to survive.
  const std::vector<Case> cases = {
      {"plain", "# Title\n\nText.\n", "Title", "Text."},
      {"inner blank lines kept, outer trimmed", "# T\n\n\nA\n\nB\n\n\n", "T", "A\n\nB"},
      {"CRLF and byte order mark", "\xEF\xBB\xBF# T  \r\n\r\nA\r\nB\r\n", "T", "A\nB"},
      {"no final newline", "# T\nA", "T", "A"},
      {"indentation of the first text line kept", "# T\n\n    code\n", "T", "    code"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Page> page = ParsePage(c.text, "p.md", 7);
    ASSERT_TRUE(page.ok()) << page.status().message();
    EXPECT_EQ(page->id, 7);
    EXPECT_EQ(page->title, c.title);
    EXPECT_EQ(page->document, c.document);
  }
}

TEST(HandbookPage, RefusesPagesWithoutTitleOrText) {
  struct Case {
    std::string name;
    std::string text;
    std::string error;
  };
  const std::string no_title = "de/01-a.md: the first line is not a title line \"# Title\"";
  // Whatever keeps the first line from yielding a title gives the same error, including a "#"
  // followed by spaces only. The long title has 256 characters, one over the limit.
  const std::vector<Case> cases = {
      {"empty file", "", no_title},
      {"second-level heading", "## T\n\nA\n", no_title},
      {"text first", "Text\n# T\n", no_title},
      {"hash without title", "#   \nA\n", no_title},
      {"title only", "# T\n\n\n", "de/01-a.md: the page has no text below its title"},
      {"title too long", "# " + std::string(256, 'x') + "\nA\n",
       "de/01-a.md: the title is longer than 255 characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Page> page = ParsePage(c.text, "de/01-a.md", 1);
    ASSERT_FALSE(page.ok());
    EXPECT_EQ(page.status().message(), c.error);
  }
  // 255 characters of two bytes each still fit.
  std::string umlauts;
  // The title comes to 510 bytes, so a limit counted in bytes instead of characters would refuse
  // it.
  for (int i = 0; i < 255; ++i) umlauts += "\xC3\xA4";
  EXPECT_TRUE(ParsePage("# " + umlauts + "\nA\n", "p.md", 1).ok());
}

// Gives each test its own directory with pages 1 and 2 in "de" and "en", plus helpers to change
// files in it and read it back.
class HandbookSourcesTest : public ::testing::Test {
 protected:
  // Also called by hand between cases, so it must work on a directory already in use: it recreates
  // deleted files and overwrites changed ones, but leaves extra files alone.
  void SetUp() override {
    // Both pages have position 1 because page 2 is the only child of page 1.
    Write("tree.tsv", "1\t\t1\ta\tA\n2\t1\t1\tb\tB\n");
    for (const char* lang : {"de", "en"}) {
      Write(std::string(lang) + "/01-a.md", std::string("# A ") + lang + "\n\nText a.\n");
      Write(std::string(lang) + "/02-b.md", std::string("# B ") + lang + "\n\nText b.\n");
    }
  }
  void Write(const std::string& rel, const std::string& text) {
    std::filesystem::create_directories(std::filesystem::path(dir_.File(rel)).parent_path());
    // The stream is a temporary, so the file is flushed and closed at the end of the statement,
    // before anything reads it.
    std::ofstream(dir_.File(rel)) << text;
  }
  Result<Sources> Read() {
    // Names two languages explicitly; the default list would demand pages for all five.
    return ReadSources(dir_.path(), {{"de", "Deutsch"}, {"en", "English"}});
  }

  oxvane::testing::TempDir dir_;
};

TEST_F(HandbookSourcesTest, ReadsEveryPageOfEveryLanguage) {
  Result<Sources> s = Read();
  ASSERT_TRUE(s.ok()) << s.status().message();
  ASSERT_EQ(s->languages.size(), 2u);
  // Languages come back in the order they were passed and pages in tree order, so index 1 is
  // English here and page 2 below.
  EXPECT_EQ(s->languages[1].language.table, "English");
  ASSERT_EQ(s->languages[1].pages.size(), 2u);
  EXPECT_EQ(s->languages[1].pages[1].title, "B en");
  EXPECT_EQ(s->languages[1].pages[1].document, "Text b.");
}

TEST_F(HandbookSourcesTest, ErrorsNameTheFileAtFault) {
  struct Case {
    std::string name;
    // Runs after the files are restored and makes the one change the case is about.
    std::function<void()> change;
    std::string error;  // with <dir> for the source directory
  };
  const std::vector<Case> cases = {
      {"missing page", [&] { std::filesystem::remove(dir_.File("en/02-b.md")); },
       "<dir>/en/02-b.md: the page is missing"},
      {"page without title", [&] { Write("de/02-b.md", "Text only\n"); },
       "<dir>/de/02-b.md: the first line is not a title line \"# Title\""},
      {"file the tree does not name (a changed slug)",
       [&] { Write("en/02-bee.md", "# B\n\nText.\n"); },
       "<dir>/en/02-bee.md: the tree names no page of this file"},
      {"inconsistent tree", [&] { Write("tree.tsv", "1\t\t1\ta\tA\n2\t5\t1\tb\tB\n"); },
       "<dir>/tree.tsv: page 2 names the parent 5, which is not listed"},
      {"no tree", [&] { std::filesystem::remove(dir_.File("tree.tsv")); },
       "<dir>/tree.tsv: cannot be read"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Undoes the previous case's change, so that each case starts from consistent files.
    SetUp();
    // SetUp does not delete the stray page one case adds, and it would make the later cases fail
    // with the wrong error. Removing a file that does not exist is no error.
    std::filesystem::remove(dir_.File("en/02-bee.md"));
    c.change();
    Result<Sources> s = Read();
    ASSERT_FALSE(s.ok());
    std::string want = c.error;
    // The directory is known only at run time, so the 5 characters of "<dir>" are swapped for its
    // path before comparing.
    want.replace(want.find("<dir>"), 5, dir_.path());
    EXPECT_EQ(s.status().message(), want);
  }
}

}  // namespace
}  // namespace oxvane::handbook
