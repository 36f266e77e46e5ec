// Operators, with Go's integer and float rules: integer arithmetic wraps, mixed
// integer and float operands give a float, `/` always divides as floats, `%`
// needs integers and a non-zero divisor, `**` and `^` are floating powers.

#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/expr/program.h"

namespace oxvane::expr {

// Evaluates the unary and binary operators of the expression language over already computed
// values. EvalUnary and EvalBinary switch on the operator, then on the operand kinds, and build a
// fresh result or end in Fail, which throws RunError. Ordering goes through Compare, whose result
// code the four relational operators decode, and time arithmetic goes through AddToTime and
// TimeDiff. The code keeps no state of its own: work and memory are charged to the Vm passed in,
// and a charge comes before the work it pays for. Truthy, ToInt and ToFloat check and convert a
// single operand, and their text argument becomes the start of the error message.
[[noreturn]] void Fail(std::string message) { throw RunError{std::move(message)}; }

// Spelling used in error messages. The return after the switch covers a value that matches no
// enumerator.
const char* OpText(Op op) {
  switch (op) {
    case Op::kEq:
      return "==";
    case Op::kNe:
      return "!=";
    case Op::kLt:
      return "<";
    case Op::kGt:
      return ">";
    case Op::kLe:
      return "<=";
    case Op::kGe:
      return ">=";
    case Op::kIn:
      return "in";
    case Op::kMatches:
      return "matches";
    case Op::kContains:
      return "contains";
    case Op::kStartsWith:
      return "startsWith";
    case Op::kEndsWith:
      return "endsWith";
    case Op::kRange:
      return "..";
    case Op::kAdd:
      return "+";
    case Op::kSub:
      return "-";
    case Op::kMul:
      return "*";
    case Op::kDiv:
      return "/";
    case Op::kMod:
      return "%";
    case Op::kPow:
      return "**";
    case Op::kNot:
      return "not";
    case Op::kNeg:
      return "-";
    case Op::kPlus:
      return "+";
    case Op::kNone:
      return "?";
  }
  return "?";
}

namespace {

// Being noreturn, this can end a case in EvalBinary without a break and without falling into the
// next operator.
[[noreturn]] void Mismatch(Op op, const Value& a, const Value& b) {
  Fail(fmt::format("invalid operation: {} (mismatched types {} and {})", OpText(op), TypeName(a),
                   TypeName(b)));
}

// A uint64 takes part in integer arithmetic as Go's int(x) would, except that
// values above the int64 range are kept exact by going through float.
bool IsIntLike(const Value& v) {
  return v.kind() == Kind::kInt ||
         (v.kind() == Kind::kUint && v.as_uint() <= static_cast<uint64_t>(INT64_MAX));
}
// Call only after IsIntLike has accepted the value; a larger uint does not fit the result.
int64_t AsI(const Value& v) { return v.as_int(); }
// The default branch reads the value as a float, so callers check for a number first. Integers
// beyond 2^53 may be rounded here.
double AsF(const Value& v) {
  switch (v.kind()) {
    case Kind::kInt:
      return static_cast<double>(v.as_int());
    case Kind::kUint:
      return static_cast<double>(v.as_uint());
    default:
      return v.as_float();
  }
}

// The sum is formed in uint64_t because signed overflow is undefined in C++, while unsigned
// arithmetic wraps: INT64_MAX + 1 gives INT64_MIN. WrapSub and WrapMul work the same way.
int64_t WrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
int64_t WrapSub(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b));
}
int64_t WrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}

// Comparing or searching a collection costs a step per element at the top.
size_t Weight(const Value& v) {
  switch (v.kind()) {
    case Kind::kArray:
      return v.as_array().size();
    case Kind::kMap:
      return v.as_map().entries.size();
    case Kind::kString:
      // Bytes compare much faster than elements, so 16 of them count as one step; a string under
      // 16 bytes adds nothing.
      return v.as_string().size() / 16;
    default:
      return 0;
  }
}

