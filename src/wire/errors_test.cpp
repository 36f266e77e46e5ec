/*
 * Checks the error catalogue and the way a failed Status becomes an HTTP answer. One test walks
 * the live and retired entries in memory, and another scans the source tree for entries declared
 * elsewhere, which that walk could not see. The rest build a Status with Fail, pass it through
 * Wrap or WriteFailure, and check that the entry behind it still decides status, code and message.
 * The scan needs OXVANE_SOURCE_DIR in the environment, naming the directory that holds src.
 */
#include "wire/errors.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "lib/http/testing.h"
#include "wire/write.h"

namespace oxvane::wire {
namespace {

// Live and retired codes together: a retired code is never given again.
TEST(CatalogueTest, EveryCodeOnceWithValidStatuses) {
  // Both loops below share this set, so a live code equal to a retired one fails just as two equal
  // live codes do.
  std::set<std::string_view> codes;
  const std::regex snake("[a-z][a-z0-9]*(_[a-z0-9]+)*");
  auto check = [&](const ApiError& e) {
    EXPECT_TRUE(codes.insert(e.code()).second) << "code declared twice: " << e.code();
    EXPECT_TRUE(std::regex_match(std::string(e.code()), snake)) << e.code();
    EXPECT_GE(e.status(), 400) << e.code();
    EXPECT_LT(e.status(), 600) << e.code();
    // WriteFailure falls back to the usual status without asking Allows again, so the two must
    // agree here.
    EXPECT_TRUE(e.Allows(e.status()));
  };
  for (const ApiError* e : kCatalogue) check(*e);
  for (const ApiError& e : kRetired) check(e);
  EXPECT_TRUE(codes.contains("not_found"));
  EXPECT_TRUE(codes.contains("encode_failed"));  // retired
}

// errors.inc is the one place an entry is declared, so kCatalogue holds them
// all; an ApiError constant declared in any other file of the tree would
// escape the checks above.
TEST(CatalogueTest, NoEntryDeclaredOutsideTheList) {
  const char* root = std::getenv("OXVANE_SOURCE_DIR");
  ASSERT_NE(root, nullptr);
  const std::filesystem::path src = std::filesystem::path(root) / "src";
  ASSERT_TRUE(std::filesystem::is_directory(src)) << src;
  const std::regex decl(R"re(constexpr\s+(wire::)?ApiError\s+k\w+\s*[{(=])re");
  int files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(src)) {
    const std::string ext = entry.path().extension().string();
    if (!entry.is_regular_file() || (ext != ".h" && ext != ".cpp")) continue;
    std::ifstream in(entry.path());
    std::stringstream text;
    text << in.rdbuf();
    const std::string body = text.str();
    // The plain search for the type's name comes first, so the slower regex runs only on files
    // that mention it.
    EXPECT_FALSE(body.find("ApiError") != std::string::npos && std::regex_search(body, decl))
        << entry.path() << " declares an ApiError entry";
    ++files;
  }
  // Without this, a src holding no .h or .cpp file would pass with nothing checked.
  EXPECT_GT(files, 0);
}

TEST(WriteFailureTest, CatalogueErrorsCarryTheirStatusCodeAndMessage) {
  struct Case {
    std::string name;
    Status st;
    int status;
    std::string body;
  };
  // The third case asks for a 500 that not_found does not allow and gets 404; the fifth keeps its
  // 502 through Wrap, which only puts "count: " before the message.
  const std::vector<Case> cases = {
      {"usual status", Fail(kNotFound, "user not found"), 404,
       R"({"error":{"code":"not_found","message":"user not found"}})"},
      {"another allowed status", Fail(kQueryFailed, 400, "syntax error"), 400,
       R"({"error":{"code":"query_failed","message":"syntax error"}})"},
      {"a status the code may not take", Fail(kNotFound, 500, "x"), 404,
       R"({"error":{"code":"not_found","message":"x"}})"},
      {"the cause's text", Fail(kLookupFailed, Status::Error("disk <full>")), 500,
       R"({"error":{"code":"lookup_failed","message":"disk \u003cfull\u003e"}})"},
      {"wrapped on the way up", Fail(kCountFailed, 502, "gone").Wrap("count"), 502,
       R"({"error":{"code":"count_failed","message":"count: gone"}})"},
      {"not a catalogue error", Status::Error("unmapped"), 500,
       R"({"error":{"code":"internal_error","message":"unmapped"}})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::ResponseRecorder w;
    WriteFailure(w, c.st);
    EXPECT_EQ(w.code(), c.status);
    EXPECT_EQ(w.headers().Get("Content-Type"), "application/json");
    EXPECT_EQ(w.body(), c.body + "\n");
  }
  http::ResponseRecorder ok;
  // For an OK Status, WriteFailure returns before touching the writer, so the recorder has neither
  // body nor status.
  WriteFailure(ok, Status());
  EXPECT_EQ(ok.body(), "");
  EXPECT_EQ(ok.Status(), 0);
}

TEST(WriteFailureTest, CatalogueKindIsRecognisedLikeASentinel) {
  Status st = Fail(kInvalidBody, "request body is not valid JSON").Wrap("decode");
  EXPECT_TRUE(st.Is(kInvalidBody));
  EXPECT_FALSE(st.Is(kNotFound));
  // Addresses are compared: From gives back the catalogue's own object, still reachable after
  // Wrap.
  EXPECT_EQ(ApiError::From(st.kind()), &kInvalidBody);
  // A plain sentinel of another module is not mistaken for an entry.
  static const ErrorKind kPlain{"plain"};
  EXPECT_EQ(ApiError::From(Status::Of(kPlain).kind()), nullptr);
}

}  // namespace
}  // namespace oxvane::wire
