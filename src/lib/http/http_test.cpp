/*
 * Tests the header list, the escaping functions, status texts, request accessors, body limits and
 * the response recorder, all in memory without sockets. Requests come mostly from MakeRequest,
 * which parses a target and attaches a body much as a received request would have them. Reading
 * consumes a body, so the steps within a body test depend on their order, and cases that must not
 * affect each other use a fresh Request.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/http.h"
#include "lib/http/testing.h"

namespace oxvane::http {
namespace {

using ::testing::ElementsAre;
using ::testing::Pair;

TEST(HeadersTest, CaseInsensitiveAndOrdered) {
  Headers h{{"Content-Type", "a"}, {"X-Multi", "1"}};
  h.Add("x-multi", "2");
  h.Add("Other", "o");
  EXPECT_EQ(h.Get("content-type"), "a");
  // Values come back in arrival order although the two fields were added with different case.
  EXPECT_EQ(h.Values("X-MULTI"), (std::vector<std::string>{"1", "2"}));
  EXPECT_TRUE(h.Has("other"));
  EXPECT_EQ(h.Get("missing"), "");
  h.Set("X-Multi", "3");  // replaces both, keeps the first place
  EXPECT_THAT(h.fields(),
              ElementsAre(Pair("Content-Type", "a"), Pair("X-Multi", "3"), Pair("Other", "o")));
  // A name not yet present goes to the end, after "Other".
  h.Set("New", "n");
  h.Del("CONTENT-TYPE");
  EXPECT_THAT(h.fields(), ElementsAre(Pair("X-Multi", "3"), Pair("Other", "o"), Pair("New", "n")));
}

TEST(EscapeTest, UnescapeAndEscape) {
  // Expected results of the path and the query decoder for one input; they differ only for "a+b".
  // The "%00" row gives an explicit length, since a string built from the bare literal would stop
  // at the zero byte.
  struct Case {
    const char* in;
    std::optional<std::string> path;
    std::optional<std::string> query;
  } cases[] = {
      {"plain", "plain", "plain"},
      {"a%2Fb%20c", "a/b c", "a/b c"},
      {"a+b", "a+b", "a b"},
      {"%e2%82%ac", "\xE2\x82\xAC", "\xE2\x82\xAC"},
      {"%", std::nullopt, std::nullopt},
      {"%4", std::nullopt, std::nullopt},
      {"ab%", std::nullopt, std::nullopt},
      {"%zz", std::nullopt, std::nullopt},
      {"%00", std::string("\0", 1), std::string("\0", 1)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PathUnescape(c.in), c.path) << c.in;
    EXPECT_EQ(QueryUnescape(c.in), c.query) << c.in;
  }
  // The "é" is two bytes in UTF-8, C3 and A9, and each gets its own escape.
  EXPECT_EQ(QueryEscape("a b&c=d/é~_.-"), "a+b%26c%3Dd%2F%C3%A9~_.-");
  // The plus has to be encoded as "%2B", or decoding would turn it into a blank.
  EXPECT_EQ(QueryUnescape(QueryEscape("x y+z%")), "x y+z%");
}

TEST(StatusTextTest, KnownAndUnknown) {
  EXPECT_EQ(StatusText(404), "Not Found");
  EXPECT_EQ(StatusText(413), "Request Entity Too Large");
  EXPECT_EQ(StatusText(431), "Request Header Fields Too Large");
  // An unknown code yields an empty phrase, not an error.
  EXPECT_EQ(StatusText(299), "");
}

TEST(RequestTest, QueryParameters) {
  Request req = MakeRequest("GET", "/x?a=1&b=two+words&a=3&c&d=%zz&e;f=1&=empty&g=%26");
  EXPECT_EQ(req.Query("a"), "1");
  EXPECT_EQ(req.QueryValues("a"), (std::vector<std::string>{"1", "3"}));
  EXPECT_EQ(req.Query("b"), "two words");
  EXPECT_TRUE(req.HasQuery("c"));
  // A parameter without "=" is present with an empty value, so only HasQuery tells it from a
  // missing one.
  EXPECT_EQ(req.Query("c"), "");
  EXPECT_FALSE(req.HasQuery("d"));  // bad escape: pair dropped
  EXPECT_FALSE(req.HasQuery("e"));  // ";" is no separator: pair dropped
  EXPECT_FALSE(req.HasQuery("f"));
  // "=empty" is kept as a pair whose name is empty.
  EXPECT_EQ(req.Query(""), "empty");
  // The split at "&" comes before decoding, so an escaped "&" stays part of the value.
  EXPECT_EQ(req.Query("g"), "&");
  EXPECT_FALSE(req.HasQuery("zzz"));
}

TEST(RequestTest, MakeRequestFillsLikeTheServer) {
  Request req = MakeRequest("PATCH", "/api/v1/a%20b?x=1", "body", {{"X-T", "v"}});
  EXPECT_EQ(req.raw_path, "/api/v1/a%20b");
  EXPECT_EQ(req.path, "/api/v1/a b");
  EXPECT_EQ(req.raw_query, "x=1");
  EXPECT_EQ(req.headers.Get("Host"), "example.com");
  EXPECT_EQ(req.headers.Get("X-T"), "v");
  EXPECT_EQ(req.remote_addr, "192.0.2.1:1234");
  EXPECT_EQ(req.content_length(), 4);
  EXPECT_FALSE(req.ctx.Done());
  EXPECT_EQ(*req.ReadBody(100), "body");
}

TEST(RequestTest, Cookies) {
  Request req = MakeRequest("GET", "/", {},
                            {{"Cookie", "a=1; oxvane_session=tok; bad name=x; q=\"quoted\""},
                             {"Cookie", "empty=; b=2; oxvane_session=second"}});
  EXPECT_EQ(req.Cookie("a"), "1");
  EXPECT_EQ(req.Cookie("oxvane_session"), "tok");
  // The surrounding quotes are not part of the value.
  EXPECT_EQ(req.Cookie("q"), "quoted");
  EXPECT_EQ(req.Cookie("empty"), "");  // present with an empty value
  EXPECT_EQ(req.Cookie("b"), "2");
  EXPECT_EQ(req.Cookie("missing"), std::nullopt);
  EXPECT_EQ(req.Cookie("bad name"), std::nullopt);

  req.RemoveCookie("oxvane_session");
  EXPECT_EQ(req.Cookie("oxvane_session"), std::nullopt);
  // Removal drops both session cookies, one from each line, and rewrites what is left as a single
  // Cookie field. The pair with the invalid name disappears and the quotes around "quoted" are not
  // written back.
  EXPECT_EQ(req.headers.Values("Cookie"), (std::vector<std::string>{"a=1; q=quoted; empty=; b=2"}));

  Request only = MakeRequest("GET", "/", {}, {{"Cookie", "oxvane_session=x"}});
  only.RemoveCookie("oxvane_session");
  // When no cookie remains the field itself goes, instead of staying with an empty value.
  EXPECT_FALSE(only.headers.Has("Cookie"));
}

TEST(RequestTest, BodyLimitCountsFromWhenItIsSet) {
  Request req = MakeRequest("POST", "/", "0123456789");
  char buf[4];
  ASSERT_EQ(*req.ReadSome(buf, 4), 4u);  // before any limit
  req.LimitBody(4);
  EXPECT_EQ(req.body_limit(), 4u);
  req.LimitBody(100);  // raising has no effect
  EXPECT_EQ(req.body_limit(), 4u);
  // Bytes 4 to 7 use up the whole limit of 4; the four read earlier did not count.
  ASSERT_EQ(*req.ReadSome(buf, 4), 4u);
  // Two bytes are still unread, so this has to be an error: a result of 0 would look like the
  // normal end of the body.
  auto over = req.ReadSome(buf, 4);
  ASSERT_FALSE(over.ok());
  EXPECT_TRUE(over.status().Is(kErrBodyTooLarge));

  // A body that ends exactly at the limit reads fine.
  Request exact = MakeRequest("POST", "/", "abc");
  exact.LimitBody(3);
  EXPECT_EQ(*exact.ReadBody(10), "abc");
}

TEST(RequestTest, ReadBodyCaps) {
  // Declared length over the cap fails before reading.
  Request declared = MakeRequest("POST", "/", "0123456789");
  EXPECT_TRUE(declared.ReadBody(5).status().Is(kErrBodyTooLarge));

  // Unknown length is cut when the cap is passed.
  Request unknown = MakeRequest("POST", "/");
  std::string big(100000, 'x');
  unknown.SetBody(StringBody(big), -1);
  // One byte short of the body's 100000, so the cap is hit only at the very end; the next case,
  // with a cap equal to the size, succeeds.
  EXPECT_TRUE(unknown.ReadBody(99999).status().Is(kErrBodyTooLarge));
  Request fits = MakeRequest("POST", "/");
  fits.SetBody(StringBody(big), -1);
  EXPECT_EQ(fits.ReadBody(100000)->size(), 100000u);

  // An understated length does not get past the cap either.
  Request understated = MakeRequest("POST", "/");
  understated.SetBody(StringBody(big), 10);
  EXPECT_TRUE(understated.ReadBody(50).status().Is(kErrBodyTooLarge));

  // A request that never got a body reads as empty.
  Request none;
  EXPECT_EQ(*none.ReadBody(10), "");
}

TEST(ResponseRecorderTest, RecordsLikeTheServer) {
  ResponseRecorder w;
  EXPECT_EQ(w.Status(), 0);
  // code() reports 200 while nothing has been sent, whereas Status() stays 0 until then.
  EXPECT_EQ(w.code(), 200);
  w.Header().Set("Content-Type", "text/plain");
  w.WriteHeader(418);
  // Ignored, because the status can be sent only once; 418 stands.
  w.WriteHeader(500);
  // Comes after WriteHeader, so it must not show up in the recorded headers.
  w.Header().Set("X-Late", "1");
  w.Write("a");
  w.Flush();
  w.Write("b");
  EXPECT_EQ(w.Status(), 418);
  EXPECT_EQ(w.code(), 418);
  EXPECT_EQ(w.headers().Get("Content-Type"), "text/plain");
  EXPECT_FALSE(w.headers().Has("X-Late"));
  EXPECT_EQ(w.body(), "ab");
  EXPECT_TRUE(w.flushed());

  ResponseRecorder implicit;
  implicit.Write("x");
  EXPECT_EQ(implicit.Status(), 200);
}

}  // namespace
}  // namespace oxvane::http
