#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/js/convert.h"
#include "lib/js/js.h"
#include "lib/json/json.h"
#include "lib/mozjs/allocation_budget.h"
#include "lib/mozjs/engine.h"

namespace oxvane::js {
namespace {

class JsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { mozjs::InitEngine(); }
};

// The program's result as canonical JSON text, or the error's text.
std::string RunText(std::string_view source,
                    std::chrono::milliseconds limit = std::chrono::seconds(3),
                    size_t memory = kRunMemoryBytes) {
  auto p = Compile("t", source);
  if (!p.ok()) return "compile: " + p.status().message();
  std::string out;
  Status st = js::Run(RunSpec{
      .program = p->get(),
      .limit = limit,
      .memory = memory,
      .on_result =
          [&](JSContext* cx, JS::HandleValue v) {
            auto plain = ToPlain(cx, v);
            out = plain.ok() ? json::Write(*plain) : "convert: " + plain.status().message();
          },
  });
  if (!st.ok()) return "error: " + st.message();
  return out;
}

TEST_F(JsTest, ResultsAndConversions) {
  struct Case {
    const char* source;
    const char* want;
  };
  const Case cases[] = {
      {"1 + 1", "2"},
      {"0.5", "0.5"},
      {"-0", "0"},
      {"2 ** 53 + 2", "9007199254740994"},
      {"2 ** 63", "9223372036854776000"},
      {"-(2 ** 63)", "-9223372036854775808"},
      {"1e300", "1e+300"},
      {"'h\\u00e9llo'", "\"h\u00e9llo\""},
      {"undefined", "null"},
      {"({b: [1, 'x', null, undefined], a: {c: true}})",
       "{\"a\":{\"c\":true},\"b\":[1,\"x\",null,null]}"},
      {"[,2]", "[null,2]"},
      {"new Date(0)", "\"1970-01-01T00:00:00.000Z\""},
      {"12345678901234567890n", "\"12345678901234567890\""},
      {"5n", "5"},
      {"(function(){})", "null"},
      {"const o = {}; o.self = o; o", "convert: value is nested too deeply (or refers to itself)"},
      // Strict mode for the whole program.
      {"x = 1", "error: ReferenceError: assignment to undeclared variable x at t:1:1"},
      {"typeof console", "\"undefined\""},
      {"throw new Error('boom')", "error: Error: boom at t:1:7"},
      {"1 +", "compile: SyntaxError: expected expression, got end of script at t:1:3"},
      // Promises settle within the run; a rejection is an uncaught exception.
      {"(async () => { await null; return 7; })()", "7"},
      {"let v = 0; Promise.resolve(3).then(x => { v = x; }); v", "0"},
      {"Promise.reject(new Error('no'))", "error: Error: no at t:1:16"},
      {"new Promise(() => {})", "error: the promise returned by the script never settled"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunText(c.source), c.want) << c.source;
  }
}

TEST_F(JsTest, GlobalsDoNotSurviveARun) {
  auto p = Compile("t", "var seen = typeof leftover; globalThis.leftover = 1; seen");
  ASSERT_TRUE(p.ok());
  for (int i = 0; i < 2; ++i) {
    std::string out;
    ASSERT_TRUE(js::Run(RunSpec{.program = p->get(),
                                .on_result =
                                    [&](JSContext* cx, JS::HandleValue v) {
                                      out = json::Write(*ToPlain(cx, v));
                                    }})
                    .ok());
    EXPECT_EQ(out, "\"undefined\"");
  }
}

TEST_F(JsTest, TimeLimitStopsUncatchablyAndTheNextRunIsUnaffected) {
  const char* loops[] = {
      "while (true) {}",
      "try { while (true) {} } catch (e) {} finally { globalThis.x = 1; }",
      "/(a+)+b/.test('a'.repeat(40))",
      "(async () => { for (;;) await null; })()",
  };
  for (const char* src : loops) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(RunText(src, std::chrono::milliseconds(100)), "error: script execution timed out")
        << src;
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::seconds(2));
    // A quick run right after with a short limit is not stopped by anything
    // left over from the stopped one.
    EXPECT_EQ(RunText("1", std::chrono::milliseconds(50)), "1");
  }
}

