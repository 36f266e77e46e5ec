/*
 * Reads the handbook sources, a tree.tsv and one directory of Markdown pages per language, and
 * checks them as it goes. ReadSources parses the tree first, because the tree decides which page
 * files must exist and what they are called. It then refuses stray .md files in each language
 * directory and parses the pages in tree order, so the languages end up with the same ids in the
 * same sequence. Errors begin with the file concerned, and the first one ends the run.
 */
#include "handbook/source.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "lib/base/strings.h"

namespace oxvane::handbook {
namespace fs = std::filesystem;
namespace {

// The title column is declared VARCHAR(255), but SQLite does not enforce that length, so the limit
// is applied here.
constexpr size_t kMaxTitleChars = 255;

// The lines of `text` without their line ends (LF or CRLF).
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  // The <= lets text that ends in a line feed yield one last empty line, which is dropped after
  // the loop: "a\n\nb\n" gives "a", "" and "b". Empty text gives no lines. The results are views
  // into text, which must outlive them.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    std::string_view line =
        text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool IsBlank(std::string_view line) { return TrimSpace(line).empty(); }

// The slug becomes part of a file name, so slashes, dots and capitals are refused.
bool IsSlug(std::string_view s) {
  if (s.empty()) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
  });
}

// Counts UTF-8 code points by skipping continuation bytes, those of the form 10xxxxxx: "Español"
// has 8 bytes and counts as 7.
size_t CountChars(std::string_view s) {
  return static_cast<size_t>(
      std::count_if(s.begin(), s.end(), [](char c) { return (c & 0xC0) != 0x80; }));
}

Result<std::string> ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Errorf("{}: cannot be read", path.string());
  std::ostringstream out;
  // For an empty file this sets the fail bit on out, not on in, so the result is an empty string
  // and no error.
  out << in.rdbuf();
  if (in.bad()) return Errorf("{}: read failed", path.string());
  return out.str();
}

// Depth of every entry (1 for a chapter); an error for a cycle or a page too
// deep.
Status CheckDepths(const std::vector<TreeEntry>& tree, std::string_view file) {
  std::map<int64_t, const TreeEntry*> by_id;
  for (const TreeEntry& e : tree) by_id[e.id] = &e;
  for (const TreeEntry& e : tree) {
    int depth = 1;
    const TreeEntry* at = &e;
    while (at->parent_id) {
      // at() finds the parent because ParseTree has already refused parents that are not listed.
      at = by_id.at(*at->parent_id);
      // A chain without a cycle passes through each entry at most once. Two pages that name each
      // other reach depth 3 in a tree of 2 and stop here; without this test the loop would not
      // end.
      if (++depth > static_cast<int>(tree.size())) {
        return Errorf("{}: page {} is its own ancestor", file, e.id);
      }
    }
    if (depth > kMaxDepth) {
      return Errorf("{}: page {} lies {} levels deep, at most {} are allowed", file, e.id, depth,
                    kMaxDepth);
    }
  }
  return Status();
}

// The positions among the pages of each parent are 1..n, each once.
Status CheckPositions(const std::vector<TreeEntry>& tree, std::string_view file) {
  // Chapters share the key without a value, so they are checked as one group of siblings.
  std::map<std::optional<int64_t>, std::vector<int64_t>> siblings;
  for (const TreeEntry& e : tree) siblings[e.parent_id].push_back(e.position);
  for (auto& [parent, positions] : siblings) {
    std::sort(positions.begin(), positions.end());
    for (size_t i = 0; i < positions.size(); ++i) {
      // After sorting, index i must hold i + 1. Positions 1 and 3 fail at the second place, and so
      // do 1 and 1, so gaps and duplicates are both caught.
      if (positions[i] != static_cast<int64_t>(i + 1)) {
        std::string under = parent ? fmt::format("page {}", *parent) : std::string("the top level");
        return Errorf("{}: the positions under {} are not 1 to {} each once", file, under,
                      positions.size());
      }
    }
  }
  return Status();
}

}  // namespace

// Pads the id to at least two digits: id 3 with slug "c" gives "03-c.md", while id 100 keeps its
// three digits.
std::string PageFileName(const TreeEntry& entry) {
  return fmt::format("{:02d}-{}.md", entry.id, entry.slug);
}

