// The evaluator: a recursive walk over the resolved tree. Run errors are thrown
// as RunError and caught once in Run, so the common path carries no error
// checks; every node visit counts one step against the budget.

#include <algorithm>
#include <unordered_map>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/expr/program.h"

namespace oxvane::expr {

namespace {

// What a predicate sees of the element it runs on. `element` is borrowed: it points into the array
// that Predicate holds in its local `coll`, so a scope must be popped before that array goes away.
// `acc` is owned, and stays nil except under reduce.
struct Scope {
  const Value* element;
  int64_t index;
  Value acc;
};

}  // namespace

// The state of one run, kept in the Vm between runs so that the two vectors can reuse their
// storage. The three counters are running totals: a value that is freed during the run gives
// nothing back to the budget.
struct Vm::State {
  const Program* program = nullptr;
  // A view of the caller's values, not a copy; they must outlive the run.
  std::span<const Value> slots;
  int64_t steps = 0;
  int64_t bytes = 0;
  int64_t elements = 0;
  std::vector<Scope> scopes;
  std::vector<Value> args;  // argument stack for calls
};

namespace {

class Eval {
 public:
  Eval(Vm& vm, Vm::State& st, const Limits& limits) : vm_(vm), st_(st), limits_(limits) {}

  // Evaluates node `i` and, through recursion, the operands it needs, so C++ stack use grows with
  // the depth of the tree. With max_steps at 10 the tenth visit still passes and the eleventh
  // throws.
  Value Run(int32_t i) {
    const Node& n = st_.program->nodes[static_cast<size_t>(i)];
    if (++st_.steps > limits_.max_steps) Fail("step budget exceeded");
    switch (n.kind) {
      case NodeKind::kConst:
        return n.value;
      case NodeKind::kSlot:
        // A program may refer to more slots than the caller supplied; the missing ones read as nil
        // instead of reaching past the span.
        if (static_cast<size_t>(n.slot) < st_.slots.size())
          return st_.slots[static_cast<size_t>(n.slot)];
        return Value();
      case NodeKind::kPointer: {
        // Only the innermost scope is visible, so a nested predicate hides the element of the
        // outer one. Outside a predicate the pointer reads as nil.
        if (st_.scopes.empty()) return Value();
        const Scope& s = st_.scopes.back();
        if (n.slot == 0) return *s.element;
        if (n.slot == 1) return Value::Int(s.index);
        return s.acc;
      }
      case NodeKind::kUnary:
        return EvalUnary(n.op, Run(n.a));
      case NodeKind::kBinary: {
        // Both operands are evaluated, left first, before the operator is looked at. Operators
        // that may skip their right side therefore have node kinds of their own below.
        Value a = Run(n.a);
        Value b = Run(n.b);
        // The hot arithmetic and comparisons on plain numbers skip the general path.
        if (a.kind() == Kind::kInt && b.kind() == Kind::kInt) {
          int64_t x = a.as_int(), y = b.as_int();
          switch (n.op) {
            case Op::kGt:
              return Value::Bool(x > y);
            case Op::kLt:
              return Value::Bool(x < y);
            case Op::kMul:
              // Multiplying as unsigned makes overflow wrap, where signed overflow would be
              // undefined behaviour. For example, INT64_MAX * 2 gives -2.
              return Value::Int(
                  static_cast<int64_t>(static_cast<uint64_t>(x) * static_cast<uint64_t>(y)));
            // An operator without a shortcut leaves the switch and reaches EvalBinary with the
            // same operands.
            default:
              break;
          }
        } else if (a.kind() == Kind::kFloat && b.kind() == Kind::kFloat) {
          double x = a.as_float(), y = b.as_float();
          switch (n.op) {
            case Op::kMul:
              return Value::Float(x * y);
            case Op::kAdd:
              return Value::Float(x + y);
            default:
              break;
          }
        }
        Value v = EvalBinary(vm_, n.op, a, b);
        // as_bool reads the union without looking at the kind, so `negate` relies on the operator
        // having produced a bool.
        if (n.negate) return Value::Bool(!v.as_bool());
        return v;
      }
      case NodeKind::kMatchConst: {
        Value a = Run(n.a);
        if (a.kind() != Kind::kString)
          Fail(fmt::format("invalid operation: matches (mismatched types {} and string)",
                           TypeName(a)));
        // The cost of the scan is charged by subject length before the match runs, so an exhausted
        // budget stops the work before it starts. RE2 matches in time linear in the subject, which
        // makes the length a fair measure.
        vm_.ChargeScan(a.as_string().size());
        // PartialMatch is unanchored: the pattern may match anywhere in the string unless it
        // carries its own anchors.
        bool m = RE2::PartialMatch(a.as_string(), *n.regex);
        return Value::Bool(n.negate ? !m : m);
      }
      case NodeKind::kAnd:
        // The right side runs only if the left one is true, so an error or a cost on the right
        // does not arise when the left side decides.
        if (!Truthy(Run(n.a), "invalid operation: and")) return Value::Bool(false);
        return Value::Bool(Truthy(Run(n.b), "invalid operation: and"));
      case NodeKind::kOr:
        if (Truthy(Run(n.a), "invalid operation: or")) return Value::Bool(true);
        return Value::Bool(Truthy(Run(n.b), "invalid operation: or"));
      case NodeKind::kCoalesce: {
        Value a = Run(n.a);
        // Only nil gives way to the right side; false, 0 and an empty string are kept.
        if (!a.is_nil()) return a;
        return Run(n.b);
      }
      case NodeKind::kCond: {
        Value c = Run(n.a);
        if (Truthy(c, "non-bool expression used as condition")) {
          // When the condition and the first branch are the same node, the value at hand is
          // returned. Running the node again would repeat its work and spend its steps twice.
          return n.b == n.a ? c : Run(n.b);
        }
        return Run(n.c);
      }
      case NodeKind::kMember:
        return Member(Run(n.a), n.value.as_string(), n.optional);
      case NodeKind::kIndex:
        return Index(Run(n.a), Run(n.b), n.optional);
      case NodeKind::kSlice:
        return Slice(n);
      case NodeKind::kArray: {
        std::vector<Value> items;
        items.reserve(static_cast<size_t>(n.nargs));
        for (int32_t k = 0; k < n.nargs; ++k) items.push_back(Run(Arg(n, k)));
        return vm_.MakeArray(std::move(items));
      }
      case NodeKind::kMap: {
        std::vector<std::pair<std::string, Value>> entries;
        entries.reserve(static_cast<size_t>(n.nargs / 2));
        // Arguments alternate key, value. Stopping at k + 1 < nargs keeps the value's index in
        // range: with 4 arguments the loop takes k = 0 and k = 2.
        for (int32_t k = 0; k + 1 < n.nargs; k += 2) {
          Value key = Run(Arg(n, k));
          // Map keys are strings, so other kinds are stored under their printed form. The int 1
          // and the string "1" thus name the same entry, and the later one wins in Value::Map.
          std::string ks = key.kind() == Kind::kString ? key.as_string() : FormatValue(key);
          vm_.ChargeScan(ks.size());
          entries.emplace_back(std::move(ks), Run(Arg(n, k + 1)));
        }
        return vm_.MakeMap(std::move(entries));
      }
      case NodeKind::kBuiltin:
        return CallNative(n, nullptr);
      case NodeKind::kCallValue: {
        const Node& callee_node = st_.program->nodes[static_cast<size_t>(n.a)];
        Value callee;
        // A member callee is taken apart here instead of being run as a node, because the object's
        // kind decides between a built-in method and a function stored in a map. The object is
        // evaluated once for either path.
        if (callee_node.kind == NodeKind::kMember) {
          // Times, durations and locations have methods: now().Year(), d.Hours().
          Value obj = Run(callee_node.a);
          if (obj.kind() == Kind::kTime || obj.kind() == Kind::kDuration ||
              obj.kind() == Kind::kLocation) {
            // The same stack discipline as in CallNative: remember the base, push the arguments,
            // and let the guard cut the stack back to the base.
            size_t base = st_.args.size();
            for (int32_t k = 0; k < n.nargs; ++k) st_.args.push_back(Run(Arg(n, k)));
            struct Pop {
              std::vector<Value>& v;
              size_t base;
              ~Pop() { v.resize(base); }
            } pop{st_.args, base};
            return CallMethod(
                vm_, obj, callee_node.value.as_string(),
                std::span<const Value>(st_.args.data() + base, static_cast<size_t>(n.nargs)));
          }
          callee = Member(obj, callee_node.value.as_string(), callee_node.optional);
        } else {
          callee = Run(n.a);
        }
        // This is checked before the arguments are evaluated, so calling something that is not a
        // function fails without running them.
        if (callee.kind() != Kind::kFunc) {
          const Node& c = st_.program->nodes[static_cast<size_t>(n.a)];
          // The callee node's string value, such as a member name, serves as the name in the
          // message; without one the text falls back to "value".
          std::string name = c.value.kind() == Kind::kString ? c.value.as_string() : "value";
          Fail(fmt::format("{} is not a function ({})", name, TypeName(callee)));
        }
        return CallNative(n, callee.as_func());
      }
      case NodeKind::kPredicate:
        return Predicate(n);
    }
    Fail("unknown node");
  }

