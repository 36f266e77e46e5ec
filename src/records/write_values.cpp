/*
 * Turns JSON from requests into values for SQL statements and checks them against the column they
 * are meant for. ValidateFields takes a record body through WriteValueFor and PrepareBinaryField,
 * while KeyField does the matching work for a primary key. KeyFilter makes such a key an equality
 * filter, which FetchRecordByPK runs, and the cycle check repeats that fetch from parent to
 * parent. MarkBinaryLeaves applies the hex text rule for binary columns to filter trees.
 */
#include "records/write_values.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <map>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "lib/sql/hex_bytes.h"
#include "modulehost/exports.h"
#include "query/json_value.h"
#include "query/printed_key.h"
#include "query/read_statements.h"
#include "records/rows.h"
#include "schema/ui_type.h"

namespace oxvane::records {

sql::Value WriteValueOf(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return sql::Null{};
    case boost::json::kind::bool_:
      return v.get_bool();
    case boost::json::kind::int64:
      return v.get_int64();
    case boost::json::kind::uint64:
      return v.get_uint64();
    case boost::json::kind::double_:
      return v.get_double();
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array:
    case boost::json::kind::object:
      return json::Write(v);
  }
  return sql::Null{};
}

sql::Value NormalizeDateTimeValue(schema::UIType type, sql::Value v) {
  if (type != schema::UIType::kDate && type != schema::UIType::kDateTime) return v;
  const auto* text = std::get_if<std::string>(&v);
  // The 'T' between date and time is required: "2024-05-01" passes unchanged, as does text that
  // does not parse, while "2024-05-01T12:00:00+02:00" becomes the text for 10:00:00 UTC.
  if (text == nullptr || text->find('T') == std::string::npos) return v;
  // To the second, which also reads the far ends ("9999-12-31") that an
  // instant of SystemTime cannot hold.
  std::optional<std::chrono::sys_seconds> secs = ParseRFC3339Seconds(*text);
  if (!secs) return v;
  return FormatDateTimeSeconds(*secs);
}

sql::Value WriteValueFor(const modulehost::Registry* modules, const schema::ColumnUIType& ui_type,
                         const boost::json::value& v) {
  if (modules != nullptr) {
    // Modules receive an array or object as its JSON text, the form WriteValueOf would give it.
    const boost::json::value in =
        v.is_object() || v.is_array() ? boost::json::value(json::Write(v)) : v;
    if (std::optional<boost::json::value> out =
            modulehost::TransformWriteValue(modules, ui_type, in)) {
      // A module's answer is final: it skips the date normalisation, which applies when no module
      // transforms the value.
      return WriteValueOf(*out);
    }
  }
  return NormalizeDateTimeValue(ui_type.type(), WriteValueOf(v));
}

namespace {

Status MalformedBinary(const metastore::MetaColumn& column) {
  return Errorf("column {}: a binary value is \\x followed by two hex digits per byte",
                Quote(column.EffectiveName()));
}

}  // namespace

Status PrepareBinaryField(const metastore::MetaColumn& column, query::FieldValue* field) {
  if (!sql::IsBinaryColumnType(column.db_data_type) || sql::IsNull(field->value)) return Status();
  const auto* text = std::get_if<std::string>(&field->value);
  // The parsed bytes serve as a test and are dropped; the field keeps its hex text, and the flag
  // marks it as binary.
  if (text == nullptr || !sql::ParseHexBytesText(*text)) return MalformedBinary(column);
  field->binary = true;
  return Status();
}

namespace {

// The numbers a key column of a native type holds, as catalogues and
// declarations name the types: integers ("integer", "bigint(20) unsigned",
// "int4", "UNSIGNED BIG INT", "serial"), other numbers ("decimal(10,0)",
// "numeric", "double precision"), or something else.
enum class KeyNumbers { kNone, kIntegers, kDecimals };

KeyNumbers KeyNumbersOf(std::string_view native_type) {
  static constexpr std::string_view kIntegers[] = {
      "int",  "integer", "bigint", "smallint", "tinyint", "mediumint",   "int2",
      "int4", "int8",    "serial", "serial4",  "serial8", "smallserial", "bigserial"};
  static constexpr std::string_view kDecimals[] = {"decimal", "numeric", "dec",    "fixed", "float",
                                                   "double",  "real",    "float4", "float8"};
  const std::string lower = ToLower(native_type);
  size_t i = 0;
  while (i < lower.size()) {
    // Whole words are compared, so "interval" is not taken for "int". "UNSIGNED BIG INT" passes
    // two unknown words before the third matches; "varchar(20)" stops at the bracket and gives
    // kNone. At the last word find_first_of returns npos, which min cuts to the length.
    const size_t end = std::min(lower.find_first_of(" (", i), lower.size());
    const std::string_view word = std::string_view(lower).substr(i, end - i);
    if (std::find(std::begin(kIntegers), std::end(kIntegers), word) != std::end(kIntegers)) {
      return KeyNumbers::kIntegers;
    }
    if (std::find(std::begin(kDecimals), std::end(kDecimals), word) != std::end(kDecimals)) {
      return KeyNumbers::kDecimals;
    }
    if (end < lower.size() && lower[end] == '(') break;  // what follows are its sizes
    i = end + 1;
  }
  return KeyNumbers::kNone;
}

// `text` as an integer of either sign range, or nullopt.
std::optional<sql::Value> IntegerOfDigits(std::string_view text) {
  if (std::optional<int64_t> i = ParseInt64(text)) return sql::Value(*i);
  // Covers values above the signed range: "9223372036854775808" fits here, while
  // "18446744073709551616" overflows and gives nullopt. The end check refuses trailing characters,
  // as in "12a".
  uint64_t u = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), u);
  if (ec == std::errc() && end == text.data() + text.size() && !text.empty()) return u;
  return std::nullopt;
}

