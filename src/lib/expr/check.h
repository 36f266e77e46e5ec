#pragma once

// The compile-time type check of the language: what it refuses before a
// program ever runs, even with undefined names allowed. A node's static type is
// what its literals tell; names, `#`, calls of the environment's functions and
// most results of the language's own functions are unknown, and an unknown
// operand passes every check. Only operations that can never succeed on the
// types known are refused; whatever depends on values (a text that is no
// number, an unknown zone, a shift by a negative count) is left to the run.

#include <cstdint>
#include <span>
#include <string>

#include "lib/expr/program.h"

namespace oxvane::expr {

enum class SType : uint8_t {
  kUnknown,
  kNil,
  kBool,
  kInt,
  kFloat,
  kString,
  kTime,
  kDuration,
  kLocation,
  kArray,
  kMap,
};

struct StaticType {
  SType type = SType::kUnknown;
  SType elem = SType::kUnknown;  // arrays: the type all elements share, if any
};

// The refusal of a check, with the language's reason.
struct CheckError {
  std::string message;
};

// The static type of `n`, whose operands and arguments have the types
// `types` (indexed like the program's nodes). Throws CheckError when the
// language refuses the node.
StaticType CheckNode(const Program& prog, const Node& n, std::span<const StaticType> types);

}  // namespace oxvane::expr
