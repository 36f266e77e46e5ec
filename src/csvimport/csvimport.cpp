/*
 * Turns CSV bytes into headers, records, guessed column types and typed SQL values.
 * StreamReader::Open reads ahead to the first newline, picks the delimiter from that line and
 * hands the same bytes to csv::Reader, so the header is parsed like any other record. Next then
 * yields the data records, and Parse drains them into a bounded sample with totals. InferColumns
 * and CoerceCell rest on the same integer, decimal and date parsers, so a guess and the later
 * conversion agree on what a literal is. Those parsers do not trim; their callers here do it
 * first.
 */
#include "csvimport/csvimport.h"

#include <locale.h>
#include <clocale>
#include <cmath>
#include <cstdlib>
#include <limits>

#include <chrono>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "schema/ui_type.h"

namespace oxvane::csvimport {

namespace {

constexpr size_t kFirstLineChunk = 4096;
// The header line is read whole before the record reader starts; this bounds
// it like every other record.
constexpr size_t kMaxFirstLine = size_t{16} << 20;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Reads exactly `n` digits at s[*i].
std::optional<int> Digits(std::string_view s, size_t* i, size_t n) {
  // The cursor moves only on success, so a failed call leaves it at the first character. Callers
  // ask for at most four digits, which keeps `v` far from overflow.
  if (*i + n > s.size()) return std::nullopt;
  int v = 0;
  for (size_t k = 0; k < n; ++k) {
    char c = s[*i + k];
    if (!IsDigit(c)) return std::nullopt;
    v = v * 10 + (c - '0');
  }
  *i += n;
  return v;
}

// One or two digits (hours).
std::optional<int> Digits12(std::string_view s, size_t* i) {
  if (*i < s.size() && IsDigit(s[*i])) {
    // Takes a second digit when there is one: "10:20:30" gives 10, "1:02:03" gives 1. In
    // "123:00:00" it stops after 12, and the caller then misses its colon.
    if (*i + 1 < s.size() && IsDigit(s[*i + 1])) return Digits(s, i, 2);
    return Digits(s, i, 1);
  }
  return std::nullopt;
}

// Steps over `c` if it comes next and otherwise leaves the cursor alone, so it serves both for
// required separators and for probing the optional Z.
bool Lit(std::string_view s, size_t* i, char c) {
  if (*i < s.size() && s[*i] == c) {
    ++*i;
    return true;
  }
  return false;
}

// The parts as written in the text. TimeOfDay checks the clock ranges, while the calendar date is
// checked only in ToTime. The defaults mean midnight UTC, which is what a date without a time
// becomes.
struct Civil {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  int64_t nanos = 0;
  int offset_minutes = 0;
};

// "H[H]:MM:SS[(.|,)digits]" at s[*i].
bool TimeOfDay(std::string_view s, size_t* i, Civil* c) {
  auto h = Digits12(s, i);
  if (!h || !Lit(s, i, ':')) return false;
  auto m = Digits(s, i, 2);
  if (!m || !Lit(s, i, ':')) return false;
  auto sec = Digits(s, i, 2);
  if (!sec) return false;
  // Digits cannot give a negative number, so upper bounds are enough. 24:00:00 and a leap second
  // such as 23:59:60 are refused.
  if (*h >= 24 || *m >= 60 || *sec >= 60) return false;
  c->hour = *h;
  c->minute = *m;
  c->second = *sec;
  // A separator with no digit after it is left unread, so "10:20:30." fails the caller's check
  // that the whole text was used.
  if (*i < s.size() && (s[*i] == '.' || s[*i] == ',') && *i + 1 < s.size() && IsDigit(s[*i + 1])) {
    ++*i;
    int64_t nanos = 0;
    int digits = 0;
    while (*i < s.size() && IsDigit(s[*i])) {
      // Digits after the ninth are read but dropped, without rounding. Shorter fractions are
      // padded below: ".25" gives 25 after two digits, then seven more factors of ten make
      // 250000000.
      if (digits < 9) {
        nanos = nanos * 10 + (s[*i] - '0');
        ++digits;
      }
      ++*i;
    }
    while (digits++ < 9) nanos *= 10;
    c->nanos = nanos;
  }
  return true;
}

// Checks the shape only; "2024-13-01" passes here and is turned down by ToTime.
bool IsoDate(std::string_view s, size_t* i, Civil* c) {
  auto y = Digits(s, i, 4);
  if (!y || !Lit(s, i, '-')) return false;
  auto m = Digits(s, i, 2);
  if (!m || !Lit(s, i, '-')) return false;
  auto d = Digits(s, i, 2);
  if (!d) return false;
  c->year = *y;
  c->month = *m;
  c->day = *d;
  return true;
}

std::optional<SystemTime> ToTime(const Civil& c) {
  using namespace std::chrono;
  year_month_day ymd{year{c.year}, month{static_cast<unsigned>(c.month)},
                     day{static_cast<unsigned>(c.day)}};
  // Must come before sys_days, which would carry an excess day into the next month: 2024-02-30
  // would silently become 1 March.
  if (!ymd.ok()) return std::nullopt;
  // The offset is local time minus UTC, so it is subtracted: 10:20:30+02:00 becomes 08:20:30 UTC,
  // and 10:20:30-01:30 becomes 11:50:30.
  auto t = sys_days(ymd) + hours(c.hour) + minutes(c.minute) + seconds(c.second) -
           minutes(c.offset_minutes);
  return time_point_cast<SystemTime::duration>(t) +
         duration_cast<SystemTime::duration>(nanoseconds(c.nanos));
}

// Each form parses from the start and must consume the whole text.
std::optional<DateMatch> Rfc3339(std::string_view s) {
  Civil c;
  size_t i = 0;
  if (!IsoDate(s, &i, &c) || !Lit(s, &i, 'T') || !TimeOfDay(s, &i, &c)) return std::nullopt;
  // Lit has already taken the Z and the offset stays 0, so this branch is empty. Text with neither
  // Z nor a signed offset is refused here and left to the zoneless forms.
  if (Lit(s, &i, 'Z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i] == '-' ? -1 : 1;
    ++i;
    auto oh = Digits(s, &i, 2);
    if (!oh || !Lit(s, &i, ':')) return std::nullopt;
    auto om = Digits(s, &i, 2);
    if (!om || *oh >= 24 || *om >= 60) return std::nullopt;
    // The sign covers the minutes too: "-01:30" is -90, not -60 + 30.
    c.offset_minutes = sign * (*oh * 60 + *om);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  auto t = ToTime(c);
  if (!t) return std::nullopt;
  return DateMatch{*t, true};
}

std::optional<DateMatch> IsoDateTime(std::string_view s, char sep) {
  Civil c;
  size_t i = 0;
  if (!IsoDate(s, &i, &c) || !Lit(s, &i, sep) || !TimeOfDay(s, &i, &c) || i != s.size()) {
    return std::nullopt;
  }
  auto t = ToTime(c);
  if (!t) return std::nullopt;
  // The flag records that a time was written, even if it is midnight; InferCellType uses it to
  // tell a date-time column from a date column.
  return DateMatch{*t, true};
}

std::optional<DateMatch> IsoDateOnly(std::string_view s) {
  Civil c;
  size_t i = 0;
  if (!IsoDate(s, &i, &c) || i != s.size()) return std::nullopt;
  auto t = ToTime(c);
  if (!t) return std::nullopt;
  return DateMatch{*t, false};
}

// DD.MM.YYYY (day_first) or MM/DD/YYYY.
std::optional<DateMatch> NumericDate(std::string_view s, char sep, bool day_first) {
  Civil c;
  size_t i = 0;
  auto a = Digits(s, &i, 2);
  if (!a || !Lit(s, &i, sep)) return std::nullopt;
  auto b = Digits(s, &i, 2);
  if (!b || !Lit(s, &i, sep)) return std::nullopt;
  auto y = Digits(s, &i, 4);
  if (!y || i != s.size()) return std::nullopt;
  c.year = *y;
  // The separator alone fixes the order: "02.01.2024" is 2 January and "12/31/1999" is 31
  // December. "31/12/1999" is not swapped; it fails as month 31.
  c.day = day_first ? *a : *b;
  c.month = day_first ? *b : *a;
  auto t = ToTime(c);
  if (!t) return std::nullopt;
  return DateMatch{*t, false};
}

bool IsBoolLiteral(std::string_view s) { return EqualFold(s, "true") || EqualFold(s, "false"); }

// Decimal digits with an optional point and exponent, or the hexadecimal form
// with a mandatory binary exponent; no sign (the caller took it).
bool FloatSyntax(std::string_view s) {
  size_t i = 0;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    i = 2;
    // Counts digits on both sides of the point, so "0x.8p1" and "0x1.p1" pass while "0x.p1" does
    // not.
    size_t digits = 0;
    while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsHexDigit(s[i])) ++i, ++digits;
    }
    // Without the exponent a hexadecimal text such as "0x10" is no number, and a column holding it
    // is not guessed as decimal.
    if (digits == 0 || i >= s.size() || (s[i] != 'p' && s[i] != 'P')) return false;
    ++i;
  } else {
    size_t digits = 0;
    while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
      ++i;
      while (i < s.size() && IsDigit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
  }
  // Both forms end here. The exponent is written in decimal digits even after a hexadecimal
  // mantissa, and "1e" or "1e5x" fails.
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
  size_t exp_digits = 0;
  while (i < s.size() && IsDigit(s[i])) ++i, ++exp_digits;
  return exp_digits > 0 && i == s.size();
}

locale_t CLocale() {
  // Created on first use and kept for the life of the process. It fixes the full stop as decimal
  // point for strtod_l, whatever locale the process has set.
  static locale_t loc = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
  return loc;
}

bool AllMatch(const std::vector<std::string_view>& values, bool (*pred)(std::string_view)) {
  for (std::string_view v : values) {
    if (!pred(v)) return false;
  }
  return true;
}

// The tests run from narrow to wide. Every integer literal is also a decimal literal, so the
// integer test has to come first or no column would be guessed as a number.
schema::UIType InferCellType(const std::vector<std::string_view>& values) {
  // AllMatch is true for an empty list, so without this a column of blanks would be guessed as
  // boolean.
  if (values.empty()) return schema::UIType::kText;
  if (AllMatch(values, IsBoolLiteral)) return schema::UIType::kBoolean;
  if (AllMatch(values, IsIntLiteral)) return schema::UIType::kNumber;
  if (AllMatch(values, IsDecimalLiteral)) return schema::UIType::kDecimal;
  bool all_dates = true;
  bool any_time = false;
  for (std::string_view v : values) {
    auto m = MatchDateLayout(v);
    if (!m) {
      all_dates = false;
      break;
    }
    any_time = any_time || m->has_time;
  }
  // One value with a time is enough: a mix of "2024-01-02" and "2024-01-02 03:04:05" is a
  // date-time column.
  if (all_dates) return any_time ? schema::UIType::kDateTime : schema::UIType::kDate;
  for (std::string_view v : values) {
    // The length is in bytes, not characters, and a single long value decides for the column.
    if (v.size() >= 256) return schema::UIType::kLongText;
  }
  return schema::UIType::kText;
}

Status CheckHeaders(const std::vector<std::string>& headers) {
  std::unordered_map<std::string_view, size_t> seen;  // name -> first column
  seen.reserve(headers.size());
  for (size_t i = 0; i < headers.size(); ++i) {
    if (headers[i].empty()) return Errorf("column {} has an empty header name", i + 1);
    // emplace keeps the first entry on a clash, so the error can name both places: "x,b,c,b"
    // reports columns 2 and 4. The keys are views into `headers`, which must not change meanwhile.
    auto [it, added] = seen.emplace(headers[i], i);
    if (!added) {
      return Errorf("duplicate column name {} (columns {} and {})", Quote(headers[i]),
                    it->second + 1, i + 1);
    }
  }
  return Status();
}

}  // namespace

char DetectDelimiter(std::string_view first_line) {
  int counts[3] = {0, 0, 0};
  const char candidates[3] = {',', ';', '\t'};
  bool quoted = false;
  for (char c : first_line) {
    // A doubled quote inside a quoted field flips the state twice and so leaves it as it was.
    if (c == '"') {
      quoted = !quoted;
      continue;
    }
    if (quoted) continue;
    for (int k = 0; k < 3; ++k) {
      if (c == candidates[k]) ++counts[k];
    }
  }
  int best = 0;
  for (int k = 1; k < 3; ++k) {
    // The strict comparison keeps the earlier candidate on a tie: "a,b;c" counts one each and
    // stays with the comma.
    if (counts[k] > counts[best]) best = k;
  }
  return candidates[best];
}

Result<std::unique_ptr<StreamReader>> StreamReader::Open(ByteReader& in) {
  // The first line decides the delimiter; it is read ahead and handed to the
  // record reader as its first bytes.
  std::string prefix;
  size_t line_end = std::string::npos;
  for (;;) {
    size_t old = prefix.size();
    prefix.resize(old + kFirstLineChunk);
    Result<size_t> got = in.Read(prefix.data() + old, kFirstLineChunk);
    if (!got.ok()) return got.status();
    prefix.resize(old + *got);
    // Earlier chunks are known to hold no newline, so the search starts at the new bytes. A read
    // of zero bytes is the end of input, and a header without a final newline is still accepted.
    line_end = prefix.find('\n', old);
    if (line_end != std::string::npos || *got == 0) break;
    // Stops input that never has a newline from growing the buffer without limit.
    if (prefix.size() > kMaxFirstLine) {
      return Status::Of(csv::kErrRecordTooLarge,
                        fmt::format("csv: header line is larger than {} bytes", kMaxFirstLine));
    }
  }
  // Spreadsheet exports (ours included) start with a byte-order mark; it is
  // no part of the first header name.
  if (StartsWith(prefix, "\xEF\xBB\xBF")) {
    prefix.erase(0, 3);
    // The newline lies behind the three erased bytes, so `line_end` is at least 3 and cannot wrap.
    if (line_end != std::string::npos) line_end -= 3;
  }
  std::string_view first_line(prefix);
  if (line_end != std::string::npos) first_line = first_line.substr(0, line_end + 1);
  // A blank first line is an error even when data follows: the record reader would skip it and
  // take the next line as header, with a delimiter chosen from the blank one.
  if (TrimSpace(first_line).empty()) return Status::Of(kErrEmptyCSV);
  // Has to run before `prefix` is moved below, since `first_line` is a view into it.
  char delimiter = DetectDelimiter(first_line);

  std::unique_ptr<StreamReader> r(new StreamReader(in, delimiter, std::move(prefix)));
  std::vector<std::string> fields;
  // The header is taken from the record reader, not from `first_line`, because a quoted name may
  // contain a newline and run on past that line.
  OX_ASSIGN_OR_RETURN(bool got, r->reader_.Next(&fields));
  if (!got) return Status::Of(kErrEmptyCSV);
  for (std::string& f : fields) {
    std::string_view t = TrimSpace(f);
    if (!IsValidUTF8(t)) return Status::Of(kErrInvalidUTF8);
    r->headers_.emplace_back(t);
  }
  OX_RETURN_IF_ERROR(CheckHeaders(r->headers_));
  return r;
}

Result<bool> StreamReader::Next(Record* record) {
  OX_ASSIGN_OR_RETURN(bool got, reader_.Next(&record->fields));
  if (!got) return false;
  // The counter starts at 1 for the header, so the first data record gets 2. The number is set
  // before the encoding check and is therefore valid when that check fails.
  record->number = ++counter_;
  for (const std::string& f : record->fields) {
    if (!IsValidUTF8(f)) return Status::Of(kErrInvalidUTF8);
  }
  return true;
}

Result<ParseResult> Parse(ByteReader& in, int max_rows) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<StreamReader> r, StreamReader::Open(in));
  ParseResult out;
  out.headers = r->headers();
  out.delimiter = r->delimiter();
  Record rec;
  for (;;) {
    OX_ASSIGN_OR_RETURN(bool got, r->Next(&rec));
    if (!got) break;
    // Ragged records are noted, not refused or padded, and this also covers those beyond the
    // sample.
    if (rec.fields.size() != out.headers.size()) out.ragged_rows.push_back(rec.number);
    ++out.row_count;
    if (max_rows <= 0 || out.rows.size() < static_cast<size_t>(max_rows)) {
      out.rows.push_back(std::move(rec.fields));
      // A moved-from vector has unspecified contents; this gives the next read a known empty one.
      rec.fields = {};
    } else {
      // Reading goes on after the sample is full so that `row_count` covers the stream: 1500
      // records with a limit of 1000 give 1000 rows and a count of 1500.
      out.rows_truncated = true;
    }
  }
  return out;
}

