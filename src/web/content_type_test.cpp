#include "web/content_type.h"

#include <string>

#include <gtest/gtest.h>

namespace oxvane::web {
namespace {

struct Case {
  std::string name;
  std::string file;
  std::string data;
  std::string type;
};

class ContentTypes : public ::testing::TestWithParam<Case> {};

TEST_P(ContentTypes, ForFile) {
  EXPECT_EQ(ContentTypeFor(GetParam().file, GetParam().data), GetParam().type);
}

INSTANTIATE_TEST_SUITE_P(
    Web, ContentTypes,
    ::testing::Values(
        Case{"Html", "index.html", "", "text/html; charset=utf-8"},
        Case{"Js", "_app/immutable/entry/start.Ab1.js", "", "text/javascript; charset=utf-8"},
        Case{"Css", "_app/immutable/assets/0.x.css", "", "text/css; charset=utf-8"},
        Case{"Json", "_app/version.json", "", "application/json"},
        Case{"Png", "icons/icon-192.png", "", "image/png"},
        Case{"ExtensionIgnoresCase", "LOGO.PNG", "", "image/png"},
        Case{"ExtensionOfLastElementOnly", "dir.js/README", "notes", "text/plain; charset=utf-8"},
        Case{"SniffedText", "robots.txt.orig", "User-agent: *\n", "text/plain; charset=utf-8"},
        Case{"SniffedBinary", "blob", std::string("ab\x01", 3), "application/octet-stream"},
        Case{"SniffedHtmlAfterBlanks", "page", "  \n<!doctype html><html>",
             "text/html; charset=utf-8"},
        Case{"SniffedHtmlTagNeedsEnd", "page", "<html", "text/plain; charset=utf-8"},
        Case{"SniffedPng", "picture", "\x89PNG\r\n\x1A\nrest", "image/png"},
        Case{"SniffedPdf", "doc", "%PDF-1.7", "application/pdf"},
        Case{"SniffedWebp", "pic", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp"},
        Case{"OnlyFirst512BytesSniffed", "big", std::string(512, 'a') + '\x01',
             "text/plain; charset=utf-8"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace oxvane::web
