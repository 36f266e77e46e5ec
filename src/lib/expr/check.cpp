// The language's compile-time refusals, node by node, as the parser builds
// the tree. Durations count as numbers here, as the language's checker sees
// them (a duration is an integer underneath); what they may be combined with
// is decided at run time.

#include "lib/expr/check.h"

#include <fmt/format.h>

namespace oxvane::expr {

namespace {

using T = SType;

const char* Name(T t) {
  switch (t) {
    case T::kUnknown:
      return "unknown";
    case T::kNil:
      return "nil";
    case T::kBool:
      return "bool";
    case T::kInt:
      return "int";
    case T::kFloat:
      return "float";
    case T::kString:
      return "string";
    case T::kTime:
      return "time";
    case T::kDuration:
      return "duration";
    case T::kLocation:
      return "location";
    case T::kArray:
      return "array";
    case T::kMap:
      return "map";
  }
  return "unknown";
}

[[noreturn]] void Refuse(std::string message) { throw CheckError{std::move(message)}; }

bool Unknown(T t) { return t == T::kUnknown; }
bool Number(T t) { return t == T::kInt || t == T::kFloat || t == T::kDuration; }
bool Integer(T t) { return t == T::kInt || t == T::kDuration; }

T OfKind(Kind k) {
  switch (k) {
    case Kind::kNil:
      return T::kNil;
    case Kind::kBool:
      return T::kBool;
    case Kind::kInt:
    case Kind::kUint:
      return T::kInt;
    case Kind::kFloat:
      return T::kFloat;
    case Kind::kString:
      return T::kString;
    case Kind::kTime:
      return T::kTime;
    case Kind::kDuration:
      return T::kDuration;
    case Kind::kLocation:
      return T::kLocation;
    case Kind::kArray:
      return T::kArray;
    case Kind::kMap:
      return T::kMap;
    case Kind::kFunc:
      return T::kUnknown;
  }
  return T::kUnknown;
}

// The type every element shares, unknown when they differ or there are none.
T Common(const std::vector<T>& types) {
  if (types.empty()) return T::kUnknown;
  for (T t : types)
    if (t != types.front()) return T::kUnknown;
  return types.front();
}

StaticType OfValue(const Value& v) {
  StaticType st{OfKind(v.kind())};
  if (v.kind() == Kind::kArray) {
    std::vector<T> elems;
    for (const Value& e : v.as_array()) elems.push_back(OfKind(e.kind()));
    st.elem = Common(elems);
  }
  return st;
}

StaticType Array(T elem = T::kUnknown) { return {T::kArray, elem}; }
StaticType Of(T t) { return {t}; }

[[noreturn]] void Mismatch(const char* op, T a, T b) {
  Refuse(fmt::format("invalid operation: {} (mismatched types {} and {})", op, Name(a), Name(b)));
}

// Both operands known: `ok` decides; one unknown: the other must be one of
// the types the operator takes at all (`takes`).
template <typename Ok, typename Takes>
void Operands(const char* op, T a, T b, Ok ok, Takes takes) {
  if (Unknown(a) && Unknown(b)) return;
  if (Unknown(a) || Unknown(b)) {
    if (!takes(Unknown(a) ? b : a)) Mismatch(op, a, b);
    return;
  }
  if (!ok(a, b)) Mismatch(op, a, b);
}

// Whether `a` can ever equal an element of type `b`.
bool Comparable(T a, T b) {
  if (Unknown(a) || Unknown(b) || a == T::kNil || b == T::kNil) return true;
  if (Number(a) && Number(b)) return true;
  return a == b;
}

StaticType Binary(Op op, StaticType l, StaticType r) {
  const char* text = OpText(op);
  T a = l.type, b = r.type;
  switch (op) {
    case Op::kEq:
    case Op::kNe:
      return Of(T::kBool);
    case Op::kLt:
    case Op::kGt:
    case Op::kLe:
    case Op::kGe:
      Operands(
          text, a, b,
          [](T x, T y) {
            return (Number(x) && Number(y)) || (x == y && (x == T::kString || x == T::kTime));
          },
          [](T x) { return Number(x) || x == T::kString || x == T::kTime; });
      return Of(T::kBool);
    case Op::kIn:
      switch (b) {
        case T::kUnknown:
        case T::kNil:
          break;
        case T::kArray:
          if (!Comparable(a, r.elem))
            Refuse(fmt::format("cannot use {} as type {} in array", Name(a), Name(r.elem)));
          break;
        case T::kMap:
          if (!Unknown(a) && a != T::kNil && a != T::kString)
            Refuse(fmt::format("cannot use {} as type string in map key", Name(a)));
          break;
        default:
          if (!(Unknown(a) && b == T::kString))
            Refuse(fmt::format("operator \"in\" not defined on {}", Name(b)));
      }
      return Of(T::kBool);
    case Op::kMatches:
    case Op::kContains:
    case Op::kStartsWith:
    case Op::kEndsWith:
      Operands(
          text, a, b, [](T x, T y) { return x == T::kString && y == T::kString; },
          [](T x) { return x == T::kString; });
      return Of(T::kBool);
    case Op::kRange:
      Operands(
          text, a, b, [](T x, T y) { return Integer(x) && Integer(y); }, Integer);
      return Array(T::kInt);
    case Op::kAdd:
      Operands(
          text, a, b,
          [](T x, T y) {
            return (Number(x) && Number(y)) || (x == T::kString && y == T::kString) ||
                   (x == T::kTime && y == T::kDuration) || (x == T::kDuration && y == T::kTime);
          },
          [](T x) { return Number(x) || x == T::kString || x == T::kTime; });
      if (a == b && a != T::kTime) return Of(a);
      if ((a == T::kTime && b == T::kDuration) || (a == T::kDuration && b == T::kTime))
        return Of(T::kTime);
      if ((a == T::kInt && b == T::kFloat) || (a == T::kFloat && b == T::kInt))
        return Of(T::kFloat);
      return Of(T::kUnknown);
    case Op::kSub:
      Operands(
          text, a, b,
          [](T x, T y) {
            return (Number(x) && Number(y)) ||
                   (x == T::kTime && (y == T::kTime || y == T::kDuration));
          },
          [](T x) { return Number(x) || x == T::kTime; });
      if (a == T::kTime && b == T::kTime) return Of(T::kDuration);
      if (a == T::kTime) return Of(b == T::kDuration ? T::kTime : T::kUnknown);
      if (a == b) return Of(a);
      if ((a == T::kInt && b == T::kFloat) || (a == T::kFloat && b == T::kInt))
        return Of(T::kFloat);
      return Of(T::kUnknown);
    case Op::kMul:
      Operands(
          text, a, b, [](T x, T y) { return Number(x) && Number(y); }, Number);
      if (a == T::kDuration || b == T::kDuration) return Of(T::kDuration);
      if (a == b) return Of(a);
      if (Number(a) && Number(b)) return Of(T::kFloat);
      return Of(T::kUnknown);
    case Op::kDiv:
    case Op::kPow:
      Operands(
          text, a, b, [](T x, T y) { return Number(x) && Number(y); }, Number);
      return Of(T::kFloat);
    case Op::kMod:
      Operands(
          text, a, b, [](T x, T y) { return Integer(x) && Integer(y); }, Integer);
      return Of(T::kInt);
    default:
      return Of(T::kUnknown);
  }
}

StaticType Unary(Op op, StaticType v) {
  if (Unknown(v.type)) return Of(op == Op::kNot ? T::kBool : T::kUnknown);
  if (op == Op::kNot) {
    if (v.type != T::kBool)
      Refuse(fmt::format("invalid operation: not (mismatched type {})", Name(v.type)));
    return Of(T::kBool);
  }
  if (!Number(v.type))
    Refuse(fmt::format("invalid operation: {} (mismatched type {})", OpText(op), Name(v.type)));
  return v;
}

void WantBool(StaticType t, const char* op, StaticType other, bool left) {
  if (Unknown(t.type) || t.type == T::kBool) return;
  if (left) Mismatch(op, t.type, other.type);
  Mismatch(op, other.type, t.type);
}

// Member and index access: `key` is the constant key when there is one.
StaticType Access(StaticType base, StaticType index, const Value* key, bool optional) {
  switch (base.type) {
    case T::kUnknown:
    case T::kMap:
    case T::kTime:
    case T::kDuration:
    case T::kLocation:
      return Of(T::kUnknown);
    case T::kNil:
      if (!optional && key != nullptr && key->kind() == Kind::kString)
        Refuse(fmt::format("type nil has no field {}", key->as_string()));
      return Of(T::kUnknown);
    case T::kArray:
      if (!Unknown(index.type) && !Integer(index.type))
        Refuse(fmt::format("array elements can only be selected using an integer (got {})",
                           Name(index.type)));
      return Of(base.elem);
    case T::kString:
      if (!Unknown(index.type) && !Integer(index.type)) {
        if (key != nullptr && key->kind() == Kind::kString)
          Refuse(fmt::format("type string has no field {}", key->as_string()));
        Refuse(fmt::format("cannot use {} as index to string", Name(index.type)));
      }
      return Of(T::kString);
    default:
      if (key != nullptr && key->kind() == Kind::kString)
        Refuse(fmt::format("type {} has no field {}", Name(base.type), key->as_string()));
      Refuse(fmt::format("type {} does not support indexing", Name(base.type)));
  }
}

// What each argument of a builtin may be; nothing is refused for an unknown one.
enum Want : uint8_t {
  kAny,
  kText,        // string
  kNum,         // number
  kInteger,     // int (the bit functions)
  kCollection,  // array, map or nil: what the predicates iterate
  kNumbers,     // number or array (max, min, mean, median)
  kIndexable,   // array, map or nil (get)
  kLenable,     // string, array or map (len)
};

bool Accepts(Want w, T t) {
  if (Unknown(t)) return true;
  switch (w) {
    case kAny:
      return true;
    case kText:
      return t == T::kString;
    case kNum:
      return Number(t);
    case kInteger:
      return t == T::kInt;
    case kCollection:
    case kIndexable:
      return t == T::kArray || t == T::kMap || t == T::kNil;
    case kNumbers:
      return Number(t) || t == T::kArray;
    case kLenable:
      return t == T::kString || t == T::kArray || t == T::kMap;
  }
  return true;
}

[[noreturn]] void RefuseArgument(const char* fn, Want w, T t) {
  switch (w) {
    case kText:
      Refuse(fmt::format("cannot use {} as argument (type string) to call {}", Name(t), fn));
    case kInteger:
      Refuse(fmt::format("cannot use {} as argument (type int) to call {}", Name(t), fn));
    case kCollection:
      Refuse(fmt::format("builtin {} takes only array (got {})", fn, Name(t)));
    case kIndexable:
      Refuse(fmt::format("type {} does not support indexing", Name(t)));
    default:
      Refuse(fmt::format("invalid argument for {} (type {})", fn, Name(t)));
  }
}

// The argument rules of each builtin: `first` for the first argument, `rest`
// for every further one; and the result's type.
struct Signature {
  Want first;
  Want rest;
  StaticType result;
};

Signature SignatureOf(Builtin id) {
  switch (id) {
    case Builtin::kAll:
    case Builtin::kNone:
    case Builtin::kAny:
    case Builtin::kOne:
      return {kCollection, kAny, Of(T::kBool)};
    case Builtin::kFilter:
    case Builtin::kMap:
    case Builtin::kSortBy:
      return {kCollection, kAny, Array()};
    case Builtin::kCount:
      return {kCollection, kAny, Of(T::kInt)};
    case Builtin::kGroupBy:
      return {kCollection, kAny, Of(T::kMap)};
    case Builtin::kFind:
    case Builtin::kFindIndex:
    case Builtin::kFindLast:
    case Builtin::kFindLastIndex:
    case Builtin::kSum:
    case Builtin::kReduce:
      return {kCollection, kAny, Of(T::kUnknown)};
    case Builtin::kLen:
      return {kLenable, kAny, Of(T::kInt)};
    case Builtin::kType:
    case Builtin::kString:
      return {kAny, kAny, Of(T::kString)};
    case Builtin::kAbs:
      return {kNum, kAny, Of(T::kUnknown)};
    case Builtin::kCeil:
    case Builtin::kFloor:
    case Builtin::kRound:
      return {kNum, kAny, Of(T::kFloat)};
    case Builtin::kInt:
      return {kAny, kAny, Of(T::kInt)};
    case Builtin::kFloat:
      return {kAny, kAny, Of(T::kFloat)};
    case Builtin::kTrim:
    case Builtin::kTrimPrefix:
    case Builtin::kTrimSuffix:
    case Builtin::kUpper:
    case Builtin::kLower:
    case Builtin::kToBase64:
    case Builtin::kFromBase64:
      return {kText, kText, Of(T::kString)};
    case Builtin::kSplit:
    case Builtin::kSplitAfter:
      return {kText, kText, Array(T::kString)};  // the count is checked apart
    case Builtin::kReplace:
      return {kText, kText, Of(T::kString)};  // the count is checked apart
    case Builtin::kRepeat:
      return {kText, kAny, Of(T::kString)};
    case Builtin::kJoin:
      return {kAny, kText, Of(T::kString)};
    case Builtin::kIndexOf:
    case Builtin::kLastIndexOf:
      return {kText, kText, Of(T::kInt)};
    case Builtin::kHasPrefix:
    case Builtin::kHasSuffix:
      return {kText, kText, Of(T::kBool)};
    case Builtin::kMax:
    case Builtin::kMin:
      return {kNumbers, kNumbers, Of(T::kUnknown)};
    case Builtin::kMean:
    case Builtin::kMedian:
      return {kNumbers, kNumbers, Of(T::kFloat)};
    case Builtin::kToJSON:
      return {kAny, kAny, Of(T::kString)};
    case Builtin::kFromJSON:
      return {kText, kAny, Of(T::kUnknown)};
    case Builtin::kNow:
      return {kAny, kAny, Of(T::kTime)};
    case Builtin::kDuration:
      return {kText, kAny, Of(T::kDuration)};
    case Builtin::kDate:
      // date(nil) fails when run: the language types none of date's arguments.
      return {kAny, kAny, Of(T::kTime)};
    case Builtin::kTimezone:
      return {kText, kAny, Of(T::kLocation)};
    case Builtin::kGet:
      return {kIndexable, kAny, Of(T::kUnknown)};
    case Builtin::kKeys:
      return {kAny, kAny, Array(T::kString)};
    case Builtin::kTake:
    case Builtin::kValues:
    case Builtin::kToPairs:
    case Builtin::kUniq:
    case Builtin::kSort:
      return {kAny, kAny, Array()};
    case Builtin::kFromPairs:
      return {kAny, kAny, Of(T::kMap)};
    case Builtin::kBitand:
    case Builtin::kBitor:
    case Builtin::kBitxor:
    case Builtin::kBitnand:
    case Builtin::kBitnot:
    case Builtin::kBitshl:
    case Builtin::kBitshr:
    case Builtin::kBitushr:
      return {kInteger, kInteger, Of(T::kInt)};
    case Builtin::kFirst:
    case Builtin::kLast:
      return {kAny, kAny, Of(T::kUnknown)};
  }
  return {kAny, kAny, Of(T::kUnknown)};
}

bool ReturnsBool(Builtin id) {
  switch (id) {
    case Builtin::kAll:
    case Builtin::kNone:
    case Builtin::kAny:
    case Builtin::kOne:
    case Builtin::kFilter:
    case Builtin::kFind:
    case Builtin::kFindIndex:
    case Builtin::kFindLast:
    case Builtin::kFindLastIndex:
    case Builtin::kCount:
      return true;
    default:
      return false;
  }
}

StaticType Call(const Program& prog, const Node& n, std::span<const StaticType> types) {
  auto id = static_cast<Builtin>(n.slot);
  const char* name = BuiltinName(id);
  auto arg = [&](int32_t k) {
    return types[static_cast<size_t>(prog.args[static_cast<size_t>(n.first_arg + k)])];
  };
  Signature sig = SignatureOf(id);
  bool predicate = n.kind == NodeKind::kPredicate;
  for (int32_t k = 0; k < n.nargs; ++k) {
    if (predicate && k > 0) break;  // the predicate and what follows it
    Want w = k == 0 ? sig.first : sig.rest;
    // Counts and limits take any number: floats are cut at run time.
    if (k == 2 && (id == Builtin::kSplit || id == Builtin::kSplitAfter)) w = kNum;
    if (k == 3 && id == Builtin::kReplace) w = kNum;
    if (k == 1 && id == Builtin::kRepeat) w = kNum;
    if (k == 1 && id == Builtin::kTake) w = kNum;
    if (!Accepts(w, arg(k).type)) RefuseArgument(name, w, arg(k).type);
  }
  if (predicate) {
    StaticType body = arg(1);
    if (ReturnsBool(id) && !Unknown(body.type) && body.type != T::kBool)
      Refuse(fmt::format("predicate should return boolean (got {})", Name(body.type)));
    if (id == Builtin::kGroupBy && (body.type == T::kArray || body.type == T::kMap))
      Refuse(fmt::format("cannot use {} as a groupBy key", Name(body.type)));
  }
  if (id == Builtin::kGet && n.nargs > 1 && arg(0).type == T::kArray && !Unknown(arg(1).type) &&
      !Integer(arg(1).type))
    Refuse(fmt::format("non-integer slice index {}", Name(arg(1).type)));
  StaticType out = sig.result;
  if (out.type == T::kArray && out.elem == T::kUnknown && n.nargs > 0 &&
      (id == Builtin::kFilter || id == Builtin::kSortBy || id == Builtin::kTake ||
       id == Builtin::kUniq || id == Builtin::kSort))
    out.elem = arg(0).elem;
  if (id == Builtin::kAbs && n.nargs > 0) out = arg(0);
  return out;
}

}  // namespace

StaticType CheckNode(const Program& prog, const Node& n, std::span<const StaticType> types) {
  auto at = [&](int32_t i) { return types[static_cast<size_t>(i)]; };
  switch (n.kind) {
    case NodeKind::kConst:
      return OfValue(n.value);
    case NodeKind::kSlot:
    case NodeKind::kPointer:
    case NodeKind::kCallValue:
      return Of(T::kUnknown);
    case NodeKind::kUnary:
      return Unary(n.op, at(n.a));
    case NodeKind::kBinary:
      return Binary(n.op, at(n.a), at(n.b));
    case NodeKind::kMatchConst:
      if (!Unknown(at(n.a).type) && at(n.a).type != T::kString)
        Mismatch("matches", at(n.a).type, T::kString);
      return Of(T::kBool);
    case NodeKind::kAnd:
    case NodeKind::kOr: {
      const char* op = n.kind == NodeKind::kAnd ? "and" : "or";
      WantBool(at(n.a), op, at(n.b), true);
      WantBool(at(n.b), op, at(n.a), false);
      return Of(T::kBool);
    }
    case NodeKind::kCoalesce: {
      StaticType a = at(n.a), b = at(n.b);
      if (a.type == T::kNil) return b;
      if (b.type == T::kNil || a.type == b.type) return a;
      return Of(T::kUnknown);
    }
    case NodeKind::kCond: {
      StaticType c = at(n.a);
      if (!Unknown(c.type) && c.type != T::kBool)
        Refuse(fmt::format("non-bool expression (type {}) used as condition", Name(c.type)));
      StaticType b = at(n.b), e = at(n.c);
      return b.type == e.type ? b : Of(T::kUnknown);
    }
    case NodeKind::kMember:
      return Access(at(n.a), Of(T::kString), &n.value, n.optional);
    case NodeKind::kIndex: {
      const Node& key = prog.nodes[static_cast<size_t>(n.b)];
      return Access(at(n.a), at(n.b), key.kind == NodeKind::kConst ? &key.value : nullptr,
                    n.optional);
    }
    case NodeKind::kSlice: {
      T base = at(n.a).type;
      if (!Unknown(base) && base != T::kArray && base != T::kString && base != T::kNil)
        Refuse(fmt::format("cannot slice {}", Name(base)));
      return at(n.a);
    }
    case NodeKind::kArray: {
      std::vector<T> elems;
      for (int32_t k = 0; k < n.nargs; ++k)
        elems.push_back(at(prog.args[static_cast<size_t>(n.first_arg + k)]).type);
      return Array(Common(elems));
    }
    case NodeKind::kMap:
      return Of(T::kMap);
    case NodeKind::kBuiltin:
    case NodeKind::kPredicate:
      return Call(prog, n, types);
  }
  return Of(T::kUnknown);
}

}  // namespace oxvane::expr
