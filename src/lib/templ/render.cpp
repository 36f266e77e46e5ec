// Rendering: the Renderer's bookkeeping, expression evaluation and each
// node's output.

#include <algorithm>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/json.hpp>

#include "lib/base/strings.h"
#include "lib/templ/datefmt.h"
#include "lib/templ/lorem.h"
#include "lib/templ/number.h"
#include "lib/templ/renderer.h"

namespace oxvane::templ {

// Keeps pointers to the caller's context object and output string, so both must outlive the
// Renderer. A context that is not a JSON object supplies no names, and lookups then see only the
// scopes.
Renderer::Renderer(const boost::json::value& context, const RenderOptions& options,
                   std::string* out)
    : options_(options), out_(out), rng_(std::random_device{}()) {
  if (context.is_object()) context_ = &context.get_object();
  // The clock is read once here, so that all date output of one render shows the same instant.
  now_ = options.now ? *options.now : std::chrono::system_clock::now();
}

// Checks two budgets before a value is built: its own size against the output limit, and the
// running total against the build limit. The total is not given back when a temporary is dropped,
// so repeated building of short-lived strings is bounded too.
Status Renderer::Reserve(uint64_t bytes) {
  if (bytes > options_.max_output_bytes)
    return Errorf("a value of {} bytes exceeds the output limit of {} bytes", bytes,
                  options_.max_output_bytes);
  built_ += bytes;
  if (built_ > options_.max_built_bytes)
    return Errorf("rendering built more than {} bytes", options_.max_built_bytes);
  return Status();
}

Status Renderer::Write(std::string_view s) {
  // out_ may be a Capture buffer, so this limit applies to the current buffer alone. Captured text
  // that is written again later is charged to the build total a second time.
  if (out_->size() + s.size() > options_.max_output_bytes)
    return Errorf("output exceeds {} bytes", options_.max_output_bytes);
  OX_RETURN_IF_ERROR(Reserve(s.size()));
  out_->append(s);
  return Status();
}

Status Renderer::Print(const Value& v) {
  if (v.is_string()) {
    if (v.safe() || !autoescape_) return Write(v.as_string());
    std::string esc;
    // The raw size is charged before the escaped copy is built, so an oversized string fails
    // early. Write then charges the escaped size as well.
    OX_RETURN_IF_ERROR(Reserve(v.as_string().size()));
    AppendEscaped(&esc, v.as_string());
    return Write(esc);
  }
  std::string text = v.ToString();
  if (v.safe() || !autoescape_) return Write(text);
  return Write(Escape(text));
}

// Binds in the innermost scope only. A name that exists further out is shadowed, not changed, and
// the outer value shows again once the inner scope is popped. With no scope open, a base one is
// created.
void Renderer::Set(std::string_view name, Value v) {
  if (scopes_.empty()) scopes_.emplace_back();
  for (auto& [k, old] : scopes_.back()) {
    if (k == name) {
      old = std::move(v);
      return;
    }
  }
  scopes_.back().emplace_back(std::string(name), std::move(v));
}

// Searches from the innermost scope outwards, then the context. An unknown name is not an error
// but gives an empty Value.
Value Renderer::Lookup(std::string_view name) const {
  for (auto s = scopes_.rbegin(); s != scopes_.rend(); ++s)
    for (auto& [k, v] : *s)
      if (k == name) return v;
  if (context_) {
    auto it = context_->find(boost::json::string_view(name.data(), name.size()));
    if (it != context_->end()) {
      Value v = Value::FromJson(it->value());
      // The safe mark from the options is given here to top-level context strings, matched by
      // their key. A listed key whose value is an object or array does not get it.
      if (v.is_string() && options_.safe_keys.count(name)) v = v.MarkSafe();
      return v;
    }
  }
  return Value();
}

// Counts passes over the whole render, not per loop: an outer loop of 10 around an inner loop of
// 10 costs 110.
Status Renderer::CountIteration() {
  if (++iterations_ > options_.max_loop_iterations)
    return Errorf("more than {} loop iterations", options_.max_loop_iterations);
  return Status();
}

// The remembered text belongs to the current loop's state, so a nested loop that starts again also
// starts with a fresh memory. Indexing creates an empty string for a node not seen before.
std::string& Renderer::last_changed(const void* node) {
  return loop_ ? loop_->last_changed[node] : changed_outside_loops_[node];
}

// A refused call takes its own increment back, so the caller must pair LeaveCall with successful
// calls only.
Status Renderer::EnterCall(int line) {
  if (++call_depth_ > options_.max_call_depth) {
    --call_depth_;
    return Errorf("line {}: macro calls nested deeper than {}", line, options_.max_call_depth);
  }
  return Status();
}

Status Renderer::RenderList(const NodeList& nodes) {
  for (const auto& n : nodes) {
    Status st = n->Render(*this);
    if (!st.ok()) {
      // As an error climbs through nested lists, the innermost node adds its line and the outer
      // ones pass the message on unchanged. Messages that already start with "line ", such as the
      // one from EnterCall, rely on this.
      if (StartsWith(st.message(), "line ")) return st;
      return st.Wrap(fmt::format("line {}", n->line));
    }
  }
  return Status();
}

// Renders into a local buffer by pointing out_ at it. Captures can nest, because each keeps the
// previous target on its own stack.
Result<std::string> Renderer::Capture(const NodeList& nodes) {
  std::string buf;
  std::string* saved = out_;
  out_ = &buf;
  Status st = RenderList(nodes);
  // Restored before the status is checked. Otherwise a failed render would leave out_ pointing at
  // a destroyed buffer.
  out_ = saved;
  if (!st.ok()) return st;
  return buf;
}

// --- expressions -----------------------------------------------------------

namespace {

// Resolves the name after a dot according to the kind of value. What cannot be resolved gives an
// empty Value, never an error.
Value Attribute(const Value& v, std::string_view name) {
  switch (v.kind()) {
    case Value::Kind::kLoop: {
      const LoopState* l = v.as_loop();
      // With length 3 and index 0, counter is 1, revcounter 3 and revcounter0 2; last becomes true
      // at index 2.
      auto n = static_cast<int64_t>(l->length), i = static_cast<int64_t>(l->index);
      if (name == "counter") return Value::Int(i + 1);
      if (name == "counter0") return Value::Int(i);
      if (name == "revcounter") return Value::Int(n - i);
      if (name == "revcounter0") return Value::Int(n - i - 1);
      if (name == "first") return Value::Bool(i == 0);
      if (name == "last") return Value::Bool(i == n - 1);
      if (name == "parentloop") return l->parent ? Value::Loop(l->parent) : Value();
      return Value();
    }
    case Value::Kind::kDict: {
      Value out;
      // The dict's own keys win, so a dict with a key called "items" returns that entry and not
      // the list of pairs.
      if (v.DictFind(name, &out)) return out;
      size_t n = v.DictSize();
      std::vector<Value> items;
      if (name == "items") {
        for (size_t i = 0; i < n; ++i)
          items.push_back(Value::List({Value::Borrowed(v.DictKeyAt(i)), v.DictValueAt(i)}));
      } else if (name == "keys") {
        for (size_t i = 0; i < n; ++i) items.push_back(Value::Borrowed(v.DictKeyAt(i)));
      } else if (name == "values") {
        for (size_t i = 0; i < n; ++i) items.push_back(v.DictValueAt(i));
      } else {
        return Value();
      }
      return Value::List(std::move(items));
    }
    case Value::Kind::kList: {
      auto idx = ParseInt64(name);
      if (!idx || *idx < 0) return Value();
      return v.ListAt(static_cast<size_t>(*idx));
    }
    case Value::Kind::kString: {
      auto idx = ParseInt64(name);
      if (!idx || *idx < 0) return Value();
      // The index counts characters, not bytes: k counts decoded characters while i moves by their
      // length. In the UTF-8 string "aéb", index 2 is found at byte 3. An index past the end falls
      // out of the loop.
      size_t want = static_cast<size_t>(*idx), k = 0;
      std::string_view s = v.as_string();
      for (size_t i = 0; i < s.size(); ++k) {
        size_t len = 1;
        DecodeRune(s, i, &len);
        if (k == want) return v.Substring(i, len);
        i += len;
      }
      return Value();
    }
    default:
      return Value();
  }
}

// -1, 0, 1; nullopt when the two cannot be ordered.
std::optional<int> Order(const Value& a, const Value& b) {
  // Booleans take part in ordering as numbers.
  bool an = a.is_number() || a.kind() == Value::Kind::kBool;
  bool bn = b.is_number() || b.kind() == Value::Kind::kBool;
  if (an && bn) {
    // Two integers are compared exactly. As doubles, 9007199254740992 and 9007199254740993 would
    // come out equal.
    if (a.kind() == Value::Kind::kInt && b.kind() == Value::Kind::kInt)
      return a.as_int() < b.as_int() ? -1 : a.as_int() > b.as_int() ? 1 : 0;
    double x = 0, y = 0;
    a.ToDouble(&x);
    b.ToDouble(&y);
    if (std::isnan(x) || std::isnan(y)) return std::nullopt;
    return x < y ? -1 : x > y ? 1 : 0;
  }
  if (a.is_string() && b.is_string()) {
    // Strings compare byte by byte, so "10" sorts before "9" and "Z" before "a".
    int c = a.as_string().compare(b.as_string());
    return c < 0 ? -1 : c > 0 ? 1 : 0;
  }
  return std::nullopt;
}

// Substring search for strings, element equality for lists and key lookup for dicts. An empty
// needle is found in every string. Other kinds contain nothing, so "not in" is true for them.
bool Contains(const Value& hay, const Value& needle) {
  switch (hay.kind()) {
    case Value::Kind::kString:
      return needle.is_string() && hay.as_string().find(needle.as_string()) != std::string::npos;
    case Value::Kind::kList: {
      size_t n = hay.ListSize();
      for (size_t i = 0; i < n; ++i)
        if (hay.ListAt(i).Equals(needle)) return true;
      return false;
    }
    case Value::Kind::kDict: {
      Value ignored;
      return needle.is_string() && hay.DictFind(needle.as_string(), &ignored);
    }
    default:
      return false;
  }
}

Result<Value> Arithmetic(Expr::Op op, const Value& a, const Value& b, FilterEnv& env) {
  if (op == Expr::Op::kAdd && a.is_string() && b.is_string()) {
    OX_RETURN_IF_ERROR(env.Reserve(a.as_string().size() + b.as_string().size()));
    std::string s(a.as_string());
    s.append(b.as_string());
    // The result carries a single safe flag, so it may be set only if both halves were safe. One
    // unsafe half makes the whole string subject to escaping.
    return Value::String(std::move(s), a.safe() && b.safe());
  }
  if (op == Expr::Op::kAdd && a.is_sequence() && b.is_sequence()) {
    // A list has no byte size to charge, so the budget is charged by element count: two lists of
    // 100 cost 3200.
    OX_RETURN_IF_ERROR(env.Reserve(16 * (a.ListSize() + b.ListSize())));
    std::vector<Value> items = a.Iterate();
    for (auto& v : b.Iterate()) items.push_back(std::move(v));
    return Value::List(std::move(items));
  }
  bool an = a.is_number() || a.kind() == Value::Kind::kBool;
  bool bn = b.is_number() || b.kind() == Value::Kind::kBool;
  if (!an || !bn) return Status::Error("arithmetic needs two numbers");
  auto as_int = [](const Value& v, int64_t* out) {
    if (v.kind() == Value::Kind::kInt) {
      *out = v.as_int();
      return true;
    }
    if (v.kind() == Value::Kind::kBool) {
      *out = v.as_bool();
      return true;
    }
    return false;
  };
  int64_t x = 0, y = 0;
  // Division skips the integer path, so 7 / 2 gives 3.5. The other operators stay in integers
  // while the result fits.
  if (op != Expr::Op::kDiv && as_int(a, &x) && as_int(b, &y)) {
    int64_t r = 0;
    switch (op) {
      case Expr::Op::kAdd:
        // The builtin returns true on overflow. The case then breaks out of the switch and the sum
        // is computed again in floating point; subtraction and multiplication do the same.
        if (!__builtin_add_overflow(x, y, &r)) return Value::Int(r);
        break;
      case Expr::Op::kSub:
        if (!__builtin_sub_overflow(x, y, &r)) return Value::Int(r);
        break;
      case Expr::Op::kMul:
        if (!__builtin_mul_overflow(x, y, &r)) return Value::Int(r);
        break;
      case Expr::Op::kMod:
        if (y == 0) return Status::Error("modulo by zero");
        // The smallest int64 % -1 overflows in C++ and can trap. The remainder by -1 is 0 for
        // every integer, so it is answered directly.
        if (y == -1) return Value::Int(0);
        r = x % y;
        // C++ gives the remainder the sign of the dividend. For -7 and 3, r is -1 and becomes 2;
        // for 7 and -3, r is 1 and becomes -2.
        if (r != 0 && ((r < 0) != (y < 0))) r += y;  // the sign of the divisor
        return Value::Int(r);
      default:
        break;
    }
  }
  double p = 0, q = 0;
  a.ToDouble(&p);
  b.ToDouble(&q);
  switch (op) {
    case Expr::Op::kAdd:
      return Value::Float(p + q);
    case Expr::Op::kSub:
      return Value::Float(p - q);
    case Expr::Op::kMul:
      return Value::Float(p * q);
    case Expr::Op::kDiv:
      if (q == 0) return Status::Error("division by zero");
      return Value::Float(p / q);
    case Expr::Op::kMod: {
      if (q == 0) return Status::Error("modulo by zero");
      double r = std::fmod(p, q);
      // Same correction as for integers: -7.5 and 2 give -1.5, which becomes 0.5.
      if (r != 0 && ((r < 0) != (q < 0))) r += q;
      return Value::Float(r);
    }
    default:
      return Status::Error("unknown operator");
  }
}

}  // namespace

// Evaluates the tree recursively. Operators that need special handling of their operands return
// from the first switch; the remaining binary ones share the evaluation of both sides below it.
Result<Value> Renderer::Eval(const Expr& e) {
  switch (e.op) {
    case Expr::Op::kLiteral:
      return e.literal;
    case Expr::Op::kName:
      return Lookup(e.name);
    case Expr::Op::kAttr: {
      OX_ASSIGN_OR_RETURN(Value v, Eval(*e.a));
      return Attribute(v, e.name);
    }
    case Expr::Op::kFilter: {
      OX_ASSIGN_OR_RETURN(Value in, Eval(*e.a));
      // A null pointer tells the filter that no argument was written, which differs from an
      // argument whose value is empty.
      if (!e.b) return e.filter->fn(*this, in, nullptr);
      OX_ASSIGN_OR_RETURN(Value arg, Eval(*e.b));
      return e.filter->fn(*this, in, &arg);
    }
    case Expr::Op::kCall: {
      const MacroNode& m = *e.macro;
      std::vector<std::pair<std::string, Value>> frame;
      // Arguments and defaults are evaluated while the caller's scopes are still in place. A
      // parameter with neither gets an empty Value.
      for (size_t i = 0; i < m.params.size(); ++i) {
        Value v;
        if (i < e.args.size()) {
          OX_ASSIGN_OR_RETURN(v, Eval(*e.args[i]));
        } else if (m.params[i].second) {
          OX_ASSIGN_OR_RETURN(v, Eval(*m.params[i].second));
        }
        frame.emplace_back(m.params[i].first, std::move(v));
      }
      // Comes after the arguments, so a call inside an argument has already finished and does not
      // add to this call's depth.
      OX_RETURN_IF_ERROR(EnterCall(e.line));
      std::vector<std::vector<std::pair<std::string, Value>>> scopes;
      scopes.push_back(std::move(frame));
      // After the swap the renderer holds just the parameter frame and the local holds the
      // caller's scopes. The body therefore sees its parameters and the context, but none of the
      // caller's local names.
      scopes = SwapScopes(std::move(scopes));
      const LoopState* saved_loop = loop_;
      // Hides the caller's loop, so a loop inside the macro has no parentloop leading out of it.
      loop_ = nullptr;
      auto body = Capture(m.body);
      loop_ = saved_loop;
      SwapScopes(std::move(scopes));
      LeaveCall();
      // Checked only after the loop, scopes and call depth are restored, so a failing body leaves
      // the renderer balanced.
      if (!body.ok()) return body.status();
      // Marked safe because the body's own print nodes have already applied escaping; printing the
      // result must not escape it twice.
      return Value::String(std::move(*body), true);
    }
    case Expr::Op::kNot: {
      OX_ASSIGN_OR_RETURN(Value v, Eval(*e.a));
      return Value::Bool(!v.Truthy());
    }
    case Expr::Op::kAnd: {
      OX_ASSIGN_OR_RETURN(Value a, Eval(*e.a));
      // "and" and "or" return an operand, not a boolean: 0 or "x" gives "x". The right side is not
      // evaluated when the left decides.
      if (!a.Truthy()) return a;
      return Eval(*e.b);
    }
    case Expr::Op::kOr: {
      OX_ASSIGN_OR_RETURN(Value a, Eval(*e.a));
      if (a.Truthy()) return a;
      return Eval(*e.b);
    }
    case Expr::Op::kNeg: {
      OX_ASSIGN_OR_RETURN(Value a, Eval(*e.a));
      // The smallest int64 has no positive counterpart, so negating it as an integer would
      // overflow. It takes the floating-point path instead.
      if (a.kind() == Value::Kind::kInt && a.as_int() != std::numeric_limits<int64_t>::min())
        return Value::Int(-a.as_int());
      double d = 0;
      if (!a.ToDouble(&d)) return Status::Error("\"-\" needs a number");
      return Value::Float(-d);
    }
    default:
      break;
  }
  OX_ASSIGN_OR_RETURN(Value a, Eval(*e.a));
  OX_ASSIGN_OR_RETURN(Value b, Eval(*e.b));
  switch (e.op) {
    case Expr::Op::kEq:
      return Value::Bool(a.Equals(b));
    case Expr::Op::kNe:
      return Value::Bool(!a.Equals(b));
    case Expr::Op::kLt:
    case Expr::Op::kGt:
    case Expr::Op::kLe:
    case Expr::Op::kGe: {
      auto o = Order(a, b);
      // Values that cannot be ordered make all four comparisons false, so a false "a < b" does not
      // imply "a >= b".
      if (!o) return Value::Bool(false);
      bool r = e.op == Expr::Op::kLt   ? *o < 0
               : e.op == Expr::Op::kGt ? *o > 0
               : e.op == Expr::Op::kLe ? *o <= 0
                                       : *o >= 0;
      return Value::Bool(r);
    }
    case Expr::Op::kIn:
      return Value::Bool(Contains(b, a));
    case Expr::Op::kNotIn:
      return Value::Bool(!Contains(b, a));
    case Expr::Op::kIs:
    case Expr::Op::kIsNot: {
      // Identity as far as a template can see it: None, True and False.
      bool same = (a.is_null() && b.is_null()) ||
                  (a.kind() == Value::Kind::kBool && b.kind() == Value::Kind::kBool &&
                   a.as_bool() == b.as_bool());
      // Equal numbers or strings do not count as identical: "1 is 1" is false and "1 is not 1" is
      // true.
      return Value::Bool(e.op == Expr::Op::kIs ? same : !same);
    }
    default:
      return Arithmetic(e.op, a, b, *this);
  }
}

// --- nodes -----------------------------------------------------------------

Status TextNode::Render(Renderer& r) const { return r.Write(text); }

Status PrintNode::Render(Renderer& r) const {
  OX_ASSIGN_OR_RETURN(Value v, r.Eval(*expr));
  return r.Print(v);
}

Status IfNode::Render(Renderer& r) const {
  for (const auto& [cond, body] : branches) {
    // Conditions are evaluated in order, and those after the first true one are not evaluated at
    // all.
    OX_ASSIGN_OR_RETURN(Value v, r.Eval(*cond));
    if (v.Truthy()) return r.RenderList(body);
  }
  return r.RenderList(otherwise);
}

Status ForNode::Render(Renderer& r) const {
  OX_ASSIGN_OR_RETURN(Value seq, r.Eval(*this->seq));
  std::vector<Value> items;
  // With two or more loop variables a dict is walked as [key, value] pairs, which the unpacking
  // below spreads over the names.
  if (seq.kind() == Value::Kind::kDict && vars.size() > 1) {
    size_t n = seq.DictSize();
    for (size_t i = 0; i < n; ++i)
      items.push_back(Value::List({Value::Borrowed(seq.DictKeyAt(i)), seq.DictValueAt(i)}));
  } else {
    items = seq.Iterate();
  }
  if (reversed) std::reverse(items.begin(), items.end());
  // Handled before the loop state and scope exist, so this branch still sees the enclosing loop's
  // "forloop".
  if (items.empty()) return r.RenderList(empty);
  // Lives on this stack frame while "forloop" points at it. The scope holding that value must be
  // popped before the function returns.
  LoopState state;
  state.length = items.size();
  state.parent = r.loop();
  r.set_loop(&state);
  // One scope serves all passes: a name set in one pass is still there in the next and disappears
  // after the loop.
  r.PushScope();
  Status st;
  for (size_t i = 0; i < items.size() && st.ok(); ++i) {
    st = r.CountIteration();
    if (!st.ok()) break;
    state.index = i;
    // Bound again on each pass, because the body may have set the same name to something else.
    r.Set("forloop", Value::Loop(&state));
    if (vars.size() == 1) {
      r.Set(vars[0], items[i]);
    } else {
      for (size_t k = 0; k < vars.size(); ++k) r.Set(vars[k], items[i].ListAt(k));
    }
    st = r.RenderList(body);
  }
  // Errors leave the loop through st rather than returning, so the scope and the outer loop are
  // restored on failure too.
  r.PopScope();
  r.set_loop(state.parent);
  return st;
}

Status AutoescapeNode::Render(Renderer& r) const {
  bool saved = r.autoescape();
  r.set_autoescape(on);
  Status st = r.RenderList(body);
  r.set_autoescape(saved);
  return st;
}

Status BlockNode::Render(Renderer& r) const { return r.RenderList(body); }

Status CycleNode::Render(Renderer& r) const {
  // A tag that refers to a named cycle uses that cycle's counter and values, so both tags advance
  // one shared sequence.
  const CycleNode* c = target ? target : this;
  size_t& counter = r.cycle_counter(c);
  // The values list must not be empty, or the modulo divides by zero. With three values the picks
  // run 0, 1, 2, 0.
  const Expr& pick = *c->values[counter % c->values.size()];
  ++counter;
  OX_ASSIGN_OR_RETURN(Value v, r.Eval(pick));
  if (!c->as.empty()) r.Set(c->as, v);
  // The name is bound before this test, so a silent cycle still updates its variable.
  if (silent || (target && target->silent)) return Status();
  return r.Print(v);
}

Status FilterNode::Render(Renderer& r) const {
  OX_ASSIGN_OR_RETURN(std::string body_text, r.Capture(body));
  std::vector<const Expr*> steps;
  // The tree has the last filter at its root. For a|b the walk collects b, then a, and the reverse
  // pass below applies a first. The placeholder leaf ends the walk and is never evaluated.
  for (const Expr* e = chain.get(); e && e->op == Expr::Op::kFilter; e = e->a.get())
    steps.push_back(e);
  // The captured body has already been through its print nodes, so filters receive it as safe
  // text.
  Value v = Value::String(std::move(body_text), true);
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    const Expr& f = **it;
    if (f.b) {
      OX_ASSIGN_OR_RETURN(Value arg, r.Eval(*f.b));
      OX_ASSIGN_OR_RETURN(v, f.filter->fn(r, v, &arg));
    } else {
      OX_ASSIGN_OR_RETURN(v, f.filter->fn(r, v, nullptr));
    }
  }
  return r.Write(v.ToString());
}

