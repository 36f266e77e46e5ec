#pragma once

// Our engine for the Expr expression language: compile an expression once (names
// the environment may lack are allowed and read nil), then run it many times
// against slot values. Names are resolved to slots at compile time through a
// NameTable, so one table can serve several programs that share one environment.
//
// Every run is bounded (Limits): steps, bytes of built strings, elements of
// built arrays, ranges and maps, and nesting depth of built values. Exceeding a
// limit is a run error; nothing a formula does can hang or exhaust the process.
// Parsing is bounded by kMaxNesting.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "lib/base/result.h"
#include "lib/expr/value.h"

namespace oxvane::expr {

// Deepest nesting of parentheses, operators, calls and literals the parser takes.
inline constexpr int kMaxNesting = 128;
// Deepest compiled tree (a chain "a + b + c ..." counts one level per operator),
// so that running a program never recurses deeper than this.
inline constexpr int kMaxTreeDepth = 256;
// Deepest nesting of arrays and maps one run may build.
inline constexpr uint32_t kMaxValueDepth = 64;

struct Limits {
  int64_t max_steps = 1'000'000;
  int64_t max_bytes = 4 << 20;     // bytes of all strings one run builds
  int64_t max_elements = 250'000;  // elements of all arrays, ranges and maps one run builds
};

// Name -> slot, shared by the programs compiled against it.
class NameTable {
 public:
  int32_t Slot(std::string_view name);
  // -1 when absent.
  int32_t Find(std::string_view name) const;
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::unordered_map<std::string, int32_t> index_;
  std::vector<std::string> names_;
};

struct Program;
struct ProgramDeleter {
  void operator()(Program* p) const;
};
// Immutable once compiled; may be run by several threads, each with its own Vm.
// Values a run returns may share the program's constants: keep the program
// alive while they are used.
using ProgramPtr = std::unique_ptr<Program, ProgramDeleter>;

// One name the source uses, as the compiler read it: a variable (`args` -1)
// or a called function with its number of arguments, at the bytes [from, to)
// of the source. Members after a dot, map keys, string literals and the
// literals true, false and nil are no names.
struct NameUse {
  std::string name;
  int32_t args = -1;
  size_t from = 0;
  size_t to = 0;
};
// The names `program` uses, in the order of its source, each use once.
const std::vector<NameUse>& NameUses(const Program& program);

// Compiles `source`. A syntax error, an invalid regular expression literal or an
// operation on constants that always fails is an error whose text ends with the
// position, as in "unexpected token ')' (1:7)".
Result<ProgramPtr> Compile(std::string_view source, NameTable& names);

// The error a run raises; caught by Run. Thrown only inside the engine and the
// native functions it calls.
struct RunError {
  std::string message;
};

// Runs programs; holds the scratch state a run needs so repeated runs do not
// allocate. Not thread-safe: one per thread.
class Vm {
 public:
  explicit Vm(Limits limits = {});
  ~Vm();
  Vm(const Vm&) = delete;
  Vm& operator=(const Vm&) = delete;

  // Runs against `slots`, indexed by the program's NameTable; slots past the end
  // read nil. A run error comes back as an error with the language's message.
  Result<Value> Run(const Program& program, std::span<const Value> slots);

  // Budget accounting for native functions that build values.
  void ChargeBytes(size_t n);
  void ChargeElements(size_t n);
  size_t RemainingBytes() const;
  // Work proportional to an input's size (scans, comparisons) counts as steps.
  void ChargeSteps(size_t n);
  // One step per 16 bytes scanned.
  void ChargeScan(size_t bytes) { ChargeSteps(1 + bytes / 16); }
  Value MakeString(std::string s);
  Value MakeArray(std::vector<Value> items);
  Value MakeMap(std::vector<std::pair<std::string, Value>> entries);

  struct State;

 private:
  Limits limits_;
  std::unique_ptr<State> state_;
};

// Throws RunError with the text.
[[noreturn]] void Fail(std::string message);

// Text helpers shared with the functions a caller adds. Invalid UTF-8 counts
// and maps as U+FFFD, one per bad byte, as the language does.
size_t CharCount(std::string_view s);
// Letter by letter by the simple Unicode case mapping; letters without a
// one-letter counterpart stay as they are.
std::string UpperCase(std::string_view s);
std::string LowerCase(std::string_view s);

}  // namespace oxvane::expr
