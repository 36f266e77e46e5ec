/*
 * Scans markup and plain text byte by byte, without building a tree. StripTags rescans its own
 * output, RemoveTags makes a single pass for chosen names, and TruncateHtml counts the text first
 * and copies it only when it is too long. Both of TruncateHtml's passes must split text and tags
 * alike, or the count and the cut would disagree. Urlize splits on whitespace, peels punctuation
 * off each word and lets the rest choose a web link, a mail link or plain text.
 */
#include "lib/templ/html_filters.h"

#include <cctype>
#include <set>

#include "lib/base/strings.h"
#include "lib/templ/text.h"
#include "lib/templ/value.h"

namespace oxvane::templ {
namespace {

constexpr std::string_view kEllipsis = "\xE2\x80\xA6";

// A "<" opens a tag only before a letter, "/", "!" or "?", so "a < b" and "<3" stay text.
bool StartsTag(std::string_view s, size_t i) {
  if (s[i] != '<' || i + 1 >= s.size()) return false;
  unsigned char c = s[i + 1];
  return std::isalpha(c) || c == '/' || c == '!' || c == '?';
}

std::string LowerAscii(std::string_view s) { return ToLower(s); }

// The element name of the tag text "<name ...>" or "</name>".
std::string TagNameOf(std::string_view tag) {
  size_t i = 1;
  if (i < tag.size() && tag[i] == '/') ++i;
  size_t j = i;
  while (j < tag.size() && (std::isalnum(static_cast<unsigned char>(tag[j])) || tag[j] == '-')) ++j;
  return LowerAscii(tag.substr(i, j - i));
}

// The length of the entity at html[i] ("&amp;" is 5), or 1 for a lone "&".
// Only a short window is searched, so a text of many "&" stays linear.
size_t EntityLength(std::string_view html, size_t i) {
  // The window holds the "&" and up to 32 bytes after it; substr shortens it at the end of the
  // text.
  size_t semi = html.substr(i, 33).find(';');
  return semi == std::string_view::npos ? 1 : semi + 1;
}

// Expects a lower-case name, as TagNameOf returns it. These elements have no closing tag, so
// TruncateHtml must not close them.
bool IsVoid(std::string_view name) {
  static const std::set<std::string_view> kVoid = {"area",  "base",   "br",    "col",  "embed",
                                                   "hr",    "img",    "input", "link", "meta",
                                                   "param", "source", "track", "wbr"};
  return kVoid.count(name) != 0;
}

}  // namespace

std::string StripTags(std::string_view html) {
  std::string cur(html);
  // Each round removes the tags that removing the last round's tags made;
  // a few rounds undo any sensible nesting ("<<b>script>"), and the bound
  // keeps "<<<<...b>b>b>" from taking a round per character.
  for (int round = 0; round < 16; ++round) {
    std::string out;
    out.reserve(cur.size());
    bool changed = false;
    for (size_t i = 0; i < cur.size();) {
      // With "<<b>script>", the first "<" is copied because "<" follows it, then "<b>" is dropped,
      // leaving "<script>" for the next round.
      if (StartsTag(cur, i)) {
        size_t end = cur.find('>', i);
        if (end == std::string::npos) {
          // An unclosed tag runs to the end of the text.
          changed = true;
          break;
        }
        changed = true;
        i = end + 1;
        continue;
      }
      out.push_back(cur[i++]);
    }
    if (!changed) return out;
    cur = std::move(out);
  }
  return cur;
}

std::string RemoveTags(std::string_view html, const std::vector<std::string_view>& names) {
  std::set<std::string> drop;
  for (auto n : names) {
    // Names with anything but letters and digits are ignored. If none remain, the text is returned
    // unchanged.
    bool ok = !n.empty();
    for (char c : n) ok = ok && std::isalnum(static_cast<unsigned char>(c));
    if (ok) drop.insert(LowerAscii(n));
  }
  if (drop.empty()) return std::string(html);
  std::string out;
  size_t next_gt = html.find('>');  // kept, so that many "<" cost one scan
  for (size_t i = 0; i < html.size();) {
    if (html[i] == '<' && i + 1 < html.size()) {
      // Searches again only once the kept ">" lies behind i. When no ">" is left, npos stays,
      // since a later search could find none either.
      if (next_gt != std::string_view::npos && next_gt < i) next_gt = html.find('>', i);
      size_t end = next_gt;
      if (end != std::string_view::npos) {
        std::string_view tag = html.substr(i, end - i + 1);
        std::string name = TagNameOf(tag);
        // Index of the byte just after the name, 3 for "</b>". The byte there must end the name,
        // so "<b_x>" is not taken for "b".
        size_t after = 1 + (tag.size() > 1 && tag[1] == '/') + name.size();
        bool boundary =
            after < tag.size() && (tag[after] == '>' || tag[after] == '/' || IsSpace(tag[after]));
        if (!name.empty() && boundary && drop.count(name)) {
          i = end + 1;
          continue;
        }
      }
    }
    out.push_back(html[i++]);
  }
  return out;
}

std::string TruncateHtml(std::string_view html, int64_t n, bool words) {
  if (n <= 0) return "";
  // One pass counts the text units, so that nothing is appended to a text
  // that fits.
  auto count_units = [&]() {
    int64_t units = 0;
    bool in_word = false;
    for (size_t i = 0; i < html.size();) {
      if (StartsTag(html, i)) {
        size_t end = html.find('>', i);
        i = end == std::string_view::npos ? html.size() : end + 1;
        // A tag ends a word, so "a<b>b</b>" counts as two. The copying pass does the same.
        in_word = false;
        continue;
      }
      size_t len = 1;
      if (html[i] == '&') {
        len = EntityLength(html, i);
      } else {
        DecodeRune(html, i, &len);
      }
      if (words) {
        // Only the first byte is tested, so an entity such as "&nbsp;" counts as part of a word,
        // not as space.
        bool space = IsSpace(html[i]);
        if (!space && !in_word) ++units;
        in_word = !space;
      } else {
        ++units;
      }
      i += len;
    }
    return units;
  };
  if (count_units() <= n) return std::string(html);
  // The ellipsis takes one of the n characters but none of the n words. With n = 3, "<b>hello</b>"
  // becomes "<b>he…</b>"; with two words, "<p>one two three</p>" becomes "<p>one two …</p>".
  int64_t keep = words ? n : n - 1;
  std::string out;
  std::vector<std::string> open;
  int64_t units = 0;
  bool in_word = false;
  for (size_t i = 0; i < html.size();) {
    if (StartsTag(html, i)) {
      size_t end = html.find('>', i);
      if (end == std::string_view::npos) break;
      std::string_view tag = html.substr(i, end - i + 1);
      std::string name = TagNameOf(tag);
      // Once the last word is out, a further tag would only add empty markup; elements still open
      // are closed at the end.
      if (words && units >= keep) break;
      out.append(tag);
      if (tag.size() > 1 && tag[1] == '/') {
        // A closing tag also drops whatever was opened inside its element, so "<b><i></b>" leaves
        // nothing open. One without a match leaves the stack alone.
        for (size_t k = open.size(); k > 0; --k) {
          if (open[k - 1] == name) {
            open.erase(open.begin() + static_cast<ptrdiff_t>(k - 1), open.end());
            break;
          }
        }
      } else if (!name.empty() && tag[1] != '!' && tag[1] != '?' && !IsVoid(name) &&
                 !(tag.size() > 2 && tag[tag.size() - 2] == '/')) {
        open.push_back(name);
      }
      in_word = false;
      i = end + 1;
      continue;
    }
    size_t len = 1;
    if (html[i] == '&') {
      len = EntityLength(html, i);
    } else {
      DecodeRune(html, i, &len);
    }
    if (words) {
      bool space = IsSpace(html[i]);
      if (!space && !in_word) {
        // Checked before counting, so the unit that would pass the limit is never appended.
        if (units == keep) break;
        ++units;
      }
      in_word = !space;
    } else {
      if (units == keep) break;
      ++units;
    }
    out.append(html.substr(i, len));
    i += len;
  }
  if (words) {
    while (!out.empty() && IsSpace(out.back())) out.pop_back();
    out += " ";
  }
  out += kEllipsis;
  // Innermost first, to keep the nesting valid.
  for (size_t k = open.size(); k > 0; --k) out += "</" + open[k - 1] + ">";
  return out;
}

namespace {

// Accepts one "@" that is not first, and a domain whose first dot is neither its first byte nor
// its last. An empty domain fails on the missing dot before back() is reached.
bool LooksLikeEmail(std::string_view w) {
  size_t at = w.find('@');
  if (at == 0 || at == std::string_view::npos || w.find('@', at + 1) != std::string_view::npos)
    return false;
  std::string_view domain = w.substr(at + 1);
  size_t dot = domain.find('.');
  if (dot == 0 || dot == std::string_view::npos || domain.back() == '.') return false;
  for (char c : w) {
    unsigned char u = c;
    if (!(std::isalnum(u) || std::string_view("@.-_+").find(c) != std::string_view::npos))
      return false;
  }
  return true;
}

bool BareDomain(std::string_view w) {
  static constexpr std::string_view kTlds[] = {".com", ".edu", ".gov", ".int",
                                               ".mil", ".net", ".org"};
  std::string lower = ToLower(w);
  std::string_view host = lower;
  size_t slash = host.find('/');
  if (slash != std::string_view::npos) host = host.substr(0, slash);
  // The host must be longer than the ending, so ".com" alone does not match, while "example.com/a"
  // does through its host.
  for (auto t : kTlds)
    if (host.size() > t.size() && EndsWith(host, t)) return true;
  return false;
}

std::string QuoteUrl(std::string_view url) { return PercentEncode(url, kIriKeep); }

// Counts runes, the ellipsis included: 5 turns "example" into "exam…". A negative trunc means no
// limit, and 0 gives an empty text.
std::string Shorten(std::string_view s, int64_t trunc) {
  if (trunc < 0) return std::string(s);
  auto r = Runes(s);
  if (static_cast<size_t>(trunc) >= r.size()) return std::string(s);
  std::string out;
  for (int64_t i = 0; i + 1 < trunc; ++i) out.append(r[static_cast<size_t>(i)]);
  if (trunc > 0) out += kEllipsis;
  return out;
}

}  // namespace

std::string Urlize(std::string_view text, int64_t trunc, bool escape) {
  std::string out;
  auto plain = [&](std::string_view s) {
    if (escape) {
      AppendEscaped(&out, s);
    } else {
      out.append(s);
    }
  };
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    while (j < text.size() && IsSpace(text[j])) ++j;
    out.append(text.substr(i, j - i));
    i = j;
    while (j < text.size() && !IsSpace(text[j])) ++j;
    std::string_view word = text.substr(i, j - i);
    i = j;
    if (word.empty()) continue;
    size_t lead = 0;
    while (lead < word.size() && std::string_view("(<[").find(word[lead]) != std::string_view::npos)
      ++lead;
    size_t trail = word.size();
    while (trail > lead &&
           std::string_view(".,:;!)>]\"'").find(word[trail - 1]) != std::string_view::npos)
      --trail;
    std::string_view middle = word.substr(lead, trail - lead);
    std::string href;
    bool nofollow = true;
    std::string lower = ToLower(middle);
    if (StartsWith(lower, "http://") || StartsWith(lower, "https://")) {
      if (middle.size() > 8) href = QuoteUrl(middle);
    } else if (StartsWith(lower, "www.") ||
               (middle.find('@') == std::string_view::npos && BareDomain(middle))) {
      href = "http://" + QuoteUrl(middle);
    } else if (middle.find(':') == std::string_view::npos && LooksLikeEmail(middle)) {
      href = "mailto:" + QuoteUrl(middle);
      nofollow = false;
    }
    // An empty href marks a word that is no link; it goes out whole, punctuation included.
    if (href.empty()) {
      plain(word);
      continue;
    }
    plain(word.substr(0, lead));
    out += "<a href=\"";
    // Escaped whatever `escape` says, because the address stands inside a quoted attribute.
    AppendEscaped(&out, href);
    out += nofollow ? "\" rel=\"nofollow\">" : "\">";
    // Shortened before escaping, so trunc counts characters of the source and no entity made by
    // escaping is cut.
    plain(Shorten(middle, trunc));
    out += "</a>";
    plain(word.substr(trail));
  }
  return out;
}

}  // namespace oxvane::templ
