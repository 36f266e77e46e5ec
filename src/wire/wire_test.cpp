/*
 * Runs the JSON reader and writers against made-up requests and a recorder, checking exact bytes,
 * statuses and field values. Decode plays the part of a handler: it reads a body with
 * ReadJSONBody, calls a getter for each field of Record and tests ok() at the end. Tests that need
 * the error body, the size cap or the other getters call ReadJSONBody directly.
 */
#include <gtest/gtest.h>

#include "lib/http/testing.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::wire {
namespace {

using http::MakeRequest;
using http::ResponseRecorder;

TEST(WriteJSONTest, CanonicalBodyTypeAndLineFeed) {
  ResponseRecorder w;
  // Set beforehand to show that WriteJSON replaces the type: the check below must find one value,
  // not two.
  w.Header().Set("Content-Type", "text/html; charset=utf-8");
  json::Object v;
  v["b"] = "<x & y>";
  v["a"] = json::Array{};
  v["c"] = nullptr;
  WriteJSON(w, 201, v);
  EXPECT_EQ(w.code(), 201);
  EXPECT_EQ(w.headers().Values("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(w.body(), "{\"a\":[],\"b\":\"\\u003cx \\u0026 y\\u003e\",\"c\":null}\n");
}

TEST(WriteErrorTest, ExactlyCodeAndMessage) {
  ResponseRecorder w;
  WriteError(w, 404, "not_found", "table not found");
  EXPECT_EQ(w.code(), 404);
  EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
  EXPECT_EQ(w.body(), "{\"error\":{\"code\":\"not_found\",\"message\":\"table not found\"}}\n");
}

// Mixes plain and optional outputs: for an absent field the plain ones keep the defaults given
// here, while the optional ones become nullopt.
struct Record {
  std::string email;
  std::optional<std::string> name;
  bool admin = false;
  std::optional<int64_t> limit;
  std::vector<std::string> tags;
};

// Decodes a body the way a handler does; nullopt when it would answer 400.
std::optional<Record> Decode(std::string_view body, int* status = nullptr) {
  auto req = MakeRequest("POST", "/x", std::string(body));
  ResponseRecorder w;
  auto fields = ReadJSONBody(req, 1 << 20);
  if (!fields.ok()) WriteFailure(w, fields.status());
  // Zero means the reader accepted the body; a field of the wrong type shows up only afterwards,
  // as nullopt with the status still 0.
  if (status) *status = fields.ok() ? 0 : w.code();
  if (!fields.ok()) return std::nullopt;
  Record r;
  fields->Get("email", &r.email);
  fields->Get("name", &r.name);
  fields->Get("admin", &r.admin);
  fields->Get("limit", &r.limit);
  fields->Get("tags", &r.tags);
  if (!fields->ok()) return std::nullopt;
  return r;
}

TEST(JsonBodyTest, FieldsByExactThenCaseInsensitiveKey) {
  // `email` has an exact key, which beats the earlier EMAIL; `name` and `admin` are found only by
  // ignoring case.
  auto r = Decode(R"({"EMAIL":"a@b","email":"exact","Name":"N","Admin":true,"extra":{"x":1},
                      "limit":25,"tags":["x",null,"y"]})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->email, "exact");
  EXPECT_EQ(r->name, "N");
  EXPECT_TRUE(r->admin);
  EXPECT_EQ(r->limit, 25);
  EXPECT_EQ(r->tags, (std::vector<std::string>{"x", "", "y"}));

  r = Decode(R"({"eMaiL":"first","EMAIL":"last"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->email, "last");
}

TEST(JsonBodyTest, AbsentAndNullLeaveFieldsEmpty) {
  for (const char* body :
       {"null", "{}", R"({"email":null,"name":null,"limit":null})", " \n null \n"}) {
    auto r = Decode(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->email, "") << body;
    EXPECT_FALSE(r->name.has_value()) << body;
    EXPECT_FALSE(r->limit.has_value()) << body;
  }
}

TEST(JsonBodyTest, OnlyTheFirstValueIsRead) {
  // Whatever follows the first value is not read, be it a second value, text
  // or a broken fragment.
  for (const char* body : {R"({"email":"a@b.c"} trailing)", R"({"email":"a@b.c"}{"email":"x"})",
                           "{\"email\":\"a@b.c\"}\n{", R"(  {"email":"a@b.c"}   ]]])"}) {
    auto r = Decode(body);
    ASSERT_TRUE(r) << body;
    EXPECT_EQ(r->email, "a@b.c") << body;
  }
  // null followed by anything is still "no fields".
  auto r = Decode("null {\"email\":\"x\"}");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->email, "");
}

TEST(JsonBodyTest, InvalidBodiesAnswer400) {
  // 1.5 and 1e3 are refused for `limit` because a fraction or an exponent makes them no integer.
  // The last body fails although an object follows, since its first value is not JSON.
  for (const char* body :
       {"", "   ", "{", "{\"email\":}", "[1,2]", "\"text\"", "42", "true", R"({"email":1})",
        R"({"admin":"yes"})", R"({"limit":1.5})", R"({"limit":1e3})", R"({"limit":"5"})",
        R"({"tags":"x"})", R"({"tags":[1]})", R"({"email":"x")", R"(trailing {"email":"x"})"}) {
    int status = 0;
    EXPECT_FALSE(Decode(body, &status)) << body;
    // A body such as {"email":1} parses, so Decode fails at ok() and leaves the status at 0; only
    // bodies refused by ReadJSONBody have a status to compare.
    if (status != 0) {
      EXPECT_EQ(status, 400) << body;
    }
  }
  auto req = MakeRequest("POST", "/x", "{");
  ResponseRecorder w;
  auto fields = ReadJSONBody(req, 100);
  ASSERT_FALSE(fields.ok());
  WriteFailure(w, fields.status());
  EXPECT_EQ(w.code(), 400);
  EXPECT_EQ(w.body(),
            "{\"error\":{\"code\":\"invalid_body\",\"message\":\"request body is not valid "
            "JSON\"}}\n");
}

TEST(JsonBodyTest, CapAppliesWhateverTheContentType) {
  // The text alone is 3 MiB, above both caps tried on it: 2 << 20 with a known length and 1 << 20
  // with an unknown one.
  std::string body = "{\"email\":\"" + std::string(3 << 20, 'a') + "\"}";
  auto req = MakeRequest("POST", "/x", body, {{"Content-Type", "multipart/form-data; b=x"}});
  ResponseRecorder w;
  auto too_large = ReadJSONBody(req, 2 << 20);
  ASSERT_FALSE(too_large.ok());
  WriteFailure(w, too_large.status());
  EXPECT_EQ(w.code(), 413);
  EXPECT_EQ(w.body(),
            "{\"error\":{\"code\":\"body_too_large\",\"message\":\"request body exceeds 2 "
            "MB\"}}\n");

  // Unknown length (chunked) is cut at the cap as well.
  auto chunked = MakeRequest("POST", "/x");
  chunked.SetBody(http::StringBody(body), -1);
  auto fields = ReadJSONBody(chunked, 1 << 20);
  ASSERT_FALSE(fields.ok());
  EXPECT_TRUE(fields.status().Is(kBodyTooLarge));

  // The request's own tighter limit counts too.
  auto limited = MakeRequest("POST", "/x", "{\"email\":\"abcdef\"}");
  // The body is 18 bytes, far under the 1 MiB cap passed below, so the refusal must come from this
  // limit of 5.
  limited.LimitBody(5);
  EXPECT_TRUE(ReadJSONBody(limited, 1 << 20).status().Is(kBodyTooLarge));
}

TEST(JsonBodyTest, TypedGettersAndNestedRecords) {
  auto req = MakeRequest("POST", "/x",
                         R"({"n":7,"big":18446744073709551615,"d":2,"f":0.5,"m":{"a":"1","b":null},
                             "sub":{"Inner":"v"},"raw":[1,{"k":true}],"nul":null})");
  auto fields = ReadJSONBody(req, 1 << 20);
  ASSERT_TRUE(fields.ok());
  int n = 0;
  EXPECT_TRUE(fields->Get("n", &n));
  EXPECT_EQ(n, 7);
  int64_t big = 0;
  EXPECT_FALSE(fields->Get("big", &big));  // does not fit
  // The failure stays recorded for the rest of the test, yet the getters that follow still convert
  // and return true for their own fields.
  EXPECT_FALSE(fields->ok());
  double d = 0;
  EXPECT_TRUE(fields->Get("d", &d));
  EXPECT_EQ(d, 2.0);
  EXPECT_TRUE(fields->Get("f", &d));
  EXPECT_EQ(d, 0.5);
  std::map<std::string, std::string> m;
  EXPECT_TRUE(fields->Get("m", &m));
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "1"}, {"b", ""}}));
  // The key is written Inner and asked for as `inner`: a nested record ignores case just as its
  // parent does.
  BodyFields sub;
  EXPECT_TRUE(fields->Get("sub", &sub));
  std::string inner;
  EXPECT_TRUE(sub.Get("inner", &inner));
  EXPECT_EQ(inner, "v");
  std::optional<json::Value> raw;
  EXPECT_TRUE(fields->Get("raw", &raw));
  ASSERT_TRUE(raw.has_value());
  EXPECT_EQ(json::Write(*raw), "[1,{\"k\":true}]");
  // `raw` still holds the array from above; a null field must reset it to nullopt, not leave it.
  EXPECT_TRUE(fields->Get("nul", &raw));
  EXPECT_FALSE(raw.has_value());
  // Find returns a pointer to the null value, while Has treats null like an absent field.
  EXPECT_NE(fields->Find("nul"), nullptr);
  EXPECT_FALSE(fields->Has("nul"));
  EXPECT_TRUE(fields->Has("n"));
  EXPECT_EQ(fields->Find("missing"), nullptr);
}

}  // namespace
}  // namespace oxvane::wire
