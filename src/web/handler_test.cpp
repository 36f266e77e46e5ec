/*
 * Exercises the web handler end to end: a request is built in memory, passed to the handler, and
 * the recorded status, headers and body are compared with a table row. Two small fixed trees make
 * the answers predictable, one plain and one with compressed copies, and they outlive the handlers
 * built on them. Separate suites cover routing, byte ranges, conditional headers and content
 * codings. The last test runs against the tree embedded in the binary and follows the index page
 * to the scripts it imports.
 */
#include "web/handler.h"

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/testing.h"
#include "web/inline_scripts.h"

namespace oxvane::web {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr std::string_view kIndex =
    "<!doctype html>\n<html><head><script>theme()</script></head>"
    "<body><script>start()</script></body></html>\n";
constexpr std::string_view kHtml = "text/html; charset=utf-8";
// Spelled out instead of taken from handler.h, so that a change to kImmutableCacheControl shows up
// as a failing test.
constexpr std::string_view kImmutable = "public, max-age=31536000, immutable";

// 200 bytes: "0123456789" twenty times.
std::string Script() {
  std::string s;
  // Byte n is the digit n % 10, so the body of a range can be read off its offsets: 195-199 gives
  // "56789".
  for (int i = 0; i < 20; ++i) s += "0123456789";
  return s;
}

// A tree shaped like the application's build, small enough to reason about.
const embed::Tree& TestTree() {
  static const std::string script = Script();
  // Directories exist only through the paths of the files in them, and none but the root has an
  // index.html. "empty.bin" and "unknown.dat" carry extensions that are not in the type table, so
  // their types come from sniffing.
  static const embed::File files[] = {
      {"_app/immutable/assets/0.css", "body{margin:0}"},
      {"_app/immutable/entry/start.js", script},
      {"_app/version.json", "{\"version\":\"t\"}"},
      {"empty.bin", ""},
      {"favicon.png", "\x89PNG\r\n\x1A\n...."},
      {"icons/icon-192.png", "\x89PNG\r\n\x1A\n...."},
      {"index.html", kIndex},
      {"robots.txt", "User-agent: *\nDisallow: /\n"},
      {"unknown.dat", "plain words"},
  };
  // Static because the handler keeps a reference to the tree, and the handler in Serve lives until
  // the end of the run.
  static const embed::Tree tree(files, std::size(files));
  return tree;
}

// Sends one request to a handler over TestTree and returns what was recorded. The handler is built
// on the first call and shared by later ones, so a test must not count on a fresh one; the
// recorder is new each time.
http::ResponseRecorder Serve(std::string_view method, std::string_view target,
                             http::Headers headers = {}) {
  static const http::Handler handler = NewHandler(TestTree()).value();
  http::Request r = http::MakeRequest(method, target, {}, std::move(headers));
  http::ResponseRecorder w;
  handler(r, w);
  return w;
}

// One request and the answer it should get. With `index` set, the body is compared with kIndex and
// `body` is ignored.
struct HandlerCase {
  std::string name;
  std::string method;
  std::string target;
  int status;
  std::string content_type;   // "" when none is expected
  std::string cache_control;  // "" when none is expected
  std::string body;           // checked unless `index`; "-" skips the check
  bool index = false;         // the index page answers
  std::string location = {};
};

class ServingRules : public ::testing::TestWithParam<HandlerCase> {};

// An expected "" also stands for a header that should be missing, so a redirect row, for example,
// checks that neither Content-Type nor Cache-Control is sent.
TEST_P(ServingRules, Answer) {
  const HandlerCase& c = GetParam();
  http::ResponseRecorder w = Serve(c.method, c.target);
  EXPECT_EQ(w.code(), c.status);
  EXPECT_EQ(w.headers().Get("Content-Type"), c.content_type);
  EXPECT_EQ(w.headers().Get("Cache-Control"), c.cache_control);
  EXPECT_EQ(w.headers().Get("Location"), c.location);
  // The HEAD row leaves `index` false although the index page answers, so that its body is
  // compared with "" and not with the page.
  if (c.index) {
    EXPECT_EQ(w.body(), kIndex);
  } else if (c.body != "-") {
    EXPECT_EQ(w.body(), c.body);
  }
  // The embedded files have no modification time and no validator.
  EXPECT_FALSE(w.headers().Has("Last-Modified"));
  EXPECT_FALSE(w.headers().Has("ETag"));
  if (c.status == 200) {
    EXPECT_EQ(w.headers().Get("Accept-Ranges"), "bytes");
  }
  // HEAD is left out because its Content-Length tells the size of the body that was held back,
  // which differs from the empty recorded one.
  if (c.status == 200 && c.method != "HEAD") {
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
  }
}

const std::string kJs = "text/javascript; charset=utf-8";
// The handler passes this text without a line end; the newline is part of the plain-text error
// answer.
const std::string kNotFound = "404 page not found\n";
const std::string kPlain = "text/plain; charset=utf-8";

// Several rows differ by one detail. "/index.html" is in the tree and redirects, but
// "/foo/index.html" is not, so the index page answers directly. "/_app/immutable" gets no
// Cache-Control because the prefix tested ends in a slash, while "/_app/immutable/missing.js" gets
// it even though the index page answers. "/_app/" does name a directory, yet its trailing slash
// leaves an empty last element, which makes the name invalid and leads to the index page. "/api"
// lacks the slash of "/api/" and is treated as a client route.
INSTANTIATE_TEST_SUITE_P(
    Web, ServingRules,
    ::testing::Values(
        HandlerCase{"Root", "GET", "/", 200, std::string(kHtml), "", "", true},
        HandlerCase{"ClientRoute", "GET", "/tables/abc", 200, std::string(kHtml), "", "", true},
        HandlerCase{"ClientRouteWithQuery", "GET", "/tables/abc?view=1", 200, std::string(kHtml),
                    "", "", true},
        HandlerCase{"IndexRedirects", "GET", "/index.html", 301, "", "", "", false, "./"},
        HandlerCase{"IndexRedirectKeepsQuery", "GET", "/index.html?a=1&b=2", 301, "", "", "", false,
                    "./?a=1&b=2"},
        HandlerCase{"NestedIndexNamesNoFile", "GET", "/foo/index.html", 200, std::string(kHtml), "",
                    "", true},
        HandlerCase{"ImmutableScript", "GET", "/_app/immutable/entry/start.js", 200, kJs,
                    std::string(kImmutable), Script()},
        HandlerCase{"ImmutableStyle", "GET", "/_app/immutable/assets/0.css", 200,
                    "text/css; charset=utf-8", std::string(kImmutable), "body{margin:0}"},
        HandlerCase{"MissingImmutableGetsIndex", "GET", "/_app/immutable/missing.js", 200,
                    std::string(kHtml), std::string(kImmutable), "", true},
        HandlerCase{"ImmutableIndexNameGetsIndex", "GET", "/_app/immutable/index.html", 200,
                    std::string(kHtml), std::string(kImmutable), "", true},
        HandlerCase{"VersionJson", "GET", "/_app/version.json", 200, "application/json", "",
                    "{\"version\":\"t\"}"},
        HandlerCase{"DirectoryRedirects", "GET", "/_app", 301, "", "", "", false, "_app/"},
        HandlerCase{"NestedDirectoryRedirectsToLastElement", "GET", "/_app/immutable", 301, "", "",
                    "", false, "immutable/"},
        HandlerCase{"DirectoryRedirectKeepsQuery", "GET", "/icons?v=2", 301, "", "", "", false,
                    "icons/?v=2"},
        HandlerCase{"DirectoryWithSlashGetsIndex", "GET", "/_app/", 200, std::string(kHtml), "", "",
                    true},
        HandlerCase{"ImmutableDirectoryWithSlashGetsIndex", "GET", "/_app/immutable/entry/", 200,
                    std::string(kHtml), std::string(kImmutable), "", true},
        HandlerCase{"ApiPathIsNotFound", "GET", "/api/anything", 404, kPlain, "", kNotFound},
        HandlerCase{"ApiRootWithSlashIsNotFound", "GET", "/api/", 404, kPlain, "", kNotFound},
        HandlerCase{"ApiOtherMethodIsNotFound", "DELETE", "/api/v1/nothing", 404, kPlain, "",
                    kNotFound},
        HandlerCase{"ApiWithoutSlashGetsIndex", "GET", "/api", 200, std::string(kHtml), "", "",
                    true},
        HandlerCase{"ApiLookalikeGetsIndex", "GET", "/apis/x", 200, std::string(kHtml), "", "",
                    true},
        HandlerCase{"PostGetsIndex", "POST", "/", 200, std::string(kHtml), "", "", true},
        HandlerCase{"PutOnFileGetsFile", "PUT", "/robots.txt", 200, kPlain, "",
                    "User-agent: *\nDisallow: /\n"},
        HandlerCase{"HeadSendsNoBody", "HEAD", "/", 200, std::string(kHtml), "", ""},
        HandlerCase{"DotDotStaysInTree", "GET", "/../index.html", 200, std::string(kHtml), "", "",
                    true},
        HandlerCase{"EncodedDotDotStaysInTree", "GET", "/%2e%2e/robots.txt", 200,
                    std::string(kHtml), "", "", true},
        HandlerCase{"DotElementGetsIndex", "GET", "/./robots.txt", 200, std::string(kHtml), "", "",
                    true},
        HandlerCase{"DoubleSlashGetsIndex", "GET", "//robots.txt", 200, std::string(kHtml), "", "",
                    true},
        HandlerCase{"FileWithTrailingSlashGetsIndex", "GET", "/robots.txt/", 200,
                    std::string(kHtml), "", "", true},
        HandlerCase{"Png", "GET", "/favicon.png", 200, "image/png", "", "-"},
        HandlerCase{"NestedFile", "GET", "/icons/icon-192.png", 200, "image/png", "", "-"},
        HandlerCase{"UnknownExtensionIsSniffed", "GET", "/unknown.dat", 200, kPlain, "",
                    "plain words"},
        HandlerCase{"EmptyFile", "GET", "/empty.bin", 200, kPlain, "", ""}),
    [](const auto& info) { return info.param.name; });

// A plain TEST may share this name with the fixture class: the table rows run under
// "Web/ServingRules", so googletest sees two separate suites. A filter for one does not select the
// other.
TEST(ServingRules, HeadKeepsTheLengthOfTheBody) {
  http::ResponseRecorder w = Serve("HEAD", "/_app/immutable/entry/start.js");
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Length"), "200");
  EXPECT_EQ(w.body(), "");
}

// The header tells browsers to keep to the declared text/plain and not to guess a type from the
// body.
TEST(ServingRules, ApiNotFoundIsMarkedNoSniff) {
  http::ResponseRecorder w = Serve("GET", "/api/v1/unknown");
  EXPECT_EQ(w.headers().Get("X-Content-Type-Options"), "nosniff");
}

// One request for the 200-byte script with its range headers. The headers are a list so that a row
// can send several, such as Range together with If-Range.
struct RangeCase {
  std::string name;
  std::string method;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string content_range;  // "" when none is expected
  std::string body;           // "-" skips the check
  // The handler sets the immutable value from the path before the range is looked at. Rows
  // answered with 416 expect "" here, which means the value has to be taken off again; otherwise
  // caches could keep the error for a year.
  std::string cache_control = std::string(kImmutable);
};

class Ranges : public ::testing::TestWithParam<RangeCase> {};

TEST_P(Ranges, Answer) {
  const RangeCase& c = GetParam();
  http::Headers headers;
  for (const auto& [k, v] : c.headers) headers.Add(k, v);
  http::ResponseRecorder w = Serve(c.method, "/_app/immutable/entry/start.js", headers);
  EXPECT_EQ(w.code(), c.status);
  EXPECT_EQ(w.headers().Get("Content-Range"), c.content_range);
  EXPECT_EQ(w.headers().Get("Cache-Control"), c.cache_control);
  if (c.body != "-") {
    EXPECT_EQ(w.body(), c.body);
  }
  // Checked for single ranges with a body: the length is that of the part and not of the file, and
  // the type stays that of the script. A 206 to HEAD has no body to measure.
  if (c.status == 206 && c.method != "HEAD") {
    EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(w.body().size()));
    EXPECT_EQ(w.headers().Get("Content-Type"), kJs);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Web, Ranges,
    ::testing::Values(
        RangeCase{"First100",
                  "GET",
                  {{"Range", "bytes=0-99"}},
                  206,
                  "bytes 0-99/200",
                  Script().substr(0, 100)},
        RangeCase{"Suffix", "GET", {{"Range", "bytes=-5"}}, 206, "bytes 195-199/200", "56789"},
        RangeCase{"SuffixLongerThanFile",
                  "GET",
                  {{"Range", "bytes=-500"}},
                  206,
                  "bytes 0-199/200",
                  Script()},
        RangeCase{"OpenEnd", "GET", {{"Range", "bytes=195-"}}, 206, "bytes 195-199/200", "56789"},
        RangeCase{
            "EndCutToFile", "GET", {{"Range", "bytes=198-1000"}}, 206, "bytes 198-199/200", "89"},
        RangeCase{"BlanksAroundRange",
                  "GET",
                  {{"Range", "bytes= 10 - 11 "}},
                  206,
                  "bytes 10-11/200",
                  "01"},
        RangeCase{"HeadWithRange", "HEAD", {{"Range", "bytes=0-9"}}, 206, "bytes 0-9/200", ""},
        RangeCase{"PostWithRange", "POST", {{"Range", "bytes=0-1"}}, 206, "bytes 0-1/200", "01"},
        RangeCase{"PastTheEnd",
                  "GET",
                  {{"Range", "bytes=200-"}},
                  416,
                  "bytes */200",
                  "invalid range: failed to overlap\n",
                  ""},
        RangeCase{"ZeroSuffix", "GET", {{"Range", "bytes=-0"}}, 416, "bytes */200", "-", ""},
        RangeCase{"Malformed", "GET", {{"Range", "bytes=abc"}}, 416, "", "invalid range\n", ""},
        RangeCase{"StartAfterEnd", "GET", {{"Range", "bytes=9-5"}}, 416, "", "invalid range\n", ""},
        RangeCase{"OtherUnit", "GET", {{"Range", "items=0-5"}}, 416, "", "invalid range\n", ""},
        RangeCase{"SignedNumber", "GET", {{"Range", "bytes=+1-5"}}, 416, "", "invalid range\n", ""},
        RangeCase{"OverlapsAddingUpPastTheFile",
                  "GET",
                  {{"Range", "bytes=0-199,0-199"}},
                  200,
                  "",
                  Script()},
        RangeCase{"IfRangeGivesWholeFile",
                  "GET",
                  {{"Range", "bytes=0-9"}, {"If-Range", "Wed, 21 Oct 2015 07:28:00 GMT"}},
                  200,
                  "",
                  Script()},
        RangeCase{"EmptyRangeSetGivesWholeFile", "GET", {{"Range", "bytes="}}, 200, "", Script()}),
    [](const auto& info) { return info.param.name; });

TEST(Ranges, SeveralRangesAnswerMultipart) {
  http::Headers headers;
  // The first byte and the last two: offset 0 holds "0", and the suffix becomes 198-199, which
  // holds "89".
  headers.Set("Range", "bytes=0-0,-2");
  http::ResponseRecorder w = Serve("GET", "/_app/immutable/entry/start.js", headers);
  ASSERT_EQ(w.code(), 206);
  std::string type = w.headers().Get("Content-Type");
  constexpr std::string_view kPrefix = "multipart/byteranges; boundary=";
  ASSERT_THAT(type, StartsWith(std::string(kPrefix)));
  // The boundary is chosen by the server, so it is read from the header and the expected body is
  // built around it.
  std::string boundary = type.substr(kPrefix.size());
  EXPECT_GE(boundary.size(), 16u);
  // The first delimiter has no line break before it, the later ones do, and the closing one ends
  // in two more dashes. The comparison is byte for byte, so the order of the part headers matters
  // too.
  std::string want = "--" + boundary + "\r\nContent-Range: bytes 0-0/200\r\nContent-Type: " + kJs +
                     "\r\n\r\n0" + "\r\n--" + boundary +
                     "\r\nContent-Range: bytes 198-199/200\r\nContent-Type: " + kJs + "\r\n\r\n89" +
                     "\r\n--" + boundary + "--\r\n";
  EXPECT_EQ(w.body(), want);
  EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(want.size()));
  // In a multipart answer the ranges are stated inside the parts; one at the top would describe a
  // single range.
  EXPECT_FALSE(w.headers().Has("Content-Range"));
}

