/*
 * Cuts a SQL script into statements byte by byte and tells reads from writes by their words. Feed
 * passes each byte to a state machine that gathers text in buf_; plain bytes go on to Normal,
 * which looks for the terminator and for the start of quotes and comments. At a terminator, Flush
 * trims, classifies and emits the buffer. All state survives between calls, so chunks may be cut
 * anywhere, but Finish must follow the last one to release an unterminated statement. Once a
 * statement passes the size limit, later calls do nothing.
 */
#include "sqlimport/sqlimport.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::sqlimport {

namespace {

bool IsSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool IsDollarTagChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The cast matters where char is signed: bytes of a multi-byte UTF-8 character would be negative
// and fail the comparison. Such bytes count as part of an identifier.
bool IsIdentChar(char c) {
  return IsDollarTagChar(c) || c == '$' || static_cast<unsigned char>(c) >= 0x80;
}

const char* const kReadKinds[] = {"SELECT", "WITH", "EXPLAIN", "SHOW", "PRAGMA"};

// The upper-cased words of a statement outside quotes and comments.
std::vector<std::string> Words(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    // A doubled quote closes one section and opens the next at once, so 'it''s' is skipped whole.
    if (c == '\'' || c == '"' || c == '`') {
      size_t j = i + 1;
      while (j < s.size() && s[j] != c) ++j;
      // With no closing quote this lands one past the end, which still stops the loop.
      i = j + 1;
    } else if (c == '-' && i + 1 < s.size() && s[i + 1] == '-') {
      size_t j = s.find('\n', i);
      i = j == std::string_view::npos ? s.size() : j + 1;
    } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
      size_t j = s.find("*/", i + 2);
      i = j == std::string_view::npos ? s.size() : j + 2;
    } else if (IsDollarTagChar(c)) {
      // Takes the longest run, so inserted_at gives INSERTED_AT and is not mistaken for INSERT.
      size_t j = i;
      while (j < s.size() && IsDollarTagChar(s[j])) ++j;
      out.push_back(ToUpper(s.substr(i, j - i)));
      i = j;
    } else {
      ++i;
    }
  }
  return out;
}

bool HasOutsideQuotes(std::string_view s, char want) {
  char q = 0;
  for (char c : s) {
    if (q != 0) {
      if (c == q) q = 0;
    } else if (c == '\'' || c == '"' || c == '`') {
      q = c;
    } else if (c == want) {
      return true;
    }
  }
  return false;
}

// "FROM" then "STDIN" as consecutive words.
bool CopiesFromStdin(std::string_view s) {
  std::vector<std::string> w = Words(s);
  // Written as i + 1 < size because size() - 1 would wrap around on an empty list.
  for (size_t i = 0; i + 1 < w.size(); ++i) {
    if (w[i] == "FROM" && w[i + 1] == "STDIN") return true;
  }
  return false;
}

// The terminator named by a "DELIMITER x" line, or "" when the line is none.
std::string DirectiveDelimiter(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Ten is the nine letters plus one blank; the length test comes first so that line[i + 9]
  // exists.
  if (line.size() - i < 10 || !EqualFold(line.substr(i, 9), "DELIMITER") ||
      !(line[i + 9] == ' ' || line[i + 9] == '\t')) {
    return "";
  }
  i += 9;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Stops at any white space, so a line ending in CR LF gives "$$" and not "$$" with a CR. A line
  // with no word after the blank gives "".
  size_t j = i;
  while (j < line.size() && !IsSpace(line[j])) ++j;
  return std::string(line.substr(i, j - i));
}

// The collected start of a line can still become "DELIMITER x".
bool MayBeDirective(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  std::string_view t = line.substr(i);
  std::string_view word = "DELIMITER";
  // A short text needs only to match the start of the word: "del" may still become a directive,
  // "sel" cannot, and blanks alone still can.
  if (t.size() <= word.size()) return EqualFold(t, word.substr(0, t.size()));
  return EqualFold(t.substr(0, word.size()), word) &&
         (t[word.size()] == ' ' || t[word.size()] == '\t');
}

// The pragma's name, upper-cased, without a schema prefix.
std::string PragmaName(std::string_view s) {
  size_t i = 6;  // after "PRAGMA"
  auto ident = [&]() {
    while (i < s.size() && IsSpace(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && IsDollarTagChar(s[j])) ++j;
    std::string w = ToUpper(s.substr(i, j - i));
    i = j;
    return w;
  };
  std::string name = ident();
  while (i < s.size() && IsSpace(s[i])) ++i;
  // In "main.user_version" the first word was the schema, so the word after the dot replaces it.
  if (i < s.size() && s[i] == '.') {
    ++i;
    name = ident();
  }
  return name;
}

}  // namespace