 private:
  int32_t Arg(const Node& n, int32_t k) const {
    return st_.program->args[static_cast<size_t>(n.first_arg + k)];
  }

  // Arguments go on the VM's stack so calls do not allocate.
  Value CallNative(const Node& n, const NativeFunction* fn) {
    size_t base = st_.args.size();
    for (int32_t k = 0; k < n.nargs; ++k) st_.args.push_back(Run(Arg(n, k)));
    struct Pop {
      std::vector<Value>& v;
      size_t base;
      // Runs after the result has been built, and also when the callee throws. Arguments pushed
      // before an error in a later argument are not covered by this guard; Vm::Run clears them.
      ~Pop() { v.resize(base); }
    } pop{st_.args, base};
    // The span may be formed only after the last push, since a push can move the vector's storage.
    // For the same reason nothing may push onto this stack while the callee still reads its
    // arguments.
    std::span<const Value> args(st_.args.data() + base, static_cast<size_t>(n.nargs));
    if (fn != nullptr) return fn->call(vm_, args);
    return CallBuiltin(vm_, static_cast<Builtin>(n.slot), args);
  }

  // Fetches a named entry from a map. A missing key is nil and not an error. `optional` excuses a
  // nil object only; fetching from a number or a string still fails.
  static Value Member(const Value& obj, const std::string& name, bool optional) {
    switch (obj.kind()) {
      case Kind::kMap: {
        const Value* v = obj.as_map().Find(name);
        return v ? *v : Value();
      }
      case Kind::kNil:
        if (optional) return Value();
        Fail(fmt::format("cannot fetch {} from nil", name));
      default:
        Fail(fmt::format("cannot fetch {} from {}", name, TypeName(obj)));
    }
  }

