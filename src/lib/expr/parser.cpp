// Lexer and precedence-climbing parser; builds the resolved tree directly.

#include <algorithm>
#include <cstring>
#include <optional>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/expr/check.h"
#include "lib/expr/program.h"

namespace oxvane::expr {

namespace {

// Turns expression source text into a Program, a flat list of nodes that name their children by
// index. Compile drives it: Parser pulls tokens from Lexer one ahead of need, and its parse
// methods return node indices that their callers plug into parent nodes. Children are therefore
// stored before their parents. A new node goes through Check, which runs the language's checker,
// and Push, which keeps the depth and type lists in step with the nodes. Operators and pure
// builtins over constants are evaluated during parsing and stored as constants. Errors travel as
// thrown CompileError values up to Compile, which turns the byte offset into line and column.
enum class TokKind { kEof, kNumber, kString, kIdent, kOp, kPointer };

struct Token {
  TokKind kind = TokKind::kEof;
  std::string text;  // operator text, identifier, decoded string, number text
  // Byte offset of the token's first character; for kEof it is the place where scanning stopped.
  // Error positions and NameUse ranges are built from it.
  size_t pos = 0;
  // Tells "#index" from "# index": with a space between them the lexer yields a bare "#" and then
  // a separate identifier.
  bool adjacent_ident = false;  // a `#` directly followed by an identifier
};

// Thrown by both lexer and parser and caught in Compile, so the parse methods need no error
// returns. pos is a byte offset into the source.
struct CompileError {
  std::string message;
  size_t pos;
};

bool IsIdentStart(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$';
}
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes of the identifier character at src[pos], 0 when there is none:
// letters of any script count (früh is a name), digits only after the start.
size_t IdentCharLen(std::string_view src, size_t pos, bool start) {
  if (pos >= src.size()) return 0;
  char c = src[pos];
  if (static_cast<unsigned char>(c) < 0x80)
    return IsIdentStart(c) || (!start && IsDigit(c)) ? 1 : 0;
  size_t len = 1;
  // A negative rune or a character that is no letter gives 0, so the lexer does not start or
  // extend a name with it.
  int rune = DecodeRune(src, pos, &len);
  return rune >= 0 && IsLetter(static_cast<uint32_t>(rune)) ? len : 0;
}

void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  AppendRune(&out, static_cast<int>(cp));
}

class Lexer {
 public:
  explicit Lexer(std::string_view src) : src_(src) {}

  // Returns the next token and moves pos_ past it. At the end of the source it returns kEof
  // however often it is called, which the parser needs because it reads one token ahead.
  Token Next() {
    SkipSpace();
    Token t;
    t.pos = pos_;
    if (pos_ >= src_.size()) return t;
    char c = src_[pos_];
    // A leading dot starts a number just when a digit follows, so ".5" is one token while ".name"
    // and ".." fall through to the operator table.
    if (IsDigit(c) || (c == '.' && pos_ + 1 < src_.size() && IsDigit(src_[pos_ + 1]))) {
      t.kind = TokKind::kNumber;
      t.text = LexNumber();
      return t;
    }
    if (IdentCharLen(src_, pos_, true) > 0) {
      t.kind = TokKind::kIdent;
      t.text = LexIdent();
      return t;
    }
    if (c == '"' || c == '\'') {
      t.kind = TokKind::kString;
      t.text = LexQuoted(c);
      return t;
    }
    if (c == '`') {
      // Backquoted text is taken verbatim: backslashes and newlines stand for themselves, and the
      // next backquote ends it, so the text cannot contain one.
      size_t end = src_.find('`', pos_ + 1);
      if (end == std::string_view::npos) throw CompileError{"literal not terminated", pos_};
      t.kind = TokKind::kString;
      t.text = std::string(src_.substr(pos_ + 1, end - pos_ - 1));
      pos_ = end + 1;
      return t;
    }
    if (c == '#') {
      ++pos_;
      t.kind = TokKind::kPointer;
      if (IdentCharLen(src_, pos_, true) > 0) {
        t.text = LexIdent();
        t.adjacent_ident = true;
      }
      return t;
    }
    // The first match wins, so a longer operator must stand before its own prefixes. With "."
    // ahead of "..", the source "1..2" would lose its range operator.
    static constexpr const char* kOps[] = {
        "?.", "??", "...", "..", "**", "==", "!=", "<=", ">=", "&&", "||", "+", "-", "*", "/", "%",
        "^",  "<",  ">",   "!",  "?",  ":",  "(",  ")",  "[",  "]",  "{",  "}", ",", ".", "|"};
    for (const char* op : kOps) {
      size_t n = std::strlen(op);
      if (src_.substr(pos_, n) == op) {
        // "?." followed by a digit is the conditional and a number: "a ?.5 : 1".
        if (n == 2 && op[0] == '?' && op[1] == '.' && pos_ + 2 < src_.size() &&
            IsDigit(src_[pos_ + 2]))
          continue;
        pos_ += n;
        t.kind = TokKind::kOp;
        t.text = op;
        return t;
      }
    }
    // No token starts here. The whole character is decoded so that the message can show it; for
    // bytes that do not decode, the first byte's value is printed instead.
    size_t len = 1;
    int rune = DecodeRune(src_, pos_, &len);
    throw CompileError{fmt::format("unrecognized character: U+{:04X} '{}'",
                                   rune < 0 ? static_cast<unsigned char>(c) : rune,
                                   std::string(src_.substr(pos_, len))),
                       pos_};
  }