// Loops because blanks and comments can alternate. The result is a view into the caller's text,
// and empty when a comment never ends.
std::string_view StripLeadingComments(std::string_view s) {
  for (;;) {
    s = TrimSpace(s);
    if (StartsWith(s, "--")) {
      size_t nl = s.find('\n');
      if (nl == std::string_view::npos) return {};
      s.remove_prefix(nl + 1);
    } else if (StartsWith(s, "/*")) {
      size_t end = s.find("*/", 2);
      if (end == std::string_view::npos) return {};
      s.remove_prefix(end + 2);
    } else {
      return s;
    }
  }
}

Classification Classify(std::string_view statement) {
  std::string_view s = StripLeadingComments(statement);
  size_t end = 0;
  while (end < s.size() && !IsSpace(s[end])) ++end;
  if (end == 0) return {};
  Classification c;
  c.kind = ToUpper(s.substr(0, end));
  c.is_read =
      std::find(std::begin(kReadKinds), std::end(kReadKinds), c.kind) != std::end(kReadKinds);
  return c;
}

bool ReadMayWrite(std::string_view statement, const Classification& c) {
  if (!c.is_read) return false;
  if (c.kind == "WITH") {
    // A match anywhere outside quotes counts, so the check leans towards a write: a WITH query
    // ending in FOR UPDATE is reported as one too.
    for (const std::string& w : Words(StripLeadingComments(statement))) {
      if (w == "INSERT" || w == "UPDATE" || w == "DELETE" || w == "MERGE") return true;
    }
    return false;
  }
  if (c.kind == "PRAGMA") {
    std::string_view s = StripLeadingComments(statement);
    if (HasOutsideQuotes(s, '=')) return true;
    std::string name = PragmaName(s);
    // These act without an "=" or an argument, so only their names give them away.
    static const char* const kWriting[] = {"OPTIMIZE", "WAL_CHECKPOINT", "INCREMENTAL_VACUUM",
                                           "SHRINK_MEMORY"};
    if (std::find(std::begin(kWriting), std::end(kWriting), name) != std::end(kWriting)) {
      return true;
    }
    // With an argument in parentheses most pragmas set something; these read.
    static const char* const kReadingCalls[] = {
        "TABLE_INFO",       "TABLE_XINFO",       "INDEX_LIST",      "INDEX_INFO",  "INDEX_XINFO",
        "FOREIGN_KEY_LIST", "FOREIGN_KEY_CHECK", "INTEGRITY_CHECK", "QUICK_CHECK", "TABLE_LIST"};
    if (HasOutsideQuotes(s, '(')) {
      // An unlisted name with an argument counts as a write: foreign_keys(1) gives true,
      // table_info(t) false.
      return std::find(std::begin(kReadingCalls), std::end(kReadingCalls), name) ==
             std::end(kReadingCalls);
    }
    return false;
  }
  return false;
}

Splitter::Splitter(sql::DbType db_type, Emit emit, size_t max_statement_bytes)
    : emit_(std::move(emit)), max_statement_bytes_(max_statement_bytes) {
  // A flag left off makes its character ordinary text: without backticks_, PostgreSQL input `a;b`
  // is split at the semicolon.
  switch (db_type) {
    case sql::DbType::kMySQL:
    case sql::DbType::kMariaDB:
      backslash_escapes_ = true;
      backticks_ = true;
      mysql_ = true;
      break;
    case sql::DbType::kPostgres:
      dollar_quotes_ = true;
      postgres_ = true;
      break;
    case sql::DbType::kSQLite:
      backticks_ = true;
      break;
  }
}

void Splitter::Feed(std::string_view chunk) {
  if (!status_.ok()) return;
  for (char c : chunk) {
    Byte(c);
    // Checked after each byte, so a statement is refused while it grows, even inside a quote. A
    // buffer of exactly the limit passes, and COPY data never enters buf_.
    if (buf_.size() > max_statement_bytes_) {
      status_ =
          Status::Of(kErrStatementTooLarge, fmt::format("statement #{} is larger than {} MiB",
                                                        emitted_ + 1, max_statement_bytes_ >> 20));
      // Swapping with an empty string releases the memory, which clear() need not do.
      std::string().swap(buf_);
      return;
    }
  }
}