  // Looks up by key in a map or by position in an array or string. Map keys that are not strings
  // are formatted the same way as when a map literal is built, so m[1] finds the entry written
  // with key 1.
  static Value Index(const Value& obj, const Value& key, bool optional) {
    switch (obj.kind()) {
      case Kind::kMap: {
        const Value* v = key.kind() == Kind::kString ? obj.as_map().Find(key.as_string())
                                                     : obj.as_map().Find(FormatValue(key));
        return v ? *v : Value();
      }
      case Kind::kArray: {
        const auto& items = obj.as_array();
        int64_t i = ToInt(key, "index");
        if (key.kind() != Kind::kInt && key.kind() != Kind::kUint)
          Fail(fmt::format("cannot use {} as index to array", TypeName(key)));
        // Negative positions count from the end: with 3 items, -1 becomes 2, while -4 becomes -1
        // and is refused below.
        if (i < 0) i += static_cast<int64_t>(items.size());
        // `i` may have been shifted by now, so the message converts the key again to show the
        // index as it was written.
        if (i < 0 || i >= static_cast<int64_t>(items.size()))
          Fail(fmt::format("index out of range: {} (array length is {})", ToInt(key, "index"),
                           items.size()));
        return items[static_cast<size_t>(i)];
      }
      case Kind::kString: {
        const std::string& s = obj.as_string();
        if (key.kind() != Kind::kInt && key.kind() != Kind::kUint)
          Fail(fmt::format("cannot use {} as index to string", TypeName(key)));
        int64_t i = ToInt(key, "index");
        if (i < 0) i += static_cast<int64_t>(s.size());
        if (i < 0 || i >= static_cast<int64_t>(s.size()))
          Fail(fmt::format("index out of range: {} (string length is {})", ToInt(key, "index"),
                           s.size()));
        // Positions in strings are bytes, so indexing into a multi-byte UTF-8 character yields one
        // byte of it.
        return Value::String(std::string(1, s[static_cast<size_t>(i)]));
      }
      case Kind::kNil:
        if (optional) return Value();
        Fail(fmt::format("cannot fetch {} from nil", FormatValue(key)));
      default:
        Fail(fmt::format("cannot fetch {} from {}", FormatValue(key), TypeName(obj)));
    }
  }