Status FirstofNode::Render(Renderer& r) const {
  Value pick;
  for (const auto& e : values) {
    OX_ASSIGN_OR_RETURN(Value v, r.Eval(*e));
    if (v.Truthy()) {
      pick = v;
      break;
    }
  }
  // If no value was truthy, pick is still an empty Value, and that is what gets stored or printed.
  if (!as.empty()) {
    r.Set(as, pick);
    return Status();
  }
  return r.Print(pick);
}

Status IfchangedNode::Render(Renderer& r) const {
  std::string key;
  std::string content;
  // Without values, the rendered body itself is compared with the previous one.
  if (values.empty()) {
    OX_ASSIGN_OR_RETURN(content, r.Capture(body));
    key = content;
  } else {
    for (const auto& e : values) {
      OX_ASSIGN_OR_RETURN(Value v, r.Eval(*e));
      // The kind prefix keeps the integer 1 apart from the string "1", and the separator keeps
      // "ab", "c" apart from "a", "bc".
      key.append(std::to_string(static_cast<int>(v.kind()))).push_back(':');
      v.AppendTo(&key);
      key.push_back('\x1f');
    }
  }
  // A leading marker tells "never seen" apart from an empty first output.
  key.insert(0, 1, '=');
  std::string& last = r.last_changed(this);
  if (last == key) return r.RenderList(otherwise);
  last = std::move(key);
  // The body was already rendered for the comparison. Rendering it again would repeat its side
  // effects, such as advancing a cycle.
  if (values.empty()) return r.Write(content);
  return r.RenderList(body);
}

