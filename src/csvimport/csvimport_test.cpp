/*
 * Checks the CSV import functions, mostly through tables of inputs and expected results whose
 * loops add the input to a failure message. The parsing tests go through ParseText, which feeds a
 * string to Parse and so exercises StreamReader::Open and Next as well. Type inference, date
 * matching and cell conversion are called directly. Error texts are compared in full, so rewording
 * a message means changing its case here too.
 */
#include "csvimport/csvimport.h"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace oxvane::csvimport {
namespace {

TEST(DetectDelimiterTest, Table) {
  // In the quoted case two commas sit inside quotes and one semicolon outside, so the semicolon
  // wins. "a;b\tc\td" has one semicolon against two tabs, which shows that the count decides
  // before the order of candidates does.
  const std::vector<std::pair<std::string, char>> cases = {
      {"a;b;c\n", ';'},       {"a,b;c\n", ','},  // tie: the comma
      {"\"x,y,z\";v\n", ';'}, {"single\n", ','}, {"a\tb\tc,d\n", '\t'},
      {"a;b\tc\td\n", '\t'},  {"", ','},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(DetectDelimiter(line), want) << line;
}

// The reader is only borrowed by Parse, but a local one is enough: the stream is read to its end
// before Parse returns, and the result owns its strings.
Result<ParseResult> ParseText(std::string text, int max) {
  StringReader in(std::move(text));
  return Parse(in, max);
}

TEST(ParseTest, HeadersAndSample) {
  // The records are 2 {1, a}, 3 {2}, 4 {3, c, x}, 5 {4, a two-line text} and 6 {5, e}. With a
  // limit of 3 the sample ends at record 4, and the last two are only counted.
  auto r = ParseText("\xEF\xBB\xBF id ; name \n1;a\n2\n\n3;c;x\n\"4\";\"multi\nline\"\n5;e\n", 3);
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->headers, (std::vector<std::string>{"id", "name"}));
  EXPECT_EQ(r->delimiter, ';');
  EXPECT_EQ(r->row_count, 5);
  EXPECT_TRUE(r->rows_truncated);
  ASSERT_EQ(r->rows.size(), 3u);
  // A short record stays as short as it was read; nothing pads it to the header's width.
  EXPECT_EQ(r->rows[1], (std::vector<std::string>{"2"}));
  // The blank line is no record; record 5 spans two lines and counts once.
  EXPECT_EQ(r->ragged_rows, (std::vector<int64_t>{3, 4}));
}

TEST(ParseTest, HeaderOnlyAndNoLimit) {
  auto r = ParseText("a,b\n", 1000);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->row_count, 0);
  EXPECT_TRUE(r->rows.empty());
  EXPECT_TRUE(r->ragged_rows.empty());
  EXPECT_FALSE(r->rows_truncated);

  std::string big = "n\n";
  for (int i = 0; i < 1500; ++i) big += std::to_string(i) + "\n";
  // A limit of 0 keeps every row, while the run capped at 1000 below must still count all 1500.
  auto all = ParseText(big, 0);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->rows.size(), 1500u);
  auto capped = ParseText(big, 1000);
  ASSERT_TRUE(capped.ok());
  EXPECT_EQ(capped->rows.size(), 1000u);
  EXPECT_EQ(capped->row_count, 1500);
  EXPECT_TRUE(capped->rows_truncated);
}

TEST(ParseTest, Errors) {
  // A blank first line counts as an empty file even with data behind it. "a, a" clashes only
  // because names are trimmed before they are compared. The last two cases put bad bytes once in
  // the header and once in a data record, which are checked in different functions.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "csv file is empty"},
      {"\n", "csv file is empty"},
      {"   \t\r\n", "csv file is empty"},
      {"\na,b\n1,2\n", "csv file is empty"},
      {"\xEF\xBB\xBF", "csv file is empty"},
      {"a,,b\n", "column 2 has an empty header name"},
      {"a, a\n", "duplicate column name \"a\" (columns 1 and 2)"},
      {"x,b,c,b\n", "duplicate column name \"b\" (columns 2 and 4)"},
      {"a,\xff\n", "file is not valid UTF-8 encoded text"},
      {"a\n\xc3\n", "file is not valid UTF-8 encoded text"},
  };
  for (const auto& [text, want] : cases) {
    auto r = ParseText(text, 10);
    ASSERT_FALSE(r.ok()) << Quote(text);
    EXPECT_EQ(r.status().message(), want) << Quote(text);
  }
  // The error kinds are checked apart from the text, since callers can test for them with Is.
  EXPECT_TRUE(ParseText("", 1).status().Is(kErrEmptyCSV));
  EXPECT_TRUE(ParseText("a\n\xc3\n", 1).status().Is(kErrInvalidUTF8));
  EXPECT_TRUE(ParseText("A,a\n", 1).ok());  // letter case counts
}