  // Copies a range of an array or of a string's bytes. Bounds out of range are clamped instead of
  // failing, unlike in Index, and the copy is charged to the budget by MakeString or MakeArray.
  Value Slice(const Node& n) {
    Value obj = Run(n.a);
    int64_t len;
    if (obj.kind() == Kind::kArray) {
      len = static_cast<int64_t>(obj.as_array().size());
    } else if (obj.kind() == Kind::kString) {
      len = static_cast<int64_t>(obj.as_string().size());
    } else {
      Fail(fmt::format("cannot slice {}", TypeName(obj)));
    }
    // A negative node number marks an omitted bound, which defaults to the start or the end.
    int64_t from = n.b >= 0 ? ToInt(Run(n.b), "slice") : 0;
    int64_t to = n.c >= 0 ? ToInt(Run(n.c), "slice") : len;
    // After these steps 0 <= from <= to <= len holds, which substr and the iterator arithmetic
    // below depend on. With length 5, from -2 and no end give 3 to 5; from 4 to 2 collapses to 2
    // to 2, an empty result; from 9 is pulled back to 5.
    if (from < 0) from += len;
    if (from < 0) from = 0;
    if (to < 0) to += len;
    if (to < 0) to = 0;
    if (to > len) to = len;
    if (from > to) from = to;
    if (obj.kind() == Kind::kString) {
      return vm_.MakeString(
          obj.as_string().substr(static_cast<size_t>(from), static_cast<size_t>(to - from)));
    }
    const auto& items = obj.as_array();
    return vm_.MakeArray(std::vector<Value>(items.begin() + from, items.begin() + to));
  }

  // Runs the predicate with `element` as `#`.
  Value Apply(int32_t pred, const Value& element, int64_t index) {
    st_.scopes.push_back(Scope{&element, index, Value()});
    struct Pop {
      std::vector<Scope>& s;
      ~Pop() { s.pop_back(); }
    } pop{st_.scopes};
    return Run(pred);
  }