// An empty file has no byte at offset 0, so "bytes=0-" could not be satisfied; the answer is the
// plain 200 and not a 416.
TEST(Ranges, EmptyFileIgnoresRange) {
  http::Headers headers;
  headers.Set("Range", "bytes=0-");
  http::ResponseRecorder w = Serve("GET", "/empty.bin", headers);
  EXPECT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Length"), "0");
}

// One conditional header sent for "/robots.txt" and the status it should lead to.
struct ConditionalCase {
  std::string name;
  std::string method;
  std::string header;
  std::string value;
  int status;
};

class Conditionals : public ::testing::TestWithParam<ConditionalCase> {};

TEST_P(Conditionals, Answer) {
  const ConditionalCase& c = GetParam();
  http::Headers headers;
  headers.Set(c.header, c.value);
  http::ResponseRecorder w = Serve(c.method, "/robots.txt", headers);
  EXPECT_EQ(w.code(), c.status);
  // Both 304 and 412 go out without a body, so a Content-Type would describe nothing.
  if (c.status != 200) {
    EXPECT_EQ(w.body(), "");
    EXPECT_FALSE(w.headers().Has("Content-Type"));
  }
}

// The files have neither a date nor a tag, which decides the rows. Date conditions have nothing to
// compare with and are ignored, even with a date far in the future. A listed tag cannot match, so
// If-None-Match lets the request through and If-Match fails with 412. The wildcard matches because
// the file exists: under If-None-Match that means 304 for GET but 412 for POST.
INSTANTIATE_TEST_SUITE_P(
    Web, Conditionals,
    ::testing::Values(
        ConditionalCase{"ModifiedSinceNeverGives304", "GET", "If-Modified-Since",
                        "Wed, 21 Oct 2099 07:28:00 GMT", 200},
        ConditionalCase{"UnmodifiedSinceIsIgnored", "GET", "If-Unmodified-Since",
                        "Wed, 21 Oct 1999 07:28:00 GMT", 200},
        ConditionalCase{"NoneMatchTagPasses", "GET", "If-None-Match", "\"abc\"", 200},
        ConditionalCase{"NoneMatchWildcardIsNotModified", "GET", "If-None-Match", "*", 304},
        ConditionalCase{"NoneMatchWildcardOnPostFails", "POST", "If-None-Match", "*", 412},
        ConditionalCase{"MatchWildcardPasses", "GET", "If-Match", "*", 200},
        ConditionalCase{"MatchTagFails", "GET", "If-Match", "\"abc\", W/\"x\"", 412}),
    [](const auto& info) { return info.param.name; });

