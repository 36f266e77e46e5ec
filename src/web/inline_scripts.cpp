#include "web/inline_scripts.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include "web/dist.h"

namespace oxvane::web {
namespace {

std::string NormalizeLineEnds(std::string_view page) {
  std::string out;
  out.reserve(page.size());
  for (size_t i = 0; i < page.size(); ++i) {
    if (page[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < page.size() && page[i + 1] == '\n') ++i;
    } else {
      out.push_back(page[i]);
    }
  }
  return out;
}

std::string HashSource(std::string_view script) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  unsigned int digest_len = 0;
  EVP_Digest(script.data(), script.size(), digest, &digest_len, EVP_sha256(), nullptr);
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  int encoded_len = EVP_EncodeBlock(encoded, digest, static_cast<int>(digest_len));
  return "sha256-" + std::string(reinterpret_cast<const char*>(encoded), encoded_len);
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