TEST(ParseTest, RecordsMayHaveAtMostTheColumnsOfATable) {
  // Builds a header c0,c1,... of `n` different names, so that the duplicate check cannot fail
  // before the field limit is reached.
  auto header = [](size_t n) {
    std::string h;
    for (size_t i = 0; i < n; ++i) h += (i ? "," : "") + fmt::format("c{}", i);
    return h + "\n";
  };
  // One comma fewer than the limit makes exactly the limit in empty fields: 4095 commas separate
  // 4096 of them.
  auto widest = ParseText(header(kMaxColumns) + std::string(kMaxColumns - 1, ',') + "\n", 10);
  ASSERT_TRUE(widest.ok()) << widest.status().message();
  EXPECT_EQ(widest->headers.size(), kMaxColumns);
  EXPECT_EQ(widest->rows[0].size(), kMaxColumns);

  // The first case fails while the header is read, the second in a later record, so the limit is
  // shown to hold on both paths.
  struct Case {
    std::string name;
    std::string text;
    std::string message;
  } cases[] = {
      {"header", header(kMaxColumns + 1), "csv: record at line 1 has more than 4096 fields"},
      // A line of delimiters: many fields in few bytes, 300,000 of them
      // would take seconds and gigabytes in a sample of 1000 records.
      {"record", "a\n1\n" + std::string(300000, ',') + "\n",
       "csv: record at line 3 has more than 4096 fields"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ParseText(c.text, 1000);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.status().Is(csv::kErrTooManyFields));
    EXPECT_EQ(r.status().message(), c.message);
  }
}

TEST(InferColumnsTest, Table) {
  // `values` fills the first column, one value per row; `type` is the text form of the expected
  // guess.
  struct Case {
    std::vector<std::string> values;
    std::string type;
    bool nullable;
  };
  // Several cases sit on an edge: 9223372036854775808 is one above the int64 maximum and falls
  // back to decimal, 1e400 overflows a double and falls back to text, and "1/02/2024" is text
  // because the month needs two digits.
  const std::vector<Case> cases = {
      {{"TRUE", "false"}, "boolean", false},
      {{"1", "0"}, "number", false},
      {{"1", "2", ""}, "number", true},
      {{"+7", "-9223372036854775808"}, "number", false},
      {{"9223372036854775808"}, "decimal", false},
      {{"1.5", "2"}, "decimal", false},
      {{"1e5", "0x1p-2", ".5", "5."}, "decimal", false},
      {{"nan"}, "decimal", false},
      {{"1", "inf"}, "decimal", false},
      {{"Infinity", "-INF", "NaN"}, "decimal", false},
      {{"nanny", "1"}, "text", false},
      {{"1e400"}, "text", false},
      {{"2024-01-02", "2024-01-02 03:04:05"}, "datetime", false},
      {{"2024-01-02", "02.01.2024"}, "date", false},
      {{"2024-01-02T03:04:05.123+02:00", "2024-01-02T3:04:05,5"}, "datetime", false},
      {{"1/02/2024"}, "text", false},
      {{"2024-02-30"}, "text", false},
      {{"12/31/2024", "2024-02-29"}, "date", false},
      {{"a", std::string(300, 'x')}, "long_text", false},
      {{"2024-01-02", "later"}, "text", false},
      {{"", " "}, "text", true},
      {{}, "text", false},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> rows;
    for (const auto& v : c.values) rows.push_back({v, "pad"});
    rows.push_back({});  // too short: skipped
    auto got = InferColumns({"col", "other"}, rows);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0].name, "col");
    EXPECT_EQ(schema::ToString(got[0].ui_type), c.type) << ::testing::PrintToString(c.values);
    // The short row added above must not set this flag: {"1", "0"} stays not nullable, and only
    // the cases with blank cells expect true.
    EXPECT_EQ(got[0].nullable, c.nullable) << ::testing::PrintToString(c.values);
  }
}

