#pragma once

// Streaming CSV records: a reader that holds one record at a time and a writer
// that quotes only where needed.
//
// Reader rules: one chosen one-byte delimiter; a record ends at a line feed,
// a carriage return right before it (or before the end of the input) is
// dropped; blank lines are skipped; a field that starts with a double quote is
// quoted and may hold delimiters, line breaks (kept byte for byte, so what the
// writer wrote reads back unchanged) and doubled quotes. Quotes are lenient: a quote inside an
// unquoted field, or a lone quote inside a quoted field that is not followed by a delimiter or a
// line end, is kept as a character, and a quoted field left open at the end
// of the input ends there. Records may have any number of fields; fields are
// not trimmed. So the only errors are those of the byte source and a record
// longer than the configured cap (which bounds memory for a stray quote that
// would otherwise swallow a whole file into one field).
//
// Neither class is safe for concurrent use.

#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/byte_reader.h"
#include "lib/base/result.h"

namespace oxvane::csv {

inline const ErrorKind kErrRecordTooLarge{"csv: record too large"};
inline const ErrorKind kErrTooManyFields{"csv: record has too many fields"};

struct ReaderOptions {
  char delimiter = ',';
  // Bytes of field text one record may hold; more fails with kErrRecordTooLarge.
  size_t max_record_bytes = size_t{16} << 20;
  // Fields one record may hold (0: any number); more fails with
  // kErrTooManyFields before the field is made. An empty field costs a string
  // of its own, so a line of delimiters is a record of many fields in few bytes.
  size_t max_fields = 0;
};

class Reader {
 public:
  // Reads `prefix` first (bytes the caller already took from `in`), then `in`.
  // `in` is borrowed and must outlive the reader.
  Reader(ByteReader& in, ReaderOptions options, std::string prefix = {});

  // The next record's fields; false at the end of the input. After an error
  // the reader stays failed.
  Result<bool> Next(std::vector<std::string>* fields);

  // Lines (line feeds) consumed so far, for error messages.
  size_t lines() const { return lines_; }

 private:
  // At least `k` unread bytes are buffered, unless the input ended first.
  bool Ensure(size_t k);
  size_t Avail() const { return buf_.size() - pos_; }
  Status Append(std::string* field, char c);
  Result<bool> Read(std::vector<std::string>* fields);
  std::string& NewField(std::vector<std::string>* fields);

  ByteReader& in_;
  ReaderOptions opt_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  Status failed_;
  size_t record_bytes_ = 0;
  size_t lines_ = 0;
  size_t used_fields_ = 0;  // fields of the record being read
};

// Writes records to a sink. A field is quoted when it holds the delimiter, a
// quote, CR or LF, or begins with a blank or a tab; a record of one empty field
// is written as "" so that it does not read back as a blank line.
class Writer {
 public:
  using Sink = std::function<void(std::string_view)>;
  explicit Writer(Sink sink, char delimiter = ',', bool crlf = false);

  void WriteRecord(std::span<const std::string_view> fields);
  void WriteRecord(std::span<const std::string> fields);
  // The encoded record, without writing it.
  static void AppendRecord(std::string* out, std::span<const std::string_view> fields,
                           char delimiter, bool crlf);

 private:
  Sink sink_;
  char delimiter_;
  bool crlf_;
  std::string line_;
};

}  // namespace oxvane::csv