// What a run allocates outside the engine's heap (array buffers, long
// strings, many small typed arrays) is held to its budget, also within one
// native call, and whether the script catches the refusal or not; memory it
// frees again does not count.
TEST_F(JsTest, EveryRunHasAMemoryBudget) {
  ASSERT_TRUE(mozjs::BudgetsEnforced());
  // A small budget, so that filling it takes little time.
  const size_t budget = size_t{16} << 20;
  const std::string over = "error: the script needed more than 16 MiB of memory";
  struct Case {
    const char* source;
    std::string want;
  };
  const Case cases[] = {
      {"new ArrayBuffer(2**31-1).slice(0).byteLength", over},
      {"new ArrayBuffer(10 << 20).slice(0).byteLength", over},
      {"'x'.repeat(2**26).indexOf('y')", over},                          // the rope flattened
      {"const a = []; for (;;) a.push(new Uint8Array(200000));", over},  // each under 256 KiB
      {"let x; try { x = new ArrayBuffer(2**30); } catch (e) { x = 1; } x", over},
      {"new ArrayBuffer(4 << 20).slice(0).byteLength", "4194304"},
      {"let n = 0; for (let i = 0; i < 100; i++) n += new Uint8Array(1 << 20).length; n",
       "104857600"},
      {"typeof WebAssembly", "\"undefined\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(RunText(c.source, std::chrono::seconds(3), budget), c.want) << c.source;
  }
  // The default budget; two runs at once, each on its own thread, stop alike
  // and the next run is unharmed.
  const std::string copy = "new ArrayBuffer(100 << 20).slice(0).byteLength";
  std::vector<std::thread> threads;
  std::vector<std::string> got(2);
  for (size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&, i] { got[i] = RunText(copy); });
  }
  for (auto& t : threads) t.join();
  EXPECT_THAT(got, ::testing::Each("error: the script needed more than 128 MiB of memory"));
  EXPECT_EQ(RunText("new ArrayBuffer(1 << 20).byteLength"), "1048576");
}

TEST_F(JsTest, ProgramsRunOnManyThreads) {
  auto p = Compile("t", "let s = 0; for (let i = 0; i < 100; i++) s += i; s");
  ASSERT_TRUE(p.ok());
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 200; ++i) {
        int64_t got = -1;
        Status st = js::Run(RunSpec{.program = p->get(),
                                    .limit = std::chrono::seconds(3),
                                    .on_result = [&](JSContext* cx, JS::HandleValue v) {
                                      got = ToPlain(cx, v)->as_int64();
                                    }});
        if (st.ok() && got == 4950) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 800);
}