Result<std::vector<TreeEntry>> ParseTree(std::string_view text, std::string_view file) {
  std::vector<TreeEntry> tree;
  std::set<int64_t> ids;
  std::vector<std::string_view> lines = Lines(text);
  for (size_t n = 0; n < lines.size(); ++n) {
    std::string_view line = lines[n];
    // The blank test comes first, as front() must not be called on an empty line.
    if (IsBlank(line) || line.front() == '#') continue;
    std::vector<std::string> cols = Split(line, '\t');
    auto bad = [&](std::string_view why) {
      // Skipped lines are counted too, so n + 1 is the line number an editor shows.
      return Errorf("{}:{}: {} (want id, parent id, position, slug and title, tab-separated)", file,
                    n + 1, why);
    };
    if (cols.size() != 5) return bad(fmt::format("{} columns", cols.size()));
    TreeEntry e;
    std::optional<int64_t> id = ParseInt64(cols[0]);
    if (!id || *id < 1) return bad("the id is not a positive whole number");
    e.id = *id;
    // An empty second column marks a chapter and leaves parent_id unset; the tab must still be
    // there to make five columns.
    if (!cols[1].empty()) {
      std::optional<int64_t> parent = ParseInt64(cols[1]);
      if (!parent || *parent < 1) return bad("the parent id is not a positive whole number");
      e.parent_id = *parent;
    }
    std::optional<int64_t> pos = ParseInt64(cols[2]);
    if (!pos || *pos < 1) return bad("the position is not a positive whole number");
    e.position = *pos;
    if (!IsSlug(cols[3])) return bad("the slug is not made of a-z, 0-9 and -");
    e.slug = cols[3];
    e.working_title = std::string(TrimSpace(cols[4]));
    if (!ids.insert(e.id).second)
      return Errorf("{}:{}: page {} is listed twice", file, n + 1, e.id);
    tree.push_back(std::move(e));
  }
  if (tree.empty()) return Errorf("{}: lists no page", file);
  // Parents are looked up only after the whole list is read, so a page may stand above its parent
  // in the file. CheckDepths relies on this having passed.
  for (const TreeEntry& e : tree) {
    if (e.parent_id && !ids.contains(*e.parent_id)) {
      return Errorf("{}: page {} names the parent {}, which is not listed", file, e.id,
                    *e.parent_id);
    }
  }
  OX_RETURN_IF_ERROR(CheckDepths(tree, file));
  OX_RETURN_IF_ERROR(CheckPositions(tree, file));
  return tree;
}

Result<Page> ParsePage(std::string_view text, std::string_view file, int64_t id) {
  // Drops a UTF-8 byte order mark, which would otherwise hide the "# " at the start of the title
  // line.
  if (StartsWith(text, "\xEF\xBB\xBF")) text.remove_prefix(3);
  std::vector<std::string_view> lines = Lines(text);
  if (lines.empty() || !StartsWith(lines[0], "# ") || IsBlank(lines[0].substr(2))) {
    return Errorf("{}: the first line is not a title line \"# Title\"", file);
  }
  Page page;
  page.id = id;
  page.title = std::string(TrimSpace(lines[0].substr(2)));
  if (CountChars(page.title) > kMaxTitleChars) {
    return Errorf("{}: the title is longer than {} characters", file, kMaxTitleChars);
  }
  // Trims blank lines at both ends of the body but keeps those inside. "# T\r\n\r\nA\r\n\r\nB\r\n"
  // gives the title "T" and the document "A\n\nB", with plain line feeds and none at the end.
  size_t first = 1, last = lines.size();
  while (first < last && IsBlank(lines[first])) ++first;
  while (last > first && IsBlank(lines[last - 1])) --last;
  if (first == last) return Errorf("{}: the page has no text below its title", file);
  for (size_t i = first; i < last; ++i) {
    if (i > first) page.document += '\n';
    page.document += lines[i];
  }
  return page;
}

Result<Sources> ReadSources(const std::string& dir) {
  return ReadSources(dir, std::vector<Language>(kLanguages.begin(), kLanguages.end()));
}

Result<Sources> ReadSources(const std::string& dir, const std::vector<Language>& languages) {
  const fs::path root(dir);
  const fs::path tree_path = root / "tree.tsv";
  OX_ASSIGN_OR_RETURN(std::string tree_text, ReadFile(tree_path));
  Sources out;
  OX_ASSIGN_OR_RETURN(out.tree, ParseTree(tree_text, tree_path.string()));
  std::set<std::string> named;
  for (const TreeEntry& e : out.tree) named.insert(PageFileName(e));

  for (const Language& lang : languages) {
    const fs::path lang_dir = root / lang.dir;
    std::error_code ec;
    // With ec given, a directory that cannot be opened yields an empty loop, and the error is
    // reported right after it.
    for (const fs::directory_entry& f : fs::directory_iterator(lang_dir, ec)) {
      const std::string name = f.path().filename().string();
      // Runs before the pages are read, so after a slug change in the tree the file with the old
      // name is reported first. Files without the .md ending are ignored.
      if (EndsWith(name, ".md") && !named.contains(name)) {
        return Errorf("{}: the tree names no page of this file", f.path().string());
      }
    }
    if (ec) return Errorf("{}: cannot be listed: {}", lang_dir.string(), ec.message());
    LanguagePages pages{lang, {}};
    for (const TreeEntry& e : out.tree) {
      const fs::path file = lang_dir / PageFileName(e);
      if (!fs::exists(file, ec)) return Errorf("{}: the page is missing", file.string());
      OX_ASSIGN_OR_RETURN(std::string text, ReadFile(file));
      OX_ASSIGN_OR_RETURN(Page page, ParsePage(text, file.string(), e.id));
      pages.pages.push_back(std::move(page));
    }
    out.languages.push_back(std::move(pages));
  }
  return out;
}

}  // namespace oxvane::handbook