 private:
  std::string LexIdent() {
    size_t s = pos_;
    // The first character is tested as a start and the following ones with digits allowed, so "x1"
    // is one name. The loop ends at the first length of 0.
    for (size_t n = IdentCharLen(src_, pos_, true); n > 0; n = IdentCharLen(src_, pos_, false))
      pos_ += n;
    return std::string(src_.substr(s, pos_ - s));
  }

  // Loops until neither blank nor comment is left, so any mix of the two is skipped. A line
  // comment stops before its newline, which the next round takes as blank.
  void SkipSpace() {
    while (pos_ < src_.size()) {
      char c = src_[pos_];
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
        ++pos_;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '/') {
        while (pos_ < src_.size() && src_[pos_] != '\n') ++pos_;
      } else if (c == '/' && pos_ + 1 < src_.size() && src_[pos_ + 1] == '*') {
        size_t end = src_.find("*/", pos_ + 2);
        if (end == std::string_view::npos) throw CompileError{"unclosed comment", pos_};
        pos_ = end + 2;
      } else {
        break;
      }
    }
  }

  // Returns the number as spelled, prefix and underscores included; ParseNumber gives it a value
  // and refuses bad digits. Here it is just decided where the token ends.
  std::string LexNumber() {
    size_t s = pos_;
    auto digits = [&](auto pred) {
      while (pos_ < src_.size() && (pred(src_[pos_]) || src_[pos_] == '_')) ++pos_;
    };
    if (src_[pos_] == '0' && pos_ + 1 < src_.size()) {
      // Setting bit 0x20 turns an upper case letter into lower case, so "0X" and "0x" take the
      // same path; digits already have that bit.
      char p = static_cast<char>(src_[pos_ + 1] | 0x20);
      if (p == 'x') {
        pos_ += 2;
        digits([](char c) { return IsDigit(c) || ((c | 0x20) >= 'a' && (c | 0x20) <= 'f'); });
        return std::string(src_.substr(s, pos_ - s));
      }
      if (p == 'o' || p == 'b') {
        pos_ += 2;
        // Accepts all ten digits on purpose of one token: "0b12" is lexed whole, and ParseNumber
        // then refuses the 2 because it is not below base 2.
        digits([](char c) { return IsDigit(c); });
        return std::string(src_.substr(s, pos_ - s));
      }
    }
    digits(IsDigit);
    // A fraction, but not the range operator "1..2".
    if (pos_ < src_.size() && src_[pos_] == '.' &&
        !(pos_ + 1 < src_.size() && src_[pos_ + 1] == '.')) {
      ++pos_;
      digits(IsDigit);
    }
    if (pos_ < src_.size() && (src_[pos_] == 'e' || src_[pos_] == 'E')) {
      // An "e" without digits after it is no exponent, so the position goes back to it. The
      // identifier test below then refuses text such as "2em" as bad number syntax.
      size_t save = pos_;
      ++pos_;
      if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) ++pos_;
      if (pos_ < src_.size() && IsDigit(src_[pos_])) {
        digits(IsDigit);
      } else {
        pos_ = save;
      }
    }
    // A name may not touch a decimal number: "12ab" is an error at the number's start, not the
    // number 12 followed by a name.
    if (IdentCharLen(src_, pos_, true) > 0) throw CompileError{"bad number syntax", s};
    return std::string(src_.substr(s, pos_ - s));
  }

  // Value of one hex digit in either case, or -1, which callers use both to detect the end of the
  // digits and to refuse an escape.
  int Hex(char c) {
    if (IsDigit(c)) return c - '0';
    c = static_cast<char>(c | 0x20);
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  }

  // Decodes a quoted string, starting on its opening quote and ending behind the closing one.
  // Ordinary bytes are copied one by one, so multibyte characters pass through unchanged. A raw
  // newline or the end of the source is reported at the opening quote, a bad escape at its
  // backslash.
  std::string LexQuoted(char quote) {
    size_t start = pos_;
    ++pos_;
    std::string out;
    while (true) {
      if (pos_ >= src_.size()) throw CompileError{"literal not terminated", start};
      char c = src_[pos_];
      if (c == quote) {
        ++pos_;
        return out;
      }
      if (c == '\n') throw CompileError{"literal not terminated", start};
      if (c != '\\') {
        out += c;
        ++pos_;
        continue;
      }
      size_t esc = pos_;
      ++pos_;
      if (pos_ >= src_.size()) throw CompileError{"literal not terminated", start};
      char e = src_[pos_++];
      // Reads exactly n digits; fewer is an error. n is at most 8 here, so the value fits 32 bits.
      auto read_hex = [&](int n) {
        uint32_t v = 0;
        for (int i = 0; i < n; ++i) {
          int h = pos_ < src_.size() ? Hex(src_[pos_]) : -1;
          if (h < 0) throw CompileError{"invalid char escape", esc};
          v = v * 16 + static_cast<uint32_t>(h);
          ++pos_;
        }
        return v;
      };
      switch (e) {
        case 'a':
          out += '\a';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'v':
          out += '\v';
          break;
        case '\\':
          out += '\\';
          break;
        case '"':
          out += '"';
          break;
        case '\'':
          out += '\'';
          break;
        case 'x':
          // The character of that number, not a raw byte: "\xC3\xBF" is
          // U+00C3 U+00BF.
          AppendUtf8(out, read_hex(2));
          break;
        case 'u':
          if (pos_ < src_.size() && src_[pos_] == '{') {
            // \u{1F600}: one to six hex digits.
            ++pos_;
            uint32_t v = 0;
            int digits = 0;
            while (pos_ < src_.size() && Hex(src_[pos_]) >= 0) {
              v = v * 16 + static_cast<uint32_t>(Hex(src_[pos_++]));
              ++digits;
            }
            if (digits == 0 || digits > 6 || v > 0x10FFFF || pos_ >= src_.size() ||
                src_[pos_] != '}')
              throw CompileError{"invalid char escape", esc};
            ++pos_;
            AppendUtf8(out, v);
            break;
          }
          AppendUtf8(out, read_hex(4));
          break;
        case 'U':
          // Unlike the braced form, eight digits above 10FFFF are no error here: AppendUtf8 turns
          // them into U+FFFD.
          AppendUtf8(out, read_hex(8));
          break;
        default:
          if (e >= '0' && e <= '7') {
            // Octal escapes take exactly three digits: "\101" is 1*64 + 0*8 + 1 = 65, the letter
            // A. "\400" would be 256 and is refused.
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int i = 0; i < 2; ++i) {
              if (pos_ >= src_.size() || src_[pos_] < '0' || src_[pos_] > '7')
                throw CompileError{"invalid char escape", esc};
              v = v * 8 + static_cast<uint32_t>(src_[pos_++] - '0');
            }
            if (v > 255) throw CompileError{"invalid char escape", esc};
            AppendUtf8(out, v);  // a character, as \x gives one
            break;
          }
          throw CompileError{"invalid char escape", esc};
      }
    }
  }

  std::string_view src_;
  size_t pos_ = 0;
};

