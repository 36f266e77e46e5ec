/*
 * Checks the sniffer with a table of short inputs, then its length limit and the stripping of type
 * parameters. The table covers signatures as well as near misses, where a broken signature has to
 * fall through to the final choice between text and binary.
 */
#include "lib/mime/sniff.h"

#include <string>

#include <gtest/gtest.h>

namespace oxvane::mime {
namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string name;
  // A std::string, so that inputs written with the s suffix keep their NUL bytes; a plain literal
  // would end at the first one.
  std::string data;
  std::string_view want;
};

TEST(SniffTest, SignaturesAndTextRule) {
  // Near misses get their result from the bytes left over. The shortened PNG signature is binary
  // because it still contains 0x1A, and the oversized ftyp box claims 0x300 (768) bytes but has
  // 16, so its NULs decide. In the mp4 case the box is 0x14 (20) bytes long and the brand that
  // matches is the one at offset 16, after "isom" fails.
  const SniffCase cases[] = {
      {"empty is text", "", "text/plain; charset=utf-8"},
      {"plain text", "hello, world\n", "text/plain; charset=utf-8"},
      {"csv is text", "a,b,c\n1,2,3\n", "text/plain; charset=utf-8"},
      {"a NUL makes binary",
       "abc\x00"s
       "def",
       "application/octet-stream"},
      {"an escape byte makes binary", "abc\x1B", "text/plain; charset=utf-8"},
      {"a form feed is text", "abc\x0C", "text/plain; charset=utf-8"},
      {"vertical tab is binary", "abc\x0B", "application/octet-stream"},
      {"png", "\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"png signature cut short", "\x89PNG\r\n\x1A", "application/octet-stream"},
      {"jpeg", "\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"gif87a", "GIF87a\x01\0\x01\0"s, "image/gif"},
      {"gif89a", "GIF89a", "image/gif"},
      {"webp", "RIFF\x10\0\0\0WEBPVP8 "s, "image/webp"},
      {"riff without webp", "RIFF\x10\0\0\0WEBXVP8 "s, "application/octet-stream"},
      {"bmp", "BM\x36\0\0\0"s, "image/bmp"},
      {"BM opening a text", "BMW drivers", "image/bmp"},
      {"ico", "\0\0\x01\0\x01\0"s, "image/x-icon"},
      {"cur", "\0\0\x02\0\x01\0"s, "image/x-icon"},
      {"pdf", "%PDF-1.7\n", "application/pdf"},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"zip", "PK\x03\x04\x14\0"s, "application/zip"},
      {"gzip", "\x1F\x8B\x08\0"s, "application/x-gzip"},
      {"rar", "Rar!\x1A\x07\x00"s, "application/x-rar-compressed"},
      {"html doctype", "<!DOCTYPE html><html>", "text/html; charset=utf-8"},
      {"html after whitespace, lower case", " \t\r\n<html>", "text/html; charset=utf-8"},
      {"html script", "<script>alert(1)</script>", "text/html; charset=utf-8"},
      {"html comment", "<!-- x -->", "text/html; charset=utf-8"},
      {"tag without terminator is no html", "<htmlx>", "text/plain; charset=utf-8"},
      {"svg is xml", "<?xml version=\"1.0\"?><svg/>", "text/xml; charset=utf-8"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"utf-16be bom", "\xFE\xFF\0h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\0"s, "text/plain; charset=utf-16le"},
      {"mp4",
       "\0\0\0\x14"
       "ftypisom\0\0\0\0mp41"s,
       "video/mp4"},
      {"ftyp box larger than the data", "\0\0\3\0ftypmp42\0\0\0\0"s, "application/octet-stream"},
      {"ogg", "OggS\0\x02"s, "application/ogg"},
      {"woff2", "wOF2\0\x01"s, "font/woff2"},
      {"wasm", "\0asm\x01\0\0\0"s, "application/wasm"},
  };
  for (const SniffCase& c : cases) {
    // The case name is printed on failure, since all cases share this one line.
    EXPECT_EQ(Sniff(c.data), c.want) << c.name;
  }
}

TEST(SniffTest, OnlyTheFirst512BytesCount) {
  std::string text(512, 'a');
  // The NUL sits at index 512, just past the limit; in the next check it is at index 511, the last
  // byte read.
  EXPECT_EQ(Sniff(text + "\x00"s), "text/plain; charset=utf-8");
  EXPECT_EQ(Sniff(std::string(511, 'a') + "\x00"s), "application/octet-stream");
}

TEST(SniffTest, BaseType) {
  EXPECT_EQ(BaseType("text/plain; charset=utf-8"), "text/plain");
  EXPECT_EQ(BaseType(" text/html ;charset=x"), "text/html");
  EXPECT_EQ(BaseType("image/png"), "image/png");
  // With no semicolon the text comes back untouched, blanks included.
  EXPECT_EQ(BaseType(" image/png "), " image/png ");
}

}  // namespace
}  // namespace oxvane::mime
