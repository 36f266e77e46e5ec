#include "api/datasources/csv_bulk_insert.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/sql/hex_bytes.h"
#include "query/condition.h"
#include "query/write_statements.h"
#include "wire/write.h"

namespace oxvane::handlers {

Status CSVParseFailure(const Status& error) {
  if (error.Is(csvimport::kErrEmptyCSV)) return wire::Fail(wire::kEmptyFile, "csv file is empty");
  if (error.Is(csvimport::kErrInvalidUTF8)) {
    return wire::Fail(wire::kInvalidEncoding, "file is not valid UTF-8 encoded text");
  }
  if (error.Is(csv::kErrTooManyFields)) {
    return wire::Fail(wire::kTooManyColumns, fmt::format("{}; at most {} columns are supported",
                                                         error.message(), csvimport::kMaxColumns));
  }
  return wire::Fail(wire::kInvalidCSV, error);
}

Result<std::vector<sql::Value>> CSVRecordValues(const csvimport::Record& record,
                                                size_t header_count,
                                                const std::vector<CSVInsertColumn>& columns,
                                                TimeOrderedUUIDs* keys) {
  if (record.fields.size() != header_count) {
    return Errorf("row {} has {} fields, expected {}", record.number, record.fields.size(),
                  header_count);
  }
  std::vector<sql::Value> values;
  values.reserve(columns.size() + 1);
  if (keys != nullptr) values.emplace_back(keys->Next());
  for (const CSVInsertColumn& c : columns) {
    Result<sql::Value> v = csvimport::CoerceCell(record.fields[c.csv_index], c.ui_type);
    if (!v.ok()) {
      return Errorf("row {}, column {}: {}", record.number, Quote(c.column), v.status().message());
    }
    if (sql::IsNull(*v) && !c.nullable) {
      return Errorf("row {}, column {}: value is required", record.number, Quote(c.column));
    }
    const auto* text = std::get_if<std::string>(&*v);
    if (c.binary && text != nullptr && !sql::ParseHexBytesText(*text)) {
      return Errorf("row {}, column {}: a binary value is \\x followed by two hex digits per byte",
                    record.number, Quote(c.column));
    }
    values.push_back(std::move(*v));
  }
  return values;
}

namespace {

// SQLite keeps times as text: a date as its day, a date-time as the UTC text
// without a zone that record writes store, so that filters and the records
// written through the API compare alike. `first` is the index of the first
// column's value (after a generated key).
void StoredTimeForms(const std::vector<CSVInsertColumn>& columns, size_t first,
                     std::vector<sql::Value>* values) {
  for (size_t i = 0; i < columns.size(); ++i) {
    sql::Value& v = (*values)[first + i];
    const auto* t = std::get_if<SystemTime>(&v);
    if (t == nullptr) continue;
    const auto seconds = std::chrono::floor<std::chrono::seconds>(*t);
    std::string text = FormatDateTimeSeconds(seconds);
    if (columns[i].ui_type.type() == schema::UIType::kDate) text.resize(10);
    v = std::move(text);
  }
}

// Inserts the buffered records; on a failed batch finds the failing record by
// inserting them one by one, so the error names it.
class BatchInserter {
 public:
  // `binary`: per column, whether it holds bytes given as checked hex text.
  BatchInserter(const Context& ctx, sql::Executor& exec, const query::Dialect& d,
                std::string_view schema, std::string_view table, std::vector<std::string> columns,
                std::vector<bool> binary)
      : ctx_(ctx),
        exec_(exec),
        d_(d),
        schema_(schema),
        table_(table),
        columns_(std::move(columns)),
        binary_(std::move(binary)),
        batch_rows_(std::max<size_t>(d.insert_batch_rows, 1)) {
    full_ = Statement(batch_rows_);
    single_ = Statement(1);
  }

  Status Add(int64_t record_number, std::vector<sql::Value>&& values) {
    numbers_.push_back(record_number);
    for (size_t i = 0; i < values.size(); ++i) {
      if (binary_[i] && !sql::IsNull(values[i])) {
        query::BytesPlaceholder(d_, values[i], &values_);  // the bytes the hex text stands for
      } else {
        values_.push_back(std::move(values[i]));
      }
    }
    return numbers_.size() == batch_rows_ ? Flush() : Status();
  }

