/*
 * Turns the text of an env file into name/value entries and copies them into the process
 * environment. Load goes through Read, which gets the bytes from ReadFile and the entries from
 * Parse; Parse runs one Parser once over the text. The Parser only views its input, which must
 * outlive it, and keeps one cursor and line counter that move forward only. The environment is
 * touched only after the whole file has parsed.
 */
#include "lib/envfile/envfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <set>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::envfile {
namespace {

// A carriage return counts as a blank, so CRLF files need no special case; a newline does not, so
// skipping blanks after "=" cannot run into the next line.
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\f' || c == '\v'; }
bool IsNameStart(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9') || c == '.'; }

class Parser {
 public:
  explicit Parser(std::string_view s) : s_(s) {
    if (StartsWith(s_, "\xEF\xBB\xBF")) s_.remove_prefix(3);
  }

  Result<std::vector<Entry>> Run() {
    // The environment cannot hold a NUL byte; a value would be cut short there.
    if (size_t nul = s_.find('\0'); nul != std::string_view::npos) {
      size_t line = 1;
      for (size_t i = 0; i < nul; ++i) line += s_[i] == '\n';
      return Errorf("line {}: unexpected NUL byte", line);
    }
    std::vector<Entry> out;
    while (true) {
      SkipBlankLinesAndComments();
      if (AtEnd()) return out;
      OX_ASSIGN_OR_RETURN(Entry e, Assignment());
      out.push_back(std::move(e));
    }
  }

 private:
  bool AtEnd() const { return pos_ >= s_.size(); }
  char Peek() const { return s_[pos_]; }
  void Advance() {
    // line_ is right only while newlines are passed through here; the direct jump over "export "
    // is fine because those seven bytes hold none.
    if (s_[pos_] == '\n') ++line_;
    ++pos_;
  }
  void SkipBlanks() {
    while (!AtEnd() && IsBlank(Peek())) Advance();
  }
  void SkipToEndOfLine() {
    while (!AtEnd() && Peek() != '\n') Advance();
  }
  void SkipBlankLinesAndComments() {
    while (!AtEnd()) {
      char c = Peek();
      if (IsBlank(c) || c == '\n') {
        Advance();
      } else if (c == '#') {
        SkipToEndOfLine();
      } else {
        return;
      }
    }
  }
  Status Fail(std::string_view what) const { return Errorf("line {}: {}", line_, what); }

  Result<Entry> Assignment() {
    // The blank is part of the match, so in "export=1" the word is itself the variable name.
    if (s_.substr(pos_, 7) == "export " || s_.substr(pos_, 7) == "export\t") {
      pos_ += 7;
      SkipBlanks();
    }
    Entry e;
    if (AtEnd() || !IsNameStart(Peek())) return Fail("expected a variable name");
    while (!AtEnd() && IsNameChar(Peek())) {
      e.key.push_back(Peek());
      Advance();
    }
    SkipBlanks();
    if (AtEnd() || Peek() != '=') {
      return Fail(fmt::format("expected \"=\" after {}", e.key));
    }
    Advance();
    SkipBlanks();
    if (!AtEnd() && (Peek() == '"' || Peek() == '\'')) {
      OX_ASSIGN_OR_RETURN(e.value, Quoted(Peek()));
      SkipBlanks();
      if (!AtEnd() && Peek() == '#') SkipToEndOfLine();
      if (!AtEnd() && Peek() != '\n') return Fail("unexpected text after the closing quote");
    } else {
      e.value = Unquoted();
    }
    return e;
  }

  std::string Unquoted() {
    std::string v;
    while (!AtEnd() && Peek() != '\n') {
      char c = Peek();
      // In "A=1 # note" the "#" follows a blank and ends the value; in "a#b" it is kept as text.
      if (c == '#' && (v.empty() || IsBlank(v.back()))) {
        SkipToEndOfLine();
        break;
      }
      v.push_back(c);
      Advance();
    }
    return std::string(TrimSpace(v));
  }

  Result<std::string> Quoted(char quote) {
    // A quoted value may run over many lines, so the opening line is kept for the error; line_ has
    // reached the end of the input by then.
    int start_line = line_;
    Advance();
    std::string v;
    while (!AtEnd()) {
      char c = Peek();
      Advance();
      if (c == quote) return v;
      // A backslash as the very last byte has nothing to escape: it is stored as text and the loop
      // ends as unterminated.
      if (c == '\\' && quote == '"' && !AtEnd()) {
        char n = Peek();
        Advance();
        switch (n) {
          case 'n':
            v.push_back('\n');
            break;
          case 'r':
            v.push_back('\r');
            break;
          case 't':
            v.push_back('\t');
            break;
          case '"':
          case '\\':
          case '$':
            v.push_back(n);
            break;
          default:
            v.push_back('\\');
            v.push_back(n);
            break;
        }
        continue;
      }
      v.push_back(c);
    }
    return Errorf("line {}: unterminated quoted value", start_line);
  }

  std::string_view s_;
  size_t pos_ = 0;
  int line_ = 1;
};

}  // namespace

Result<std::vector<Entry>> Parse(std::string_view content) { return Parser(content).Run(); }

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // errno is copied at once, since building the message may change it.
    int err = errno;
    std::string msg = fmt::format("open {}: {}", path, std::strerror(err));
    if (err == ENOENT) return Status::Of(kErrNotExist, std::move(msg));
    return Status::Error(std::move(msg));
  }
  std::string content;
  char buf[8192];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    // A read broken off by a signal has moved no data and is tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Errorf("read {}: {}", path, std::strerror(err));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return content;
}

Result<std::vector<Entry>> Read(const std::string& path) {
  OX_ASSIGN_OR_RETURN(std::string content, ReadFile(path));
  return Parse(content);
}

Status Load(const std::string& path) {
  OX_ASSIGN_OR_RETURN(std::vector<Entry> entries, Read(path));
  // Presence is judged against the environment as it was before the file, so
  // the file's own later assignments override its earlier ones.
  std::set<std::string> present;
  for (const Entry& e : entries) {
    if (std::getenv(e.key.c_str()) != nullptr) present.insert(e.key);
  }
  for (const Entry& e : entries) {
    if (present.count(e.key) > 0) continue;
    // The overwrite flag lets a second assignment in the file replace the first. If a call fails,
    // the variables set before it stay set.
    if (::setenv(e.key.c_str(), e.value.c_str(), 1) != 0) {
      return Errorf("set {}: {}", e.key, std::strerror(errno));
    }
  }
  return Status();
}

}  // namespace oxvane::envfile