// One row of the operator table: how a spelling binds and which node it produces.
struct BinaryOp {
  const char* text;
  // A higher number binds tighter. ParsePrimary uses 50 and 90 for its prefix operators, so their
  // place among these values matters.
  int prec;
  // True groups to the right: "2 ** 3 ** 2" is 2 ** 9 = 512, while "8 - 3 - 2" is 5 - 2 = 3.
  bool right;
  NodeKind kind;
  // kNone where the node kind alone says what to do, as for kOr, kAnd and kCoalesce.
  Op op;
};

// Level 20 has a second meaning: ParseExpression lets "not" stand before word operators of exactly
// this level. Moving a comparison to another level would take its negated form away.
constexpr BinaryOp kBinary[] = {
    {"or", 10, false, NodeKind::kOr, Op::kNone},
    {"||", 10, false, NodeKind::kOr, Op::kNone},
    {"and", 15, false, NodeKind::kAnd, Op::kNone},
    {"&&", 15, false, NodeKind::kAnd, Op::kNone},
    {"==", 20, false, NodeKind::kBinary, Op::kEq},
    {"!=", 20, false, NodeKind::kBinary, Op::kNe},
    {"<", 20, false, NodeKind::kBinary, Op::kLt},
    {">", 20, false, NodeKind::kBinary, Op::kGt},
    {"<=", 20, false, NodeKind::kBinary, Op::kLe},
    {">=", 20, false, NodeKind::kBinary, Op::kGe},
    {"in", 20, false, NodeKind::kBinary, Op::kIn},
    {"matches", 20, false, NodeKind::kBinary, Op::kMatches},
    {"contains", 20, false, NodeKind::kBinary, Op::kContains},
    {"startsWith", 20, false, NodeKind::kBinary, Op::kStartsWith},
    {"endsWith", 20, false, NodeKind::kBinary, Op::kEndsWith},
    {"..", 25, false, NodeKind::kBinary, Op::kRange},
    {"+", 30, false, NodeKind::kBinary, Op::kAdd},
    {"-", 30, false, NodeKind::kBinary, Op::kSub},
    {"*", 60, false, NodeKind::kBinary, Op::kMul},
    {"/", 60, false, NodeKind::kBinary, Op::kDiv},
    {"%", 60, false, NodeKind::kBinary, Op::kMod},
    {"**", 100, true, NodeKind::kBinary, Op::kPow},
    {"^", 100, true, NodeKind::kBinary, Op::kPow},
    {"??", 500, false, NodeKind::kCoalesce, Op::kNone},
};

const BinaryOp* FindBinary(const Token& t) {
  // The kind test keeps a string literal whose text is "+" or "in" from being read as an operator.
  if (t.kind != TokKind::kOp && t.kind != TokKind::kIdent) return nullptr;
  for (const BinaryOp& b : kBinary)
    if (t.text == b.text) return &b;
  return nullptr;
}

// Recursive descent over two tokens, cur_ and peek_. A parse method starts with cur_ on its first
// token and leaves cur_ on the first token it did not use.
class Parser {
 public:
  Parser(std::string_view src, NameTable& names, Program& prog)
      : lex_(src), names_(names), prog_(prog) {
    // Both tokens are read here, so even the constructor can throw CompileError; Compile builds
    // the parser inside its try block for that reason.
    cur_ = lex_.Next();
    peek_ = lex_.Next();
  }

