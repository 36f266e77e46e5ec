/*
 * Produces filler text as words or paragraphs, either in the fixed order of one built-in paragraph
 * or drawn from the caller's generator. Lorem cuts the paragraph into a word list on its first
 * call and keeps it; random paragraphs are built from that list by RandomSentence. A count of zero
 * or less gives an empty string.
 */
#include "lib/templ/lorem.h"

#include <string_view>
#include <vector>

namespace oxvane::templ {
namespace {

constexpr std::string_view kParagraph =
    "Lorem ipsum dolor sit amet, consectetur adipisicing elit, sed do eiusmod tempor "
    "incididunt ut labore et dolore magna aliqua. Ut enim ad minim veniam, quis nostrud "
    "exercitation ullamco laboris nisi ut aliquip ex ea commodo consequat. Duis aute irure "
    "dolor in reprehenderit in voluptate velit esse cillum dolore eu fugiat nulla pariatur. "
    "Excepteur sint occaecat cupidatat non proident, sunt in culpa qui officia deserunt "
    "mollit anim id est laborum.";

// The views point into kParagraph, which lives as long as the program, so the list may be kept.
// Words must be separated by single spaces: a double one would add an empty word, and
// RandomSentence reads w[0].
std::vector<std::string_view> Words() {
  std::vector<std::string_view> words;
  size_t i = 0;
  while (i < kParagraph.size()) {
    size_t j = kParagraph.find(' ', i);
    if (j == std::string_view::npos) j = kParagraph.size();
    std::string_view w = kParagraph.substr(i, j - i);
    while (!w.empty() && (w.back() == ',' || w.back() == '.')) w.remove_suffix(1);
    words.push_back(w);
    i = j + 1;
  }
  return words;
}

// Needs a non-empty list, as the draw is taken modulo its size. A sentence has 4 to 13 words,
// repeats allowed.
std::string RandomSentence(const std::vector<std::string_view>& words, std::mt19937_64& rng) {
  std::string s;
  size_t n = 4 + rng() % 10;
  for (size_t i = 0; i < n; ++i) {
    std::string_view w = words[rng() % words.size()];
    if (i) s += ' ';
    if (i == 0) {
      s += static_cast<char>(w[0] >= 'a' && w[0] <= 'z' ? w[0] - 32 : w[0]);
      s += w.substr(1);
    } else {
      // The words kParagraph capitalizes; inside a sentence they go to lower case, "Ut" to "ut". A
      // new capitalized word there must be added here.
      if (w == "Lorem" || w == "Ut" || w == "Duis" || w == "Excepteur") {
        s += static_cast<char>(w[0] + 32);
        s += w.substr(1);
      } else {
        s += w;
      }
    }
  }
  s += rng() % 2 ? '.' : '?';
  return s;
}

}  // namespace

std::string Lorem(int64_t count, char method, bool random, std::mt19937_64& rng) {
  static const std::vector<std::string_view> words = Words();
  std::string out;
  if (method == 'w') {
    for (int64_t i = 0; i < count; ++i) {
      if (i) out += ' ';
      std::string_view w = random ? words[rng() % words.size()] : words[i % words.size()];
      // In fixed order the list starts over after its 69 words, and from then on is lower-cased:
      // word 70 is "lorem".
      if (random || i >= static_cast<int64_t>(words.size())) {
        for (char c : w) out += static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
      } else {
        out += w;
      }
    }
    return out;
  }
  for (int64_t i = 0; i < count; ++i) {
    if (i) out += "\n\n";
    std::string para;
    if (!random) {
      para = kParagraph;
    } else {
      size_t n = 1 + rng() % 4;
      for (size_t k = 0; k < n; ++k) {
        if (k) para += ' ';
        para += RandomSentence(words, rng);
      }
    }
    if (method == 'p') {
      out += "<p>";
      out += para;
      out += "</p>";
    } else {
      out += para;
    }
  }
  return out;
}

}  // namespace oxvane::templ
