/*
 * Checks the choice of a file's Content-Type as a table of names, bytes and expected types. Cases
 * with a known extension pass empty data, so a right answer can come only from the name; the
 * others have no known extension and so exercise the sniffing.
 */
#include "web/content_type.h"

#include <string>

#include <gtest/gtest.h>

namespace oxvane::web {
namespace {

struct ContentTypeCase {
  std::string name;
  std::string file;
  std::string data;
  std::string type;
};

class ContentTypes : public ::testing::TestWithParam<ContentTypeCase> {};

TEST_P(ContentTypes, ForFile) {
  EXPECT_EQ(ContentTypeFor(GetParam().file, GetParam().data), GetParam().type);
}

// Data with a length argument needs it: the RIFF header holds zero bytes, at which a string built
// from a bare literal would end, so its 16 bytes are counted as 4 + 4 + 4 + 4. In the last case
// the control byte sits at offset 512, just past the sniffed part, so the body still counts as
// text.
INSTANTIATE_TEST_SUITE_P(
    Web, ContentTypes,
    ::testing::Values(
        ContentTypeCase{"Html", "index.html", "", "text/html; charset=utf-8"},
        ContentTypeCase{"Js", "_app/immutable/entry/start.Ab1.js", "",
                        "text/javascript; charset=utf-8"},
        ContentTypeCase{"Css", "_app/immutable/assets/0.x.css", "", "text/css; charset=utf-8"},
        ContentTypeCase{"Json", "_app/version.json", "", "application/json"},
        ContentTypeCase{"Png", "icons/icon-192.png", "", "image/png"},
        ContentTypeCase{"ExtensionIgnoresCase", "LOGO.PNG", "", "image/png"},
        ContentTypeCase{"ExtensionOfLastElementOnly", "dir.js/README", "notes",
                        "text/plain; charset=utf-8"},
        ContentTypeCase{"SniffedText", "robots.txt.orig", "User-agent: *\n",
                        "text/plain; charset=utf-8"},
        ContentTypeCase{"SniffedBinary", "blob", std::string("ab\x01", 3),
                        "application/octet-stream"},
        ContentTypeCase{"SniffedHtmlAfterBlanks", "page", "  \n<!doctype html><html>",
                        "text/html; charset=utf-8"},
        ContentTypeCase{"SniffedHtmlTagNeedsEnd", "page", "<html", "text/plain; charset=utf-8"},
        ContentTypeCase{"SniffedPng", "picture", "\x89PNG\r\n\x1A\nrest", "image/png"},
        ContentTypeCase{"SniffedPdf", "doc", "%PDF-1.7", "application/pdf"},
        ContentTypeCase{"SniffedWebp", "pic", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16),
                        "image/webp"},
        ContentTypeCase{"OnlyFirst512BytesSniffed", "big", std::string(512, 'a') + '\x01',
                        "text/plain; charset=utf-8"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oxvane::web