  int32_t ParseAll() {
    int32_t root = ParseExpression(0);
    // An expression that ends early leaves tokens over: "1 2" parses the 1 and then fails on the
    // 2.
    if (cur_.kind != TokKind::kEof) Unexpected();
    return root;
  }

 private:
  void Advance() {
    cur_ = std::move(peek_);
    peek_ = lex_.Next();
  }

  [[noreturn]] void Unexpected() {
    if (cur_.kind == TokKind::kEof) throw CompileError{"unexpected end of expression", cur_.pos};
    throw CompileError{fmt::format("unexpected token '{}'", TokenText(cur_)), cur_.pos};
  }
  static std::string TokenText(const Token& t) {
    switch (t.kind) {
      case TokKind::kString:
        return "\"" + t.text + "\"";
      case TokKind::kPointer:
        return "#" + t.text;
      default:
        return t.text;
    }
  }
  bool IsOp(std::string_view s) const { return cur_.kind == TokKind::kOp && cur_.text == s; }
  void Expect(std::string_view s) {
    if (!IsOp(s)) Unexpected();
    Advance();
  }

  // Bounds the recursion, and with it the native stack, for as long as the guarded call is open. A
  // pair of parentheses costs two levels, one in ParseExpression and one in ParsePrimary. When the
  // constructor throws, the count is not taken back, which does not matter because the error ends
  // the parse.
  struct DepthGuard {
    explicit DepthGuard(Parser& p) : p(p) {
      if (++p.depth_ > kMaxNesting) throw CompileError{"expression nested too deeply", p.cur_.pos};
    }
    ~DepthGuard() { --p.depth_; }
    Parser& p;
  };

  // Adds a node at the position its refusal names (the operator, the call);
  // the language's checker decides first whether it may exist at all.
  int32_t Add(Node n, size_t pos = std::string_view::npos) {
    StaticType type = Check(n, pos);
    return Push(std::move(n), type);
  }
  // Turns the checker's error into a CompileError. Without a position of its own the error lands
  // on the current token, which is usually the one after the construct.
  StaticType Check(const Node& n, size_t pos) {
    try {
      return CheckNode(prog_, n, types_);
    } catch (const CheckError& e) {
      throw CompileError{e.message, pos == std::string_view::npos ? cur_.pos : pos};
    }
  }
  // Appends a node whose children are already stored and returns its index. The tree limit is
  // separate from DepthGuard: "a + b + c" is parsed in a loop without deeper recursion, yet its
  // tree has depth 3, and a long chain has to be stopped here.
  int32_t Push(Node n, StaticType type) {
    int32_t d = 0;
    // A negative index means the child is absent, for example an open slice bound.
    for (int32_t child : {n.a, n.b, n.c})
      if (child >= 0) d = std::max(d, depths_[static_cast<size_t>(child)]);
    for (int32_t k = 0; k < n.nargs; ++k)
      d = std::max(d,
                   depths_[static_cast<size_t>(prog_.args[static_cast<size_t>(n.first_arg + k)])]);
    if (d + 1 > kMaxTreeDepth) throw CompileError{"expression nested too deeply", cur_.pos};
    // depths_, types_ and the nodes share one index, so the three lists must grow together; a node
    // appended elsewhere would shift the lookups of later ones.
    depths_.push_back(d + 1);
    types_.push_back(type);
    prog_.nodes.push_back(std::move(n));
    return static_cast<int32_t>(prog_.nodes.size() - 1);
  }
  int32_t Const(Value v) {
    Node n{NodeKind::kConst};
    n.value = std::move(v);
    return Add(std::move(n));
  }
  // The reference points into the list that Push grows, so take what is needed from it before
  // adding another node.
  Node& At(int32_t i) { return prog_.nodes[static_cast<size_t>(i)]; }
  bool IsConst(int32_t i) { return At(i).kind == NodeKind::kConst; }
  // Stores the arguments as one unbroken run that first_arg and nargs describe. Callers collect
  // the indices locally and call this once all arguments are parsed; otherwise a nested call would
  // put its own run in the middle.
  int32_t AddArgs(const std::vector<int32_t>& args, Node& n) {
    n.first_arg = static_cast<int32_t>(prog_.args.size());
    n.nargs = static_cast<int32_t>(args.size());
    prog_.args.insert(prog_.args.end(), args.begin(), args.end());
    return n.first_arg;
  }

  // Checks an operator and folds it over constants. What fails on constants
  // the checker lets pass is the run's error (each run fails, the value is
  // null), not the compiler's; the one exception is a remainder by the
  // constant 0, which the language refuses when it folds.
  int32_t Fold(Node n, size_t pos) {
    // The check comes before folding, so operands of a wrong type are refused even when both are
    // constants.
    StaticType type = Check(n, pos);
    if (n.kind == NodeKind::kUnary && IsConst(n.a)) {
      try {
        return Const(EvalUnary(n.op, At(n.a).value));
      } catch (const RunError&) {
      }
    }
    // "2 + 3" becomes a new constant 5; the nodes for 2 and 3 stay in the list without a parent.
    // Ranges and matches are left for the run, as are and, or and coalesce, which have other node
    // kinds.
    if (n.kind == NodeKind::kBinary && n.op != Op::kRange && n.op != Op::kMatches && IsConst(n.a) &&
        IsConst(n.b)) {
      const Value& divisor = At(n.b).value;
      if (n.op == Op::kMod && divisor.kind() == Kind::kInt && divisor.as_int() == 0)
        throw CompileError{"integer divide by zero", pos};
      try {
        Vm vm;
        Value v = EvalBinary(vm, n.op, At(n.a).value, At(n.b).value);
        // negate comes from "not in" and its kin, which are comparisons, so the result is turned
        // around as a bool.
        if (n.negate) v = Value::Bool(!v.as_bool());
        return Const(std::move(v));
      } catch (const RunError&) {
      }
    }
    return Push(std::move(n), type);
  }