  // Runs the functions that take a predicate. Argument 0 is the collection and is evaluated once;
  // argument 1 is a node number that is run anew for an element; argument 2, where present, is the
  // sort order or the initial value of reduce.
  Value Predicate(const Node& n) {
    Value coll = Run(Arg(n, 0));
    int32_t pred = Arg(n, 1);
    auto id = static_cast<Builtin>(n.slot);
    const char* name = "predicate";
    if (coll.kind() == Kind::kMap) {
      // Predicates over a map see its values, in key order.
      std::vector<Value> vals;
      for (const auto& e : coll.as_map().entries) vals.push_back(e.second);
      vm_.ChargeElements(vals.size());
      coll = Value::Array(std::move(vals));
    }
    // Nil counts as an empty collection: all and none give true, any gives false, count and sum
    // give 0.
    if (coll.kind() == Kind::kNil) coll = vm_.MakeArray({});
    if (coll.kind() != Kind::kArray) Fail(fmt::format("cannot iterate over {}", TypeName(coll)));
    // `items` and the element pointers in the scopes refer into the heap object that `coll` holds,
    // so `coll` must not be reassigned from here on.
    const auto& items = coll.as_array();
    const auto size = static_cast<int64_t>(items.size());
    switch (id) {
      case Builtin::kAll:
        for (int64_t i = 0; i < size; ++i)
          if (!Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name))
            return Value::Bool(false);
        return Value::Bool(true);
      case Builtin::kNone:
        for (int64_t i = 0; i < size; ++i)
          if (Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name))
            return Value::Bool(false);
        return Value::Bool(true);
      case Builtin::kAny:
        for (int64_t i = 0; i < size; ++i)
          if (Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name)) return Value::Bool(true);
        return Value::Bool(false);
      case Builtin::kOne: {
        int count = 0;
        // `count` rises only on a match, and the second match settles the answer without visiting
        // the rest.
        for (int64_t i = 0; i < size; ++i)
          if (Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name) && ++count > 1)
            return Value::Bool(false);
        return Value::Bool(count == 1);
      }
      case Builtin::kFilter: {
        std::vector<Value> out;
        for (int64_t i = 0; i < size; ++i)
          if (Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name))
            out.push_back(items[static_cast<size_t>(i)]);
        return vm_.MakeArray(std::move(out));
      }
      case Builtin::kMap: {
        // Charged before the output is reserved, so a too large result fails before its memory is
        // taken. The result then goes through CheckDepth and Value::Array, since MakeArray would
        // charge the elements a second time.
        vm_.ChargeElements(items.size());
        std::vector<Value> out;
        out.reserve(items.size());
        for (int64_t i = 0; i < size; ++i)
          out.push_back(Apply(pred, items[static_cast<size_t>(i)], i));
        return Value::Array(CheckDepth(std::move(out)));
      }
      case Builtin::kFind:
      case Builtin::kFindIndex:
        // No match gives nil for the index form as well, not -1. For find, a nil result can also
        // mean that the matching element was itself nil.
        for (int64_t i = 0; i < size; ++i)
          if (Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name))
            return id == Builtin::kFind ? items[static_cast<size_t>(i)] : Value::Int(i);
        return Value();
      case Builtin::kFindLast:
      case Builtin::kFindLastIndex:
        for (int64_t i = size - 1; i >= 0; --i)
          if (Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name))
            return id == Builtin::kFindLast ? items[static_cast<size_t>(i)] : Value::Int(i);
        return Value();
      case Builtin::kCount: {
        int64_t count = 0;
        for (int64_t i = 0; i < size; ++i)
          if (Truthy(Apply(pred, items[static_cast<size_t>(i)], i), name)) ++count;
        return Value::Int(count);
      }
      case Builtin::kSum: {
        // Starts as an int, so an empty collection sums to the int 0.
        Value acc = Value::Int(0);
        for (int64_t i = 0; i < size; ++i) {
          Value v = Apply(pred, items[static_cast<size_t>(i)], i);
          if (!v.is_number()) Fail(fmt::format("sum: invalid type {}", TypeName(v)));
          acc = EvalBinary(vm_, Op::kAdd, acc, v);
        }
        return acc;
      }
      case Builtin::kGroupBy: {
        // Groups are collected in order of first appearance, with `index` mapping a key to its
        // position. Positions stay right when the vector grows, where pointers to the groups would
        // not.
        std::vector<std::pair<std::string, std::vector<Value>>> groups;
        std::unordered_map<std::string, size_t> index;
        for (int64_t i = 0; i < size; ++i) {
          Value k = Apply(pred, items[static_cast<size_t>(i)], i);
          if (k.kind() == Kind::kArray || k.kind() == Kind::kMap)
            Fail(fmt::format("groupBy: unhashable type {} as key", TypeName(k)));
          std::string key = k.kind() == Kind::kString ? k.as_string() : FormatValue(k);
          vm_.ChargeScan(key.size());
          // One element is charged per item and one more per new group: 5 items in 2 groups cost
          // 7.
          vm_.ChargeElements(1);
          // emplace copies the key into the index, so `key` is still intact to be moved into the
          // new group.
          auto [it, fresh] = index.emplace(key, groups.size());
          if (fresh) {
            vm_.ChargeElements(1);
            groups.emplace_back(std::move(key), std::vector<Value>{});
          }
          groups[it->second].second.push_back(items[static_cast<size_t>(i)]);
        }
        // Elements were charged while grouping.
        std::vector<std::pair<std::string, Value>> entries;
        entries.reserve(groups.size());
        for (auto& g : groups)
          entries.emplace_back(std::move(g.first), Value::Array(std::move(g.second)));
        return Value::Map(std::move(entries));
      }
      case Builtin::kSortBy: {
        bool desc = false;
        if (n.nargs > 2) {
          Value order = Run(Arg(n, 2));
          if (order.kind() != Kind::kString ||
              (order.as_string() != "asc" && order.as_string() != "desc"))
            Fail("sortBy: unknown order, use asc or desc");
          desc = order.as_string() == "desc";
        }
        // Keys are computed once per element up front, so the predicate does not run again for
        // each comparison.
        std::vector<std::pair<Value, Value>> keyed;
        keyed.reserve(items.size());
        vm_.ChargeElements(items.size());
        for (int64_t i = 0; i < size; ++i)
          keyed.emplace_back(Apply(pred, items[static_cast<size_t>(i)], i),
                             items[static_cast<size_t>(i)]);
        std::stable_sort(keyed.begin(), keyed.end(), [&](const auto& x, const auto& y) {
          // Comparisons are counted here but checked against the budget only after the sort, so
          // one sort can overshoot the limit before it fails.
          ++st_.steps;
          int c = Compare(x.first, y.first, "sortBy");
          // Descending order tests for 1 instead of reversing the sorted output. Ties are then
          // false both ways, and the stable sort keeps them in input order in either direction.
          return desc ? c == 1 : c == -1;
        });
        if (st_.steps > limits_.max_steps) Fail("step budget exceeded");
        std::vector<Value> out;
        out.reserve(keyed.size());
        for (auto& k : keyed) out.push_back(std::move(k.second));
        return Value::Array(std::move(out));
      }
      case Builtin::kReduce: {
        int64_t start = 0;
        Value acc;
        if (n.nargs > 2) {
          acc = Run(Arg(n, 2));
        } else {
          if (size == 0) Fail("reduce of empty array with no initial value");
          // Without an initial value the first element is the seed and is not passed to the
          // predicate: for [1, 2, 3] the predicate runs with index 1 and 2.
          acc = items[0];
          start = 1;
        }
        for (int64_t i = start; i < size; ++i) {
          // The accumulator is moved into the scope for the run and replaced by the predicate's
          // result afterwards.
          st_.scopes.push_back(Scope{&items[static_cast<size_t>(i)], i, std::move(acc)});
          struct Pop {
            std::vector<Scope>& s;
            ~Pop() { s.pop_back(); }
          } pop{st_.scopes};
          acc = Run(pred);
          // The accumulator can gain a level on each pass, for instance when the predicate wraps
          // it in an array, so its depth is checked per pass and not just at the end.
          if (acc.depth() > kMaxValueDepth) Fail("value nested too deeply");
        }
        return acc;
      }
      default:
        break;
    }
    Fail("unknown predicate function");
  }

  // Passes the items through unchanged if they may be put into an array. The container is one
  // level deeper than its deepest item, so an item already at kMaxValueDepth is refused.
  static std::vector<Value> CheckDepth(std::vector<Value> items) {
    for (const Value& v : items)
      if (v.depth() >= kMaxValueDepth) Fail("value nested too deeply");
    return items;
  }

  Vm& vm_;
  Vm::State& st_;
  const Limits& limits_;
};

}  // namespace