// A build with compressed copies beside the text assets.
const embed::Tree& CompressedTree() {
  static const std::string script = Script();
  // The copies hold marker texts and not real compressed data. The handler sends them as they are,
  // so the body shows which entry was chosen. "0.js" and the index page have only a gzip copy.
  static const embed::File files[] = {
      {"_app/immutable/entry/start.js", script},
      {"_app/immutable/entry/start.js.br", "BR-BYTES"},
      {"_app/immutable/entry/start.js.gz", "GZ-BYTES"},
      {"_app/immutable/nodes/0.js", "plain only"},
      {"_app/immutable/nodes/0.js.gz", "GZ-NODE"},
      {"index.html", kIndex},
      {"index.html.gz", "GZ-INDEX"},
  };
  static const embed::Tree tree(files, std::size(files));
  return tree;
}

// One request for an entry that has a compressed copy. `content_type` is the type of the original
// file, since the coding is reported separately.
struct EncodingCase {
  std::string name;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;
  int status;
  std::string encoding;  // "" when the file goes as it is
  std::string body;
  std::string content_type;
};

class Encodings : public ::testing::TestWithParam<EncodingCase> {};

TEST_P(Encodings, Answer) {
  // Serve cannot be used here because it is tied to TestTree. This handler is built once and
  // shared by the rows.
  static const http::Handler handler = NewHandler(CompressedTree()).value();
  const EncodingCase& c = GetParam();
  http::Headers headers;
  for (const auto& [k, v] : c.headers) headers.Add(k, v);
  http::Request r = http::MakeRequest("GET", c.target, {}, std::move(headers));
  http::ResponseRecorder w;
  handler(r, w);
  EXPECT_EQ(w.code(), c.status);
  EXPECT_EQ(w.headers().Get("Content-Encoding"), c.encoding);
  EXPECT_EQ(w.body(), c.body);
  EXPECT_EQ(w.headers().Get("Content-Type"), c.content_type);
  // The length is that of the bytes sent: 8 for "BR-BYTES", although the script itself has 200.
  EXPECT_EQ(w.headers().Get("Content-Length"), std::to_string(c.body.size()));
  // Every answer of a file with a compressed copy depends on the header.
  EXPECT_EQ(w.headers().Get("Vary"), "Accept-Encoding");
}