bool InCollection(Vm& vm, const Value& needle, const Value& hay) {
  switch (hay.kind()) {
    case Kind::kArray:
      // The whole scan is charged up front, even if the first element matches. Searching 100
      // elements for an array of 4 costs 100 * (1 + 4) = 500 steps.
      vm.ChargeSteps(hay.as_array().size() * (1 + Weight(needle)));
      for (const Value& v : hay.as_array())
        if (Equal(needle, v)) return true;
      return false;
    case Kind::kMap:
      // Maps are searched by key, not by value. Keys are strings, so another kind of needle is
      // looked up by its formatted text.
      if (needle.kind() != Kind::kString) return hay.as_map().Find(FormatValue(needle)) != nullptr;
      return hay.as_map().Find(needle.as_string()) != nullptr;
    // Searching nil is simply false, whereas other kinds that are not collections raise an error.
    case Kind::kNil:
      return false;
    default:
      Fail(fmt::format("operator \"in\" not defined on {}", TypeName(hay)));
  }
}

// A duration times a float, truncated toward zero as a conversion to an
// integer is; a product beyond the range gives the smallest duration.
int64_t ScaleDuration(int64_t d, double f) {
  double x = static_cast<double>(d) * f;
  // Written as a negated range test so that NaN, for which both comparisons are false, is caught
  // too. Converting such a value to int64_t would be undefined.
  if (!(x > -9.2233720368547758e18 && x < 9.2233720368547758e18)) return INT64_MIN;
  return static_cast<int64_t>(x);
}

}  // namespace

// Moves a time by a signed number of nanoseconds and keeps its zone. The nanosecond field must
// stay within 0 to 999,999,999.
Value AddToTime(const Value& t, int64_t nanos) {
  constexpr int64_t kSecond = 1'000'000'000;
  int64_t secs = WrapAdd(t.time_seconds(), nanos / kSecond);
  // Division and remainder truncate toward zero, so the remainder has the sign of nanos and one
  // carry or borrow is enough. With 10 s, 0 ns and nanos = -1, secs stays 10 and ns becomes -1,
  // which the borrow turns into 9 s, 999,999,999 ns.
  int64_t ns = t.time_nanosecond() + nanos % kSecond;
  if (ns < 0) {
    ns += kSecond;
    secs = WrapSub(secs, 1);
  } else if (ns >= kSecond) {
    ns -= kSecond;
    secs = WrapAdd(secs, 1);
  }
  return Value::TimeAt(secs, static_cast<int32_t>(ns), t.time_zone());
}

// The difference a - b in nanoseconds. The 128-bit type is needed because the seconds may differ
// by nearly 2^64, and the factor of a billion would overflow 64 bits long before the range checks.
// Zones play no part.
int64_t TimeDiff(const Value& a, const Value& b) {
  // Beyond the range of a duration the difference saturates.
  __int128 d = (static_cast<__int128>(a.time_seconds()) - b.time_seconds()) * 1'000'000'000 +
               (a.time_nanosecond() - b.time_nanosecond());
  if (d > INT64_MAX) return INT64_MAX;
  if (d < INT64_MIN) return INT64_MIN;
  return static_cast<int64_t>(d);
}

// There is no implicit conversion to bool: nil, 0 and an empty string raise an error.
bool Truthy(const Value& v, const char* what) {
  if (v.kind() != Kind::kBool)
    Fail(fmt::format("{}: expected bool, but got {}", what, TypeName(v)));
  return v.as_bool();
}

int64_t ToInt(const Value& v, const char* what) {
  switch (v.kind()) {
    case Kind::kInt:
      return v.as_int();
    case Kind::kUint:
      // Unlike IsIntLike, this accepts any uint; one above INT64_MAX wraps to a negative number,
      // so 2^64 - 1 becomes -1.
      return static_cast<int64_t>(v.as_uint());
    case Kind::kFloat: {
      double f = v.as_float();
      // The negated form also rejects NaN. Fractions are dropped toward zero by the cast below, so
      // -2.7 gives -2.
      if (!(f > -9.3e18 && f < 9.3e18)) Fail(fmt::format("{}: number out of range", what));
      return static_cast<int64_t>(f);
    }
    case Kind::kDuration:
      return v.duration_nanos();
    default:
      Fail(fmt::format("{}: expected integer, but got {}", what, TypeName(v)));
  }
}