std::vector<ColumnGuess> InferColumns(const std::vector<std::string>& headers,
                                      const std::vector<std::vector<std::string>>& rows) {
  std::vector<ColumnGuess> out;
  out.reserve(headers.size());
  std::vector<std::string_view> values;
  for (size_t i = 0; i < headers.size(); ++i) {
    ColumnGuess g;
    g.name = headers[i];
    values.clear();
    for (const auto& row : rows) {
      // A cell missing from a short row says nothing about the column; only a blank cell that is
      // present makes it nullable.
      if (i >= row.size()) continue;
      std::string_view v = TrimSpace(row[i]);
      if (v.empty()) {
        g.nullable = true;
      } else {
        values.push_back(v);
      }
    }
    g.ui_type = InferCellType(values);
    out.push_back(std::move(g));
  }
  return out;
}

bool IsIntLiteral(std::string_view s) { return ParseInt64(s).has_value(); }

std::optional<double> ParseDecimal(std::string_view s) {
  std::string_view body = s;
  const bool negative = !body.empty() && body[0] == '-';
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  // The words are handled before FloatSyntax, which knows digits only. A sign before nan is
  // accepted and has no effect.
  if (EqualFold(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  // strtod_l alone is too lenient: it skips leading white space and takes "0x1" without an
  // exponent.
  if (!FloatSyntax(body)) return std::nullopt;
  std::string text(s);
  // strtod_l sets errno on a range error but does not clear it on success, so an old ERANGE could
  // be mistaken for its own.
  errno = 0;
  char* end = nullptr;
  double v = strtod_l(text.c_str(), &end, CLocale());
  if (end != text.c_str() + text.size()) return std::nullopt;
  if (errno == ERANGE && std::isinf(v)) return std::nullopt;  // overflow; underflow is fine
  return v;
}

bool IsDecimalLiteral(std::string_view s) { return ParseDecimal(s).has_value(); }

// Each form needs the whole text and differs from the others in separators, time or zone, so at
// most one can match and the order does not affect the result.
std::optional<DateMatch> MatchDateLayout(std::string_view s) {
  if (auto m = Rfc3339(s)) return m;
  if (auto m = IsoDateTime(s, ' ')) return m;
  if (auto m = IsoDateTime(s, 'T')) return m;
  if (auto m = IsoDateOnly(s)) return m;
  if (auto m = NumericDate(s, '.', true)) return m;
  if (auto m = NumericDate(s, '/', false)) return m;
  return std::nullopt;
}

Result<sql::Value> CoerceCell(std::string_view cell, const schema::ColumnUIType& ui_type) {
  std::string_view t = TrimSpace(cell);
  // Comes before the switch, so a blank cell is NULL even for a type that has no conversion.
  if (t.empty()) return sql::Value(sql::Null{});
  switch (ui_type.type()) {
    case schema::UIType::kText:
    case schema::UIType::kLongText:
    case schema::UIType::kUUID:
    case schema::UIType::kJSON:
      // UUID and JSON cells pass as trimmed text; their form is not checked here.
      return sql::Value(std::string(t));
    case schema::UIType::kNumber: {
      auto v = ParseInt64(t);
      if (!v) return Errorf("{} is not a whole number", Quote(cell));
      return sql::Value(*v);
    }
    case schema::UIType::kDecimal: {
      auto v = ParseDecimal(t);
      if (!v) return Errorf("{} is not a number", Quote(cell));
      return sql::Value(*v);
    }
    case schema::UIType::kBoolean: {
      std::string lower = ToLower(t);
      if (lower == "true") return sql::Value(true);
      if (lower == "false") return sql::Value(false);
      return Errorf("{} is not true/false", Quote(cell));
    }
    case schema::UIType::kDate:
    case schema::UIType::kDateTime: {
      auto m = MatchDateLayout(t);
      if (!m) return Errorf("{} is not a recognized date", Quote(cell));
      // Both types yield the full instant: a time written in a cell of a date column is kept, not
      // cut to midnight.
      return sql::Value(m->time);
    }
    case schema::UIType::kAutoNumber:
    case schema::UIType::kOther:
      break;
  }
  return Errorf("unknown column type {}", Quote(ui_type.text()));
}

}  // namespace oxvane::csvimport
