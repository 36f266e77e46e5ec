// The template parser: the source is cut into text, `{{ }}`, `{% %}` and
// `{# #}` pieces, each tag's inside is cut into expression tokens, and the
// tags are parsed by recursive descent with their end tags. Every recursion
// (blocks in blocks, parentheses, `not not ...`) counts against the nesting
// limit, so no source can exhaust the stack.

#include <algorithm>
#include <cctype>
#include <limits>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/templ/filters.h"
#include "lib/templ/program.h"

namespace oxvane::templ {
namespace {

// There is no kind for `{# #}`: Cut drops comments, so the parser never meets them.
enum class PieceKind { kText, kVar, kTag };
// The text is a view into the source, not a copy, so pieces are valid only while the source is.
// The line is where the piece starts, counted from 1.
struct Piece {
  PieceKind kind;
  std::string_view text;  // for tags and variables: the inside, trimmed
  int line;
};

Status LineError(int line, std::string_view what) { return Errorf("line {}: {}", line, what); }

int CountLines(std::string_view s) {
  int n = 0;
  for (char c : s) n += c == '\n';
  return n;
}

// Each round finds the next opening mark, stores the text before it, then the tag itself. For "a{{
// b }}" the mark is at 1 and the close at 6: the pieces are text "a" and variable "b", and the
// scan goes on at 8.
Result<std::vector<Piece>> Cut(std::string_view src) {
  std::vector<Piece> pieces;
  int line = 1;
  size_t i = 0;
  while (i < src.size()) {
    size_t open = src.find('{', i);
    // A lone "{" is plain text, so the search moves on until the brace is followed by "{", "%" or
    // "#". A brace that is the last character also stops the loop and falls into the text case
    // below.
    while (open != std::string_view::npos && open + 1 < src.size() && src[open + 1] != '{' &&
           src[open + 1] != '%' && src[open + 1] != '#')
      open = src.find('{', open + 1);
    if (open == std::string_view::npos || open + 1 >= src.size()) {
      pieces.push_back({PieceKind::kText, src.substr(i), line});
      break;
    }
    if (open > i) {
      // The piece takes the line number before the newlines of its own text are added; the tag
      // after it then gets the line on which it opens.
      pieces.push_back({PieceKind::kText, src.substr(i, open - i), line});
      line += CountLines(src.substr(i, open - i));
    }
    char k = src[open + 1];
    std::string_view close = k == '{' ? "}}" : k == '%' ? "%}" : "#}";
    // The close is searched for as plain characters, without regard to quotes, so the first "}}"
    // ends a variable tag even when it stands inside a string literal.
    size_t end = src.find(close, open + 2);
    if (end == std::string_view::npos) {
      return LineError(line, k == '{'   ? "unclosed variable tag, expected \"}}\""
                             : k == '%' ? "unclosed block tag, expected \"%}\""
                                        : "unclosed comment, expected \"#}\"");
    }
    std::string_view inner = src.substr(open + 2, end - open - 2);
    if (k != '#') {
      pieces.push_back({k == '{' ? PieceKind::kVar : PieceKind::kTag, TrimSpace(inner), line});
    }
    // Newlines inside tags and comments count too, also for a comment that leaves no piece;
    // otherwise the line numbers of later errors would drift.
    line += CountLines(inner);
    i = end + 2;
  }
  return pieces;
}

// --- expression tokens ----------------------------------------------------

enum class Tok { kName, kNumber, kString, kOp, kEnd };
struct Token {
  Tok kind;
  std::string text;  // names, operators, numbers; the decoded text of strings
};

// Cuts the inside of one tag into tokens. The result ends with a kEnd token, so it is never empty,
// and toks[i + 1] may be read whenever toks[i] is known to be something other than kEnd. The parse
// functions rely on this instead of checking the size.
Result<std::vector<Token>> Tokenize(std::string_view s, int line) {
  std::vector<Token> toks;
  size_t i = 0;
  while (i < s.size()) {
    // The character is held as unsigned because the <cctype> functions are undefined for negative
    // values, which bytes of non-ASCII text may have as plain char.
    unsigned char c = s[i];
    if (std::isspace(c)) {
      ++i;
      continue;
    }
    if (std::isalpha(c) || c == '_') {
      size_t j = i;
      while (j < s.size() && (std::isalnum(static_cast<unsigned char>(s[j])) || s[j] == '_')) ++j;
      toks.push_back({Tok::kName, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (std::isdigit(c)) {
      size_t j = i;
      while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      // After a dot only an index follows ("a.0.1" is two lookups).
      bool after_dot = !toks.empty() && toks.back().kind == Tok::kOp && toks.back().text == ".";
      // The dot joins the number only when a digit follows: "1.5" is one token, while "1.x" gives
      // "1", "." and "x". In "a.0.1" the 0 follows a dot, so it stays "0" and the next dot is an
      // operator again.
      if (!after_dot && j + 1 < s.size() && s[j] == '.' &&
          std::isdigit(static_cast<unsigned char>(s[j + 1]))) {
        ++j;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) ++j;
      }
      toks.push_back({Tok::kNumber, std::string(s.substr(i, j - i))});
      i = j;
      continue;
    }
    if (c == '"' || c == '\'') {
      std::string text;
      size_t j = i + 1;
      // Only the quote that opened the literal closes it, so the other kind may stand inside
      // unescaped. If no closing quote is found, j reaches the end of the input, which is the
      // error below.
      for (; j < s.size() && s[j] != static_cast<char>(c); ++j) {
        // Only quotes and backslashes are escaped; any other backslash
        // stays, as date formats use it to print a letter as it is.
        if (s[j] == '\\' && j + 1 < s.size() &&
            (s[j + 1] == '"' || s[j + 1] == '\'' || s[j + 1] == '\\')) {
          // The pre-increment skips the backslash and stores the character after it, so an escaped
          // quote never reaches the loop condition that would end the literal.
          text.push_back(s[++j]);
          continue;
        }
        text.push_back(s[j]);
      }
      if (j >= s.size()) return LineError(line, "unterminated string literal");
      toks.push_back({Tok::kString, std::move(text)});
      i = j + 1;
      continue;
    }
    // Two-character operators are tried before single ones; otherwise "<=" would come out as "<"
    // and "=". At the last character substr yields just one, which matches none of them.
    static constexpr std::string_view kTwo[] = {"==", "!=", "<=", ">=", "&&", "||"};
    bool two = false;
    for (auto op : kTwo) {
      if (s.substr(i, 2) == op) {
        toks.push_back({Tok::kOp, std::string(op)});
        i += 2;
        two = true;
        break;
      }
    }
    // The flag is needed because a continue inside the inner loop would go on with the operator
    // list instead of the next token.
    if (two) continue;
    if (std::string_view("|:,.()=<>+-*/%").find(static_cast<char>(c)) != std::string_view::npos) {
      toks.push_back({Tok::kOp, std::string(1, static_cast<char>(c))});
      ++i;
      continue;
    }
    return LineError(line, fmt::format("unexpected character {}", Quote(s.substr(i, 1))));
  }
  // The end token has an empty text and its own kind, so no operator or word test matches it and
  // loops over the tokens stop here.
  toks.push_back({Tok::kEnd, {}});
  return toks;
}

// These words cannot be variable, loop or macro names. Words such as "as", "reversed" and "silent"
// are absent, so they remain usable as names and have a meaning only at the places that look for
// them.
bool IsKeyword(std::string_view name) {
  return name == "and" || name == "or" || name == "not" || name == "in" || name == "is";
}

// Builds one Program from the pieces. pos_ is the shared cursor over the pieces, while each tag's
// tokens have their own index, passed as `i`. `depth` travels through both the block and the
// expression functions, so an expression starts with the nesting of the blocks around it already
// counted. An object serves one Run(), since the cursor and the name tables are not reset.
class Parser {
 public:
  Parser(const Limits& limits, std::vector<Piece> pieces)
      : limits_(limits), pieces_(std::move(pieces)) {}

  Result<std::shared_ptr<const Program>> Run() {
    auto prog = std::make_shared<Program>();
    std::string_view stop;
    // With no end tags given, the list runs to the end of the source and `stop` is not written.
    OX_RETURN_IF_ERROR(ParseList(&prog->root, {}, &stop, 0));
    // Calls are resolved after the whole source is parsed, so a macro may be called before its
    // definition or from its own body. Fewer arguments than parameters are accepted here; only too
    // many are refused.
    for (auto& [call, line] : calls_) {
      auto it = macros_.find(call->name);
      if (it == macros_.end())
        return LineError(line, fmt::format("unknown function or macro {}", Quote(call->name)));
      call->macro = it->second;
      if (call->args.size() > it->second->params.size())
        return LineError(line,
                         fmt::format("macro {} takes {} argument(s), got {}", Quote(call->name),
                                     it->second->params.size(), call->args.size()));
    }
    return std::shared_ptr<const Program>(std::move(prog));
  }

 private:
  // Parses nodes until a tag named in `ends` (returned in *stop with its
  // piece left at pos_) or the end of the source (an error when `ends` is not
  // empty).
  Status ParseList(NodeList* out, std::initializer_list<std::string_view> ends,
                   std::string_view* stop, int depth) {
    // The root list has depth 0 and each Body adds one, so with a limit of 2 a block inside a
    // block is accepted and a third level is refused.
    if (depth > limits_.max_nesting)
      return LineError(Line(), fmt::format("blocks nested deeper than {}", limits_.max_nesting));
    while (pos_ < pieces_.size()) {
      const Piece& p = pieces_[pos_];
      if (p.kind == PieceKind::kText) {
        auto n = std::make_unique<TextNode>(p.line);
        n->text = std::string(p.text);
        out->push_back(std::move(n));
        ++pos_;
        continue;
      }
      if (p.kind == PieceKind::kVar) {
        if (p.text.empty()) return LineError(p.line, "empty variable tag");
        auto n = std::make_unique<PrintNode>(p.line);
        OX_ASSIGN_OR_RETURN(n->expr, WholeExpr(p.text, p.line, depth));
        out->push_back(std::move(n));
        ++pos_;
        continue;
      }
      std::string_view name = TagName(p.text);
      // End tags are compared before anything else is made of the tag. The cursor stays on the
      // matching piece, because callers may still read it: an "elif" has its condition there and
      // an "endblock" its name.
      for (auto e : ends) {
        if (name == e) {
          *stop = e;
          return Status();
        }
      }
      // An inner tag that does not belong to this block is caught here, where the open line and
      // the expected tags are known. At the top level `ends` is empty, and ParseTag reports the
      // stray tag instead.
      if (ends.size() != 0 && IsInnerTag(name)) {
        std::string want;
        for (auto e : ends) {
          if (!want.empty()) want += " or ";
          want += Quote(e);
        }
        return LineError(p.line,
                         fmt::format("unexpected {} in the block opened on line {}, expected {}",
                                     Quote(name), open_line_, want));
      }
      // ParseTag starts with pos_ on the tag and leaves it behind the tag, or behind its end tag
      // for a block. This is what makes the loop advance; a new tag must keep to it.
      OX_ASSIGN_OR_RETURN(NodePtr n, ParseTag(name, depth));
      // A comment block yields a null node, which is left out of the tree.
      if (n) out->push_back(std::move(n));
    }
    // The source ran out inside a block. The error names the line where the block opened, as the
    // end of the source would not help to find it.
    if (ends.size() != 0) {
      std::string want;
      for (auto e : ends) {
        if (!want.empty()) want += " or ";
        want += Quote(e);
      }
      return LineError(open_line_, fmt::format("missing {}", want));
    }
    return Status();
  }

  static bool IsInnerTag(std::string_view name) {
    static const std::set<std::string_view> kInner = {
        "else",       "elif",          "empty",      "endif",        "endfor",
        "endblock",   "endautoescape", "endcomment", "endfilter",    "endifchanged",
        "endifequal", "endifnotequal", "endmacro",   "endspaceless", "endwith"};
    return kInner.count(name) != 0;
  }

  int Line() const { return pos_ < pieces_.size() ? pieces_[pos_].line : 0; }

  // The name runs to the first blank, as piece texts are already trimmed: "if x" gives "if", but
  // "if(x)" is a name as a whole and so an unknown tag.
  static std::string_view TagName(std::string_view text) {
    size_t i = 0;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    return text.substr(0, i);
  }
  static std::string_view TagArgs(std::string_view text) {
    return TrimSpace(text.substr(TagName(text).size()));
  }

  // The body of a block tag up to one of `ends`; pos_ is then at that end
  // tag, whose name is returned.
  Result<std::string_view> Body(NodeList* out, std::initializer_list<std::string_view> ends,
                                int depth) {
    // The line of the surrounding block is put back after this one closes, so a later "missing"
    // error names the right block. On failure it is not restored, because the error ends the whole
    // parse.
    int saved = open_line_;
    // For a second part this is the line of the inner tag: after an "else", errors refer to the
    // line of the "else", not of the "if".
    open_line_ = pieces_[pos_].line;
    ++pos_;
    std::string_view stop;
    OX_RETURN_IF_ERROR(ParseList(out, ends, &stop, depth + 1));
    open_line_ = saved;
    return stop;
  }

  // Recognises the tag and either parses it here or hands it to its own function. A block tag
  // calls Body, which stops on the end tag, and then steps over it with ++pos_; a simple tag needs
  // just that one step.
  Result<NodePtr> ParseTag(std::string_view name, int depth) {
    const Piece& p = pieces_[pos_];
    int line = p.line;
    std::string_view args = TagArgs(p.text);
    if (name.empty()) return LineError(line, "empty block tag");
    if (name == "include" || name == "ssi" || name == "import" || name == "extends")
      return LineError(
          line,
          fmt::format("usage of tag {} is not allowed (sandbox restriction active)", Quote(name)));
    if (name == "if") return ParseIf(depth);
    if (name == "for") return ParseFor(depth);
    if (name == "autoescape") {
      auto n = std::make_unique<AutoescapeNode>(line);
      if (args == "on") {
        n->on = true;
      } else if (args == "off") {
        n->on = false;
      } else {
        return LineError(line, "autoescape takes \"on\" or \"off\"");
      }
      OX_RETURN_IF_ERROR(Body(&n->body, {"endautoescape"}, depth).status());
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "block") {
      std::string_view block_name = args;
      if (block_name.empty()) return LineError(line, "block needs a name");
      // Names are collected for the whole template, nested blocks included, so a name can be used
      // once at any level.
      if (!blocks_.insert(std::string(block_name)).second)
        return LineError(line, fmt::format("block {} appears more than once", Quote(block_name)));
      auto n = std::make_unique<BlockNode>(line);
      OX_RETURN_IF_ERROR(Body(&n->body, {"endblock"}, depth).status());
      // The end tag must be read before pos_ moves on. Its name is optional, but if given it has
      // to equal the opening one.
      std::string_view end_name = TagArgs(pieces_[pos_].text);
      if (!end_name.empty() && end_name != block_name)
        return LineError(pieces_[pos_].line, fmt::format("endblock {} does not close block {}",
                                                         Quote(end_name), Quote(block_name)));
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "comment") {
      // The body is skipped unparsed, as text: a comment may hold anything,
      // even broken tags, up to its end tag.
      int open = line;
      ++pos_;
      // Comments do not nest: the first "endcomment" ends the skipping, even if another "comment"
      // tag was passed on the way.
      while (pos_ < pieces_.size() && !(pieces_[pos_].kind == PieceKind::kTag &&
                                        TagName(pieces_[pos_].text) == "endcomment"))
        ++pos_;
      if (pos_ >= pieces_.size()) return LineError(open, "missing \"endcomment\"");
      ++pos_;
      return NodePtr();
    }
    if (name == "cycle") return ParseCycle(args, line, depth);
    if (name == "filter") {
      auto n = std::make_unique<FilterNode>(line);
      // This empty expression sits at the bottom of the chain, in the place where ParseFilters
      // expects the value that the first filter works on.
      auto input = std::make_unique<Expr>();
      input->line = line;
      OX_ASSIGN_OR_RETURN(auto toks, Tokenize(args, line));
      size_t i = 0;
      ExprPtr chain = std::move(input);
      if (toks[0].kind == Tok::kEnd) return LineError(line, "filter needs at least one filter");
      // "a|b" is read as if it followed a value: "|a|b".
      std::vector<Token> with_bar;
      with_bar.push_back({Tok::kOp, "|"});
      // The copy includes the end token, so the new list keeps the terminator that ParseFilters
      // depends on. For "upper|lower" the tree is lower on top of upper on top of the empty input.
      with_bar.insert(with_bar.end(), toks.begin(), toks.end());
      OX_RETURN_IF_ERROR(ParseFilters(with_bar, &i, &chain, line, depth));
      if (with_bar[i].kind != Tok::kEnd)
        return LineError(line, "unexpected text after the filters");
      // The outermost filter is the last one written, so the walk down through `a` visits the
      // chain from right to left and stops at the input. Filters used inside arguments are not
      // visited.
      for (const Expr* e = chain.get(); e && e->op == Expr::Op::kFilter; e = e->a.get()) {
        if (e->filter->name == "escape" || e->filter->name == "e" || e->filter->name == "safe")
          return LineError(line, "filter tag does not take \"escape\" or \"safe\"; use autoescape");
      }
      n->chain = std::move(chain);
      OX_RETURN_IF_ERROR(Body(&n->body, {"endfilter"}, depth).status());
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "firstof") {
      auto n = std::make_unique<FirstofNode>(line);
      OX_RETURN_IF_ERROR(ExprSequence(args, line, depth, &n->values, &n->as, nullptr));
      if (n->values.empty()) return LineError(line, "firstof needs at least one value");
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "ifchanged") {
      auto n = std::make_unique<IfchangedNode>(line);
      // An empty list of values is accepted here, unlike in "firstof" and "cycle".
      OX_RETURN_IF_ERROR(ExprSequence(args, line, depth, &n->values, nullptr, nullptr));
      OX_ASSIGN_OR_RETURN(auto stop, Body(&n->body, {"else", "endifchanged"}, depth));
      if (stop == "else") OX_RETURN_IF_ERROR(Body(&n->otherwise, {"endifchanged"}, depth).status());
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "ifequal" || name == "ifnotequal") {
      auto n = std::make_unique<IfequalNode>(line);
      n->negate = name == "ifnotequal";
      std::vector<ExprPtr> values;
      OX_RETURN_IF_ERROR(ExprSequence(args, line, depth, &values, nullptr, nullptr));
      if (values.size() != 2) return LineError(line, fmt::format("{} takes two values", name));
      n->a = std::move(values[0]);
      n->b = std::move(values[1]);
      // The end tag follows the opening name: "ifequal" needs "endifequal". This string has to
      // live until the comparisons below are done, since `stop` may be a view into it.
      std::string end = fmt::format("end{}", name);
      OX_ASSIGN_OR_RETURN(auto stop, Body(&n->body, {"else", end}, depth));
      if (stop == "else") OX_RETURN_IF_ERROR(Body(&n->otherwise, {end}, depth).status());
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "lorem") return ParseLorem(args, line, depth);
    if (name == "macro") return ParseMacro(args, line, depth);
    if (name == "now") {
      auto n = std::make_unique<NowNode>(line);
      OX_ASSIGN_OR_RETURN(auto toks, Tokenize(args, line));
      if (toks[0].kind != Tok::kString) return LineError(line, "now takes a format in quotes");
      n->format = toks[0].text;
      size_t i = 1;
      OX_RETURN_IF_ERROR(OptionalAs(toks, &i, &n->as, line));
      if (toks[i].kind != Tok::kEnd) return LineError(line, "unexpected text after the format");
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "set") {
      auto n = std::make_unique<SetNode>(line);
      OX_ASSIGN_OR_RETURN(auto toks, Tokenize(args, line));
      // Reading toks[1] is in bounds because a name in toks[0] is followed at least by the end
      // token. A comparison does not pass as an assignment, as "==" is a token of its own.
      if (toks[0].kind != Tok::kName || IsKeyword(toks[0].text) || toks[1].text != "=" ||
          toks[1].kind != Tok::kOp)
        return LineError(line, "set takes \"name = value\"");
      n->name = toks[0].text;
      size_t i = 2;
      OX_ASSIGN_OR_RETURN(n->value, ParseExpr(toks, &i, line, depth));
      if (toks[i].kind != Tok::kEnd) return LineError(line, "unexpected text after the value");
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "spaceless") {
      auto n = std::make_unique<SpacelessNode>(line);
      OX_RETURN_IF_ERROR(Body(&n->body, {"endspaceless"}, depth).status());
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "templatetag") {
      static const std::map<std::string_view, std::string_view> kBits = {
          {"openblock", "{%"},     {"closeblock", "%}"},  {"openvariable", "{{"},
          {"closevariable", "}}"}, {"openbrace", "{"},    {"closebrace", "}"},
          {"opencomment", "{#"},   {"closecomment", "#}"}};
      auto it = kBits.find(args);
      if (it == kBits.end())
        return LineError(line, fmt::format("templatetag does not know {}", Quote(args)));
      auto n = std::make_unique<TextNode>(line);
      n->text = std::string(it->second);
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "widthratio") {
      auto n = std::make_unique<WidthratioNode>(line);
      std::vector<ExprPtr> values;
      OX_RETURN_IF_ERROR(ExprSequence(args, line, depth, &values, &n->as, nullptr));
      if (values.size() != 3) return LineError(line, "widthratio takes three values");
      // The order of the values in the tag is value, maximum, width.
      n->value = std::move(values[0]);
      n->max = std::move(values[1]);
      n->width = std::move(values[2]);
      ++pos_;
      return NodePtr(std::move(n));
    }
    if (name == "with") return ParseWith(args, line, depth);
    if (IsInnerTag(name))
      return LineError(line, fmt::format("tag {} without its opening tag", Quote(name)));
    return LineError(line, fmt::format("unknown tag {}", Quote(name)));
  }

  Result<NodePtr> ParseIf(int depth) {
    auto n = std::make_unique<IfNode>(pieces_[pos_].line);
    // Each round handles one "if" or "elif": the condition comes from the tag at pos_, then Body
    // leaves pos_ on the next inner tag. For "elif" the loop repeats with that tag as the opening
    // one. After "else" just "endif" is accepted, so a later "elif" is an error.
    while (true) {
      const Piece& p = pieces_[pos_];
      OX_ASSIGN_OR_RETURN(ExprPtr cond, WholeExpr(TagArgs(p.text), p.line, depth));
      NodeList body;
      OX_ASSIGN_OR_RETURN(auto stop, Body(&body, {"elif", "else", "endif"}, depth));
      n->branches.emplace_back(std::move(cond), std::move(body));
      if (stop == "elif") continue;
      if (stop == "else") OX_RETURN_IF_ERROR(Body(&n->otherwise, {"endif"}, depth).status());
      ++pos_;
      return NodePtr(std::move(n));
    }
  }

  Result<NodePtr> ParseFor(int depth) {
    const Piece& p = pieces_[pos_];
    int line = p.line;
    auto n = std::make_unique<ForNode>(line);
    OX_ASSIGN_OR_RETURN(auto toks, Tokenize(TagArgs(p.text), line));
    size_t i = 0;
    // Reads the loop names. After a comma another name is required, so "a, in values" fails,
    // because "in" is a keyword.
    while (true) {
      if (toks[i].kind != Tok::kName || IsKeyword(toks[i].text))
        return LineError(line, "for takes \"name in values\" or \"a, b in values\"");
      n->vars.push_back(toks[i].text);
      ++i;
      if (toks[i].kind == Tok::kOp && toks[i].text == ",") {
        ++i;
        continue;
      }
      break;
    }
    if (!(toks[i].kind == Tok::kName && toks[i].text == "in"))
      return LineError(line, "for takes \"name in values\"");
    ++i;
    OX_ASSIGN_OR_RETURN(n->seq, ParseExpr(toks, &i, line, depth));
    // ParseExpr stops before "reversed" since a name cannot continue a finished expression. That
    // is why the word can be tested after it.
    if (toks[i].kind == Tok::kName && toks[i].text == "reversed") {
      n->reversed = true;
      ++i;
    }
    if (toks[i].kind != Tok::kEnd) return LineError(line, "unexpected text in for tag");
    OX_ASSIGN_OR_RETURN(auto stop, Body(&n->body, {"empty", "endfor"}, depth));
    if (stop == "empty") OX_RETURN_IF_ERROR(Body(&n->empty, {"endfor"}, depth).status());
    ++pos_;
    return NodePtr(std::move(n));
  }

  Result<NodePtr> ParseCycle(std::string_view args, int line, int depth) {
    auto n = std::make_unique<CycleNode>(line);
    bool silent = false;
    OX_RETURN_IF_ERROR(ExprSequence(args, line, depth, &n->values, &n->as, &silent));
    n->silent = silent;
    if (n->values.empty()) return LineError(line, "cycle needs at least one value");
    // A single plain name without "as" may refer to an earlier cycle, as in "cycle a, b as row"
    // and later "cycle row". If no cycle before this tag has the name, the tag stays a cycle over
    // that one value.
    if (n->values.size() == 1 && n->as.empty() && n->values[0]->op == Expr::Op::kName) {
      auto it = cycles_.find(n->values[0]->name);
      if (it != cycles_.end()) n->target = it->second;
    }
    // The raw pointer stays valid because moving the unique_ptr into the tree does not move the
    // node. If a name is given twice, later references find the newer cycle.
    if (!n->as.empty()) cycles_[n->as] = n.get();
    ++pos_;
    return NodePtr(std::move(n));
  }

  Result<NodePtr> ParseLorem(std::string_view args, int line, int depth) {
    auto n = std::make_unique<LoremNode>(line);
    OX_ASSIGN_OR_RETURN(auto toks, Tokenize(args, line));
    size_t i = 0;
    auto is_word = [&](std::string_view w) {
      return toks[i].kind == Tok::kName && toks[i].text == w;
    };
    // The letters and "random" are tested before the count, so a bare "w" is the method and not a
    // variable. "3 p random" gives count 3, method 'p' and random set; parts that are left out
    // keep the node's defaults.
    if (toks[i].kind != Tok::kEnd && !is_word("w") && !is_word("p") && !is_word("b") &&
        !is_word("random")) {
      // ParsePrimary is used instead of ParseExpr, so the count is a single value without
      // operators or filters; a sum needs parentheses.
      OX_ASSIGN_OR_RETURN(n->count, ParsePrimary(toks, &i, line, depth));
    }
    if (is_word("w") || is_word("p") || is_word("b")) {
      n->method = toks[i].text[0];
      ++i;
    }
    if (is_word("random")) {
      n->random = true;
      ++i;
    }
    if (toks[i].kind != Tok::kEnd) return LineError(line, "lorem takes [count] [w|p|b] [random]");
    ++pos_;
    return NodePtr(std::move(n));
  }

  Result<NodePtr> ParseMacro(std::string_view args, int line, int depth) {
    auto n = std::make_unique<MacroNode>(line);
    OX_ASSIGN_OR_RETURN(auto toks, Tokenize(args, line));
    size_t i = 0;
    if (toks[i].kind != Tok::kName || IsKeyword(toks[i].text))
      return LineError(line, "macro takes \"name(arguments)\"");
    n->name = toks[i++].text;
    if (!(toks[i].kind == Tok::kOp && toks[i].text == "("))
      return LineError(line, "macro takes \"name(arguments)\"");
    ++i;
    // Reads "name" or "name=default" until the closing parenthesis. A comma returns to this test,
    // so a trailing one as in "m(a,)" is accepted. A parameter without a default stores a null
    // expression.
    while (!(toks[i].kind == Tok::kOp && toks[i].text == ")")) {
      if (toks[i].kind != Tok::kName || IsKeyword(toks[i].text))
        return LineError(line, "macro arguments are names, each with an optional default");
      std::string param = toks[i++].text;
      ExprPtr def;
      if (toks[i].kind == Tok::kOp && toks[i].text == "=") {
        ++i;
        OX_ASSIGN_OR_RETURN(def, ParseExpr(toks, &i, line, depth));
      }
      n->params.emplace_back(std::move(param), std::move(def));
      if (toks[i].kind == Tok::kOp && toks[i].text == ",") {
        ++i;
        continue;
      }
      if (!(toks[i].kind == Tok::kOp && toks[i].text == ")"))
        return LineError(line, "macro arguments end with \")\"");
    }
    ++i;
    // The word "export" is accepted and has no effect on the node.
    if (toks[i].kind == Tok::kName && toks[i].text == "export") ++i;
    if (toks[i].kind != Tok::kEnd) return LineError(line, "unexpected text after the macro");
    if (macros_.count(n->name))
      return LineError(line, fmt::format("macro {} is defined twice", Quote(n->name)));
    // The macro is entered before its body is parsed, so a second definition of the same name
    // inside the body is caught too. Names are shared by the whole template, whatever block the
    // macro stands in.
    macros_[n->name] = n.get();
    OX_RETURN_IF_ERROR(Body(&n->body, {"endmacro"}, depth).status());
    ++pos_;
    return NodePtr(std::move(n));
  }

  Result<NodePtr> ParseWith(std::string_view args, int line, int depth) {
    auto n = std::make_unique<WithNode>(line);
    OX_ASSIGN_OR_RETURN(auto toks, Tokenize(args, line));
    size_t i = 0;
    // A name followed by "=" selects the form "a=1 b=2"; everything else is read as "value as
    // name". In the first form each value ends where the next name begins, as no operator joins
    // them.
    if (toks.size() > 2 && toks[0].kind == Tok::kName && toks[1].kind == Tok::kOp &&
        toks[1].text == "=") {
      while (toks[i].kind != Tok::kEnd) {
        if (toks[i].kind != Tok::kName || IsKeyword(toks[i].text) || toks[i + 1].text != "=")
          return LineError(line, "with takes \"name=value ...\"");
        std::string name = toks[i].text;
        i += 2;
        OX_ASSIGN_OR_RETURN(ExprPtr value, ParseExpr(toks, &i, line, depth));
        n->bindings.emplace_back(std::move(name), std::move(value));
      }
    } else {
      OX_ASSIGN_OR_RETURN(ExprPtr value, ParseExpr(toks, &i, line, depth));
      // The tests run from left to right and stop at the first failure, so toks[i + 1] and toks[i
      // + 2] are read only when the token before them is not the end.
      if (!(toks[i].kind == Tok::kName && toks[i].text == "as" && toks[i + 1].kind == Tok::kName &&
            toks[i + 2].kind == Tok::kEnd))
        return LineError(line, "with takes \"name=value ...\" or \"value as name\"");
      n->bindings.emplace_back(toks[i + 1].text, std::move(value));
    }
    if (n->bindings.empty()) return LineError(line, "with needs at least one binding");
    OX_RETURN_IF_ERROR(Body(&n->body, {"endwith"}, depth).status());
    ++pos_;
    return NodePtr(std::move(n));
  }

  // Leaves the index alone when there is no "as", so the caller can go on with its own end check.
  Status OptionalAs(const std::vector<Token>& toks, size_t* i, std::string* as, int line) {
    if (toks[*i].kind == Tok::kName && toks[*i].text == "as") {
      if (toks[*i + 1].kind != Tok::kName || IsKeyword(toks[*i + 1].text))
        return LineError(line, "\"as\" takes a name");
      *as = toks[*i + 1].text;
      *i += 2;
    }
    return Status();
  }

  // Values separated by blanks (or commas), optionally "as name" and, where
  // `silent` is given, the word "silent" after it.
  Status ExprSequence(std::string_view args, int line, int depth, std::vector<ExprPtr>* out,
                      std::string* as, bool* silent) {
    OX_ASSIGN_OR_RETURN(auto toks, Tokenize(args, line));
    size_t i = 0;
    while (toks[i].kind != Tok::kEnd) {
      // "as" is special only when the caller passes a place for the name; with a null `as` it is
      // read as an ordinary variable.
      if (as && toks[i].kind == Tok::kName && toks[i].text == "as") {
        OX_RETURN_IF_ERROR(OptionalAs(toks, &i, as, line));
        if (silent && toks[i].kind == Tok::kName && toks[i].text == "silent") {
          *silent = true;
          ++i;
        }
        if (toks[i].kind != Tok::kEnd) return LineError(line, "unexpected text after the name");
        break;
      }
      if (toks[i].kind == Tok::kOp && toks[i].text == ",") {
        ++i;
        continue;
      }
      // Each value is a full expression and takes all it can: "a b" gives two values, but "a -1"
      // gives one, the difference. A comma keeps them apart: "a, -1".
      OX_ASSIGN_OR_RETURN(ExprPtr e, ParseExpr(toks, &i, line, depth));
      out->push_back(std::move(e));
    }
    return Status();
  }

  Result<ExprPtr> WholeExpr(std::string_view text, int line, int depth) {
    OX_ASSIGN_OR_RETURN(auto toks, Tokenize(text, line));
    size_t i = 0;
    OX_ASSIGN_OR_RETURN(ExprPtr e, ParseExpr(toks, &i, line, depth));
    // ParseExpr stops at the first token it cannot use, so the check for leftovers belongs here;
    // it turns "a b" into an error instead of dropping "b".
    if (toks[i].kind != Tok::kEnd)
      return LineError(line, fmt::format("unexpected {} in expression", Quote(toks[i].text)));
    return e;
  }

  // --- expressions ---------------------------------------------------------

  static ExprPtr Make(Expr::Op op, int line, ExprPtr a = nullptr, ExprPtr b = nullptr) {
    auto e = std::make_unique<Expr>();
    e->op = op;
    e->line = line;
    // A leaf has height 1 and a node one more than its taller child. The heights must be read
    // before the moves below, which leave `a` and `b` null.
    e->height = 1 + std::max(a ? a->height : 0, b ? b->height : 0);
    e->a = std::move(a);
    e->b = std::move(b);
    return e;
  }

  // Chains ("a + b + ...", "x|f|g|...", "a.b.c...") grow the tree without
  // nesting; their height is bounded as well, so that evaluating and freeing
  // a tree never recurses deeper than the limit allows.
  Status Grown(const ExprPtr& e, int line) {
    // A sum adds one level per operator: with a nesting limit of 10 the bound is 40, so 39
    // additions of plain names pass (height 40) and the next one fails. Loops that build chains
    // call this after each new node.
    if (e->height > 4 * limits_.max_nesting)
      return LineError(line,
                       fmt::format("expression nested deeper than {}", 4 * limits_.max_nesting));
    return Status();
  }

  // Limits the recursion of the parser itself, while Grown limits the height of the finished tree.
  // A function that calls itself must pass a larger depth and check it.
  Status Deeper(int depth, int line) {
    if (depth > limits_.max_nesting)
      return LineError(line, fmt::format("expression nested deeper than {}", limits_.max_nesting));
    return Status();
  }

  static bool IsOp(const Token& t, std::string_view op) {
    return t.kind == Tok::kOp && t.text == op;
  }
  static bool IsWord(const Token& t, std::string_view w) {
    return t.kind == Tok::kName && t.text == w;
  }

  // Entry of the precedence ladder, loosest first: or, and, not, comparison, sum, product, sign
  // with filters, primary. Each function parses the next tighter level, and on success `i` is at
  // the first unused token.
  Result<ExprPtr> ParseExpr(const std::vector<Token>& t, size_t* i, int line, int depth) {
    OX_RETURN_IF_ERROR(Deeper(depth, line));
    OX_ASSIGN_OR_RETURN(ExprPtr left, ParseAnd(t, i, line, depth + 1));
    while (IsWord(t[*i], "or") || IsOp(t[*i], "||")) {
      ++*i;
      OX_ASSIGN_OR_RETURN(ExprPtr right, ParseAnd(t, i, line, depth + 1));
      // The tree so far becomes the left child, which makes the operators group from the left: "a
      // or b or c" is (a or b) or c.
      left = Make(Expr::Op::kOr, line, std::move(left), std::move(right));
      OX_RETURN_IF_ERROR(Grown(left, line));
    }
    return left;
  }

  Result<ExprPtr> ParseAnd(const std::vector<Token>& t, size_t* i, int line, int depth) {
    OX_ASSIGN_OR_RETURN(ExprPtr left, ParseNot(t, i, line, depth));
    while (IsWord(t[*i], "and") || IsOp(t[*i], "&&")) {
      ++*i;
      OX_ASSIGN_OR_RETURN(ExprPtr right, ParseNot(t, i, line, depth));
      left = Make(Expr::Op::kAnd, line, std::move(left), std::move(right));
      OX_RETURN_IF_ERROR(Grown(left, line));
    }
    return left;
  }

  // "not" binds looser than a comparison and tighter than "and": "not a == b and c" is read as
  // (not (a == b)) and c.
  Result<ExprPtr> ParseNot(const std::vector<Token>& t, size_t* i, int line, int depth) {
    if (IsWord(t[*i], "not")) {
      OX_RETURN_IF_ERROR(Deeper(depth + 1, line));
      ++*i;
      OX_ASSIGN_OR_RETURN(ExprPtr inner, ParseNot(t, i, line, depth + 1));
      return Make(Expr::Op::kNot, line, std::move(inner));
    }
    return ParseCompare(t, i, line, depth);
  }

  // Takes one comparison at most, so "a < b < c" is not chained: the second "<" is left over and
  // the caller reports it.
  Result<ExprPtr> ParseCompare(const std::vector<Token>& t, size_t* i, int line, int depth) {
    OX_ASSIGN_OR_RETURN(ExprPtr left, ParseAdd(t, i, line, depth));
    Expr::Op op;
    size_t skip = 1;
    const Token& k = t[*i];
    if (IsOp(k, "==")) {
      op = Expr::Op::kEq;
    } else if (IsOp(k, "!=")) {
      op = Expr::Op::kNe;
    } else if (IsOp(k, "<")) {
      op = Expr::Op::kLt;
    } else if (IsOp(k, ">")) {
      op = Expr::Op::kGt;
    } else if (IsOp(k, "<=")) {
      op = Expr::Op::kLe;
    } else if (IsOp(k, ">=")) {
      op = Expr::Op::kGe;
    } else if (IsWord(k, "in")) {
      op = Expr::Op::kIn;
    } else if (IsWord(k, "not") && IsWord(t[*i + 1], "in")) {
      op = Expr::Op::kNotIn;
      skip = 2;
    } else if (IsWord(k, "is") && IsWord(t[*i + 1], "not")) {
      op = Expr::Op::kIsNot;
      skip = 2;
    } else if (IsWord(k, "is")) {
      op = Expr::Op::kIs;
    } else {
      return left;
    }
    *i += skip;
    OX_ASSIGN_OR_RETURN(ExprPtr right, ParseAdd(t, i, line, depth));
    return Make(op, line, std::move(left), std::move(right));
  }

  Result<ExprPtr> ParseAdd(const std::vector<Token>& t, size_t* i, int line, int depth) {
    OX_ASSIGN_OR_RETURN(ExprPtr left, ParseMul(t, i, line, depth));
    // A sign after a complete operand is taken as an operator, even without a blank: "a -1" is a
    // subtraction and not two values.
    while (IsOp(t[*i], "+") || IsOp(t[*i], "-")) {
      Expr::Op op = t[*i].text == "+" ? Expr::Op::kAdd : Expr::Op::kSub;
      ++*i;
      OX_ASSIGN_OR_RETURN(ExprPtr right, ParseMul(t, i, line, depth));
      left = Make(op, line, std::move(left), std::move(right));
      OX_RETURN_IF_ERROR(Grown(left, line));
    }
    return left;
  }

  Result<ExprPtr> ParseMul(const std::vector<Token>& t, size_t* i, int line, int depth) {
    OX_ASSIGN_OR_RETURN(ExprPtr left, ParseUnary(t, i, line, depth));
    while (IsOp(t[*i], "*") || IsOp(t[*i], "/") || IsOp(t[*i], "%")) {
      Expr::Op op = t[*i].text == "*"   ? Expr::Op::kMul
                    : t[*i].text == "/" ? Expr::Op::kDiv
                                        : Expr::Op::kMod;
      ++*i;
      OX_ASSIGN_OR_RETURN(ExprPtr right, ParseUnary(t, i, line, depth));
      left = Make(op, line, std::move(left), std::move(right));
      OX_RETURN_IF_ERROR(Grown(left, line));
    }
    return left;
  }

  Result<ExprPtr> ParseUnary(const std::vector<Token>& t, size_t* i, int line, int depth) {
    // Only a minus directly before a number token is folded into the literal. For other operands
    // the sign applies after the filters: "-x|f" negates the result of x|f.
    if (IsOp(t[*i], "-") && t[*i + 1].kind == Tok::kNumber) {
      // A negative number is one literal, so "-0.5|floatformat" formats -0.5.
      ++*i;
      OX_ASSIGN_OR_RETURN(ExprPtr num, ParsePrimary(t, i, line, depth));
      // ParsePrimary also reads lookups, so "-3.x" comes back as an attribute node and gets a
      // negation instead of a new literal.
      if (num->op == Expr::Op::kLiteral) {
        // Negating the smallest int64_t would overflow, hence the test. Integers too large for
        // int64_t arrive as floats from ParsePrimary and are negated as such in the other branch.
        if (num->literal.kind() == Value::Kind::kInt &&
            num->literal.as_int() != std::numeric_limits<int64_t>::min()) {
          num->literal = Value::Int(-num->literal.as_int());
        } else {
          double d = 0;
          num->literal.ToDouble(&d);
          num->literal = Value::Float(-d);
        }
      } else {
        num = Make(Expr::Op::kNeg, line, std::move(num));
      }
      OX_RETURN_IF_ERROR(ParseFilters(t, i, &num, line, depth));
      return num;
    }
    if (IsOp(t[*i], "-") || IsOp(t[*i], "+")) {
      // Signs can be repeated, as in "- - x", and each one is a recursive call, so each counts
      // against the limit.
      OX_RETURN_IF_ERROR(Deeper(depth + 1, line));
      bool neg = t[*i].text == "-";
      ++*i;
      OX_ASSIGN_OR_RETURN(ExprPtr inner, ParseUnary(t, i, line, depth + 1));
      return neg ? Make(Expr::Op::kNeg, line, std::move(inner)) : std::move(inner);
    }
    OX_ASSIGN_OR_RETURN(ExprPtr e, ParsePrimary(t, i, line, depth));
    OX_RETURN_IF_ERROR(ParseFilters(t, i, &e, line, depth));
    return e;
  }

  // Wraps *e in one node per filter, so the expression so far is the input of the next: "x|f|g"
  // becomes g on top of f on top of x. As ParseUnary calls this, filters bind tighter than the
  // operators: in "a + b|f" the filter gets b alone.
  Status ParseFilters(const std::vector<Token>& t, size_t* i, ExprPtr* e, int line, int depth) {
    while (IsOp(t[*i], "|")) {
      ++*i;
      if (t[*i].kind != Tok::kName) return LineError(line, "a filter name must follow \"|\"");
      // Filters are looked up while parsing, so an unknown name or a wrong use of the argument is
      // an error even in a branch that is never rendered.
      const FilterDef* def = FindFilter(t[*i].text);
      if (!def) return LineError(line, fmt::format("unknown filter {}", Quote(t[*i].text)));
      ++*i;
      ExprPtr arg;
      if (IsOp(t[*i], ":")) {
        ++*i;
        if (def->arg == FilterDef::Arg::kNone)
          return LineError(line, fmt::format("filter {} takes no argument", Quote(def->name)));
        // ParsePrimary does not take a sign, so a negative argument as in "x|f:-1" is handled here
        // and stored as a negation node.
        if (IsOp(t[*i], "-") && t[*i + 1].kind == Tok::kNumber) {
          ++*i;
          OX_ASSIGN_OR_RETURN(ExprPtr num, ParsePrimary(t, i, line, depth));
          arg = Make(Expr::Op::kNeg, line, std::move(num));
        } else {
          // The argument is a primary and ends before the next "|" or operator: in "x|f:a|g" the
          // filter g gets the result of f, not a.
          OX_ASSIGN_OR_RETURN(arg, ParsePrimary(t, i, line, depth));
        }
      } else if (def->arg == FilterDef::Arg::kRequired) {
        return LineError(line, fmt::format("filter {} needs an argument", Quote(def->name)));
      }
      ExprPtr f = Make(Expr::Op::kFilter, line, std::move(*e), std::move(arg));
      f->filter = def;
      *e = std::move(f);
      OX_RETURN_IF_ERROR(Grown(*e, line));
    }
    return Status();
  }

  // Reads a literal, a bracketed expression, a call or a name, then the lookups that follow it.
  // Parentheses and arguments go back to ParseExpr with a larger depth; since ParseExpr adds one
  // as well, each pair of parentheses uses two levels of the limit.
  Result<ExprPtr> ParsePrimary(const std::vector<Token>& t, size_t* i, int line, int depth) {
    OX_RETURN_IF_ERROR(Deeper(depth + 1, line));
    const Token& k = t[*i];
    ExprPtr e;
    if (k.kind == Tok::kString) {
      e = Make(Expr::Op::kLiteral, line);
      e->name = k.text;  // the literal's text lives in the tree
      // As in Django, the author's own literals are not escaped.
      e->literal = Value::Borrowed(e->name, true);
      ++*i;
    } else if (k.kind == Tok::kNumber) {
      e = Make(Expr::Op::kLiteral, line);
      if (k.text.find('.') != std::string::npos) {
        e->literal = Value::Float(std::strtod(k.text.c_str(), nullptr));
      } else {
        auto v = ParseInt64(k.text);
        // Digits that do not fit int64_t become a float instead of an error, with the loss of
        // precision that brings.
        e->literal = v ? Value::Int(*v) : Value::Float(std::strtod(k.text.c_str(), nullptr));
      }
      ++*i;
    } else if (IsOp(k, "(")) {
      ++*i;
      OX_ASSIGN_OR_RETURN(e, ParseExpr(t, i, line, depth + 1));
      if (!IsOp(t[*i], ")")) return LineError(line, "missing \")\"");
      ++*i;
    } else if (k.kind == Tok::kName && !IsKeyword(k.text)) {
      const std::string& w = k.text;
      ++*i;
      // The constants are tested before calls and variables, so a variable with one of these names
      // cannot be reached by a plain name.
      if (w == "True" || w == "true" || w == "False" || w == "false") {
        e = Make(Expr::Op::kLiteral, line);
        e->literal = Value::Bool(w == "True" || w == "true");
      } else if (w == "None" || w == "none") {
        // The literal keeps the default value of a new expression node.
        e = Make(Expr::Op::kLiteral, line);
      } else if (IsOp(t[*i], "(")) {
        ++*i;
        e = Make(Expr::Op::kCall, line);
        e->name = w;
        while (!IsOp(t[*i], ")")) {
          OX_ASSIGN_OR_RETURN(ExprPtr arg, ParseExpr(t, i, line, depth + 1));
          // Arguments are stored outside `a` and `b`, which Make looks at, so the height is kept
          // up by hand: a call starts at 1, and an argument of height 3 raises it to 4.
          e->height = std::max(e->height, arg->height + 1);
          e->args.push_back(std::move(arg));
          if (IsOp(t[*i], ",")) {
            ++*i;
            continue;
          }
          if (!IsOp(t[*i], ")")) return LineError(line, "missing \")\" after the arguments");
        }
        ++*i;
        // The macro may not be known yet, so Run() fills it in at the end. The pointer stays good
        // because the node itself does not move when its owner is moved into the tree.
        calls_.emplace_back(e.get(), line);
      } else {
        e = Make(Expr::Op::kName, line);
        e->name = w;
      }
    } else {
      if (k.kind == Tok::kEnd) return LineError(line, "expression expected");
      return LineError(line, fmt::format("unexpected {} in expression", Quote(k.text)));
    }
    // Lookups nest from the left: "a.0.b" is b of (0 of a), with the index kept as text in the
    // name. They may follow any primary, also a call or a closing parenthesis.
    while (IsOp(t[*i], ".")) {
      ++*i;
      // Keywords are not refused after a dot, so "a.in" is a lookup of "in".
      if (t[*i].kind != Tok::kName && t[*i].kind != Tok::kNumber)
        return LineError(line, "a name or index must follow \".\"");
      e = Make(Expr::Op::kAttr, line, std::move(e));
      e->name = t[*i].text;
      ++*i;
      OX_RETURN_IF_ERROR(Grown(e, line));
    }
    return e;
  }

  // Held by reference, so the limits have to outlive the parser.
  const Limits& limits_;
  std::vector<Piece> pieces_;
  size_t pos_ = 0;
  // Line of the block part being parsed, for error messages; Body sets and restores it.
  int open_line_ = 0;
  std::map<std::string, const MacroNode*, std::less<>> macros_;
  std::map<std::string, const CycleNode*, std::less<>> cycles_;
  std::set<std::string, std::less<>> blocks_;
  // Calls seen so far with their lines, in source order, so Run() reports the first bad one.
  std::vector<std::pair<Expr*, int>> calls_;
};

}  // namespace

// The size is checked before any work is done on the source. The pieces refer to `source`, which
// must stay valid during the call; texts and names are copied into the tree as strings.
Result<std::shared_ptr<const Program>> ParseProgram(std::string_view source, const Limits& limits) {
  if (source.size() > limits.max_source_bytes)
    return Errorf("template of {} bytes exceeds the limit of {} bytes", source.size(),
                  limits.max_source_bytes);
  OX_ASSIGN_OR_RETURN(auto pieces, Cut(source));
  Parser p(limits, std::move(pieces));
  return p.Run();
}

}  // namespace oxvane::templ
