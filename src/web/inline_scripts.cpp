/*
 * Finds the bare script elements of a page by plain text search and turns each body into a hash
 * source. Line ends are normalised first because an HTML parser does the same before a browser
 * hashes the script.
 */
#include "web/inline_scripts.h"

#include "lib/crypto/base64.h"
#include "lib/crypto/hash.h"
#include "web/dist.h"

namespace oxvane::web {
namespace {

std::string NormalizeLineEnds(std::string_view page) {
  std::string out;
  out.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\r') {
      out.push_back('\n');
      // Skips the LF of a CR LF pair, so "a\r\nb" gives one LF and not two.
      if (i + 1 < page.size() && page[i + 1] == '\n') ++i;
    } else {
      out.push_back(page[i]);
    }
  }
  return out;
}

std::string HashSource(std::string_view script) {
  return "sha256-" + crypto::Base64Encode(crypto::Sha256(script));
}

}  // namespace

std::vector<std::string> InlineScriptHashes(std::string_view page) {
  constexpr std::string_view kOpen = "<script>";
  constexpr std::string_view kClose = "</script>";
  std::string text = NormalizeLineEnds(page);
  std::string_view rest = text;
  std::vector<std::string> hashes;
  for (;;) {
    size_t open = rest.find(kOpen);
    if (open == std::string_view::npos) break;
    size_t body = open + kOpen.size();
    // The first close tag after the open tag ends the script, even when another open tag lies
    // between them.
    size_t close = rest.find(kClose, body);
    if (close == std::string_view::npos) break;
    hashes.push_back(HashSource(rest.substr(body, close - body)));
    rest.remove_prefix(close + kClose.size());
  }
  return hashes;
}

std::vector<std::string> InlineScriptHashes() {
  const embed::File* index = embed::WebDist().Find("index.html");
  if (index == nullptr) return {};
  return InlineScriptHashes(index->data);
}

}  // namespace oxvane::web
