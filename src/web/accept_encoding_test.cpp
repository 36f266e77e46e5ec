/*
 * Runs AcceptsEncoding over a table of header values and codings, covering absent headers, letter
 * case, malformed qualities and the wildcard.
 */
#include "web/accept_encoding.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::web {
namespace {

struct Case {
  // One string per header value as sent. An empty vector means no header at all, while {""} is a
  // header with an empty value.
  std::vector<std::string> header;
  std::string coding;
  bool accepted;
};

TEST(AcceptsEncoding, ReadsCodingsWildcardsAndQualities) {
  // "gzipped" shows that names must match whole, and {"deflate", "gzip"} that later header values
  // are read as well.
  const Case cases[] = {
      {{}, "gzip", false},
      {{""}, "gzip", false},
      {{"gzip, deflate, br, zstd"}, "gzip", true},
      {{"gzip, deflate, br, zstd"}, "br", true},
      {{"gzip, deflate"}, "br", false},
      {{"GZip"}, "gzip", true},
      {{"x-gzip"}, "gzip", true},
      {{"gzip;q=0"}, "gzip", false},
      {{"gzip; q=0.000"}, "gzip", false},
      {{"gzip;q=0.5"}, "gzip", true},
      {{"gzip;Q=1"}, "gzip", true},
      {{"gzip;q=1.0"}, "gzip", true},
      {{"gzip;q=2"}, "gzip", false},
      {{"gzip;q=abc"}, "gzip", false},
      {{"gzip;q="}, "gzip", false},
      {{"*"}, "gzip", true},
      {{"*;q=0"}, "gzip", false},
      // A coding named itself wins over the wildcard, either way.
      {{"*, gzip;q=0"}, "gzip", false},
      {{"*;q=0, gzip"}, "gzip", true},
      {{"identity"}, "gzip", false},
      {{"deflate", "gzip"}, "gzip", true},
      {{"gzipped"}, "gzip", false},
      {{" br ; q=0.8 , gzip"}, "br", true},
  };
  for (const Case& c : cases) {
    std::string shown;
    // Brackets keep the values apart in a failure message: "[deflate][gzip]" is two values,
    // "[deflate, gzip]" one.
    for (const std::string& h : c.header) shown += "[" + h + "]";
    EXPECT_EQ(AcceptsEncoding(c.header, c.coding), c.accepted) << shown << " " << c.coding;
  }
}

}  // namespace
}  // namespace oxvane::web