// The byte c is not in buf_ yet, so only the terminator's earlier bytes are compared with the
// buffer's tail. delimiter_ is never empty, which back() needs: it starts as ";" and is replaced
// only by non-empty words.
bool Splitter::EndsWithDelimiter(char c) {
  const std::string& d = delimiter_;
  if (d.back() != c) return false;
  if (d.size() == 1) return true;
  size_t rest = d.size() - 1;
  return buf_.size() >= rest && buf_.compare(buf_.size() - rest, rest, d, 0, rest) == 0;
}

void Splitter::Terminate() {
  buf_.resize(buf_.size() - (delimiter_.size() - 1));
  // Set before Flush, which may switch to kCopyData; the other order would undo that.
  state_ = State::kNormal;
  Flush();
}

void Splitter::Normal(char c, bool at_line_start) {
  // Comes first so that a terminator such as "//" or "$$" wins over the comment or quote its bytes
  // could begin.
  if (EndsWithDelimiter(c)) return Terminate();
  // Without significant_, the second line of "select\ndelimiter;" would be held back as a possible
  // directive. no_directive_ keeps a replayed line from being collected again.
  if (mysql_ && at_line_start && !significant_ && c != '\n' && !no_directive_) {
    state_ = State::kDirective;
    line_.assign(1, c);
    return;
  }
  switch (c) {
    case '-':
      buf_.push_back(c);
      state_ = State::kDash;
      return;
    case '/':
      buf_.push_back(c);
      state_ = State::kSlash;
      return;
    // Looks back two bytes: in name'x\' the e follows an m, so it ends an identifier and the
    // backslash stays ordinary.
    case '\'':
    case '"': {
      // PostgreSQL's E'...' strings take backslash escapes; elsewhere a
      // backslash in them is an ordinary byte.
      bool e_string = postgres_ && c == '\'' && !buf_.empty() &&
                      (buf_.back() == 'E' || buf_.back() == 'e') &&
                      (buf_.size() == 1 || !IsIdentChar(buf_[buf_.size() - 2]));
      buf_.push_back(c);
      quote_ = c;
      quote_escapes_ = backslash_escapes_ || e_string;
      state_ = State::kQuoted;
      significant_ = true;
      return;
    }
    case '`':
      buf_.push_back(c);
      significant_ = true;
      if (backticks_) {
        quote_ = c;
        quote_escapes_ = false;
        state_ = State::kQuoted;
      }
      return;
    case '$':
      buf_.push_back(c);
      significant_ = true;
      if (dollar_quotes_) {
        tag_.assign(1, '$');
        state_ = State::kDollarTag;
      }
      return;
    default:
      buf_.push_back(c);
      if (!IsSpace(c)) significant_ = true;
  }
}