  int32_t Binary(const BinaryOp& op, int32_t left, int32_t right, bool negate, size_t pos) {
    Node n{op.kind};
    n.op = op.op;
    n.a = left;
    n.b = right;
    n.negate = negate;
    // A constant pattern is compiled once, here, so that a bad one is a compile error. Any other
    // pattern stays a plain kMatches operator.
    if (n.kind == NodeKind::kBinary && n.op == Op::kMatches && IsConst(right)) {
      const Value& pat = At(right).value;
      if (pat.kind() != Kind::kString)
        throw CompileError{"invalid operation: matches (mismatched types)", pos};
      // Quiet keeps RE2 from logging a bad pattern; the error goes into the message instead.
      auto re = std::make_unique<RE2>(pat.as_string(), RE2::Quiet);
      if (!re->ok()) throw CompileError{fmt::format("error parsing regexp: {}", re->error()), pos};
      n.kind = NodeKind::kMatchConst;
      // The node borrows the pointer and prog_.regexes owns the object. Moving the unique_ptr into
      // the list does not change the address.
      n.regex = re.get();
      prog_.regexes.push_back(std::move(re));
    }
    return Fold(std::move(n), pos);
  }

  static bool IsOrdering(const BinaryOp* op) {
    return op != nullptr &&
           (op->op == Op::kLt || op->op == Op::kGt || op->op == Op::kLe || op->op == Op::kGe);
  }

  // "a < b < c" reads "a < b and b < c", b taking part in both.
  int32_t ParseChain(int32_t left, int32_t right, const BinaryOp& op, size_t pos) {
    // For "a < b < c", left is a and right is b. The loop parses c, builds "b < c" and joins it to
    // the chain with an and; then c takes the place of right for a further link. The node of b is
    // shared by both comparisons, not copied.
    int32_t chain = Binary(op, left, right, false, pos);
    while (cur_.kind == TokKind::kOp && IsOrdering(FindBinary(cur_))) {
      const BinaryOp& next = *FindBinary(cur_);
      size_t next_pos = cur_.pos;
      Advance();
      // One level above the comparison, so the operand stops before the next "<" and this loop
      // sees it.
      int32_t third = ParseExpression(next.prec + 1);
      Node both{NodeKind::kAnd};
      both.a = chain;
      both.b = Binary(next, right, third, false, next_pos);
      chain = Add(std::move(both), next_pos);
      right = third;
    }
    return chain;
  }

  // Precedence climbing: reads an operand, then takes operators for as long as they bind at least
  // as tightly as prec. In "1 + 2 * 3" the right side of "+" is parsed at 31, so "*" at 60 is
  // taken there and the "+" gets 6. Level 0 also admits the conditional.
  int32_t ParseExpression(int prec) {
    DepthGuard guard(*this);
    int32_t left = ParsePrimary();
    const BinaryOp* previous = nullptr;
    while (true) {
      size_t op_pos = cur_.pos;
      bool negate = false;
      const BinaryOp* op = nullptr;
      if (cur_.kind == TokKind::kIdent && cur_.text == "not") {
        // "not in", "not matches", ... : the negated comparison.
        Token next = peek_;
        const BinaryOp* b = FindBinary(next);
        // "in" qualifies, "and" (15) and the symbol "==" do not. On a break the "not" stays unread
        // and ends up as an unexpected token.
        if (b == nullptr || b->prec != 20 || next.kind != TokKind::kIdent) break;
        if (b->prec < prec) break;
        Advance();
        negate = true;
        op = b;
      } else {
        op = FindBinary(cur_);
        if (op == nullptr || op->prec < prec) break;
        // A word operator only as a word token, a symbol only as a symbol token.
      }
      // "a ?? b + c" would read "(a ?? b) + c"; the language asks for
      // parentheses instead of guessing.
      if (previous != nullptr && previous->kind == NodeKind::kCoalesce &&
          op->kind != NodeKind::kCoalesce) {
        throw CompileError{fmt::format("operator {} and coalesce expressions (?\?) cannot be "
                                       "mixed; wrap either expression in parentheses",
                                       op->text),
                           op_pos};
      }
      previous = op;
      Advance();
      // A left-grouping operator asks for one level more, which leaves an equal operator to this
      // loop; a right-grouping one lets the recursion take it.
      int32_t right = ParseExpression(op->right ? op->prec : op->prec + 1);
      if (!negate && IsOrdering(op)) {
        left = ParseChain(left, right, *op, op_pos);
      } else {
        left = Binary(*op, left, right, negate, op_pos);
      }
    }
    // Operands are parsed above level 0, so "a + b ? c : d" tests the whole sum, not b.
    if (prec == 0) left = ParseConditional(left);
    return left;
  }