// A decimal number: a sign, digits with a fraction or without, an exponent.
bool IsDecimalNumber(std::string_view text) {
  size_t i = 0;
  auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    return i - from;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  // Digits on both sides of the point count together, so "5." and ".5" pass but "." does not. An
  // exponent needs digits of its own: "1e3" passes, "1e" fails.
  size_t mantissa = digits();
  if (i < text.size() && text[i] == '.') {
    ++i;
    mantissa += digits();
  }
  if (mantissa == 0) return false;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (digits() == 0) return false;
  }
  return i == text.size();
}

}  // namespace

Result<query::FieldValue> KeyField(const query::Dialect& dialect, const metastore::MetaColumn& pk,
                                   sql::Value value) {
  // Points into `value`, so it must not be read once `value` is replaced below.
  const auto* text = std::get_if<std::string>(&value);
  const KeyNumbers numbers = KeyNumbersOf(pk.db_data_type);
  // An SQLite column may hold a value of any type whatever its own.
  const bool only_numbers = dialect.kind != query::DialectKind::kSQLite;
  if (text == nullptr) {
    // MariaDB compares a text column with a number as numbers ('007' = 7): a
    // number for a key of another type is the text it prints as.
    const bool number =
        std::holds_alternative<int64_t>(value) || std::holds_alternative<uint64_t>(value);
    if (number && numbers == KeyNumbers::kNone && only_numbers) {
      // For a text key, 7 becomes "7", which does not equal a stored "007".
      value = query::PrintedKey(value);
    }
  } else if (numbers == KeyNumbers::kIntegers) {
    // An integer column takes "42" as the number 42. Text such as "abc" is refused, except on
    // SQLite, where it stays text and can match a key stored as text.
    if (std::optional<sql::Value> n = IntegerOfDigits(*text)) {
      value = std::move(*n);
    } else if (only_numbers) {
      return Errorf("column {}: an integer key is written in decimal digits",
                    Quote(pk.EffectiveName()));
    }
  } else if (numbers == KeyNumbers::kDecimals && only_numbers && !IsDecimalNumber(*text)) {
    return Errorf("column {}: a numeric key is written as a decimal number",
                  Quote(pk.EffectiveName()));
  }
  query::FieldValue key{pk.column_name, std::move(value)};
  // Runs last, on the value in its final form, so a binary key that is not null must be hex text
  // by now.
  OX_RETURN_IF_ERROR(PrepareBinaryField(pk, &key));
  return key;
}

query::FilterNode KeyFilter(const query::FieldValue& key) {
  query::FilterNode by_key =
      query::Leaf(key.column, query::FilterOp::kEq, query::JsonValueOf(key.value));
  // Leaf is given the column, operator and value alone; without this copy the filter would lose
  // the mark PrepareBinaryField set.
  by_key.binary = key.binary;
  return by_key;
}

namespace {

// One operand of a comparison on a binary column, in the answered form.
Status CanonicalHexOperand(const metastore::MetaColumn& column, boost::json::value* v) {
  if (v->is_null()) return Status();
  std::optional<std::string> bytes;
  // Parsing and printing again gives equal bytes a single spelling, whichever accepted form the
  // caller wrote.
  if (v->is_string()) bytes = sql::ParseHexBytesText(v->get_string());
  if (!bytes) return MalformedBinary(column);
  *v = sql::HexBytesText(*bytes);
  return Status();
}

}  // namespace

Status MarkBinaryLeaves(const std::vector<metastore::MetaColumn>& columns,
                        query::FilterNode* node) {
  if (node->IsGroup()) {
    // The tree is changed in place. An error can leave earlier leaves already rewritten, so a tree
    // that failed should be discarded.
    for (auto& child : *node->children) OX_RETURN_IF_ERROR(MarkBinaryLeaves(columns, &child));
    return Status();
  }
  auto col = std::find_if(columns.begin(), columns.end(), [&](const metastore::MetaColumn& c) {
    return c.column_name == node->column;
  });
  if (col == columns.end() || !sql::IsBinaryColumnType(col->db_data_type)) return Status();
  node->binary = true;
  using query::FilterOp;
  // These keep their value as given: a LIKE pattern need not be whole bytes of hex, and a null
  // test compares with nothing.
  if (node->op == FilterOp::kLike || node->op == FilterOp::kIsNull ||
      node->op == FilterOp::kIsNotNull) {
    return Status();
  }
  if (!node->value.is_array()) return CanonicalHexOperand(*col, &node->value);
  for (auto& el : node->value.get_array()) OX_RETURN_IF_ERROR(CanonicalHexOperand(*col, &el));
  return Status();
}