void Splitter::Byte(char c) {
  const bool at_line_start = line_start_;
  line_start_ = c == '\n';
  switch (state_) {
    case State::kNormal:
      Normal(c, at_line_start);
      no_directive_ = false;
      return;
    case State::kDash:
    case State::kSlash: {
      // With the terminator "//" the first slash is already buffered and the second one completes
      // it here.
      if (EndsWithDelimiter(c)) {
        significant_ = true;
        return Terminate();
      }
      const bool dash = state_ == State::kDash;
      if (c == (dash ? '-' : '*')) {
        buf_.push_back(c);
        state_ = dash ? State::kLineComment : State::kBlockComment;
        return;
      }
      significant_ = true;  // the "-" or "/" was ordinary text
      state_ = State::kNormal;
      return Normal(c, at_line_start);
    }
    case State::kQuoted:
      buf_.push_back(c);
      if (quote_escapes_ && c == '\\') {
        state_ = State::kQuotedEscape;
      } else if (c == quote_) {
        state_ = State::kQuoteEnd;
      }
      return;
    case State::kQuotedEscape:
      buf_.push_back(c);
      state_ = State::kQuoted;
      return;
    case State::kQuoteEnd:
      // Only the byte after a quote shows whether it closed. Any other byte is scanned as ordinary
      // text, since it may be the terminator.
      if (c == quote_) {
        buf_.push_back(c);
        state_ = State::kQuoted;
        return;
      }
      state_ = State::kNormal;
      return Normal(c, at_line_start);
    case State::kLineComment:
      buf_.push_back(c);
      if (c == '\n') state_ = State::kNormal;
      return;
    case State::kBlockComment:
      buf_.push_back(c);
      if (c == '*') state_ = State::kBlockStar;
      return;
    case State::kBlockStar:
      buf_.push_back(c);
      if (c == '/') {
        state_ = State::kNormal;
      } else if (c != '*') {
        state_ = State::kBlockComment;
      }
      return;
    case State::kDollarTag:
      if (IsDollarTagChar(c)) {
        buf_.push_back(c);
        tag_.push_back(c);
        return;
      }
      if (c == '$') {
        buf_.push_back(c);
        tag_.push_back(c);
        body_start_ = buf_.size();
        state_ = State::kDollarBody;
        return;
      }
      // No tag: the "$" and the run after it were ordinary text.
      state_ = State::kNormal;
      // In "select $1;" the semicolon arrives here and must still end the statement.
      return Normal(c, at_line_start);
    case State::kDollarBody:
      buf_.push_back(c);
      // The length test keeps the opening tag's bytes out of the match: after "$$", a third "$"
      // must not close the body.
      if (c == '$' && buf_.size() >= body_start_ + tag_.size() &&
          buf_.compare(buf_.size() - tag_.size(), tag_.size(), tag_) == 0) {
        state_ = State::kNormal;
      }
      return;
    case State::kDirective:
      line_.push_back(c);
      if (c == '\n') {
        std::string d = DirectiveDelimiter(line_);
        if (!d.empty()) {
          delimiter_ = std::move(d);
          line_.clear();
          state_ = State::kNormal;
          return;
        }
        return Replay();
      }
      // Gives up at the first byte that rules a directive out, so ordinary lines are not held back
      // to their end.
      if (!MayBeDirective(line_)) Replay();
      return;
    case State::kCopyData:
      if (c != '\n') {
        // Three bytes are enough to recognise the end marker, so a data line of any length takes
        // no more room than that.
        if (line_.size() < 3)
          line_.push_back(c);
        else
          line_ = "xxx";  // longer than "\." plus CR: no end marker
        return;
      }
      if (line_ == "\\." || line_ == "\\.\r") state_ = State::kNormal;
      line_.clear();
      return;
  }
}

void Splitter::Replay() {
  // Moved out first because Byte works on line_ too.
  std::string line = std::move(line_);
  line_.clear();
  state_ = State::kNormal;
  line_start_ = true;
  // Without this the first byte would open a directive again and the replay would never end.
  no_directive_ = true;
  for (char c : line) Byte(c);
}

void Splitter::Flush() {
  std::string_view trimmed = TrimSpace(buf_);
  bool copy_data = false;
  // A buffer with nothing but comments is dropped and not counted, so error numbers match the
  // emitted statements.
  if (!trimmed.empty() && !StripLeadingComments(trimmed).empty()) {
    Statement st;
    st.sql = std::string(trimmed);
    Classification c = Classify(st.sql);
    st.kind = std::move(c.kind);
    st.is_read = c.is_read;
    if (postgres_ && st.kind == "COPY" && CopiesFromStdin(st.sql)) {
      st.problem =
          "COPY ... FROM stdin cannot be run by the SQL import (its data lines were skipped); "
          "export the data as INSERT statements instead";
      copy_data = true;
    }
    ++emitted_;
    emit_(std::move(st));
  }
  buf_.clear();
  significant_ = false;
  // Entered only after the COPY text was emitted and cleared, so the data lines start with an
  // empty line_.
  if (copy_data) {
    state_ = State::kCopyData;
    line_.clear();
  }
}

void Splitter::Finish() {
  if (!status_.ok()) return;
  if (state_ == State::kDirective) {
    // The script's last line may be a directive without a newline, which Byte would have waited
    // for.
    std::string d = DirectiveDelimiter(line_);
    if (!d.empty()) {
      delimiter_ = std::move(d);
      line_.clear();
      state_ = State::kNormal;
    } else {
      Replay();
    }
  }
  if (state_ == State::kCopyData) {
    state_ = State::kNormal;
    line_.clear();
  }
  Flush();
  // Flush may just have entered kCopyData for a final COPY; no data can follow it.
  state_ = State::kNormal;
}

std::vector<Statement> SplitStatements(std::string_view script, sql::DbType db_type) {
  std::vector<Statement> out;
  Splitter s(db_type, [&](Statement&& st) { out.push_back(std::move(st)); });
  s.Feed(script);
  s.Finish();
  return out;
}

std::string PreviewText(std::string_view s, size_t max_bytes) {
  if (s.size() <= max_bytes) return std::string(s);
  size_t cut = max_bytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;
  std::string out(s.substr(0, cut));
  out.append("\xE2\x80\xA6");
  return out;
}

}  // namespace oxvane::sqlimport
