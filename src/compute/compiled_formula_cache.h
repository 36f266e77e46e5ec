#pragma once

// Compiled formula expressions shared by every request, keyed by the
// expression text: a definition is compiled once when it is first evaluated and
// then served to every request until it is changed (a changed definition is
// another text, so it is never served stale) or evicted. The server builds one
// with its other services and hands it to whoever evaluates or checks formulas.

#include <cstddef>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "lib/base/status.h"
#include "lib/expr/expr.h"

namespace oxvane::compute {

// One expression as the compiler left it. Immutable once built, so any number
// of threads may run its program, each with its own expr::Vm.
struct CompiledFormula {
  // The program's free names (column names, added functions), by slot.
  expr::NameTable names;
  expr::ProgramPtr program;  // null when the text does not compile
  Status error;              // the compiler's, when it does not
};

// Thread-safe and bounded: it holds at most `max_entries` texts and drops the
// least recently used beyond them. An entry handed out stays valid for as long
// as its holder keeps it, evicted or not.
class CompiledFormulaCache {
 public:
  static constexpr size_t kDefaultMaxEntries = 1024;

  explicit CompiledFormulaCache(size_t max_entries = kDefaultMaxEntries);
  CompiledFormulaCache(const CompiledFormulaCache&) = delete;
  CompiledFormulaCache& operator=(const CompiledFormulaCache&) = delete;

  // The compiled form of `text`, compiled now if it is not held.
  std::shared_ptr<const CompiledFormula> Get(std::string_view text);

  size_t size() const;
  // Compilations so far.
  uint64_t compiles() const;

 private:
  using Order = std::list<std::string>;  // most recently used first
  struct Slot {
    std::shared_ptr<const CompiledFormula> compiled;
    Order::iterator position;
  };

  const size_t max_entries_;  // set at construction, read without a lock
  mutable std::mutex mu_;
  Order order_;                                       // guarded by mu_
  std::unordered_map<std::string_view, Slot> slots_;  // guarded by mu_; keys view into order_
  uint64_t compiles_ = 0;                             // guarded by mu_
};

}  // namespace oxvane::compute