double ToFloat(const Value& v, const char* what) {
  switch (v.kind()) {
    case Kind::kInt:
    case Kind::kUint:
    case Kind::kFloat:
      return AsF(v);
    case Kind::kDuration:
      // A duration counts as its nanoseconds, so one second becomes 1e9.
      return static_cast<double>(v.duration_nanos());
    default:
      Fail(fmt::format("{}: expected number, but got {}", what, TypeName(v)));
  }
}

// Returns -1, 0 or 1 for less, equal or greater, and 2 for two numbers that have no order. Callers
// must test for exact values, not for the sign. Kinds that cannot be ordered against each other
// throw, with op naming the operator in the message.
int Compare(const Value& a, const Value& b, const char* op) {
  if (a.is_number() && b.is_number()) {
    // Integers are compared as integers before the float path below, which would make neighbours
    // above 2^53 look equal.
    if (IsIntLike(a) && IsIntLike(b)) return AsI(a) < AsI(b) ? -1 : (AsI(a) > AsI(b) ? 1 : 0);
    if (a.kind() == Kind::kUint && b.kind() == Kind::kUint)
      return a.as_uint() < b.as_uint() ? -1 : (a.as_uint() > b.as_uint() ? 1 : 0);
    // A big uint against a signed integer: the signed side is smaller.
    if (a.kind() != Kind::kFloat && b.kind() != Kind::kFloat)
      return a.kind() == Kind::kUint ? 1 : -1;
    // At least one side is a float here, so an integer on the other side is rounded first:
    // 9007199254740993 compares equal to 9007199254740992.0.
    double x = AsF(a), y = AsF(b);
    if (x < y) return -1;
    if (x > y) return 1;
    if (x == y) return 0;
    return 2;  // NaN: every ordering is false
  }
  if (a.kind() == b.kind()) {
    switch (a.kind()) {
      case Kind::kString: {
        int c = a.as_string().compare(b.as_string());
        return c < 0 ? -1 : (c > 0 ? 1 : 0);
      }
      // Seconds decide first and nanoseconds break ties. The zone is ignored, so the same instant
      // in two zones is equal.
      case Kind::kTime:
        if (a.time_seconds() != b.time_seconds())
          return a.time_seconds() < b.time_seconds() ? -1 : 1;
        if (a.time_nanosecond() != b.time_nanosecond())
          return a.time_nanosecond() < b.time_nanosecond() ? -1 : 1;
        return 0;
      case Kind::kDuration:
        return a.as_int() < b.as_int() ? -1 : (a.as_int() > b.as_int() ? 1 : 0);
      // Two values of the same kind without an order, such as two bools, go on to the error at the
      // end.
      default:
        break;
    }
  }
  // A bare number is read as nanoseconds, so a duration of one second equals 1000000000.
  if ((a.kind() == Kind::kDuration && b.is_number()) ||
      (b.kind() == Kind::kDuration && a.is_number())) {
    double x = ToFloat(a, op), y = ToFloat(b, op);
    return x < y ? -1 : (x > y ? 1 : 0);
  }
  Fail(fmt::format("invalid operation: {} (mismatched types {} and {})", op, TypeName(a),
                   TypeName(b)));
}

Value EvalUnary(Op op, const Value& v) {
  switch (op) {
    case Op::kNot:
      return Value::Bool(!Truthy(v, "invalid operation: not"));
    case Op::kNeg:
      switch (v.kind()) {
        case Kind::kInt:
          // Wrapping subtraction from zero avoids the undefined negation of INT64_MIN, which stays
          // INT64_MIN.
          return Value::Int(WrapSub(0, v.as_int()));
        case Kind::kUint:
          // The result is a signed Int, so a uint of 5 becomes -5.
          return Value::Int(WrapSub(0, static_cast<int64_t>(v.as_uint())));
        case Kind::kFloat:
          return Value::Float(-v.as_float());
        case Kind::kDuration:
          return Value::Duration(WrapSub(0, v.duration_nanos()));
        default:
          break;
      }
      break;
    case Op::kPlus:
      // Unary plus only checks the type; the value passes through with its kind unchanged.
      if (v.is_number() || v.kind() == Kind::kDuration) return v;
      break;
    default:
      break;
  }
  Fail(fmt::format("invalid operation: {} (mismatched type {})", OpText(op), TypeName(v)));
}