Vm::Vm(Limits limits) : limits_(limits), state_(std::make_unique<State>()) {}
Vm::~Vm() = default;

// Resets the counters and stacks, then evaluates from the root. Since that state belongs to the
// Vm, a native function must not call Run on the same Vm: it would wipe the scopes and arguments
// of the run in progress.
Result<Value> Vm::Run(const Program& program, std::span<const Value> slots) {
  State& st = *state_;
  st.program = &program;
  st.slots = slots;
  st.steps = 0;
  st.bytes = 0;
  st.elements = 0;
  st.scopes.clear();
  st.args.clear();
  try {
    Eval e(*this, st, limits_);
    return e.Run(program.root);
  } catch (const RunError& err) {
    // Drops what the abandoned evaluation left on the stacks, so that those values are not held
    // until the next run. Exceptions other than RunError pass through to the caller.
    st.scopes.clear();
    st.args.clear();
    return Status::Error(err.message);
  }
}

void Vm::ChargeBytes(size_t n) {
  // Comparing `n` with the limit first keeps a huge size from turning negative in the cast. The
  // total is raised before it is tested: with a limit of 100, two charges of 60 leave it at 120
  // and the second one throws.
  if (n > static_cast<size_t>(limits_.max_bytes) ||
      (state_->bytes += static_cast<int64_t>(n)) > limits_.max_bytes)
    Fail("memory budget exceeded: strings too large");
}

