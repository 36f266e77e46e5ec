#pragma once

// Splitting SQL scripts into statements and classifying statements, per
// database type. The splitter streams: it takes the script in chunks and hands
// out each statement as soon as its end is seen, so a script is never held
// whole. Not safe for concurrent use of one Splitter.
//
// Dialects ("mysql"/"mariadb", "postgres", anything else as "sqlite"):
//   - quotes ' and " end at the same quote, a doubled quote stays inside;
//     backslash escapes inside them on MySQL/MariaDB, and on PostgreSQL inside
//     E'...' strings only;
//   - back-quoted identifiers on MySQL/MariaDB and SQLite;
//   - dollar-quoted bodies ($$...$$, $tag$...$tag$) on PostgreSQL;
//   - -- line comments and /* block comments */ (not nested) everywhere;
//   - MySQL/MariaDB: a "DELIMITER x" line at the start of a statement changes
//     the terminator, as the mysql client does;
//   - PostgreSQL: the data lines after COPY ... FROM stdin (through the "\."
//     line) are consumed with the statement, which is marked unsupported.
// An unterminated quote or comment swallows the rest of the script.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/status.h"
#include "lib/sql/db_type.h"

namespace oxvane::sqlimport {

// The longest statement a script or the SQL editor may hand to a database:
// 16 MiB, the largest packet the MySQL client sends by default. Parsing
// costs the databases several times a statement's size in memory.
inline constexpr size_t kMaxStatementBytes = size_t{16} << 20;
inline const ErrorKind kErrStatementTooLarge{"statement too large"};

struct Statement {
  // Trimmed, without its terminator; leading comments kept.
  std::string sql;
  // Upper-cased first word after leading comments.
  std::string kind;
  bool is_read = false;
  // Why the statement cannot be run by the import; empty when it can.
  std::string problem;
};

// Kind and read flag of a statement: the first white-space separated word
// after leading comments, upper-cased (punctuation touching it stays part of
// it); reads are SELECT, WITH, EXPLAIN, SHOW and PRAGMA. Only comments: ("",
// false).
struct Classification {
  std::string kind;
  bool is_read = false;
};
Classification Classify(std::string_view statement);

// Drops leading white space and comments.
std::string_view StripLeadingComments(std::string_view s);

// True when a statement that Classify calls a read may still write: a WITH
// that holds INSERT, UPDATE, DELETE or MERGE, or a PRAGMA that assigns. The
// SQL editor treats these as writes (audited and followed by a refresh).
bool ReadMayWrite(std::string_view statement, const Classification& c);

class Splitter {
 public:
  using Emit = std::function<void(Statement&&)>;
  Splitter(sql::DbType db_type, Emit emit, size_t max_statement_bytes = kMaxStatementBytes);

  void Feed(std::string_view chunk);
  // The end of the script: flushes the last statement.
  void Finish();
  // kErrStatementTooLarge ("statement #<n> is larger than <limit> MiB") once a
  // statement grew past the limit: it is not emitted, and neither is
  // anything after it. OK otherwise.
  const Status& status() const { return status_; }

 private:
  enum class State {
    kNormal,
    kDash,          // saw "-"
    kSlash,         // saw "/"
    kQuoted,        // inside quote_
    kQuotedEscape,  // after a backslash inside quote_
    kQuoteEnd,      // saw quote_ inside a quoted section: closes or doubles
    kLineComment,
    kBlockComment,
    kBlockStar,  // "*" inside a block comment
    kDollarTag,  // reading $tag$
    kDollarBody,
    kDirective,  // MySQL: collecting a line that may be "DELIMITER x"
    kCopyData,   // PostgreSQL: data lines of COPY FROM stdin
  };

  void Byte(char c);
  void Normal(char c, bool at_line_start);
  // Appending `c` completes the terminator.
  bool EndsWithDelimiter(char c);
  // Drops the rest of the terminator from the buffer and flushes.
  void Terminate();
  // The collected line was no DELIMITER directive: scan it as ordinary text.
  void Replay();
  void Flush();

  Emit emit_;
  size_t max_statement_bytes_;
  size_t emitted_ = 0;
  Status status_;
  bool backslash_escapes_ = false;
  bool backticks_ = false;
  bool dollar_quotes_ = false;
  bool mysql_ = false;
  bool postgres_ = false;

  State state_ = State::kNormal;
  char quote_ = 0;
  bool quote_escapes_ = false;  // backslashes escape inside the current quote
  std::string buf_;
  std::string tag_;        // the dollar tag being read or closing the body
  size_t body_start_ = 0;  // where the dollar body began in buf_
  std::string delimiter_ = ";";
  bool line_start_ = true;     // the next byte starts a line
  bool significant_ = false;   // the buffer holds more than blanks and comments
  bool no_directive_ = false;  // replaying: the first byte starts no directive
  std::string line_;           // kDirective / kCopyData: the current line
};

// The whole script at once.
std::vector<Statement> SplitStatements(std::string_view script, sql::DbType db_type);

// The first `max_bytes` bytes of `s`, cut back to a UTF-8 character boundary,
// followed by "…" when anything was cut; `s` itself when short enough.
std::string PreviewText(std::string_view s, size_t max_bytes);

}  // namespace oxvane::sqlimport
