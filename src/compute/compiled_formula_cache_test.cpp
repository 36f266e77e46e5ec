/*
 * Checks the formula cache through its counters and the entries it hands out. One test replays
 * text sequences against small bounds, one holds entries past their eviction, and one has threads
 * ask for the same texts at once.
 */
#include "compute/compiled_formula_cache.h"

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace oxvane::compute {
namespace {

// Each case gets the texts in order from a cache of `max` entries; afterwards
// the compilations and the texts held are counted, and `held` is looked up
// again without compiling.
TEST(CompiledFormulaCache, CompilesEachTextOnceWithinItsBound) {
  struct Case {
    std::string name;
    size_t max;
    std::vector<std::string> texts;
    uint64_t compiles;
    size_t size;
    std::string held;
  };
  // In the third case the second "a" moves it ahead of "b", so "c" evicts "b": three compilations,
  // with "a" still held. In the fourth, "c" evicts "a", whose return is a fourth compilation and
  // evicts "b".
  for (const Case& c : std::vector<Case>{
           {"same text", 4, {"qty * 2", "qty * 2", "qty * 2"}, 1, 1, "qty * 2"},
           {"changed text", 4, {"qty * 2", "qty * 3", "qty * 2"}, 2, 2, "qty * 3"},
           {"bound evicts the least recently used", 2, {"a", "b", "a", "c"}, 3, 2, "a"},
           {"evicted text compiles again", 2, {"a", "b", "c", "a"}, 4, 2, "c"},
           {"text that does not compile is kept too", 4, {"qty *", "qty *"}, 1, 1, "qty *"},
       }) {
    SCOPED_TRACE(c.name);
    CompiledFormulaCache cache(c.max);
    for (const auto& t : c.texts) cache.Get(t);
    EXPECT_EQ(cache.compiles(), c.compiles);
    EXPECT_EQ(cache.size(), c.size);
    cache.Get(c.held);
    EXPECT_EQ(cache.compiles(), c.compiles);
  }
}

TEST(CompiledFormulaCache, EntriesOutliveTheirEviction) {
  // With room for one text, "(" evicts "qty + 1", so everything read from first afterwards depends
  // on the shared pointer alone.
  CompiledFormulaCache cache(1);
  std::shared_ptr<const CompiledFormula> first = cache.Get("qty + 1");
  std::shared_ptr<const CompiledFormula> bad = cache.Get("(");
  EXPECT_EQ(cache.size(), 1u);
  ASSERT_NE(first->program, nullptr);
  EXPECT_TRUE(first->error.ok());
  EXPECT_EQ(first->names.Find("qty"), 0);
  EXPECT_EQ(bad->program, nullptr);
  EXPECT_FALSE(bad->error.ok());
}

TEST(CompiledFormulaCache, ThreadsShareOneEntryPerText) {
  CompiledFormulaCache cache(8);
  constexpr int kThreads = 8;
  std::vector<std::shared_ptr<const CompiledFormula>> got(kThreads * 2);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      // Each thread writes only its own two elements, so got needs no lock.
      got[2 * i] = cache.Get("price * qty");
      got[2 * i + 1] = cache.Get("t" + std::to_string(i % 2));
    });
  }
  for (auto& t : threads) t.join();
  // The texts are "price * qty", "t0" and "t1", within the bound of 8, so nothing is evicted.
  EXPECT_EQ(cache.size(), 3u);
  for (int i = 0; i < kThreads; ++i) {
    // Pointers are compared, so a thread that lost a race to compile must still get the stored
    // entry.
    EXPECT_EQ(got[2 * i], got[0]);
    EXPECT_EQ(got[2 * i + 1], got[1 + 2 * (i % 2)]);
  }
}

}  // namespace
}  // namespace oxvane::compute
