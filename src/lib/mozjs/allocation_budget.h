#pragma once

// Budgets for the memory the engine allocates on behalf of a script run.
//
// The engine's heap limit covers only its garbage-collected cells; the
// contents of array buffers, the characters of long strings, the elements of
// arrays and the tables of maps and sets come from malloc, unbounded. So the
// engine library's own calls of malloc, calloc, realloc, posix_memalign,
// memalign, aligned_alloc and free are routed (its relocation slots for them
// rewritten once, when the engine is set up) through accounting that
// attributes every block allocated on a thread inside a BudgetScope to that
// scope's budget, wherever the block is freed later (background sweeping
// frees on other threads). A run's budget counts the blocks of the run that
// are still alive.
//
// Garbage counts until it is collected, and the engine's own schedule may
// collect later than a budget fills; so while a run's count is past half its
// budget, each further quarter of the budget it allocates asks the context for
// an interrupt at which the run's owner collects (TakeCollectRequest).
//
// Past the budget (the run's own, or all runs' together), an allocation of at
// least kRefusableBytes fails, which the engine reports as out of memory, so a
// single native call (a 2 GB ArrayBuffer copied by slice) never happens;
// smaller ones still succeed, because the engine may not survive their
// failure, and ask the context for an interrupt instead, at which the run's
// owner stops it (exceeded). Allocations outside a scope are not counted.

#include <cstddef>
#include <cstdint>

struct JSContext;

namespace oxvane::mozjs {

// Allocations smaller than this are never refused.
inline constexpr size_t kRefusableBytes = size_t{256} << 10;

// True when the engine's allocations are counted (the engine is set up and
// its relocation slots were found); false: budgets never refuse anything.
bool BudgetsEnforced();

// The budget of one context's runs, one run at a time. Thread-compatible: one
// thread (the context's) begins and ends runs; blocks are credited back from
// any thread.
class AllocationBudget {
 public:
  AllocationBudget();
  ~AllocationBudget();
  AllocationBudget(const AllocationBudget&) = delete;
  AllocationBudget& operator=(const AllocationBudget&) = delete;

  // Live bytes of the current (or last) run's blocks.
  size_t used() const;
  // Whether the current (or last) run went past its budget or the shared one.
  bool exceeded() const;
  // Whether the run asked for a collection since the last call.
  bool TakeCollectRequest();

  struct State;

 private:
  friend class BudgetScope;
  State* state_;  // never freed: blocks freed later may still point to it
};

// While it lives, the engine's allocations on this thread are one run's:
// begun with a fresh count, held to `limit` bytes for the run and to
// `shared_limit` bytes for all runs in scopes at once. `cx` is interrupted
// when a small allocation goes past either. One scope per thread at a time.
class BudgetScope {
 public:
  BudgetScope(AllocationBudget& budget, JSContext* cx, size_t limit, size_t shared_limit);
  ~BudgetScope();
  BudgetScope(const BudgetScope&) = delete;
  BudgetScope& operator=(const BudgetScope&) = delete;

 private:
  AllocationBudget::State* state_;
};

// Rewrites the engine library's relocation slots; called once by the engine's
// set-up, before JS_Init. Idempotent.
void InstallAllocationHooks();

}  // namespace oxvane::mozjs
