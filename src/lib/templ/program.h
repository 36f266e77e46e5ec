#pragma once

// The parsed form of a template: a tree of nodes whose expressions are
// resolved as far as parsing can (filters to their functions, macro calls to
// their definitions). Private to the engine.

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/templ/templ.h"
#include "lib/templ/value.h"

namespace oxvane::templ {

class Renderer;
struct FilterDef;
struct MacroNode;

struct Expr {
  enum class Op {
    kLiteral,
    kName,    // name
    kAttr,    // a.name
    kFilter,  // a|filter[:b]
    kCall,    // macro(args...)
    kNot,
    kAnd,
    kOr,
    kEq,
    kNe,
    kLt,
    kGt,
    kLe,
    kGe,
    kIn,
    kNotIn,
    kIs,
    kIsNot,
    kNeg,
    kAdd,
    kSub,
    kMul,
    kDiv,
    kMod,
  };
  Op op = Op::kLiteral;
  int line = 0;
  int height = 1;  // of the tree below and including this node
  Value literal;
  std::string name;
  std::unique_ptr<Expr> a, b;
  const FilterDef* filter = nullptr;
  std::vector<std::unique_ptr<Expr>> args;
  const MacroNode* macro = nullptr;
};
using ExprPtr = std::unique_ptr<Expr>;

struct Node {
  explicit Node(int l) : line(l) {}
  virtual ~Node() = default;
  virtual Status Render(Renderer& r) const = 0;
  int line;
};
using NodePtr = std::unique_ptr<Node>;
using NodeList = std::vector<NodePtr>;

struct TextNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::string text;
};

struct PrintNode : Node {  // {{ expr }}
  using Node::Node;
  Status Render(Renderer& r) const override;
  ExprPtr expr;
};

struct IfNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::vector<std::pair<ExprPtr, NodeList>> branches;  // if, elif...
  NodeList otherwise;
};

struct ForNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::vector<std::string> vars;
  ExprPtr seq;
  bool reversed = false;
  NodeList body;
  NodeList empty;
};

struct AutoescapeNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  bool on = true;
  NodeList body;
};

struct BlockNode : Node {  // blocks, and the bodies of tags that only group
  using Node::Node;
  Status Render(Renderer& r) const override;
  NodeList body;
};

struct CycleNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::vector<ExprPtr> values;
  std::string as;  // `as name`: also stored under that name
  bool silent = false;
  const CycleNode* target = nullptr;  // `{% cycle name %}` advances that cycle
};

struct FilterNode : Node {  // {% filter a|b %}...{% endfilter %}
  using Node::Node;
  Status Render(Renderer& r) const override;
  ExprPtr chain;  // the filters, applied to the body; the innermost leaf is a placeholder
  NodeList body;
};

struct FirstofNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::vector<ExprPtr> values;
  std::string as;
};

struct IfchangedNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::vector<ExprPtr> values;  // empty: compare the rendered body
  NodeList body;
  NodeList otherwise;
};

struct IfequalNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  bool negate = false;
  ExprPtr a, b;
  NodeList body;
  NodeList otherwise;
};

struct LoremNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  ExprPtr count;  // null: 1
  char method = 'b';
  bool random = false;
};

struct MacroNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::string name;
  std::vector<std::pair<std::string, ExprPtr>> params;  // default may be null
  NodeList body;
};

struct NowNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::string format;
  std::string as;
};

struct SetNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::string name;
  ExprPtr value;
};

struct SpacelessNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  NodeList body;
};

struct WidthratioNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  ExprPtr value, max, width;
  std::string as;
};

struct WithNode : Node {
  using Node::Node;
  Status Render(Renderer& r) const override;
  std::vector<std::pair<std::string, ExprPtr>> bindings;
  NodeList body;
};

struct Program {
  NodeList root;
};

Result<std::shared_ptr<const Program>> ParseProgram(std::string_view source, const Limits& limits);

}  // namespace oxvane::templ
