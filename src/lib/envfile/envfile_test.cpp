/*
 * Checks the env file reader from text to entries and from file to process environment. Two
 * table-driven tests call Parse and compare the entries, or the exact error text with its line
 * number. The EnvfileLoadTest cases call Load on paths in a temporary directory and judge the
 * returned status and the real environment. That environment is shared by the whole test process,
 * so the fixture clears its own names before and after each test.
 */
#include "lib/envfile/envfile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include "testing/temp_dir.h"

namespace oxvane::envfile {
namespace {

using Entries = std::vector<Entry>;

TEST(EnvfileParseTest, AcceptedSyntax) {
  struct Case {
    const char* name;
    std::string content;
    Entries want;
  } cases[] = {
      {"empty", "", {}},
      {"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
      {"no final newline", "A=1", {{"A", "1"}}},
      {"crlf", "A=1\r\nB=2\r\n", {{"A", "1"}, {"B", "2"}}},
      {"comments and blank lines", "# c\n\n  # indented\nA=1\n", {{"A", "1"}}},
      {"export prefix", "export A=1\nexport\tB=2\n", {{"A", "1"}, {"B", "2"}}},
      {"variable named export", "export=1\n", {{"export", "1"}}},
      {"blanks around equals", "  A  =  padded value  \n", {{"A", "padded value"}}},
      {"empty value", "A=\nB=\"\"\n", {{"A", ""}, {"B", ""}}},
      {"inline comment", "A=1 # note\nB=a#b\n", {{"A", "1"}, {"B", "a#b"}}},
      {"equals in value", "A=x=y==\n", {{"A", "x=y=="}}},
      {"single quoted literal", "A='x \\n $B # y'\n", {{"A", "x \\n $B # y"}}},
      {"double quoted escapes",
       "A=\"l1\\nl2\\t\\\"q\\\" \\\\ \\$ \\z\"\n",
       {{"A", "l1\nl2\t\"q\" \\ $ \\z"}}},
      {"comment after quote", "A=\"v\"  # c\n", {{"A", "v"}}},
      {"multi-line quoted", "A=\"one\ntwo\"\nB=3\n", {{"A", "one\ntwo"}, {"B", "3"}}},
      {"quote inside unquoted", "A=it's\n", {{"A", "it's"}}},
      {"byte order mark",
       "\xEF\xBB\xBF"
       "A=1\n",
       {{"A", "1"}}},
      {"dotted name", "a.b_C9=1\n", {{"a.b_C9", "1"}}},
      {"base64 key",
       "APP_ENCRYPTION_KEY=q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA=\n",
       {{"APP_ENCRYPTION_KEY", "q83vEjRWeJCrze8SNFZ4kKvN7xI0VniQq83vEjRWeJA="}}},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.content);
    // Stops the test on a failed parse, because the next line reads the entries out of `r`; the
    // row name tells which input broke.
    ASSERT_TRUE(r.ok()) << c.name << ": " << r.status().message();
    EXPECT_EQ(*r, c.want) << c.name;
  }
}

// The row with a NUL byte passes its length, 10, since building the string from a plain char
// pointer would stop at the NUL.
TEST(EnvfileParseTest, RejectedSyntaxNamesTheLine) {
  struct Case {
    std::string content, want;
  } cases[] = {
      {"A=1\njust words\n", "line 2: expected \"=\" after just"},
      {"=1\n", "line 1: expected a variable name"},
      {"1A=1\n", "line 1: expected a variable name"},
      {"A-B=1\n", "line 1: expected \"=\" after A"},
      {"A=1\nB=\"open\nC=2\n", "line 2: unterminated quoted value"},
      {"A='x' y\n", "line 1: unexpected text after the closing quote"},
      {std::string("A=1\nB=x\0y\n", 10), "line 2: unexpected NUL byte"},
  };
  for (const auto& c : cases) {
    auto r = Parse(c.content);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.status().message(), c.want);
  }
}

class EnvfileLoadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A name used by a test must be in this list, or its value leaks into later tests and makes
    // them skip it as present.
    for (const char* k : {"OXV_T_A", "OXV_T_B", "OXV_T_C", "OXV_T_EMPTY"}) ::unsetenv(k);
  }
  void TearDown() override { SetUp(); }
  std::string Write(const std::string& content) {
    std::string path = dir_.File("test.env");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Load opens it.
    std::ofstream(path, std::ios::binary) << content;
    return path;
  }
  static std::string Get(const char* k) {
    const char* v = std::getenv(k);
    // The marker keeps an absent variable apart from one that is set to an empty value.
    return v ? v : "<unset>";
  }
  testing::TempDir dir_;
};

TEST_F(EnvfileLoadTest, SetsOnlyVariablesAbsentFromTheEnvironment) {
  ::setenv("OXV_T_A", "from-env", 1);
  ::setenv("OXV_T_EMPTY", "", 1);
  // OXV_T_B comes twice and is absent beforehand, so both assignments are made and the later one
  // stays.
  std::string path = Write("OXV_T_A=file\nOXV_T_B=file-b\nOXV_T_EMPTY=file\nOXV_T_B=later\n");
  ASSERT_TRUE(Load(path).ok());
  EXPECT_EQ(Get("OXV_T_A"), "from-env");
  EXPECT_EQ(Get("OXV_T_EMPTY"), "");  // present though empty: never overridden
  EXPECT_EQ(Get("OXV_T_B"), "later");
}

TEST_F(EnvfileLoadTest, UnparsableFileSetsNothing) {
  // Two good lines come before the broken one, so setting variables while still parsing would show
  // up below.
  std::string path = Write("OXV_T_A=1\nOXV_T_B=2\nbroken line\nOXV_T_C=3\n");
  Status s = Load(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "line 3: expected \"=\" after broken");
  EXPECT_EQ(Get("OXV_T_A"), "<unset>");
  EXPECT_EQ(Get("OXV_T_B"), "<unset>");
}

TEST_F(EnvfileLoadTest, ReadFailuresAreDistinguished) {
  std::string missing = dir_.File("missing.env");
  Status s = Load(missing);
  EXPECT_TRUE(s.Is(kErrNotExist));
  EXPECT_EQ(s.message(), "open " + missing + ": No such file or directory");

  Status dir = Load(dir_.path());  // a directory opens but cannot be read
  EXPECT_FALSE(dir.ok());
  EXPECT_FALSE(dir.Is(kErrNotExist));
  EXPECT_EQ(dir.message(), "read " + dir_.path() + ": Is a directory");
}

}  // namespace
}  // namespace oxvane::envfile