Status IfequalNode::Render(Renderer& r) const {
  OX_ASSIGN_OR_RETURN(Value x, r.Eval(*a));
  OX_ASSIGN_OR_RETURN(Value y, r.Eval(*b));
  // With negate unset, equal values choose the body; with it set, unequal ones do.
  return r.RenderList(x.Equals(y) != negate ? body : otherwise);
}

Status LoremNode::Render(Renderer& r) const {
  int64_t n = 1;
  if (count) {
    OX_ASSIGN_OR_RETURN(Value v, r.Eval(*count));
    double d = 0;
    if (!ToNumber(v, &d) || !std::isfinite(d)) return Status::Error("lorem count must be a number");
    // Clamped before the cast, since converting an out-of-range double to an integer is undefined.
    // Negative counts become 0 and 2.9 becomes 2.
    n = static_cast<int64_t>(std::clamp(d, 0.0, 1e9));
  }
  // Charges an estimate before any text is generated, so a huge count fails early: 3 with the
  // default method reserves 1200 bytes. Write then charges the real size.
  OX_RETURN_IF_ERROR(r.Reserve(static_cast<uint64_t>(n) * (method == 'w' ? 6 : 400)));
  return r.Write(Lorem(n, method, random, r.rng()));
}

// A definition prints nothing where it stands. Its body runs when a call expression reaches it
// through Eval.
Status MacroNode::Render(Renderer&) const { return Status(); }

