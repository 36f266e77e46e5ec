/*
 * Turns a filter tree into one SQL text and the list of values bound to it. BuildFilterNode walks
 * the tree and hands each leaf to BuildLeaf, which passes the list operators on to ListLeaf; from
 * there the length of the list and the kind of its values decide between one placeholder per
 * element and packed parameters. Text and arguments are built together throughout, since the nth
 * "?" must meet the nth argument.
 */
#include "query/condition.h"

#include <array>
#include <utility>

#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "lib/sql/hex_bytes.h"
#include "lib/sql/sqlite_conn.h"
#include "query/filter_op.h"
#include "query/json_value.h"

namespace oxvane::query {
namespace {

// The SQL of a comparison operator.
std::string_view ComparisonSql(FilterOp op) {
  switch (op) {
    case FilterOp::kEq:
      return "=";
    case FilterOp::kNeq:
      return "!=";
    case FilterOp::kGt:
      return ">";
    case FilterOp::kGte:
      return ">=";
    case FilterOp::kLt:
      return "<";
    case FilterOp::kLte:
      return "<=";
    default:
      return "";
  }
}

std::string Placeholders(size_t n) {
  std::string out;
  out.reserve(n * 2);
  for (size_t i = 0; i < n; ++i) {
    if (i > 0) out.push_back(',');
    out.push_back('?');
  }
  return out;
}

// One element of a PostgreSQL array literal.
void AppendArrayElement(std::string* out, const sql::Value& v) {
  struct Visitor {
    std::string* out;
    // Quoting keeps commas, braces and blanks inside a text from being read as array syntax; a
    // quote or backslash gets a backslash before it, so a"b becomes "a\"b".
    void Quoted(std::string_view s) const {
      out->push_back('"');
      for (char c : s) {
        if (c == '"' || c == '\\') out->push_back('\\');
        out->push_back(c);
      }
      out->push_back('"');
    }
    // Written bare, this is the null element; inside quotes PostgreSQL would read it as the
    // four-letter text.
    void operator()(const sql::Null&) const { out->append("NULL"); }
    void operator()(bool b) const { out->append(b ? "true" : "false"); }
    void operator()(int64_t i) const { out->append(std::to_string(i)); }
    void operator()(uint64_t u) const { out->append(std::to_string(u)); }
    void operator()(double d) const { Quoted(fmt::format("{}", d)); }
    void operator()(const std::string& s) const { Quoted(s); }
    void operator()(const SystemTime& t) const { Quoted(FormatRFC3339Nano(t)); }
  };
  std::visit(Visitor{out}, v);
}

std::string PostgresArrayLiteral(const std::vector<sql::Value>& values) {
  std::string out = "{";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(',');
    AppendArrayElement(&out, values[i]);
  }
  out.push_back('}');
  return out;
}

std::string JsonArrayText(const std::vector<sql::Value>& values) {
  boost::json::array arr;
  arr.reserve(values.size());
  for (const auto& v : values) arr.push_back(JsonValueOf(v));
  return json::Write(arr);
}

// The column type under which MySQL reads the list's elements back from JSON:
// integers stay exact (BIGINT, DECIMAL(20,0) once an unsigned one appears),
// other numbers are DOUBLE, and anything holding text compares as text.
std::string_view MySQLElementType(const std::vector<sql::Value>& values) {
  bool any_double = false, any_unsigned = false;
  for (const auto& v : values) {
    // One text or time settles the type at once, whatever stands before it. Nulls and booleans
    // change nothing, so a list of only those falls through to BIGINT.
    if (std::holds_alternative<std::string>(v) || std::holds_alternative<SystemTime>(v)) {
      return "LONGTEXT";
    }
    if (std::holds_alternative<double>(v)) any_double = true;
    if (std::holds_alternative<uint64_t>(v)) any_unsigned = true;
  }
  if (any_double) return "DOUBLE";
  return any_unsigned ? "DECIMAL(20,0)" : "BIGINT";
}

// Compared with an estimate, not with the written JSON: a text counts as its length plus 2, any
// other value as 22. A list of numbers therefore closes a part at its 47663rd element (47663 * 22
// = 1048586, past 1048576).
constexpr size_t kMySQLListPartBytes = 1 << 20;

// The MySQL client refuses one parameter of several megabytes: the list goes
// in parts of at most kMySQLListPartBytes of JSON, joined so that the whole
// reads as one IN (OR of the parts) or one NOT IN (AND of them).
Condition MySQLJsonListParts(const std::string& quoted, bool in,
                             const std::vector<sql::Value>& values) {
  std::string_view not_in = in ? " IN " : " NOT IN ";
  // Chosen over the whole list before it is split, so that a part holding only integers is still
  // compared as text when another part holds a string.
  std::string type(MySQLElementType(values));
  Condition c{"(", {}};
  boost::json::array part;
  size_t part_bytes = 0;
  auto flush = [&] {
    if (!c.args.empty()) c.sql += in ? " OR " : " AND ";
    c.sql += quoted + std::string(not_in) + "(SELECT j.v FROM JSON_TABLE(?, '$[*]' COLUMNS (v " +
             type + " PATH '$')) AS j)";
    c.args.push_back(json::Write(part));
    part.clear();
    part_bytes = 0;
  };
  for (const auto& v : values) {
    part.push_back(JsonValueOf(v));
    part_bytes +=
        2 + (std::holds_alternative<std::string>(v) ? std::get<std::string>(v).size() : 20);
    if (part_bytes >= kMySQLListPartBytes) flush();
  }
  // The last element may have closed a part itself, and another flush would add a test against an
  // empty array. ListCondition sends only long lists here, so at least one part is written between
  // the parentheses.
  if (!part.empty()) flush();
  c.sql += ")";
  return c;
}

// A list too long for one placeholder per element travels as one parameter that
// the database unpacks itself, so no list is ever cut or refused for its length.
Condition OneParameterList(const Dialect& d, const std::string& quoted, bool in,
                           const std::vector<sql::Value>& values) {
  switch (d.kind) {
    case DialectKind::kPostgres:
      return {quoted + (in ? " = ANY(?)" : " <> ALL(?)"), {PostgresArrayLiteral(values)}};
    case DialectKind::kMySQL:
      return MySQLJsonListParts(quoted, in, values);
    case DialectKind::kSQLite:
      break;
  }
  return {quoted + (in ? " IN " : " NOT IN ") + "(SELECT value FROM json_each(?))",
          {JsonArrayText(values)}};
}

Condition ListCondition(const Dialect& d, const std::string& quoted, bool in,
                        std::vector<sql::Value> values) {
  // Answered first because "IN ()" is not valid SQL on every dialect: no row is in an empty list,
  // and every row is outside it, one with a NULL column included.
  if (values.empty()) return {in ? "(1=0)" : "(1=1)", {}};
  if (values.size() > kMaxListPlaceholders) return OneParameterList(d, quoted, in, values);
  // Braces evaluate from left to right, so the size is read before the list is moved into the
  // arguments.
  return {quoted + (in ? " IN (" : " NOT IN (") + Placeholders(values.size()) + ")",
          std::move(values)};
}

// A list of binary values: one placeholder each, since the bytes cannot
// travel inside one text parameter the database would unpack.
Condition BinaryListCondition(const Dialect& d, const std::string& quoted, bool in,
                              const boost::json::array& list) {
  if (list.empty()) return {in ? "(1=0)" : "(1=1)", {}};
  Condition c{quoted + (in ? " IN (" : " NOT IN ("), {}};
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) c.sql.push_back(',');
    c.sql += BytesPlaceholder(d, ArgOf(list[i]), &c.args);
  }
  c.sql.push_back(')');
  return c;
}

