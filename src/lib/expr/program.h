#pragma once

// The compiled form: a resolved syntax tree in one flat vector. Names are slot
// numbers, functions are builtin numbers, constants are folded, and regular
// expression literals are compiled once.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <re2/re2.h>

#include "lib/expr/expr.h"
#include "lib/expr/value.h"

namespace oxvane::expr {

enum class Op : uint8_t {
  kNone,
  // unary
  kNot,
  kNeg,
  kPlus,
  // binary
  kEq,
  kNe,
  kLt,
  kGt,
  kLe,
  kGe,
  kIn,
  kMatches,
  kContains,
  kStartsWith,
  kEndsWith,
  kRange,
  kAdd,
  kSub,
  kMul,
  kDiv,
  kMod,
  kPow,
};

enum class NodeKind : uint8_t {
  kConst,       // value
  kSlot,        // slot
  kPointer,     // # (slot: 0 element, 1 index, 2 acc)
  kUnary,       // op, a
  kBinary,      // op, a, b; negate
  kAnd,         // a, b
  kOr,          // a, b
  kCoalesce,    // a ?? b
  kCond,        // a ? b : c
  kMember,      // a . value (string); optional for ?.
  kIndex,       // a [b]
  kSlice,       // a [b : c], b and c may be -1
  kArray,       // args
  kMap,         // args: key, value, key, value...
  kBuiltin,     // slot = builtin id, args
  kPredicate,   // slot = builtin id, args[0] collection, args[1] predicate, args[2] extra
  kCallValue,   // a = callee, args
  kMatchConst,  // a, regex = compiled pattern; negate
};

struct Node {
  explicit Node(NodeKind k) : kind(k) {}
  NodeKind kind;
  Op op = Op::kNone;
  bool negate = false;
  bool optional = false;
  int32_t a = -1, b = -1, c = -1;
  int32_t slot = -1;
  int32_t first_arg = 0, nargs = 0;
  Value value;
  const RE2* regex = nullptr;
};

struct Program {
  std::vector<Node> nodes;
  std::vector<int32_t> args;
  std::vector<std::unique_ptr<RE2>> regexes;
  int32_t root = -1;
  std::vector<std::pair<Kind, const HeapObject*>> immortals;
  std::vector<NameUse> uses;  // source order
  ~Program() {
    // Node values drop their references first (a no-op on immortal objects).
    nodes.clear();
    Value::FreeImmortal(immortals);
  }
};

enum class Builtin : int32_t {
  kAll,
  kNone,
  kAny,
  kOne,
  kFilter,
  kMap,
  kFind,
  kFindIndex,
  kFindLast,
  kFindLastIndex,
  kCount,
  kSum,
  kGroupBy,
  kSortBy,
  kReduce,
  // plain functions from here on
  kLen,
  kType,
  kAbs,
  kCeil,
  kFloor,
  kRound,
  kInt,
  kFloat,
  kString,
  kTrim,
  kTrimPrefix,
  kTrimSuffix,
  kUpper,
  kLower,
  kSplit,
  kSplitAfter,
  kReplace,
  kRepeat,
  kJoin,
  kIndexOf,
  kLastIndexOf,
  kHasPrefix,
  kHasSuffix,
  kMax,
  kMin,
  kMean,
  kMedian,
  kToJSON,
  kFromJSON,
  kToBase64,
  kFromBase64,
  kNow,
  kDuration,
  kDate,
  kTimezone,
  kFirst,
  kLast,
  kGet,
  kTake,
  kKeys,
  kValues,
  kToPairs,
  kFromPairs,
  kUniq,
  kSort,
  kBitand,
  kBitor,
  kBitxor,
  kBitnand,
  kBitnot,
  kBitshl,
  kBitshr,
  kBitushr,
};

struct BuiltinInfo {
  const char* name;
  Builtin id;
  int min_args;
  int max_args;    // -1: any number
  bool predicate;  // second argument is a predicate
  bool pure;       // may be folded over constants
};
// nullptr when `name` is not a builtin.
const BuiltinInfo* FindBuiltin(std::string_view name);
const char* BuiltinName(Builtin id);
// "+", "<=", "matches", ...
const char* OpText(Op op);

// Operators and builtins shared by the evaluator and the constant folder.
Value EvalUnary(Op op, const Value& v);
Value EvalBinary(Vm& vm, Op op, const Value& a, const Value& b);
Value CallBuiltin(Vm& vm, Builtin id, std::span<const Value> args);
bool Truthy(const Value& v, const char* what);  // bool or run error
int64_t ToInt(const Value& v, const char* what);
double ToFloat(const Value& v, const char* what);
int Compare(const Value& a, const Value& b, const char* op);  // <0, 0, >0 or run error
// A time moved by a duration, and the duration from `b` to `a` (saturated at
// the bounds of a duration, as the language's Sub is).
Value AddToTime(const Value& t, int64_t nanos);
int64_t TimeDiff(const Value& a, const Value& b);
// Letters of any script, as identifiers may hold them (unicode.IsLetter).
bool IsLetter(uint32_t rune);
// A method of a time, duration or location value ("Year", "Format", "Hours", ...).
Value CallMethod(Vm& vm, const Value& self, const std::string& name, std::span<const Value> args);

}  // namespace oxvane::expr