  int32_t ParseConditional(int32_t cond) {
    while (IsOp("?")) {
      size_t pos = cur_.pos;
      Advance();
      Node n{NodeKind::kCond};
      n.a = cond;
      if (IsOp(":")) {
        Advance();
        // "a ?: b" has no middle part, so the condition's own node serves as the result too; two
        // child fields then hold the same index.
        n.b = cond;
        n.c = ParseExpression(0);
      } else {
        n.b = ParseExpression(0);
        Expect(":");
        n.c = ParseExpression(0);
      }
      cond = Add(std::move(n), pos);
    }
    return cond;
  }

  int32_t ParsePrimary() {
    DepthGuard guard(*this);
    size_t pos = cur_.pos;
    if ((cur_.kind == TokKind::kIdent && cur_.text == "not") || IsOp("!") || IsOp("-") ||
        IsOp("+")) {
      bool is_not = cur_.text == "not" || cur_.text == "!";
      Op op = is_not ? Op::kNot : (cur_.text == "-" ? Op::kNeg : Op::kPlus);
      Advance();
      // These levels decide what the prefix covers. "-2 ** 2" is -(2 ** 2) = -4, as 100 is above
      // 90, and "not a == b" is "(not a) == b", as 20 is below 50.
      int32_t operand = ParseExpression(is_not ? 50 : 90);
      Node n{NodeKind::kUnary};
      n.op = op;
      n.a = operand;
      return ParsePostfix(Fold(std::move(n), pos));
    }
    if (IsOp("(")) {
      Advance();
      int32_t e = ParseExpression(0);
      Expect(")");
      return ParsePostfix(e);
    }
    return ParsePostfix(ParseSecondary());
  }