// However many threads have run scripts, the process keeps at most
// kMaxKeptContexts contexts between runs: runs in progress at once each have
// one, and the threads that end theirs over the bound free their own. A freed
// thread runs again with a new context; a thread that releases its context
// gives it back at once (not during its own run), and every context goes with
// its thread.
TEST_F(JsTest, ContextsKeptBetweenRunsAreBoundedProcessWide) {
  auto p = Compile("t", "let s = 0; for (let i = 0; i < 100; i++) s += i; s");
  ASSERT_TRUE(p.ok());
  const size_t before = KeptContexts();
  constexpr size_t kThreads = kMaxKeptContexts + 4;
  std::barrier all_running(kThreads + 1);
  std::barrier counted(kThreads + 1);
  std::barrier all_ran(kThreads + 1);
  std::barrier go_on(kThreads + 1);
  std::atomic<int> good{0};
  auto run = [&](bool hold) {
    int64_t got = -1;
    Status st = js::Run(RunSpec{
        .program = p->get(),
        .limit = std::chrono::seconds(3),
        .setup =
            [&](JSContext*, JS::HandleObject) {
              // Refused while the run needs the context.
              ReleaseThreadContext();
              if (hold) {
                all_running.arrive_and_wait();
                counted.arrive_and_wait();
              }
              return true;
            },
        .on_result = [&](JSContext* cx, JS::HandleValue v) { got = ToPlain(cx, v)->as_int64(); }});
    if (st.ok() && got == 4950) ++good;
  };
  std::vector<std::thread> threads;
  for (size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      run(true);
      all_ran.arrive_and_wait();
      go_on.arrive_and_wait();
      for (int i = 0; i < 20; ++i) run(false);
      all_ran.arrive_and_wait();
      go_on.arrive_and_wait();
    });
  }
  all_running.arrive_and_wait();
  EXPECT_GE(KeptContexts(), kThreads) << "every run in progress has a context";
  counted.arrive_and_wait();
  all_ran.arrive_and_wait();
  EXPECT_LE(KeptContexts(), kMaxKeptContexts) << "after runs on more threads at once";
  go_on.arrive_and_wait();
  all_ran.arrive_and_wait();
  EXPECT_LE(KeptContexts(), kMaxKeptContexts) << "after many runs on every thread";
  go_on.arrive_and_wait();
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), static_cast<int>(kThreads * 21));
  EXPECT_EQ(KeptContexts(), before) << "contexts outlived their threads";

  // This thread's own context, released and made again by the next run.
  EXPECT_EQ(RunText("1 + 1"), "2");
  const size_t with_own = KeptContexts();
  ASSERT_GE(with_own, 1u);
  ReleaseThreadContext();
  EXPECT_EQ(KeptContexts(), with_own - 1);
  EXPECT_EQ(RunText("1 + 2"), "3");
  EXPECT_EQ(KeptContexts(), with_own);
}

// What runs leave behind is collected once it passes kContextGarbageBytes: a
// context that runs again and again, each run leaving a buffer outside the
// heap, holds no more than that (and the run's own) above what it held when
// new, however many runs it has left garbage behind. Measured on the heap the
// engine's allocations come from.
TEST_F(JsTest, AContextHoldsBoundedGarbage) {
  auto heap_in_use = [] {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
  };
  ReleaseThreadContext();
  ASSERT_EQ(RunText("0"), "0");
  const size_t fresh = heap_in_use();
  if (fresh == 0) GTEST_SKIP() << "the heap's figures are not glibc's (a sanitizer's allocator)";
  constexpr size_t kRunBytes = 100'000;
  constexpr int kRuns = 100;  // ten times the bound, left behind
  static_assert(kRuns * kRunBytes > 8 * kContextGarbageBytes);
  size_t most = 0;
  for (int i = 0; i < kRuns; ++i) {
    ASSERT_EQ(RunText("new Uint8Array(100000).length"), "100000");
    const size_t now = heap_in_use();
    most = std::max(most, now - std::min(now, fresh));
  }
  EXPECT_LT(most, 2 * kContextGarbageBytes);
}

// The engine is set up by a thread that then ends (a benchmark's or an embedding
// program's worker); threads made later, which may be given the ended thread's
// ID, still get contexts of their own. In a child process, so that the set-up
// happens inside the test.
TEST(JsEngineTest, TheThreadThatSetUpTheEngineMayEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto run_once = [](const Program* p) {
    std::string out;
    Status st = js::Run(RunSpec{.program = p,
                                .limit = std::chrono::seconds(3),
                                .on_result = [&](JSContext* cx, JS::HandleValue v) {
                                  out = json::Write(*ToPlain(cx, v));
                                }});
    return st.ok() && out == "2";
  };
  auto body = [&] {
    std::shared_ptr<const Program> program;
    bool ok = true;
    std::thread([&] {
      mozjs::InitEngine();
      auto p = Compile("t", "1 + 1");
      ok = p.ok() && run_once(p->get());
      if (p.ok()) program = *p;
    }).join();
    for (int i = 0; ok && i < 8; ++i) {
      std::thread([&] { ok = run_once(program.get()); }).join();
    }
    std::fflush(nullptr);
    // Without static destructors: the engine's teardown is not under test.
    std::_Exit(ok ? 0 : 1);
  };
  EXPECT_EXIT(body(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace oxvane::js
