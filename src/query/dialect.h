#pragma once

// The three SQL dialects of user databases and how a database type selects one.
//
// Dialect records are immutable values built once; copy them freely and use them
// from any thread.

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::query {

enum class Placeholder {
  kQuestion,    // "?"
  kPositional,  // "$1", "$2", ...
};

// The three dialects; MySQL and MariaDB share one.
enum class DialectKind { kPostgres, kMySQL, kSQLite };

inline constexpr std::array<std::string_view, 3> kDialectNames = {"postgres", "mysql", "sqlite"};

inline std::string_view ToString(DialectKind k) { return kDialectNames[static_cast<size_t>(k)]; }
// The dialect named exactly by `text` ("postgres", "mysql", "sqlite"), or
// nullopt; "mariadb" is a database type, not a dialect name.
std::optional<DialectKind> ParseDialectKind(std::string_view text);

// How to learn which columns of a table the login may read, once the
// database refused a read naming them all.
enum class ColumnGrants {
  kNone,       // no privileges (SQLite): no read is refused
  kPerColumn,  // each column's privilege is tested (PostgreSQL: has_column_privilege)
  kListed,     // a login without SELECT on the table holds it column by column, listed
               // in information_schema.COLUMN_PRIVILEGES (MySQL, MariaDB)
};

// Quotes one identifier.
using QuoteFn = std::string (*)(std::string_view ident);

// Obtain one from DialectFor; a default-constructed record has no quoting.
struct Dialect {
  // The empty record's kind takes the SQLite forms, as its empty name did
  // before the kind existed.
  DialectKind kind = DialectKind::kSQLite;
  std::string name;  // ToString(kind), the text DDL building and plug-ins take
  Placeholder placeholder = Placeholder::kQuestion;
  QuoteFn quote_ident = nullptr;
  bool supports_returning = false;  // INSERT/UPDATE may end in " RETURNING *"
  // Records per INSERT of a bulk load. The servers take many: one statement
  // text for most of a file, few round trips, far below every limit of bound
  // parameters. SQLite runs in process and takes one: a statement of several
  // rows needs a statement journal (a temporary file) to undo itself, which
  // costs more than it saves.
  size_t insert_batch_rows = 1;
  // A failed statement spoils the open transaction (PostgreSQL): work that
  // goes on after a failure needs a savepoint before the statement.
  bool failed_statement_spoils_tx = false;
  // DDL commits the open transaction at once (MySQL, MariaDB), so it cannot be
  // undone by a rollback.
  bool ddl_commits = false;
  // A page's OFFSET goes as a bound argument rather than in the text (SQLite):
  // one statement text for every later page keeps it prepared once per
  // connection, where a text per offset is parsed and planned on every
  // request. The LIMIT stays in the text, for the planner; the servers keep
  // both there, so that their planner sees where the page lies.
  bool offset_as_argument = false;
  ColumnGrants column_grants = ColumnGrants::kNone;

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

// "CAST(<column> AS CHAR)" for MySQL, "CAST(<column> AS TEXT)" otherwise; the
// column is already quoted.
std::string CastToText(const Dialect& d, std::string_view quoted_column);

// Rewrites a statement assembled with "?" placeholders into the dialect's form.
// For the positional dialect every "?" becomes "$n" (n counting from 1, left to
// right) and a doubled "??" becomes one literal "?"; characters inside quoted
// identifiers ("...") and string literals ('...') are left alone, so a column
// named a?b keeps its name. Other dialects get the text unchanged.
std::string Rebind(const Dialect& d, std::string_view sql);

}  // namespace oxvane::query