  // Gives the number text its value, underscores removed. The sign is no part of it; a leading
  // minus is a unary operator folded later.
  int32_t ParseNumber(const Token& t) {
    std::string v;
    for (char c : t.text)
      if (c != '_') v += c;
    std::string lower = v;
    for (char& c : lower) c = static_cast<char>(c | 0x20);
    auto parse_int = [&](std::string_view digits, int base) -> int32_t {
      if (digits.empty()) throw CompileError{"invalid integer literal", t.pos};
      uint64_t acc = 0;
      for (char c : digits) {
        int d = IsDigit(c) ? c - '0' : ((c | 0x20) - 'a' + 10);
        if (d >= base) throw CompileError{"invalid integer literal", t.pos};
        // Tests before multiplying, so acc cannot overflow. With acc 922337203685477580 in base 10
        // the digit 7 still fits and gives the largest 64-bit integer, while 8 is refused.
        if (acc > (static_cast<uint64_t>(INT64_MAX) - static_cast<uint64_t>(d)) /
                      static_cast<uint64_t>(base))
          throw CompileError{"integer literal out of range", t.pos};
        acc = acc * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
      return Const(Value::Int(static_cast<int64_t>(acc)));
    };
    // The prefixes are tested before the float test, because "e" is a hex digit: 0x1e is 30 and no
    // exponent. A leading zero alone changes nothing, so 010 is 10.
    if (lower.rfind("0x", 0) == 0) return parse_int(std::string_view(v).substr(2), 16);
    if (lower.rfind("0b", 0) == 0) return parse_int(std::string_view(v).substr(2), 2);
    if (lower.rfind("0o", 0) == 0) return parse_int(std::string_view(v).substr(2), 8);
    if (lower.find_first_of(".e") != std::string::npos) {
      char* end = nullptr;
      double d = std::strtod(v.c_str(), &end);
      if (end != v.c_str() + v.size()) throw CompileError{"invalid float literal", t.pos};
      return Const(Value::Float(d));
    }
    return parse_int(v, 10);
  }

  // Reads the list with its parentheses; a trailing comma is allowed. info is null for a call of
  // something that is no builtin, and then no argument is a predicate. For a predicate builtin it
  // is the second one.
  std::vector<int32_t> ParseArguments(const BuiltinInfo* info) {
    Expect("(");
    std::vector<int32_t> args;
    while (!IsOp(")")) {
      if (!args.empty()) {
        Expect(",");
        if (IsOp(")")) break;
      }
      if (info != nullptr && info->predicate && args.size() == 1) {
        args.push_back(ParsePredicate());
      } else {
        args.push_back(ParseExpression(0));
      }
    }
    Expect(")");
    return args;
  }

  int32_t ParsePredicate() {
    // A count and not a flag, since predicates nest: when an inner one ends, "#" must stay valid
    // in the outer one.
    ++predicate_depth_;
    int32_t body;
    // A brace here opens the predicate's body and not a map. A predicate that yields a map needs a
    // second pair, as in "{{a: 1}}".
    if (IsOp("{")) {
      Advance();
      body = ParseExpression(0);
      Expect("}");
    } else {
      body = ParseExpression(0);
    }
    --predicate_depth_;
    return body;
  }

  // Records the use of the identifier `t`; its index in the program's uses.
  size_t Use(const Token& t, int32_t args) {
    // args is -1 for a plain name and the argument count for a call. An identifier's text is its
    // exact source bytes, so from and to cut it out of the source.
    prog_.uses.push_back(
        NameUse{.name = t.text, .args = args, .from = t.pos, .to = t.pos + t.text.size()});
    return prog_.uses.size() - 1;
  }

  // which is 0 for "#", 1 for "#index" and 2 for "#acc".
  int32_t Pointer(int32_t which) {
    Node n{NodeKind::kPointer};
    n.slot = which;
    return Add(std::move(n));
  }

  int32_t ParseSecondary() {
    // A copy, because Advance overwrites cur_ while the token is still needed.
    Token t = cur_;
    switch (t.kind) {
      case TokKind::kEof:
      case TokKind::kOp:
        break;
      case TokKind::kNumber:
        Advance();
        return ParseNumber(t);
      case TokKind::kString:
        Advance();
        return Const(Value::String(t.text));
      case TokKind::kPointer: {
        if (predicate_depth_ == 0)
          throw CompileError{"cannot use pointer accessor outside predicate", t.pos};
        Advance();
        if (!t.adjacent_ident) return Pointer(0);
        if (t.text == "index") return Pointer(1);
        if (t.text == "acc") return Pointer(2);
        throw CompileError{fmt::format("unknown pointer #{}", t.text), t.pos};
      }
      case TokKind::kIdent: {
        Advance();
        // Tested before names are recorded or given slots, so these three words cannot be
        // variables.
        if (t.text == "true") return Const(Value::Bool(true));
        if (t.text == "false") return Const(Value::Bool(false));
        if (t.text == "nil") return Const(Value());
        if (IsOp("(")) {
          const BuiltinInfo* info = FindBuiltin(t.text);
          // Recorded before the arguments, whose names come after it in the
          // source; the count is known once they are read.
          const size_t use = Use(t, 0);
          std::vector<int32_t> args = ParseArguments(info);
          // Goes through the index, since parsing the arguments may have appended further uses to
          // the list.
          prog_.uses[use].args = static_cast<int32_t>(args.size());
          if (info == nullptr) {
            Node n{NodeKind::kCallValue};
            Node callee{NodeKind::kSlot};
            callee.slot = names_.Slot(t.text);
            callee.value = Value::String(t.text);  // for the error text only
            n.a = Add(std::move(callee));
            AddArgs(args, n);
            return Add(std::move(n));
          }
          // A negative max_args means no upper limit.
          if (static_cast<int>(args.size()) < info->min_args ||
              (info->max_args >= 0 && static_cast<int>(args.size()) > info->max_args)) {
            throw CompileError{
                fmt::format("invalid number of arguments for {} (got {})", info->name, args.size()),
                t.pos};
          }
          // Without its second argument a predicate builtin has nothing to apply per element and
          // becomes an ordinary call.
          Node n{info->predicate && args.size() >= 2 ? NodeKind::kPredicate : NodeKind::kBuiltin};
          n.slot = static_cast<int32_t>(info->id);
          AddArgs(args, n);
          StaticType type = Check(n, t.pos);
          if (n.kind == NodeKind::kBuiltin && info->pure) {
            // Stays true for an empty list, so a pure builtin without arguments is folded as well.
            bool all_const = true;
            for (int32_t a : args) all_const = all_const && IsConst(a);
            if (all_const) {
              std::vector<Value> vals;
              for (int32_t a : args) vals.push_back(At(a).value);
              try {
                Vm vm;
                Value v = CallBuiltin(vm, info->id, vals);
                // Folding a value that holds heap objects of the folding run is
                // fine: constants own their values.
                return Const(std::move(v));
              } catch (const RunError&) {
                // A value the function refuses (int("abc"), an unknown zone)
                // fails each run, as in the language; it is no compile error.
              }
            }
          }
          return Push(std::move(n), type);
        }
        Use(t, -1);
        Node n{NodeKind::kSlot};
        n.slot = names_.Slot(t.text);
        return Add(std::move(n));
      }
    }
    if (IsOp(".") && predicate_depth_ > 0) {
      // ".Field" inside a predicate reads a member of the element.
      Advance();
      if (cur_.kind != TokKind::kIdent) Unexpected();
      Node n{NodeKind::kMember};
      n.a = Pointer(0);
      n.value = Value::String(cur_.text);
      Advance();
      return Add(std::move(n));
    }
    if (IsOp("[")) return ParseArrayLiteral();
    if (IsOp("{")) return ParseMapLiteral();
    Unexpected();
  }

  int32_t ParseArrayLiteral() {
    Expect("[");
    std::vector<int32_t> items;
    while (!IsOp("]")) {
      if (!items.empty()) {
        Expect(",");
        if (IsOp("]")) break;
      }
      items.push_back(ParseExpression(0));
    }
    Expect("]");
    Node n{NodeKind::kArray};
    AddArgs(items, n);
    return Add(std::move(n));
  }

  int32_t ParseMapLiteral() {
    Expect("{");
    std::vector<int32_t> items;
    while (!IsOp("}")) {
      if (!items.empty()) {
        Expect(",");
        if (IsOp("}")) break;
      }
      if (cur_.kind == TokKind::kIdent || cur_.kind == TokKind::kString ||
          cur_.kind == TokKind::kNumber) {
        // The key is the token's text: {a: 1} and {"a": 1} have the same key, and a number key
        // keeps its spelling, so 0x10 is the string "0x10". Keys and values alternate in items,
        // which makes nargs twice the number of entries.
        items.push_back(Const(Value::String(cur_.text)));
        Advance();
      } else if (IsOp("(")) {
        Advance();
        items.push_back(ParseExpression(0));
        Expect(")");
      } else {
        throw CompileError{
            fmt::format("a map key must be a quoted string, a number, a identifier, or an "
                        "expression enclosed in parentheses (unexpected token '{}')",
                        TokenText(cur_)),
            cur_.pos};
      }
      Expect(":");
      items.push_back(ParseExpression(0));
    }
    Expect("}");
    Node n{NodeKind::kMap};
    AddArgs(items, n);
    return Add(std::move(n));
  }

  // Applies member, index and method-call suffixes from left to right, each wrapping the node so
  // far. A parenthesis counts as a call only directly after a member name, so "a.f(1)" is a call
  // but "a[0](1)" is refused.
  int32_t ParsePostfix(int32_t node) {
    while (true) {
      if (IsOp(".") || IsOp("?.")) {
        bool optional = cur_.text == "?.";
        size_t pos = cur_.pos;
        Advance();
        if (optional && IsOp("[")) {
          node = ParseIndex(node, true);
          continue;
        }
        // Any identifier will do after the dot, operator words included: "a.in" reads the member
        // "in".
        if (cur_.kind != TokKind::kIdent) Unexpected();
        Node n{NodeKind::kMember};
        n.a = node;
        n.optional = optional;
        n.value = Value::String(cur_.text);
        Advance();
        node = Add(std::move(n), pos);
        if (IsOp("(")) node = ParseCall(node);
      } else if (IsOp("[")) {
        node = ParseIndex(node, false);
      } else {
        return node;
      }
    }
  }

  int32_t ParseCall(int32_t callee) {
    DepthGuard guard(*this);
    std::vector<int32_t> args = ParseArguments(nullptr);
    Node n{NodeKind::kCallValue};
    n.a = callee;
    AddArgs(args, n);
    return Add(std::move(n));
  }

  // Handles "[i]" and the slices "[:]", "[:n]", "[n:]" and "[n:m]". A bound that is left out keeps
  // the node's default child index.
  int32_t ParseIndex(int32_t node, bool optional) {
    DepthGuard guard(*this);
    size_t pos = cur_.pos;
    Expect("[");
    if (IsOp(":")) {
      Advance();
      Node n{NodeKind::kSlice};
      n.a = node;
      if (!IsOp("]")) n.c = ParseExpression(0);
      Expect("]");
      return Add(std::move(n), pos);
    }
    int32_t index = ParseExpression(0);
    if (IsOp(":")) {
      Advance();
      Node n{NodeKind::kSlice};
      n.a = node;
      n.b = index;
      if (!IsOp("]")) n.c = ParseExpression(0);
      Expect("]");
      return Add(std::move(n), pos);
    }
    Expect("]");
    Node n{NodeKind::kIndex};
    n.a = node;
    n.b = index;
    n.optional = optional;
    return Add(std::move(n), pos);
  }

  Lexer lex_;
  NameTable& names_;
  Program& prog_;
  Token cur_;
  // The one token of lookahead lets ParseExpression see what follows "not" before it consumes the
  // word.
  Token peek_;
  int depth_ = 0;
  int predicate_depth_ = 0;
  std::vector<int32_t> depths_;    // tree depth of each node
  std::vector<StaticType> types_;  // static type of each node
};

// Line and column count from 1, the column in bytes, so "ü" advances it by two. In "a\nbc" offset
// 3 is 2:2.
std::string Position(std::string_view src, size_t pos) {
  size_t line = 1, col = 1;
  for (size_t i = 0; i < pos && i < src.size(); ++i) {
    if (src[i] == '\n') {
      ++line;
      col = 1;
    } else {
      ++col;
    }
  }
  return fmt::format("{}:{}", line, col);
}

}  // namespace