// Within a case the order of the type tests matters: the integer test comes before the general
// number test, or integer pairs would turn into floats. Operand pairs that no branch accepts reach
// Mismatch.
Value EvalBinary(Vm& vm, Op op, const Value& a, const Value& b) {
  switch (op) {
    case Op::kEq:
      vm.ChargeSteps(Weight(a));
      return Value::Bool(Equal(a, b));
    case Op::kNe:
      vm.ChargeSteps(Weight(a));
      return Value::Bool(!Equal(a, b));
    case Op::kLt:
      // Compared with -1 and 1 exactly because Compare may return 2; a test such as > 0 would make
      // NaN greater than every number.
      return Value::Bool(Compare(a, b, "<") == -1);
    case Op::kGt:
      return Value::Bool(Compare(a, b, ">") == 1);
    case Op::kLe: {
      int c = Compare(a, b, "<=");
      return Value::Bool(c == -1 || c == 0);
    }
    case Op::kGe: {
      int c = Compare(a, b, ">=");
      return Value::Bool(c == 1 || c == 0);
    }
    case Op::kIn:
      return Value::Bool(InCollection(vm, a, b));
    case Op::kContains:
    case Op::kStartsWith:
    case Op::kEndsWith: {
      if (a.kind() != Kind::kString || b.kind() != Kind::kString) Mismatch(op, a, b);
      std::string_view s = a.as_string(), t = b.as_string();
      vm.ChargeScan(s.size());
      if (op == Op::kContains) return Value::Bool(s.find(t) != std::string_view::npos);
      // substr clamps to the end of s, so a prefix longer than s compares unequal without a length
      // check. An empty prefix matches.
      if (op == Op::kStartsWith) return Value::Bool(s.substr(0, t.size()) == t);
      // The size test must come first: with a longer suffix the unsigned subtraction would wrap
      // and substr would throw std::out_of_range.
      return Value::Bool(s.size() >= t.size() && s.substr(s.size() - t.size()) == t);
    }
    case Op::kMatches: {
      if (a.kind() != Kind::kString || b.kind() != Kind::kString) Mismatch(op, a, b);
      // The pattern is compiled anew on each evaluation, so its bytes weigh 16 times those of the
      // text: 100 bytes of text and a 3-byte pattern are charged as 148.
      vm.ChargeScan(a.as_string().size() + b.as_string().size() * 16);
      RE2 re(b.as_string(), RE2::Quiet);
      if (!re.ok()) Fail(fmt::format("error parsing regexp: {}", re.error()));
      // PartialMatch finds the pattern anywhere in the text; a pattern must use ^ and $ to cover
      // all of it.
      return Value::Bool(RE2::PartialMatch(a.as_string(), re));
    }
    case Op::kRange: {
      if (!IsIntLike(a) || !IsIntLike(b)) Mismatch(op, a, b);
      int64_t from = AsI(a), to = AsI(b);
      // A descending range is empty, not an error.
      if (to < from) return vm.MakeArray({});
      // Both ends are included, so 2..5 has 5 - 2 + 1 = 4 elements. The unsigned count wraps to 0
      // only for the full int64 range of 2^64 elements, which the next line handles along with
      // other huge counts.
      uint64_t n = static_cast<uint64_t>(to) - static_cast<uint64_t>(from) + 1;
      if (n == 0 || n > static_cast<uint64_t>(INT64_MAX)) vm.ChargeElements(SIZE_MAX);
      // Charged before reserve, so the limit is consulted before the memory is requested.
      vm.ChargeElements(static_cast<size_t>(n));
      std::vector<Value> items;
      items.reserve(static_cast<size_t>(n));
      for (int64_t i = from;; ++i) {
        items.push_back(Value::Int(i));
        // The exit test sits before the increment because with to = INT64_MAX a condition of i <=
        // to would never fail and ++i would overflow.
        if (i == to) break;
      }
      return Value::Array(std::move(items));
    }
    case Op::kAdd:
      if (IsIntLike(a) && IsIntLike(b)) return Value::Int(WrapAdd(AsI(a), AsI(b)));
      // Reached when a side is a float or a uint above INT64_MAX, so 1 + 2.5 gives 3.5.
      if (a.is_number() && b.is_number()) return Value::Float(AsF(a) + AsF(b));
      if (a.kind() == Kind::kString && b.kind() == Kind::kString) {
        vm.ChargeBytes(a.as_string().size() + b.as_string().size());
        std::string s;
        s.reserve(a.as_string().size() + b.as_string().size());
        s += a.as_string();
        s += b.as_string();
        return Value::String(std::move(s));
      }
      if (a.kind() == Kind::kTime && b.kind() == Kind::kDuration)
        return AddToTime(a, b.duration_nanos());
      if (a.kind() == Kind::kDuration && b.kind() == Kind::kTime)
        return AddToTime(b, a.duration_nanos());
      if (a.kind() == Kind::kDuration && b.kind() == Kind::kDuration)
        return Value::Duration(WrapAdd(a.duration_nanos(), b.duration_nanos()));
      Mismatch(op, a, b);
    case Op::kSub:
      if (IsIntLike(a) && IsIntLike(b)) return Value::Int(WrapSub(AsI(a), AsI(b)));
      if (a.is_number() && b.is_number()) return Value::Float(AsF(a) - AsF(b));
      // Two times subtract to a duration, while a time less a duration is a time again. A duration
      // minus a time has no meaning and ends in Mismatch.
      if (a.kind() == Kind::kTime && b.kind() == Kind::kTime)
        return Value::Duration(TimeDiff(a, b));
      if (a.kind() == Kind::kTime && b.kind() == Kind::kDuration)
        return AddToTime(a, WrapSub(0, b.duration_nanos()));
      if (a.kind() == Kind::kDuration && b.kind() == Kind::kDuration)
        return Value::Duration(WrapSub(a.duration_nanos(), b.duration_nanos()));
      Mismatch(op, a, b);
    case Op::kMul:
      if (IsIntLike(a) && IsIntLike(b)) return Value::Int(WrapMul(AsI(a), AsI(b)));
      if (a.is_number() && b.is_number()) return Value::Float(AsF(a) * AsF(b));
      // Whole factors stay in integer arithmetic, which keeps every nanosecond; the float branches
      // below can round durations beyond 2^53 ns.
      if (a.kind() == Kind::kDuration && IsIntLike(b))
        return Value::Duration(WrapMul(a.duration_nanos(), AsI(b)));
      if (b.kind() == Kind::kDuration && IsIntLike(a))
        return Value::Duration(WrapMul(b.duration_nanos(), AsI(a)));
      if (a.kind() == Kind::kDuration && b.is_number())
        return Value::Duration(ScaleDuration(a.duration_nanos(), AsF(b)));
      if (b.kind() == Kind::kDuration && a.is_number())
        return Value::Duration(ScaleDuration(b.duration_nanos(), AsF(a)));
      Mismatch(op, a, b);
    case Op::kDiv:
      // Integers are converted first, so 7 / 2 is 3.5, and a zero divisor gives an infinity or NaN
      // instead of an error.
      if (a.is_number() && b.is_number()) return Value::Float(AsF(a) / AsF(b));
      Mismatch(op, a, b);
    case Op::kMod: {
      if (!IsIntLike(a) || !IsIntLike(b)) Mismatch(op, a, b);
      int64_t y = AsI(b);
      if (y == 0) Fail("integer divide by zero");
      // Any integer modulo -1 is 0. Answering here avoids INT64_MIN % -1, whose quotient overflows
      // and can trap on the processor.
      if (y == -1) return Value::Int(0);
      // The result takes the sign of the left operand: -7 % 3 is -1.
      return Value::Int(AsI(a) % y);
    }
    case Op::kPow:
      if (a.is_number() && b.is_number()) return Value::Float(std::pow(AsF(a), AsF(b)));
      Mismatch(op, a, b);
    default:
      break;
  }
  Mismatch(op, a, b);
}

}  // namespace oxvane::expr