Condition ListLeaf(const Dialect& d, const std::string& quoted, bool in, const FilterValue& value,
                   bool binary) {
  // Checked before the other forms because "= NULL" is true for no row: a null operand asks for
  // the rows without a value, or for those with one under "not in".
  if (value.is_null()) return {quoted + (in ? " IS NULL" : " IS NOT NULL"), {}};
  if (binary) {
    if (value.is_array()) return BinaryListCondition(d, quoted, in, value.get_array());
    Condition c{quoted + (in ? " = " : " <> "), {}};
    c.sql += BytesPlaceholder(d, ArgOf(value), &c.args);
    return c;
  }
  if (value.is_array()) {
    const auto& list = value.get_array();
    std::vector<sql::Value> values;
    values.reserve(list.size());
    for (const auto& el : list) values.push_back(ArgOf(el));
    return ListCondition(d, quoted, in, std::move(values));
  }
  return {quoted + (in ? " = ?" : " <> ?"), {ArgOf(value)}};
}

}  // namespace

std::string LikeContains(std::string_view text) {
  std::string out = "%";
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '%' || c == '_' || c == kLikeEscape) out.push_back(kLikeEscape);
    out.push_back(c);
  }
  out.push_back('%');
  return out;
}

std::string_view BytesPlaceholder(const Dialect& d, const sql::Value& hex, sql::Args* args) {
  const auto* text = std::get_if<std::string>(&hex);
  std::optional<std::string> bytes;
  if (text != nullptr && d.kind != DialectKind::kPostgres) bytes = sql::ParseHexBytesText(*text);
  // Empty when the value is not text, the dialect is PostgreSQL, or the text did not parse as hex.
  // Zero bytes are a different matter: "\x" parses to an empty string and still gets the BLOB form
  // on SQLite.
  if (!bytes) {
    args->push_back(hex);
    return "?";
  }
  args->push_back(std::move(*bytes));
  return BytesMark(d);
}

std::string_view BytesMark(const Dialect& d) {
  return d.kind == DialectKind::kSQLite ? "CAST(? AS BLOB)" : "?";
}