// Slots are handed out from 0 in order of first use, and a known name gets its old slot back.
// names_ maps slot to name and index_ the other way, so they must change together.
int32_t NameTable::Slot(std::string_view name) {
  auto it = index_.find(std::string(name));
  if (it != index_.end()) return it->second;
  int32_t slot = static_cast<int32_t>(names_.size());
  names_.emplace_back(name);
  index_.emplace(std::string(name), slot);
  return slot;
}

// Looks a name up without adding it; -1 means it has no slot.
int32_t NameTable::Find(std::string_view name) const {
  auto it = index_.find(std::string(name));
  return it == index_.end() ? -1 : it->second;
}

void ProgramDeleter::operator()(Program* p) const { delete p; }

// The list belongs to the program, so the reference must not outlive it. Its order is the order of
// the names in the source.
const std::vector<NameUse>& NameUses(const Program& program) { return program.uses; }

// names belongs to the caller and keeps the slots added here, even when the compile fails. On an
// error the unfinished program is freed with prog. "1 +" gives "unexpected end of expression
// (1:4)".
Result<ProgramPtr> Compile(std::string_view source, NameTable& names) {
  ProgramPtr prog(new Program);
  try {
    Parser parser(source, names, *prog);
    prog->root = parser.ParseAll();
  } catch (const CompileError& e) {
    return Status::Error(fmt::format("{} ({})", e.message, Position(source, e.pos)));
  }
  // Done after parsing, when the node list has stopped growing. It covers all nodes, including
  // constants that folding left without a parent.
  for (const Node& n : prog->nodes) n.value.MakeImmortal(prog->immortals);
  return prog;
}

}  // namespace oxvane::expr
