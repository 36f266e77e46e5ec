#pragma once

// The three SQL dialects of user databases and how a database type selects one.
//
// Dialect records are immutable values built once; copy them freely and use them
// from any thread.

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::query {

enum class Placeholder {
  kQuestion,    // "?"
  kPositional,  // "$1", "$2", ...
};

// Quotes one identifier.
using QuoteFn = std::string (*)(std::string_view ident);

// Obtain one from DialectFor; a default-constructed record has no quoting.
struct Dialect {
  std::string name;  // "postgres", "mysql" or "sqlite"
  Placeholder placeholder = Placeholder::kQuestion;
  QuoteFn quote_ident = nullptr;
  bool supports_returning = false;  // INSERT/UPDATE may end in " RETURNING *"

  std::string QuoteIdent(std::string_view ident) const { return quote_ident(ident); }
};

// The dialect of a database type: "postgres", "mysql", "mariadb" (named
// "mysql") or "sqlite", matched exactly. Anything else fails with
// "unknown db_type <quoted type>".
Result<Dialect> DialectFor(std::string_view db_type);

// The identifier between double quotes / back-quotes, every quote character
// inside it doubled; nothing else is escaped.
std::string DoubleQuoteIdent(std::string_view ident);
std::string BacktickQuoteIdent(std::string_view ident);

// The quoted schema, a full stop and the quoted table ("s"."t"), in every
// dialect (SQLite data sources use the schema "main").
std::string QuoteQualified(const Dialect& d, std::string_view schema, std::string_view table);
std::string QuoteQualified(QuoteFn quote, std::string_view schema, std::string_view table);

// "CAST(<column> AS CHAR)" for mysql, "CAST(<column> AS TEXT)" otherwise; the
// column is already quoted.
std::string CastToText(const Dialect& d, std::string_view quoted_column);

// Rewrites a statement assembled with "?" placeholders into the dialect's form.
// For the positional dialect every "?" becomes "$n" (n counting from 1, left to
// right) and a doubled "??" becomes one literal "?"; characters inside quoted
// identifiers ("...") and string literals ('...') are left alone, so a column
// named a?b keeps its name. Other dialects get the text unchanged.
std::string Rebind(const Dialect& d, std::string_view sql);

}  // namespace oxvane::query