// The server's order decides between accepted codings, so br wins even when the client lists it
// last. "br;q=0" refuses br and leaves gzip, and an accepted br without a copy falls through to
// gzip as well. With a Range the file itself is cut, since offsets into a compressed copy would
// mean other bytes; Vary is still expected, because a copy exists.
INSTANTIATE_TEST_SUITE_P(
    Web, Encodings,
    ::testing::Values(
        EncodingCase{"BrotliFirst",
                     "/_app/immutable/entry/start.js",
                     {{"Accept-Encoding", "gzip, deflate, br"}},
                     200,
                     "br",
                     "BR-BYTES",
                     kJs},
        EncodingCase{"GzipWithoutBrotli",
                     "/_app/immutable/entry/start.js",
                     {{"Accept-Encoding", "gzip, deflate"}},
                     200,
                     "gzip",
                     "GZ-BYTES",
                     kJs},
        EncodingCase{"BrotliRefused",
                     "/_app/immutable/entry/start.js",
                     {{"Accept-Encoding", "br;q=0, gzip"}},
                     200,
                     "gzip",
                     "GZ-BYTES",
                     kJs},
        EncodingCase{
            "NothingAccepted", "/_app/immutable/entry/start.js", {}, 200, "", Script(), kJs},
        EncodingCase{"OnlyGzipCopy",
                     "/_app/immutable/nodes/0.js",
                     {{"Accept-Encoding", "br, gzip"}},
                     200,
                     "gzip",
                     "GZ-NODE",
                     kJs},
        EncodingCase{"RangeGetsTheFileItself",
                     "/_app/immutable/entry/start.js",
                     {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-9"}},
                     206,
                     "",
                     "0123456789",
                     kJs},
        EncodingCase{"IndexPage",
                     "/",
                     {{"Accept-Encoding", "gzip"}},
                     200,
                     "gzip",
                     "GZ-INDEX",
                     std::string(kHtml)},
        EncodingCase{"ClientRouteGetsCompressedIndex",
                     "/tables/abc",
                     {{"Accept-Encoding", "gzip"}},
                     200,
                     "gzip",
                     "GZ-INDEX",
                     std::string(kHtml)}),
    [](const auto& info) { return info.param.name; });

// TestTree holds no ".br" or ".gz" entries, so the answer does not depend on Accept-Encoding and
// caches need not keep it apart.
TEST(Encodings, FileWithoutCopyHasNoVary) {
  http::Headers headers;
  headers.Set("Accept-Encoding", "gzip");
  http::ResponseRecorder w = Serve("GET", "/robots.txt", headers);
  EXPECT_FALSE(w.headers().Has("Vary"));
  EXPECT_FALSE(w.headers().Has("Content-Encoding"));
}

TEST(NewHandler, RefusesTreeWithoutIndexPage) {
  static const embed::File files[] = {{"robots.txt", "x"}};
  // A local tree is enough here: creation fails, so no handler is left holding a reference to it.
  // The 1 is the number of files.
  embed::Tree tree(files, 1);
  Result<http::Handler> handler = NewHandler(tree);
  ASSERT_FALSE(handler.ok());
  EXPECT_THAT(handler.status().message(), StartsWith("web: dist not embedded correctly: "));
}

// The tree compiled into this binary: the application's build, or the
// stand-in page of builds without it. Both must keep the shape the server
// and the Content-Security-Policy rely on.
TEST(EmbeddedTree, ServesItsIndexPageWithTwoHashedInlineScripts) {
  // Without an index page in the embedded tree this call ends the whole process, so the test
  // program would stop here instead of reporting one failed test.
  http::Handler handler = Handler();
  // No file has this path, so the index page answers as it would for a client-side route.
  http::Request r = http::MakeRequest("GET", "/some/client/route");
  http::ResponseRecorder w;
  handler(r, w);
  ASSERT_EQ(w.code(), 200);
  EXPECT_EQ(w.headers().Get("Content-Type"), kHtml);
  const std::string& page = w.body();

  // Only bare script elements run inline; one with attributes would need its
  // own hash (or be refused by the policy).
  EXPECT_EQ(page.find("<script "), std::string::npos);
  std::vector<std::string> hashes = InlineScriptHashes();
  ASSERT_EQ(hashes.size(), 2u);
  // The hashes obtained without an argument must equal those computed from the page just served; a
  // difference would make a policy built from them refuse the scripts.
  EXPECT_EQ(hashes, InlineScriptHashes(page));
  for (const std::string& hash : hashes) {
    EXPECT_THAT(hash, StartsWith("sha256-"));
    // The prefix "sha256-" has 7 characters, and the 32 bytes of a SHA-256 digest take 44 in
    // base64, padding included.
    EXPECT_EQ(hash.size(), 7u + 44u);
  }

  size_t theme = page.find("<script>");
  // Searching from one character past the first match finds the second element. The theme script
  // has to come first in the page and the start script second.
  size_t start = page.find("<script>", theme + 1);
  ASSERT_NE(start, std::string::npos);
  // The piece keeps its opening tag and stops before the closing one, which does no harm to the
  // substring searches below.
  std::string theme_script = page.substr(theme, page.find("</script>", theme) - theme);
  std::string start_script = page.substr(start, page.find("</script>", start) - start);
  EXPECT_THAT(theme_script, HasSubstr("oxvane-theme"));

  // The start script imports the entry modules (one bundle, or the two entries
  // of a split build), and each is served.
  std::vector<std::string> entries;
  for (size_t at = start_script.find("import(\""); at != std::string::npos;
       at = start_script.find("import(\"", at + 1)) {
    // `import("` is 8 characters long, so `from` is the first character of the path, and the path
    // runs up to the next quote.
    size_t from = at + 8;
    entries.push_back(start_script.substr(from, start_script.find('"', from) - from));
  }
  // Without this check an empty list would skip the loop below and the test would pass with no
  // entry requested.
  ASSERT_GE(entries.size(), 1u) << start_script;
  for (const std::string& entry : entries) {
    // The page is served under arbitrary client routes, so the paths must start at the root; a
    // relative one would resolve against the current route.
    EXPECT_THAT(entry, StartsWith("/_app/immutable/"));
    http::Request er = http::MakeRequest("GET", entry);
    http::ResponseRecorder ew;
    handler(er, ew);
    EXPECT_EQ(ew.code(), 200) << entry;
    // Status and Cache-Control alone would not show that the entry exists, because a missing name
    // under this prefix gets the index page with the same two values. The script type tells them
    // apart, as the index page is sent as text/html.
    EXPECT_EQ(ew.headers().Get("Content-Type"), kJs) << entry;
    EXPECT_EQ(ew.headers().Get("Cache-Control"), kImmutable) << entry;
  }
}

}  // namespace
}  // namespace oxvane::web
