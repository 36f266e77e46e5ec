#pragma once

// Reading uploaded CSV files for the CSV imports: delimiter detection from the
// header line, a record stream with record numbers (header = 1, blank lines
// not counted, a multi-line quoted record counted once), header and encoding
// checks, a counted sample for the preview, UI-type inference from a sample and
// the typed value of one cell. Works on bytes only; knows nothing of data
// sources or requests. Not safe for concurrent use of one StreamReader.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/byte_reader.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/csv/csv.h"
#include "lib/sql/sql.h"
#include "schema/ui_type.h"

namespace oxvane::csvimport {

inline const ErrorKind kErrEmptyCSV{"csv file is empty"};
inline const ErrorKind kErrInvalidUTF8{"file is not valid UTF-8 encoded text"};

// The most fields a record may have: 4096, the most columns any of the
// supported databases allows in a table (MySQL). A record with more fails
// with csv::kErrTooManyFields.
inline constexpr size_t kMaxColumns = 4096;

// Comma, semicolon or tab: the one found most often outside double quotes in
// `first_line`; the earlier of the three wins a tie, and a line without any
// gives the comma.
char DetectDelimiter(std::string_view first_line);

struct Record {
  std::vector<std::string> fields;  // untrimmed
  int64_t number = 0;               // header = 1
};

class StreamReader {
 public:
  // Reads the header record from `in` (borrowed; it must outlive the reader).
  // A byte-order mark at the very start is dropped. Errors: kErrEmptyCSV (no
  // header, or a first line that is blank), kErrInvalidUTF8, "column <n> has an
  // empty header name", "duplicate column name <quoted name> (columns <i> and <j>)", and the
  // byte source's errors unchanged, csv::kErrTooManyFields.
  static Result<std::unique_ptr<StreamReader>> Open(ByteReader& in);

  // The next data record; false at the end of the file. Errors: the byte
  // source's, kErrInvalidUTF8 for a field that is not valid UTF-8,
  // csv::kErrRecordTooLarge and csv::kErrTooManyFields.
  Result<bool> Next(Record* record);

  const std::vector<std::string>& headers() const { return headers_; }
  char delimiter() const { return delimiter_; }

 private:
  StreamReader(ByteReader& in, char delimiter, std::string prefix)
      : reader_(in, csv::ReaderOptions{.delimiter = delimiter, .max_fields = kMaxColumns},
                std::move(prefix)),
        delimiter_(delimiter) {}

  csv::Reader reader_;
  char delimiter_;
  std::vector<std::string> headers_;
  int64_t counter_ = 1;
};

struct ParseResult {
  std::vector<std::string> headers;
  std::vector<std::vector<std::string>> rows;  // the sample
  int64_t row_count = 0;                       // every data record
  bool rows_truncated = false;
  std::vector<int64_t> ragged_rows;  // record numbers whose field count differs
  char delimiter = ',';
};

// Reads the whole stream, keeping at most `max_rows` records (all when <= 0).
Result<ParseResult> Parse(ByteReader& in, int max_rows);

struct ColumnGuess {
  std::string name;
  // kText, kLongText, kNumber, kDecimal, kBoolean, kDate or kDateTime.
  schema::UIType ui_type = schema::UIType::kText;
  bool nullable = false;
};

std::vector<ColumnGuess> InferColumns(const std::vector<std::string>& headers,
                                      const std::vector<std::vector<std::string>>& rows);

// Whole numbers within int64 with an optional sign.
bool IsIntLiteral(std::string_view s);
// Decimal or hexadecimal floating-point numbers within the double range, and
// the words inf, infinity and nan in any letter case (with a sign for the
// infinities): the forms the record answers give the values that are no
// finite numbers, so that an export is taken back as it was.
bool IsDecimalLiteral(std::string_view s);
std::optional<double> ParseDecimal(std::string_view s);

struct DateMatch {
  SystemTime time;
  bool has_time = false;
};
// The first of the accepted date forms that matches the whole text: RFC 3339,
// "YYYY-MM-DD HH:MM:SS", "YYYY-MM-DDTHH:MM:SS", "YYYY-MM-DD", "DD.MM.YYYY",
// "MM/DD/YYYY" (hours of one or two digits, optional fractional seconds after
// a full stop or comma, UTC without a zone).
std::optional<DateMatch> MatchDateLayout(std::string_view s);

// The typed value of a cell for a UI type; an empty (after trimming) cell is
// NULL for every type. Errors quote the cell as it came: "<quoted cell> is not a
// whole number", "<quoted cell> is not a number", "<quoted cell> is not
// true/false", "<quoted cell> is not a recognized date", and "unknown column
// type <quoted type>" for another UI type (auto_number, and a plug-in's type,
// which has no conversion here).
Result<sql::Value> CoerceCell(std::string_view cell, const schema::ColumnUIType& ui_type);

}  // namespace oxvane::csvimport
