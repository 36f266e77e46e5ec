/*
 * Maps a database type name to the record of traits that the SQL builders read, and holds the text
 * helpers that depend on it. A caller gets the record from DialectFor and passes it to the quoting
 * and cast helpers while the statement is composed with "?". Rebind comes last, on the finished
 * text, because it numbers the placeholders from the start of whatever it is given.
 */
#include "query/dialect.h"

#include <optional>

#include "lib/sql/db_type.h"

#include "lib/base/enum_names.h"
#include "lib/base/strings.h"

namespace oxvane::query {
namespace {

std::string QuoteWith(std::string_view ident, char q) {
  std::string out;
  out.reserve(ident.size() + 2);
  out.push_back(q);
  for (char c : ident) {
    // Doubling the quote keeps the name one identifier: a"b between double quotes becomes "a""b".
    if (c == q) out.push_back(q);
    out.push_back(c);
  }
  out.push_back(q);
  return out;
}

}  // namespace

std::string DoubleQuoteIdent(std::string_view ident) { return QuoteWith(ident, '"'); }
std::string BacktickQuoteIdent(std::string_view ident) { return QuoteWith(ident, '`'); }

std::optional<DialectKind> ParseDialectKind(std::string_view text) {
  return EnumNamed<DialectKind>(kDialectNames, text);
}

Result<Dialect> DialectFor(std::string_view db_type) {
  std::optional<sql::DbType> type = sql::ParseDbType(db_type);
  if (!type) return Errorf("unknown db_type {}", Quote(db_type));
  switch (*type) {
    case sql::DbType::kPostgres:
      return Dialect{.kind = DialectKind::kPostgres,
                     .name = std::string(ToString(DialectKind::kPostgres)),
                     .placeholder = Placeholder::kPositional,
                     .quote_ident = &DoubleQuoteIdent,
                     .supports_returning = true,
                     .insert_batch_rows = 64,
                     .failed_statement_spoils_tx = true,
                     .column_grants = ColumnGrants::kPerColumn};
    case sql::DbType::kMySQL:
    // MariaDB gets the MySQL record, name included, so nothing in the record tells the two apart.
    case sql::DbType::kMariaDB:
      return Dialect{.kind = DialectKind::kMySQL,
                     .name = std::string(ToString(DialectKind::kMySQL)),
                     .placeholder = Placeholder::kQuestion,
                     .quote_ident = &BacktickQuoteIdent,
                     .supports_returning = false,
                     .insert_batch_rows = 64,
                     .ddl_commits = true,
                     .column_grants = ColumnGrants::kListed};
    case sql::DbType::kSQLite:
      return Dialect{.kind = DialectKind::kSQLite,
                     .name = std::string(ToString(DialectKind::kSQLite)),
                     .placeholder = Placeholder::kQuestion,
                     .quote_ident = &DoubleQuoteIdent,
                     .supports_returning = true,
                     .insert_batch_rows = 1,
                     .offset_as_argument = true};
  }
  // Each case above returns, so this is for an enum value that matches none of them.
  return Errorf("unknown db_type {}", Quote(db_type));
}

std::string QuoteQualified(const Dialect& d, std::string_view schema, std::string_view table) {
  return QuoteQualified(d.quote_ident, schema, table);
}

std::string QuoteQualified(QuoteFn quote, std::string_view schema, std::string_view table) {
  return quote(schema) + "." + quote(table);
}

// MySQL's CAST has no TEXT target, so CHAR takes its place there.
std::string CastToText(const Dialect& d, std::string_view quoted_column) {
  return "CAST(" + std::string(quoted_column) +
         (d.kind == DialectKind::kMySQL ? " AS CHAR)" : " AS TEXT)");
}

std::string Rebind(const Dialect& d, std::string_view sql) {
  if (d.placeholder != Placeholder::kPositional) return std::string(sql);
  std::string out;
  out.reserve(sql.size() + 16);
  int next = 1;
  char quote = 0;  // the quote character of the identifier or literal we are in
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      // A doubled quote character inside stays inside; the closing one ends it.
      out.push_back(c);
      if (c == quote) {
        if (i + 1 < sql.size() && sql[i + 1] == quote) {
          out.push_back(sql[++i]);
        } else {
          quote = 0;
        }
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
      out.push_back(c);
    } else if (c == '?') {
      if (i + 1 < sql.size() && sql[i + 1] == '?') {
        out.push_back('?');
        ++i;
      } else {
        // Counts from 1 in text order, which is the order the arguments must be listed in.
        out += "$" + std::to_string(next++);
      }
    } else {
      out.push_back(c);
    }
  }
  return out;
}

}  // namespace oxvane::query