Status NowNode::Render(Renderer& r) const {
  std::string text = FormatDateTime(DateTimeFromTimePoint(r.now()), format, false);
  if (!as.empty()) {
    r.Set(as, Value::String(std::move(text)));
    return Status();
  }
  return r.Print(Value::String(std::move(text)));
}

Status SetNode::Render(Renderer& r) const {
  OX_ASSIGN_OR_RETURN(Value v, r.Eval(*value));
  // The value is computed before the name is bound, so an expression may read the name's old
  // value.
  r.Set(name, std::move(v));
  return Status();
}

Status SpacelessNode::Render(Renderer& r) const {
  OX_ASSIGN_OR_RETURN(std::string text, r.Capture(body));
  auto is_space = [](char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
  };
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    out.push_back(text[i]);
    if (text[i] == '>') {
      size_t j = i + 1;
      while (j < text.size() && is_space(text[j])) ++j;
      // Whitespace is dropped only when it lies wholly between '>' and '<'. In "<b> <i>", i moves
      // to the space and the loop's increment lands on '<'; in "<b> x" the space stays.
      if (j < text.size() && j > i + 1 && text[j] == '<') i = j - 1;
    }
  }
  return r.Write(TrimSpace(out));
}

Status WidthratioNode::Render(Renderer& r) const {
  OX_ASSIGN_OR_RETURN(Value v, r.Eval(*value));
  OX_ASSIGN_OR_RETURN(Value m, r.Eval(*max));
  OX_ASSIGN_OR_RETURN(Value w, r.Eval(*width));
  double x = 0, y = 0, z = 0;
  std::string text;
  // Only a bad width is an error. A value or maximum that is not a number leaves the text empty,
  // and a maximum of zero gives "0".
  if (!ToNumber(w, &z)) return Status::Error("widthratio: the width must be a number");
  if (ToNumber(v, &x) && ToNumber(m, &y)) {
    if (y == 0) {
      text.push_back('0');
    } else {
      // In the default rounding mode, halves go to the even neighbour: 175 of 200 at width 100 is
      // 87.5 and gives 88, while 1 of 8 is 12.5 and gives 12.
      double q = std::nearbyint(x / y * z);
      // The bound keeps the cast within int64. Results outside it, or not finite, leave the text
      // empty.
      if (std::isfinite(q) && std::fabs(q) < 9.2e18) text = std::to_string(static_cast<int64_t>(q));
    }
  }
  if (!as.empty()) {
    r.Set(as, Value::String(std::move(text)));
    return Status();
  }
  return r.Write(text);
}