std::string HexTextOf(const Dialect& d, std::string_view quoted_column) {
  const std::string col(quoted_column);
  switch (d.kind) {
    case DialectKind::kPostgres:
      // C++ halves the backslashes first, leaving E'\\x', which PostgreSQL reads as \x whatever
      // its setting for plain literals.
      return "(E'\\\\x' || encode(" + col + ", 'hex'))";
    case DialectKind::kMySQL:
      // CHAR(92) is the backslash by its code, so the result does not depend on whether the
      // session's sql_mode treats backslashes in literals as escapes. HEX gives upper case, hence
      // the LOWER.
      return "CONCAT(CHAR(92 USING utf8mb4), 'x', LOWER(HEX(" + col + ")))";
    case DialectKind::kSQLite:
      break;
  }
  // A column of SQLite may hold text or numbers beside BLOBs, printed as
  // they are; hex(NULL) would be the empty text.
  return "(CASE typeof(" + col + ") WHEN 'blob' THEN '\\x' || lower(hex(" + col + ")) ELSE CAST(" +
         col + " AS TEXT) END)";
}

Condition BuildLeaf(const Dialect& d, std::string_view column, FilterOp op,
                    const FilterValue& value, bool binary) {
  std::string quoted = d.QuoteIdent(column);
  switch (op) {
    case FilterOp::kIsNull:
      return Condition{quoted + " IS NULL", {}};
    case FilterOp::kIsNotNull:
      return Condition{quoted + " IS NOT NULL", {}};
    case FilterOp::kIn:
    case FilterOp::kNotIn:
      return ListLeaf(d, quoted, op == FilterOp::kIn, value, binary);
    case FilterOp::kLike: {
      sql::Value arg =
          value.is_string() ? sql::Value(LikeContains(value.get_string())) : ArgOf(value);
      std::string printed = binary ? HexTextOf(d, quoted) : CastToText(d, quoted);
      // Both sides are lower-cased, so the match itself compares code points
      // exactly: SQLite's own LOWER leaves letters beyond ASCII as they are,
      // and MySQL's collations would take "o" for "ö".
      const std::string lower =
          d.kind == DialectKind::kSQLite ? std::string(sql::kSqliteUnicodeLower) : "LOWER";
      const std::string_view exact = d.kind == DialectKind::kMySQL ? " COLLATE utf8mb4_bin" : "";
      // The escape character comes from the same constant LikeContains uses, so the clause and the
      // pattern cannot drift apart.
      return Condition{lower + "(" + printed + ")" + std::string(exact) + " LIKE " + lower +
                           "(?) ESCAPE '" + std::string(1, kLikeEscape) + "'",
                       {std::move(arg)}};
    }
    default: {
      Condition c{quoted + " " + std::string(ComparisonSql(op)) + " ", {}};
      if (binary) {
        c.sql += BytesPlaceholder(d, ArgOf(value), &c.args);
      } else {
        c.sql.push_back('?');
        c.args.push_back(ArgOf(value));
      }
      return c;
    }
  }
}

Result<std::optional<Condition>> BuildFilterNode(const Dialect& d, const FilterNode& node) {
  // Whether children are set, not how many there are, tells a group from a leaf; a default node
  // counts as a leaf without a column and yields nothing.
  if (!node.children.has_value()) {
    if (node.column.empty()) return std::optional<Condition>();
    return std::optional<Condition>(BuildLeaf(d, node.column, node.op, node.value, node.binary));
  }
  std::vector<Condition> parts;
  for (const auto& child : *node.children) {
    // An error in a child ends the whole walk, while a child without a condition is just left out,
    // so no joiner is left dangling.
    OX_ASSIGN_OR_RETURN(std::optional<Condition> part, BuildFilterNode(d, child));
    if (part) parts.push_back(std::move(*part));
  }
  if (parts.empty()) return std::optional<Condition>();
  if (parts.size() == 1) return std::optional<Condition>(std::move(parts.front()));
  std::string_view joiner = node.conjunction == "OR" ? " OR " : " AND ";
  Condition out{"(", {}};
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.sql.append(joiner);
    out.sql.append(parts[i].sql);
    // Arguments follow their fragments in the same order, and nested groups have already flattened
    // theirs, so "(a > ? OR (b IS NULL AND c != ?))" binds a's value first and c's second.
    for (auto& arg : parts[i].args) out.args.push_back(std::move(arg));
  }
  out.sql.push_back(')');
  return std::optional<Condition>(std::move(out));
}

// Takes a column that is already quoted, unlike BuildLeaf, which quotes it itself. The keys are
// copied, since ListCondition takes the list by value and may move it into the arguments.
Condition KeyListCondition(const Dialect& d, std::string_view quoted_column,
                           const std::vector<sql::Value>& keys) {
  return ListCondition(d, std::string(quoted_column), true, keys);
}

}  // namespace oxvane::query