  Status Flush() {
    const size_t n = numbers_.size();
    if (n == 0) return Status();
    const std::string text = n == batch_rows_ ? full_ : Statement(n);
    // Where a failed statement spoils the transaction, the savepoint lets the
    // search for the failing record go on in it.
    const bool savepoint = d_.failed_statement_spoils_tx && n > 1;
    if (savepoint) OX_RETURN_IF_ERROR(exec_.Exec(ctx_, "SAVEPOINT csv_batch").status());
    Result<sql::ExecResult> r = exec_.Exec(ctx_, n == 1 ? single_ : text, values_);
    if (!r.ok() && n > 1) {
      if (savepoint) {
        OX_RETURN_IF_ERROR(exec_.Exec(ctx_, "ROLLBACK TO SAVEPOINT csv_batch").status());
      }
      const size_t width = columns_.size();
      for (size_t i = 0; i < n; ++i) {
        sql::Args one(values_.begin() + i * width, values_.begin() + (i + 1) * width);
        Result<sql::ExecResult> single = exec_.Exec(ctx_, single_, one);
        if (!single.ok()) return single.status().Wrap(fmt::format("row {}", numbers_[i]));
      }
      // Every record went in alone: the batch failed for a reason of its own.
    }
    if (!r.ok() && n == 1) return r.status().Wrap(fmt::format("row {}", numbers_[0]));
    if (savepoint && r.ok())
      OX_RETURN_IF_ERROR(exec_.Exec(ctx_, "RELEASE SAVEPOINT csv_batch").status());
    inserted_ += static_cast<int64_t>(n);
    numbers_.clear();
    values_.clear();
    return Status();
  }

  int64_t inserted() const { return inserted_; }

 private:
  std::string Statement(size_t rows) const {
    std::vector<std::string_view> marks;
    marks.reserve(columns_.size());
    // A binary column's bytes take the placeholder record writes give them.
    for (bool bytes : binary_) marks.push_back(bytes ? query::BytesMark(d_) : "?");
    return query::BuildMultiRowInsert(d_, schema_, table_, columns_, rows, marks);
  }

  const Context& ctx_;
  sql::Executor& exec_;
  const query::Dialect& d_;
  std::string_view schema_;
  std::string_view table_;
  std::vector<std::string> columns_;
  std::vector<bool> binary_;
  const size_t batch_rows_;
  std::string full_;
  std::string single_;
  std::vector<int64_t> numbers_;
  sql::Args values_;
  int64_t inserted_ = 0;
};

}  // namespace

Result<int64_t> BulkInsertCSVRows(const Context& ctx, sql::Executor& exec,
                                  const query::Dialect& dialect, std::string_view schema,
                                  std::string_view table,
                                  const std::vector<CSVInsertColumn>& columns,
                                  csvimport::StreamReader& reader, size_t header_count,
                                  std::string_view pk_column, bool generate_key) {
  // Every record binds the same columns (NULL included), so one statement
  // text serves the whole file.
  std::vector<std::string> names;
  std::vector<bool> binary;
  if (generate_key) {
    names.emplace_back(pk_column);
    binary.push_back(false);
  }
  for (const CSVInsertColumn& c : columns) {
    names.push_back(c.column);
    binary.push_back(c.binary);
  }
  BatchInserter batch(ctx, exec, dialect, schema, table, std::move(names), std::move(binary));
  TimeOrderedUUIDs keys;
  csvimport::Record record;
  for (;;) {
    OX_ASSIGN_OR_RETURN(bool got, reader.Next(&record));
    if (!got) break;
    OX_ASSIGN_OR_RETURN(
        std::vector<sql::Value> values,
        CSVRecordValues(record, header_count, columns, generate_key ? &keys : nullptr));
    if (dialect.kind == query::DialectKind::kSQLite) {
      StoredTimeForms(columns, generate_key ? 1 : 0, &values);
    }
    OX_RETURN_IF_ERROR(batch.Add(record.number, std::move(values)));
  }
  OX_RETURN_IF_ERROR(batch.Flush());
  return batch.inserted();
}

}  // namespace oxvane::handlers