Status WithNode::Render(Renderer& r) const {
  // Every value is read before any name is bound, as one step.
  std::vector<Value> values;
  values.reserve(bindings.size());
  for (const auto& binding : bindings) {
    OX_ASSIGN_OR_RETURN(Value v, r.Eval(*binding.second));
    values.push_back(std::move(v));
  }
  // Opened only after all values were evaluated, so an early error return above has no scope to
  // undo.
  r.PushScope();
  for (size_t i = 0; i < bindings.size(); ++i) r.Set(bindings[i].first, std::move(values[i]));
  Status st = r.RenderList(body);
  r.PopScope();
  return st;
}

// --- the public face -------------------------------------------------------

Result<Template> Template::Parse(std::string_view source, const Limits& limits) {
  OX_ASSIGN_OR_RETURN(auto program, ParseProgram(source, limits));
  return Template(std::move(program));
}

// Each call uses a new Renderer over the shared, read-only program, so counters, cycles and scopes
// start afresh. On error the status is returned and the partial output is dropped.
Result<std::string> Template::Render(const boost::json::value& context,
                                     const RenderOptions& options) const {
  std::string out;
  Renderer r(context, options, &out);
  OX_RETURN_IF_ERROR(r.RenderList(program_->root));
  return out;
}

}  // namespace oxvane::templ
