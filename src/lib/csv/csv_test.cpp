/*
 * Runs the CSV reader over small in-memory sources and compares whole record lists, then checks
 * the writer's exact output and reads it back. Two test sources shape the input: one delivers it
 * in small portions, the other breaks off with an error. ReadAll joins the portioned source to a
 * reader and collects records until the end, passing on the first error.
 */
#include "lib/csv/csv.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::csv {
namespace {

using Records = std::vector<std::vector<std::string>>;

// Hands out at most `step` bytes per read, so that every lookahead crosses a
// buffer boundary somewhere in the table below.
class TrickleReader : public ByteReader {
 public:
  TrickleReader(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
  Result<size_t> Read(char* buf, size_t n) override {
    // Once the data is used up k is 0, which the reader takes as the end of the input.
    size_t k = std::min({n, step_, data_.size() - pos_});
    std::copy_n(data_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  std::string data_;
  size_t step_;
  size_t pos_ = 0;
};

// Delivers its text in one read and fails on the next, so the error arrives while the reader still
// holds an unfinished record. The text must fit into a single read, as anything beyond n would be
// dropped.
class FailingReader : public ByteReader {
 public:
  explicit FailingReader(std::string head) : head_(std::move(head)) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (done_) return Status::Error("disk on fire");
    done_ = true;
    size_t k = std::min(n, head_.size());
    std::copy_n(head_.data(), k, buf);
    return k;
  }

 private:
  std::string head_;
  bool done_ = false;
};

Result<Records> ReadAll(std::string input, char delim, size_t step) {
  TrickleReader in(std::move(input), step);
  Reader r(in, ReaderOptions{.delimiter = delim});
  Records out;
  std::vector<std::string> fields;
  for (;;) {
    OX_ASSIGN_OR_RETURN(bool got, r.Next(&fields));
    if (!got) return out;
    // Copies the fields, because the next call to Next reuses the same strings.
    out.push_back(fields);
  }
}

struct Case {
  const char* name;
  std::string input;
  char delim;
  Records want;
};

// The rows cover both ways a field is parsed, quoted and unquoted, and the ways a record can end:
// LF, CRLF, a CR at the end of the input, or the end itself.
TEST(ReaderTest, RecordsAsTheRulesSay) {
  const std::vector<Case> cases = {
      {"plain", "a,b\n1,2\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"no final newline", "a,b\n1,2", ',', {{"a", "b"}, {"1", "2"}}},
      {"crlf", "a,b\r\n1,2\r\n", ',', {{"a", "b"}, {"1", "2"}}},
      {"cr before end of input", "a,b\r", ',', {{"a", "b"}}},
      {"lone cr inside a field", "a\rb,c\n", ',', {{"a\rb", "c"}}},
      {"blank lines skipped", "\n\na\n\r\n\nb\n\n", ',', {{"a"}, {"b"}}},
      {"empty fields", ",,\n", ',', {{"", "", ""}}},
      {"trailing delimiter", "a,\n", ',', {{"a", ""}}},
      {"no trimming", " a , b \n", ',', {{" a ", " b "}}},
      {"quoted delimiter", "\"a,b\",c\n", ',', {{"a,b", "c"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\"\n", ',', {{"say \"hi\""}}},
      {"multi-line field", "\"l1\nl2\",x\ny\n", ',', {{"l1\nl2", "x"}, {"y"}}},
      {"crlf inside quotes", "\"l1\r\nl2\"\r\n", ',', {{"l1\r\nl2"}}},
      {"quoted then crlf", "\"a\"\r\nb\n", ',', {{"a"}, {"b"}}},
      {"quote inside unquoted field", "ab\"c,d\n", ',', {{"ab\"c", "d"}}},
      {"lone quote inside quoted field", "\"ab\"c\",d\n", ',', {{"ab\"c", "d"}}},
      {"open quote runs to the end", "\"abc,def\nghi", ',', {{"abc,def\nghi"}}},
      {"quoted empty", "\"\",x\n", ',', {{"", "x"}}},
      {"ragged", "a,b,c\n1\n1,2,3,4\n", ',', {{"a", "b", "c"}, {"1"}, {"1", "2", "3", "4"}}},
      {"semicolon", "a;b,c\n", ';', {{"a", "b,c"}}},
      {"tab", "a\tb\n", '\t', {{"a", "b"}}},
      {"empty input", "", ',', {}},
      {"utf-8 passes", "\xC3\xA4,\xE2\x82\xAC\n", ',', {{"\xC3\xA4", "\xE2\x82\xAC"}}},
  };
  for (const Case& c : cases) {
    // With step 1 a CR arrives without its LF, so the reader has to fetch again before it can
    // decide. The largest step exceeds the reader's chunk size and delivers these short inputs in
    // one read.
    for (size_t step : {size_t{1}, size_t{2}, size_t{3}, size_t{1} << 20}) {
      auto got = ReadAll(c.input, c.delim, step);
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.status().message();
      EXPECT_EQ(*got, c.want) << c.name << " (step " << step << ")";
    }
  }
}

// The first read brings "a,b\n1,", so the first record is complete before the source fails. The
// second breaks off after "1,", and the error is returned instead of a partial record.
TEST(ReaderTest, SourceErrorsReachTheCallerAndStick) {
  FailingReader in("a,b\n1,");
  Reader r(in, ReaderOptions{});
  std::vector<std::string> f;
  auto first = r.Next(&f);
  ASSERT_TRUE(first.ok());
  EXPECT_TRUE(*first);
  auto second = r.Next(&f);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "disk on fire");
  EXPECT_FALSE(r.Next(&f).ok());
}

// The two inputs reach the cap by different paths: quoted text is counted byte by byte, unquoted
// text by the run. Both hold 5000 bytes against a cap of 1000.
TEST(ReaderTest, RecordCapBoundsAStrayQuote) {
  std::string input = "\"" + std::string(5000, 'x');
  for (std::string in : {input, std::string(5000, 'y') + "\n"}) {
    StringReader src(in);
    Reader r(src, ReaderOptions{.max_record_bytes = 1000});
    std::vector<std::string> f;
    auto got = r.Next(&f);
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.status().Is(kErrRecordTooLarge)) << got.status().message();
  }
}

// The prefix ends inside the second record, so its "1," must join with the "2" that comes from the
// source.
TEST(ReaderTest, PrefixIsReadBeforeTheSource) {
  StringReader src("2\n3,4\n");
  Reader r(src, ReaderOptions{}, "a,b\n1,");
  Records out;
  std::vector<std::string> f;
  while (*r.Next(&f)) out.push_back(f);
  EXPECT_EQ(out, (Records{{"a", "b"}, {"1", "2"}, {"3", "4"}}));
}

// Only a leading blank calls for quotes, so " lead" gets them and "trail " does not. The empty
// field among four stays bare, while the one that is alone in its record is written as "".
TEST(WriterTest, QuotesOnlyWhereNeededAndReadsBack) {
  const Records records = {
      {"plain", "with,comma", "with \"quote\"", "line\nbreak", "cr\rhere", "crlf\r\n", "\r\r\n"},
      {" lead", "\ttab", "", "trail "},
      {""},
      {"ä€", "x"},
  };
  std::string out;
  Writer w([&](std::string_view s) { out.append(s); });
  for (const auto& r : records) w.WriteRecord(r);
  EXPECT_EQ(out,
            "plain,\"with,comma\",\"with "
            "\"\"quote\"\"\",\"line\nbreak\",\"cr\rhere\",\"crlf\r\n\",\"\r\r\n\"\n"
            "\" lead\",\"\ttab\",,trail \n"
            "\"\"\n"
            "ä€,x\n");
  // Portions of 7 bytes split the text at places unrelated to its fields.
  auto back = ReadAll(out, ',', 7);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, records);
}

// Quoting follows the chosen delimiter: with ";" the field "a;b" needs quotes and "c,d" does not.
// The final true selects CRLF.
TEST(WriterTest, CrlfAndOtherDelimiter) {
  std::string out;
  Writer w([&](std::string_view s) { out.append(s); }, ';', true);
  std::vector<std::string> rec = {"a;b", "c,d"};
  w.WriteRecord(rec);
  EXPECT_EQ(out, "\"a;b\";c,d\r\n");
}

}  // namespace
}  // namespace oxvane::csv
