/*
 * Turns a byte stream into records and records back into CSV text. The reader pulls chunks into
 * one buffer, and its parser works on the unread part from pos_ on, asking for one byte, or two
 * when it must look past a carriage return. The first failure is kept in failed_, which is tested
 * at the start of a read and after lookahead. The writer builds a full record in memory before
 * handing it to the sink.
 */
#include "lib/csv/csv.h"

#include <fmt/format.h>

namespace oxvane::csv {

namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

Reader::Reader(ByteReader& in, ReaderOptions options, std::string prefix)
    : in_(in), opt_(options), buf_(std::move(prefix)) {}

// Reads until k bytes are unread, however small the source's portions are. False means the end or
// an error, and callers look at failed_ to tell which. Consumed bytes are erased before a read,
// which shifts the buffer and resets pos_, so an index taken before this call must not be used
// after it.
bool Reader::Ensure(size_t k) {
  while (Avail() < k && !eof_ && failed_.ok()) {
    if (pos_ > 0) {
      buf_.erase(0, pos_);
      pos_ = 0;
    }
    size_t old = buf_.size();
    buf_.resize(old + kChunk);
    Result<size_t> got = in_.Read(buf_.data() + old, kChunk);
    if (!got.ok()) {
      // Drops the space added for the read, so that its filler bytes are not parsed as input.
      buf_.resize(old);
      failed_ = got.status();
      return false;
    }
    buf_.resize(old + *got);
    if (*got == 0) eof_ = true;
  }
  return Avail() >= k;
}

// Counts the byte before storing it: with a cap of 1000, the 1000th byte is kept and the 1001st
// fails.
Status Reader::Append(std::string* field, char c) {
  if (++record_bytes_ > opt_.max_record_bytes) {
    failed_ =
        Status::Of(kErrRecordTooLarge, fmt::format("csv: record at line {} is larger than {} bytes",
                                                   lines_ + 1, opt_.max_record_bytes));
    return failed_;
  }
  field->push_back(c);
  return Status();
}

Result<bool> Reader::Next(std::vector<std::string>* fields) {
  // The strings of the last record are reused, so a steady stream of records
  // allocates almost nothing.
  used_fields_ = 0;
  Result<bool> got = Read(fields);
  // Cuts off fields left from a longer record: after four fields, a record of one leaves one. At
  // the end or on an error the vector becomes empty.
  fields->resize(got.ok() && *got ? used_fields_ : 0);
  return got;
}

// The reference holds only until the next call, which may reallocate the vector.
std::string& Reader::NewField(std::vector<std::string>* fields) {
  if (used_fields_ < fields->size()) {
    std::string& f = (*fields)[used_fields_++];
    f.clear();
    return f;
  }
  ++used_fields_;
  return fields->emplace_back();
}

// Skips blank lines, then fills one field per pass of the outer loop. A break from an inner loop
// moves on to the next field; a return of true ends the record.
Result<bool> Reader::Read(std::vector<std::string>* fields) {
  if (!failed_.ok()) return failed_;
  const char delim = opt_.delimiter;

  // Blank lines are no records.
  for (;;) {
    if (!Ensure(1)) {
      if (!failed_.ok()) return failed_;
      return false;
    }
    char c = buf_[pos_];
    if (c == '\n') {
      ++pos_;
      ++lines_;
      continue;
    }
    if (c == '\r') {
      Ensure(2);
      if (Avail() == 1 && eof_) {  // a lone CR at the very end
        ++pos_;
        continue;
      }
      if (Avail() >= 2 && buf_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++lines_;
        continue;
      }
    }
    break;
  }
  if (!failed_.ok()) return failed_;

  record_bytes_ = 0;
  for (;;) {
    // With a cap of 3, this passes at 0, 1 and 2 fields and fails when a fourth would begin.
    if (opt_.max_fields > 0 && used_fields_ >= opt_.max_fields) {
      failed_ = Status::Of(kErrTooManyFields,
                           fmt::format("csv: record at line {} has more than {} fields", lines_ + 1,
                                       opt_.max_fields));
      return failed_;
    }
    std::string& field = NewField(fields);
    if (Ensure(1) && buf_[pos_] == '"') {
      ++pos_;
      for (;;) {
        if (!Ensure(1)) {
          if (!failed_.ok()) return failed_;
          return true;  // open quote at the end of the input
        }
        char c = buf_[pos_++];
        if (c == '"') {
          if (!Ensure(1)) {
            if (!failed_.ok()) return failed_;
            return true;
          }
          char n = buf_[pos_];
          if (n == '"') {
            ++pos_;
            OX_RETURN_IF_ERROR(Append(&field, '"'));
          } else if (n == delim) {
            ++pos_;
            break;  // next field
          } else if (n == '\n') {
            ++pos_;
            ++lines_;
            return true;
          } else if (n == '\r' && (Ensure(2) || eof_) && (Avail() == 1 || buf_[pos_ + 1] == '\n')) {
            // One byte remains only when the CR ends the input; otherwise the LF goes with it.
            pos_ += Avail() == 1 ? 1 : 2;
            ++lines_;
            return true;
          } else {
            // The byte after the quote stays unread and is handled on the next pass, so "ab"c"
            // gives ab"c.
            OX_RETURN_IF_ERROR(Append(&field, '"'));
          }
        } else {
          if (c == '\n') ++lines_;
          OX_RETURN_IF_ERROR(Append(&field, c));
        }
      }
      if (!failed_.ok()) return failed_;
      continue;
    }
    if (!failed_.ok()) return failed_;
    // Unquoted: scan the buffered run up to the next special byte at once.
    for (;;) {
      if (!Ensure(1)) {
        if (!failed_.ok()) return failed_;
        return true;
      }
      // Taken after Ensure, which may have moved the buffer.
      size_t start = pos_;
      size_t end = pos_;
      const size_t size = buf_.size();
      while (end < size) {
        char c = buf_[end];
        if (c == delim || c == '\n' || c == '\r') break;
        ++end;
      }
      if (end > start) {
        record_bytes_ += end - start;
        if (record_bytes_ > opt_.max_record_bytes) {
          failed_ = Status::Of(kErrRecordTooLarge,
                               fmt::format("csv: record at line {} is larger than {} bytes",
                                           lines_ + 1, opt_.max_record_bytes));
          return failed_;
        }
        field.append(buf_, start, end - start);
        pos_ = end;
        // The run may have stopped at the end of the buffer rather than of the field, so the loop
        // asks for more before deciding.
        continue;
      }
      char c = buf_[pos_];
      if (c == delim) {
        ++pos_;
        break;  // next field
      }
      if (c == '\n') {
        ++pos_;
        ++lines_;
        return true;
      }
      // CR: a line end when LF or the end of the input follows, else text.
      Ensure(2);
      if (!failed_.ok()) return failed_;
      if (Avail() == 1) {
        ++pos_;
        return true;
      }
      if (buf_[pos_ + 1] == '\n') {
        pos_ += 2;
        ++lines_;
        return true;
      }
      // The CR must be consumed here, or the scan would stop at it again without end.
      ++pos_;
      OX_RETURN_IF_ERROR(Append(&field, '\r'));
    }
  }
}

Writer::Writer(Sink sink, char delimiter, bool crlf)
    : sink_(std::move(sink)), delimiter_(delimiter), crlf_(crlf) {}

void Writer::AppendRecord(std::string* out, std::span<const std::string_view> fields,
                          char delimiter, bool crlf) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out->push_back(delimiter);
    std::string_view f = fields[i];
    bool quote = (fields.size() == 1 && f.empty()) ||
                 (!f.empty() && (f.front() == ' ' || f.front() == '\t'));
    if (!quote) {
      for (char c : f) {
        if (c == delimiter || c == '"' || c == '\r' || c == '\n') {
          quote = true;
          break;
        }
      }
    }
    if (!quote) {
      out->append(f);
      continue;
    }
    out->push_back('"');
    for (char c : f) {
      // A quote is written twice, so a"b becomes "a""b" and reads back as one.
      if (c == '"') out->push_back('"');
      out->push_back(c);
    }
    out->push_back('"');
  }
  out->append(crlf ? "\r\n" : "\n");
}

void Writer::WriteRecord(std::span<const std::string_view> fields) {
  line_.clear();
  AppendRecord(&line_, fields, delimiter_, crlf_);
  // The view points into line_, which the next record overwrites, so a sink that keeps the text
  // must copy it.
  sink_(line_);
}

void Writer::WriteRecord(std::span<const std::string> fields) {
  std::vector<std::string_view> views(fields.begin(), fields.end());
  WriteRecord(std::span<const std::string_view>(views));
}

}  // namespace oxvane::csv