TEST(MatchDateLayoutTest, FormsAndTimes) {
  struct Case {
    std::string in;
    std::string rfc3339;  // empty: no match
    bool has_time;
  };
  // The offset cases go both ways: +02:00 moves 10:20:30 back to 08:20:30, and -01:30 moves it on
  // to 11:50:30. Among the refused texts, the one with a trailing space shows that the matcher
  // does not trim, and the one ending in "z" that the zone letter must be a capital.
  const std::vector<Case> cases = {
      {"2024-03-01T10:20:30Z", "2024-03-01T10:20:30Z", true},
      {"2024-03-01T10:20:30+02:00", "2024-03-01T08:20:30Z", true},
      {"2024-03-01T10:20:30.25-01:30", "2024-03-01T11:50:30.25Z", true},
      {"2024-03-01 1:02:03", "2024-03-01T01:02:03Z", true},
      {"2024-03-01T23:59:59", "2024-03-01T23:59:59Z", true},
      {"2024-03-01", "2024-03-01T00:00:00Z", false},
      {"31.12.1999", "1999-12-31T00:00:00Z", false},
      {"12/31/1999", "1999-12-31T00:00:00Z", false},
      {"2024-03-01T24:00:00", "", false},
      {"2024-03-01T10:60:00", "", false},
      {"2024-13-01", "", false},
      {"2023-02-29", "", false},
      {"2024-3-01", "", false},
      {"2024-03-01 ", "", false},
      {"2024-03-01T10:20:30.", "", false},
      {"1.12.1999", "", false},
      {"2024-03-01T10:20:30z", "", false},
  };
  for (const Case& c : cases) {
    auto m = MatchDateLayout(c.in);
    if (c.rfc3339.empty()) {
      EXPECT_FALSE(m.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(m.has_value()) << c.in;
    // Comparing the UTC text checks the offset arithmetic and the fraction in one go.
    EXPECT_EQ(FormatRFC3339Nano(m->time), c.rfc3339) << c.in;
    EXPECT_EQ(m->has_time, c.has_time) << c.in;
  }
}

TEST(CoerceCellTest, Table) {
  // `want` counts only when `error` is empty; rows that expect an error leave it as {}.
  struct Case {
    std::string cell;
    std::string type;
    sql::Value want;
    std::string error;
  };
  const std::vector<Case> cases = {
      {" 42 ", "number", int64_t{42}, ""},
      {"4.2", "number", {}, "\"4.2\" is not a whole number"},
      {"", "number", sql::Null{}, ""},
      {"   ", "boolean", sql::Null{}, ""},
      {" 1.5e3", "decimal", 1500.0, ""},
      {" -Infinity", "decimal", -std::numeric_limits<double>::infinity(), ""},
      {"INF", "decimal", std::numeric_limits<double>::infinity(), ""},
      {"infinite", "decimal", {}, "\"infinite\" is not a number"},
      {"TRUE", "boolean", true, ""},
      {" false ", "boolean", false, ""},
      {"Yes", "boolean", {}, "\"Yes\" is not true/false"},
      {" hi ", "text", std::string("hi"), ""},
      {"{\"a\":1}", "json", std::string("{\"a\":1}"), ""},
      {"x", "long_text", std::string("x"), ""},
      {"u", "uuid", std::string("u"), ""},
      {"31.12.1999", "date", {}, ""},
      {"soon", "datetime", {}, "\"soon\" is not a recognized date"},
      {"7", "auto_number", {}, "unknown column type \"auto_number\""},
      // A built-in name in another case, or a plug-in's type, is no type here.
      {"x", "Text", {}, "unknown column type \"Text\""},
      {"3", "rating", {}, "unknown column type \"rating\""},
      {"tab\t", "number", {}, ""},
  };
  for (const Case& c : cases) {
    auto got = CoerceCell(c.cell, schema::ColumnUIType::FromText(c.type));
    // A filled `error` means the conversion must fail with just that message.
    if (!c.error.empty()) {
      ASSERT_FALSE(got.ok()) << c.cell << " as " << c.type;
      EXPECT_EQ(got.status().message(), c.error);
      continue;
    }
    // The date row leaves `want` empty and is compared as formatted text instead. The type is
    // asserted first because std::get throws on a different alternative.
    if (c.type == "date") {
      ASSERT_TRUE(got.ok());
      ASSERT_TRUE(std::holds_alternative<SystemTime>(*got));
      EXPECT_EQ(FormatRFC3339Nano(std::get<SystemTime>(*got)), "1999-12-31T00:00:00Z");
      continue;
    }
    // This row has an empty `error` and yet expects a failure. The message must quote the cell
    // with its tab, not the trimmed text that was parsed.
    if (c.cell == "tab\t") {
      EXPECT_FALSE(got.ok());  // trimmed to "tab", still not a number
      EXPECT_EQ(got.status().message(), "\"tab\\t\" is not a whole number");
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.cell << " as " << c.type << ": " << got.status().message();
    EXPECT_EQ(*got, c.want) << c.cell << " as " << c.type;
  }
  // NaN is not equal to itself, so it cannot go through the table's equality check and is tested
  // with isnan.
  auto nan = CoerceCell("NaN", schema::ColumnUIType::FromText("decimal"));
  ASSERT_TRUE(nan.ok()) << nan.status().message();
  ASSERT_TRUE(std::holds_alternative<double>(*nan));
  EXPECT_TRUE(std::isnan(std::get<double>(*nan)));
}

}  // namespace
}  // namespace oxvane::csvimport