size_t Vm::RemainingBytes() const {
  // A failed charge can leave the total above the limit, so the difference is held at 0 instead of
  // wrapping to a huge size_t.
  return static_cast<size_t>(std::max<int64_t>(0, limits_.max_bytes - state_->bytes));
}

// Adds to the same counter as the node visits, so work done inside a function and the walk itself
// draw on one budget.
void Vm::ChargeSteps(size_t n) {
  if (n > static_cast<size_t>(limits_.max_steps) ||
      (state_->steps += static_cast<int64_t>(n)) > limits_.max_steps)
    Fail("step budget exceeded");
}

void Vm::ChargeElements(size_t n) {
  if (n > static_cast<size_t>(limits_.max_elements) ||
      (state_->elements += static_cast<int64_t>(n)) > limits_.max_elements)
    Fail("memory budget exceeded: too many elements");
}

Value Vm::MakeString(std::string s) {
  ChargeBytes(s.size());
  return Value::String(std::move(s));
}

// Charges the items and checks their depth before building the array. Code that has already
// charged its items calls Value::Array directly.
Value Vm::MakeArray(std::vector<Value> items) {
  ChargeElements(items.size());
  for (const Value& v : items)
    if (v.depth() >= kMaxValueDepth) Fail("value nested too deeply");
  return Value::Array(std::move(items));
}

Value Vm::MakeMap(std::vector<std::pair<std::string, Value>> entries) {
  // Counts entries as given, so duplicate keys are paid for even though Value::Map keeps just the
  // last of them.
  ChargeElements(entries.size());
  for (const auto& e : entries)
    if (e.second.depth() >= kMaxValueDepth) Fail("value nested too deeply");
  return Value::Map(std::move(entries));
}

}  // namespace oxvane::expr
