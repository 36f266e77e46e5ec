#pragma once

// The handbook's text sources: one page tree shared by every language
// (`tree.tsv`) and one Markdown file per page and language
// (`<lang>/<id two digits>-<slug>.md`, first line "# Title", the rest the
// page text). Reading checks the tree and every page, and names the file at
// fault in its error.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::handbook {

// One language: its source directory and the table it becomes.
struct Language {
  std::string_view dir;
  std::string_view table;
};

// In the order the tables are created and configured.
inline constexpr std::array<Language, 5> kLanguages = {{
    {"de", "Deutsch"},
    {"en", "English"},
    {"es", "Español"},
    {"fr", "Français"},
    {"it", "Italiano"},
}};

// The deepest a page may sit: chapter, section, subsection.
inline constexpr int kMaxDepth = 3;

// One row of the tree.
struct TreeEntry {
  int64_t id = 0;
  std::optional<int64_t> parent_id{};  // none for a chapter
  int64_t position = 0;                // 1, 2, ... among the pages of one parent
  std::string slug{};
  std::string working_title{};
};

// One page in one language.
struct Page {
  int64_t id = 0;
  std::string title{};
  std::string document{};  // Markdown, without leading or trailing blank lines
};

struct LanguagePages {
  Language language;
  std::vector<Page> pages;  // in tree order
};

struct Sources {
  std::vector<TreeEntry> tree;  // in file order
  std::vector<LanguagePages> languages;
};

// The page file of `entry` below a language directory: "07-slug.md".
std::string PageFileName(const TreeEntry& entry);

// Parses the text of tree.tsv: tab-separated id, parent id (empty for a
// chapter), position, slug and working title; "#" lines and blank lines are
// skipped. Errors name `file` and the line: a malformed row, an ID used twice,
// an unknown parent, a cycle, a page deeper than kMaxDepth, positions among
// siblings that are not 1..n.
Result<std::vector<TreeEntry>> ParseTree(std::string_view text, std::string_view file);

// Parses one page file's text: "# Title" on the first line (a UTF-8 byte
// order mark and CR line ends are accepted), the rest is the document with
// the blank lines around it trimmed. Errors name `file`: no title line, a
// title longer than 255 characters, no text.
Result<Page> ParsePage(std::string_view text, std::string_view file, int64_t id);

// Reads `dir`/tree.tsv and every page of `languages` (default: all five).
// A missing page, and a .md file the tree does not name, are errors naming
// the file.
Result<Sources> ReadSources(const std::string& dir);
Result<Sources> ReadSources(const std::string& dir, const std::vector<Language>& languages);

}  // namespace oxvane::handbook
