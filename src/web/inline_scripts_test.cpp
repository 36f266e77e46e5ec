/*
 * Runs the hash function over a table of small pages and compares whole lists, so that order,
 * number and duplicates are checked together. The expected digests are constants, which keeps the
 * hashing code from being tested against itself.
 */
#include "web/inline_scripts.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::web {
namespace {

struct ScriptCase {
  std::string name;
  std::string page;
  std::vector<std::string> hashes;
};

class InlineScriptHashesOfPage : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(InlineScriptHashesOfPage, Hashes) {
  EXPECT_EQ(InlineScriptHashes(GetParam().page), GetParam().hashes);
}

// Digests computed independently: base64(sha256(text)).
const std::string kAbc = "sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=";
// Belongs to the page with a CR LF and a lone CR between its letters; the text that reaches the
// hash is "a\nb\nc".
const std::string kLinesABC = "sha256-6n+wi3otxGGf+3x7s42VogR5NfoWXXGxLv04UqLm0Mw=";
const std::string kIndentedX = "sha256-1eshTJd1L+Q+NaBPmq2vBA50pk8FF/53YkjxOFk63VY=";
// The hashed text here is "<script>x": the inner open tag is ordinary text, and the second close
// tag is left over without an open tag to match.
const std::string kScriptX = "sha256-jU0EtuCVQrwhF9F5QUzkVIERBPJZd/7qf5S1i/qM0NY=";
const std::string kEmpty = "sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=";

INSTANTIATE_TEST_SUITE_P(
    Web, InlineScriptHashesOfPage,
    ::testing::Values(
        ScriptCase{"NoScript", "<html><body>hi</body></html>", {}},
        ScriptCase{"One", "<head><script>abc</script></head>", {kAbc}},
        ScriptCase{"WhiteSpaceKept", "<script>\n  x\n</script>", {kIndentedX}},
        ScriptCase{"CrLfAndLoneCrBecomeLf", "<script>a\r\nb\rc</script>", {kLinesABC}},
        ScriptCase{"AttributesAreNotInline",
                   "<script src=\"/a.js\"></script><script "
                   "type=\"module\">abc</script><script>abc</script>",
                   {kAbc}},
        ScriptCase{"TagsAreExactText", "<SCRIPT>abc</SCRIPT><script >abc</script>", {}},
        ScriptCase{"DuplicatesKept", "<script>abc</script>\n<script>abc</script>", {kAbc, kAbc}},
        ScriptCase{"DocumentOrder", "<script>abc</script><script></script>", {kAbc, kEmpty}},
        ScriptCase{"EndsAtFirstClose", "<script><script>x</script></script>", {kScriptX}},
        ScriptCase{"UnclosedIsIgnored", "<script>abc</script><script>abc", {kAbc}}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oxvane::web