namespace {

// A column whose values are instants, read without a zone in the session's
// (PostgreSQL's timestamp with time zone).
bool HoldsInstant(const metastore::MetaColumn& column) {
  const schema::UIType type = column.ui_type.type();
  // Matches "timestamp(3) with time zone" but not "timestamp without time zone", where "with" runs
  // on into "out".
  return (type == schema::UIType::kDate || type == schema::UIType::kDateTime) &&
         ToLower(column.db_data_type).find("with time zone") != std::string::npos;
}

// True when `written` is the UTC time NormalizeDateTimeValue made of the
// zoned text `sent`.
bool IsNormalisedTime(const boost::json::value& sent, const query::FieldValue& written) {
  const auto* text = std::get_if<std::string>(&written.value);
  // Text the normalising step left alone, such as "2024-05-01 10:00:00", compares equal and gives
  // false, so it is not marked as UTC.
  return sent.is_string() && text != nullptr && sent.get_string() != *text;
}

}  // namespace

Result<std::vector<query::FieldValue>> ValidateFields(
    const boost::json::object& body, const std::vector<metastore::MetaColumn>& writable,
    const modulehost::Registry* modules) {
  std::map<std::string_view, const metastore::MetaColumn*, std::less<>> by_name;
  for (const auto& c : writable) by_name[c.EffectiveName()] = &c;  // later wins
  std::vector<query::FieldValue> fields;
  fields.reserve(body.size());
  for (const auto& kv : body) {
    std::string_view key = kv.key();
    auto it = by_name.find(key);
    // One unknown key fails the whole body. A column left out of `writable` is reported as unknown
    // even if the table has it.
    if (it == by_name.end()) return Errorf("unknown column: {}", Quote(key));
    fields.push_back(query::FieldValue{it->second->column_name,
                                       WriteValueFor(modules, it->second->ui_type, kv.value())});
    fields.back().utc = HoldsInstant(*it->second) && IsNormalisedTime(kv.value(), fields.back());
    OX_RETURN_IF_ERROR(PrepareBinaryField(*it->second, &fields.back()));
  }
  // Makes the field order independent of the body: with columns named like their keys,
  // {"b":1,"a":2} gives a, then b.
  std::sort(
      fields.begin(), fields.end(),
      [](const query::FieldValue& a, const query::FieldValue& b) { return a.column < b.column; });
  return fields;
}

Result<Record> FetchRecordByPK(const Context& ctx, sql::Executor& db, const query::Dialect& d,
                               std::string_view schema, std::string_view table,
                               const std::vector<std::string>& columns,
                               const query::FieldValue& key) {
  OX_ASSIGN_OR_RETURN(query::Statement stmt, query::BuildSelectRecords(d, schema, table, columns,
                                                                       KeyFilter(key), {}, 1, 0));
  OX_ASSIGN_OR_RETURN(Records rows, QueryRows(ctx, db, stmt));
  if (rows.empty()) return Status::Of(kErrNoRows);
  return std::move(rows.front());
}

Status CheckNoSelfReferenceFKCycle(const Context& ctx, sql::Executor& db, const query::Dialect& d,
                                   std::string_view schema, std::string_view table,
                                   std::string_view pk_column, std::string_view fk_column,
                                   const sql::Value& own_key, const sql::Value& new_parent) {
  if (sql::IsNull(new_parent)) return Status();
  const std::string own = query::PrintedKey(own_key);
  const std::vector<std::string> columns{std::string(pk_column), std::string(fk_column)};
  sql::Value current = new_parent;
  for (int hop = 0; hop < kMaxAncestorHops; ++hop) {
    // Compared as printed text, so the number 7 equals the text "7". The first pass tests
    // `new_parent` itself, catching a record made its own parent before anything is read. With own
    // key 1 and a chain of 5, 3, 1, the third pass finds the match.
    if (query::PrintedKey(current) == own) {
      return Errorf(
          "this would make the record its own ancestor through {} -- rejecting to avoid an "
          "unbreakable cycle",
          Quote(fk_column));
    }
    auto row = FetchRecordByPK(ctx, db, d, schema, table, columns,
                               query::FieldValue{std::string(pk_column), current});
    if (!row.ok()) {
      // An ancestor that does not exist ends the chain without a cycle; whether the parent is
      // valid is not judged here.
      if (row.status().Is(kErrNoRows)) return Status();
      return row.status();
    }
    const boost::json::value* parent = row->if_contains(fk_column);
    if (parent == nullptr || parent->is_null()) return Status();
    current = WriteValueOf(*parent);
  }
  // Also reached when the ancestors already form a loop that leaves this record out, such as 5, 6,
  // 5: the hop limit ends the walk, and the result is an error because nothing was proven.
  return Errorf("could not verify {} would not create a cycle: the ancestor chain exceeds {} hops",
                Quote(fk_column), kMaxAncestorHops);
}

}  // namespace oxvane::records
