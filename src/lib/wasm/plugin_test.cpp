#include "lib/wasm/plugin.h"

#include <cctype>
#include <cstring>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "testing/wasm_modules.h"

namespace oxvane::wasm {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

std::unique_ptr<Plugin> Load(std::string_view name, PluginOptions opts = {}) {
  if (opts.name.empty()) opts.name = std::string(name);
  Result<std::unique_ptr<Plugin>> p =
      Plugin::Create(testing::ReadTestModule(name), std::move(opts));
  EXPECT_TRUE(p.ok()) << p.status().message();
  return p.ok() ? std::move(p).value() : nullptr;
}

Result<std::string> Call(Plugin& p, std::string_view fn, std::string_view input = "") {
  return p.Call(Context::Background(), fn, input);
}

uint64_t U64(const std::string& s) {
  uint64_t v = 0;
  EXPECT_EQ(s.size(), 8u);
  std::memcpy(&v, s.data(), std::min<size_t>(8, s.size()));
  return v;
}

TEST(PluginKitC, EchoesInputOfEveryLengthThroughWordsAndBytes) {
  auto p = Load("kit_c");
  ASSERT_TRUE(p);
  const std::string binary("a\0b\xff\x01", 5);
  for (std::string in :
       {std::string(), std::string("x"), std::string("1234567"), std::string("12345678"),
        std::string("123456789"), std::string(1000, 'q'), binary}) {
    Result<std::string> out = Call(*p, "echo", in);
    ASSERT_TRUE(out.ok()) << out.status().message();
    EXPECT_EQ(*out, in);
  }
}

TEST(PluginKitC, UnalignedWordsRoundTrip) {
  auto p = Load("kit_c");
  ASSERT_TRUE(p);
  Result<std::string> out = Call(*p, "unaligned");
  ASSERT_TRUE(out.ok()) << out.status().message();
  ASSERT_EQ(out->size(), 16u);
  EXPECT_EQ(U64(out->substr(3, 8)), 0x1122334455667788u);
}

TEST(PluginKitC, NonZeroResultIsAFailureWithTheMessageSet) {
  auto p = Load("kit_c");
  ASSERT_TRUE(p);
  struct Case {
    const char* fn;
    const char* message;
  } cases[] = {
      {"fail", "bad input"},
      {"fail_silently", "plug-in returned non-zero exit code 3"},
  };
  for (const Case& c : cases) {
    Result<std::string> out = Call(*p, c.fn);
    ASSERT_FALSE(out.ok()) << c.fn;
    EXPECT_TRUE(out.status().Is(kErrPluginError)) << c.fn;
    EXPECT_EQ(out.status().message(), c.message);
  }
  // A reported error is a clean return: the instance keeps its variables.
  ASSERT_EQ(*Call(*p, "count"), "\x01");
  ASSERT_FALSE(Call(*p, "fail").ok());
  EXPECT_EQ(*Call(*p, "count"), "\x02");
}

TEST(PluginKitC, VariablesLastAcrossCallsAndLogsReachTheProcessLog) {
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  auto p = Load("kit_c", {.name = "kit"});
  ASSERT_TRUE(p);
  EXPECT_EQ(*Call(*p, "count"), "\x01");
  EXPECT_EQ(*Call(*p, "count"), "\x02");
  EXPECT_EQ(*Call(*p, "count"), "\x03");
  ASSERT_TRUE(Call(*p, "log").ok());
  log::SetSinkForTesting(nullptr);
  EXPECT_THAT(lines, ::testing::Contains("wasm[kit]: info: hello from the plug-in"));
}

TEST(PluginCompiledC, ReversesThroughTheKernelWithUnalignedWords) {
  if (!std::ifstream(testing::TestModulePath("c_kit"))) GTEST_SKIP() << "no clang for wasm32";
  auto p = Load("c_kit");
  ASSERT_TRUE(p);
  for (const std::string& in : std::vector<std::string>{
           "a", "ab", "racecar!", "0123456789abcdefXYZ", std::string(5000, 'k') + "end"}) {
    Result<std::string> out = Call(*p, "reverse", in);
    ASSERT_TRUE(out.ok()) << out.status().message();
    EXPECT_EQ(*out, std::string(in.rbegin(), in.rend()));
  }
  Result<std::string> empty = Call(*p, "reverse", "");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.status().message(), "input must hold 1 to 65536 bytes");
}

TEST(PluginReactor, RunsInitializeAndSeesAWasiSystemWithoutFiles) {
  auto p = Load("reactor");
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->HasFunction("_initialize"));
  EXPECT_TRUE(p->HasFunction("run"));
  EXPECT_FALSE(p->HasFunction("memory"));  // not a function
  EXPECT_FALSE(p->HasFunction("absent"));
  Result<std::string> out = Call(*p, "run");
  // Non-zero codes name the WASI answer that was wrong (see reactor.wat).
  EXPECT_TRUE(out.ok()) << out.status().message();
}

TEST(PluginFaults, FailedCallsRebuildTheInstanceBeforeTheNextCall) {
  auto p = Load("misbehave");
  ASSERT_TRUE(p);
  struct Case {
    const char* fn;
    const char* message;
  } cases[] = {
      {"trap", "unreachable"},
      {"exit_dirty", "exited with code 3"},
      {"http", "http_request: outgoing HTTP is not allowed"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(U64(*Call(*p, "ok")), 1u);
    ASSERT_EQ(U64(*Call(*p, "ok")), 2u);
    Result<std::string> out = Call(*p, c.fn);
    ASSERT_FALSE(out.ok()) << c.fn;
    EXPECT_TRUE(out.status().Is(kErrTrap)) << c.fn << ": " << out.status().message();
    EXPECT_THAT(out.status().message(), HasSubstr(c.message));
    // What a request carried (its headers may hold a token) stays out of the error.
    EXPECT_THAT(out.status().message(), ::testing::Not(HasSubstr("secret"))) << c.fn;
    // The globals start over: the half-run instance was dropped.
    EXPECT_EQ(U64(*Call(*p, "ok")), 1u) << c.fn;
    (void)Call(*p, "trap");  // the next case starts on a fresh instance
  }
}

TEST(PluginFaults, RenewRebuildsOnlyAnInstanceLeftHalfRun) {
  auto p = Load("misbehave", {.timeout = 300ms});
  ASSERT_TRUE(p);
  ASSERT_EQ(U64(*Call(*p, "ok")), 1u);
  ASSERT_TRUE(p->Renew().ok());  // a sound instance keeps its globals
  EXPECT_EQ(U64(*Call(*p, "ok")), 2u);
  for (const char* fault : {"trap", "spin"}) {
    ASSERT_FALSE(Call(*p, fault).ok()) << fault;
    ASSERT_TRUE(p->Renew().ok()) << fault;
    EXPECT_EQ(U64(*Call(*p, "ok")), 1u) << fault;
  }
  ASSERT_TRUE(p->Close().ok());
  EXPECT_FALSE(p->Renew().ok());
}

TEST(PluginFaults, CleanExitIsSuccessAndStillRebuilds) {
  auto p = Load("misbehave");
  ASSERT_TRUE(p);
  ASSERT_EQ(U64(*Call(*p, "ok")), 1u);
  Result<std::string> out = Call(*p, "exit_clean");
  EXPECT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(U64(*Call(*p, "ok")), 1u);
}

TEST(PluginFaults, KernelTrapsOnOutOfBoundsInput) {
  auto p = Load("kit_c");
  ASSERT_TRUE(p);
  Result<std::string> out = Call(*p, "overread", "abc");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.status().message(), HasSubstr("input_load_u64: offset 3 is out of bounds"));
  EXPECT_EQ(*Call(*p, "echo", "again"), "again");
}

TEST(PluginFaults, EndlessLoopIsCutAtTheLimitAndTheNextCallWorks) {
  auto p = Load("misbehave", {.timeout = 300ms});
  ASSERT_TRUE(p);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> out = Call(*p, "spin");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status().Is(kErrCallTimeout)) << out.status().message();
  EXPECT_EQ(out.status().message(), "call timed out after 300 ms");
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  EXPECT_EQ(U64(*Call(*p, "ok")), 1u);
}

TEST(PluginFaults, CancelledContextCutsTheCall) {
  auto p = Load("misbehave");
  ASSERT_TRUE(p);
  Context ctx = Context::Background().WithTimeout(100ms);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> out = p->Call(ctx, "spin", "");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status().Is(kErrDeadlineExceeded)) << out.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  EXPECT_EQ(U64(*Call(*p, "ok")), 1u);
}

TEST(PluginFaults, AContextDoneBeforeTheCallStillCutsIt) {
  auto p = Load("misbehave");
  ASSERT_TRUE(p);
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  const Context expired = Context::Background().WithTimeout(-1s);
  for (const Context& ctx : {cancelled, expired}) {
    const auto start = std::chrono::steady_clock::now();
    Result<std::string> out = p->Call(ctx, "spin", "");
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.status().Is(kErrCanceled) || out.status().Is(kErrDeadlineExceeded))
        << out.status().message();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    EXPECT_EQ(U64(*Call(*p, "ok")), 1u);
  }
}

TEST(PluginFaults, StartFunctionThatNeverReturnsFailsCreation) {
  PluginOptions opts{.name = "start", .timeout = 200ms};
  Result<std::unique_ptr<Plugin>> p =
      Plugin::Create(testing::ReadTestModule("start_loops"), std::move(opts));
  ASSERT_FALSE(p.ok());
  EXPECT_TRUE(p.status().Is(kErrCallTimeout)) << p.status().message();
}

TEST(PluginStart, StartRunsAtInstantiationAndOnlyACleanExitLetsTheModuleServe) {
  struct Case {
    const char* module;
    const char* error;  // "" = the module serves
  } cases[] = {
      {"command", ""},
      {"command_fails", "_start: exited with code 2"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Plugin>> p =
        Plugin::Create(testing::ReadTestModule(c.module), {.name = c.module});
    if (*c.error == '\0') {
      ASSERT_TRUE(p.ok()) << c.module << ": " << p.status().message();
      // "run" fails unless "_start" ran up to its exit and no further.
      Result<std::string> out = Call(**p, "run");
      EXPECT_TRUE(out.ok()) << c.module << ": " << out.status().message();
    } else {
      ASSERT_FALSE(p.ok()) << c.module;
      EXPECT_TRUE(p.status().Is(kErrTrap)) << p.status().message();
      EXPECT_EQ(p.status().message(), c.error);
    }
  }
}

// A reactor linked against the WASI C library, as the kits for C build one.
class PluginWasiLibc : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::ifstream(testing::TestModulePath("wasi_libc"))) {
      GTEST_SKIP() << "no C library for wasm32-wasi";
    }
  }
};

TEST_F(PluginWasiLibc, TheCLibraryStartsAndSeesASystemWithoutFilesOrEnvironment) {
  auto p = Load("wasi_libc");
  ASSERT_TRUE(p);
  ::testing::internal::CaptureStdout();
  Result<std::string> out = Call(*p, "probe");
  const std::string printed = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(out.ok()) << out.status().message();
  const std::string want = "ctor=1 env=empty time=now mono=ok files=none random=ok";
  EXPECT_EQ(*out, want);
  EXPECT_EQ(printed, "wasi_libc: " + want + "\n");
}

TEST_F(PluginWasiLibc, MallocBuffersCarryInputOfEveryLength) {
  auto p = Load("wasi_libc");
  ASSERT_TRUE(p);
  for (const std::string& in : std::vector<std::string>{"", "a", "mixed Case 123", "exactly8",
                                                        std::string(300000, 'q') + "tail"}) {
    Result<std::string> out = Call(*p, "upper", in);
    ASSERT_TRUE(out.ok()) << out.status().message();
    std::string want = in;
    for (char& ch : want) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    EXPECT_EQ(*out, want);
  }
}

TEST_F(PluginWasiLibc, MallocFailsCleanlyAtTheMemoryCap) {
  int64_t previous = 0;
  for (uint32_t cap : {16u, 64u}) {
    auto p = Load("wasi_libc", {.memory_limit_pages = cap});
    ASSERT_TRUE(p);
    Result<std::string> out = Call(*p, "hog");
    ASSERT_TRUE(out.ok()) << out.status().message();
    const int64_t pieces = std::stoll(*out);
    // Each piece is one page; the module's data and stack take some too.
    EXPECT_GT(pieces, previous) << "cap " << cap;
    EXPECT_LT(pieces, int64_t{cap}) << "cap " << cap;
    previous = pieces;
    // Refused allocations leave a sound instance.
    EXPECT_EQ(*Call(*p, "upper", "still here"), "STILL HERE");
  }
}

TEST_F(PluginWasiLibc, SleepWaitsOutItsTimeAndEndsWithTheCall) {
  auto p = Load("wasi_libc", {.timeout = 500ms});
  ASSERT_TRUE(p);
  Result<std::string> out = Call(*p, "nap", "60");
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_GE(std::stoll(*out), 60);
  // A sleep past the time limit is cut with the call.
  const auto start = std::chrono::steady_clock::now();
  out = Call(*p, "nap", "20000");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status().Is(kErrCallTimeout)) << out.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  EXPECT_EQ(*Call(*p, "upper", "awake"), "AWAKE");
}

TEST(PluginMemory, GrowthStopsAtTheCap) {
  struct Case {
    uint32_t limit;
    const char* fn;
    int64_t want;
  } cases[] = {
      {4, "grow_all", 4},
      {1, "grow_all", 1},
      {0, "grow_big", -1},    // 0 means the default cap of 4096 pages, not unlimited
      {6000, "grow_big", 1},  // the old size in pages: growth allowed
  };
  for (const Case& c : cases) {
    auto p = Load("misbehave", {.memory_limit_pages = c.limit});
    ASSERT_TRUE(p);
    Result<std::string> out = Call(*p, c.fn);
    ASSERT_TRUE(out.ok()) << out.status().message();
    EXPECT_EQ(static_cast<int64_t>(U64(*out)), c.want) << c.fn << " under " << c.limit;
  }
}

TEST(PluginMemory, MinimumOverTheCapIsRefused) {
  Result<std::unique_ptr<Plugin>> p =
      Plugin::Create(testing::ReadTestModule("big_memory"), {.memory_limit_pages = 4});
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.status().message(), "memory needs at least 10 pages, over the limit of 4 pages");
  EXPECT_TRUE(Plugin::Create(testing::ReadTestModule("big_memory"), {}).ok());
}

TEST(PluginLinking, RefusesWhatTheHostDoesNotOffer) {
  struct Case {
    const char* module;
    const char* message;
  } cases[] = {
      {"host", "unknown import \"extism:host/user.log\""},
      {"wrong_import",
       "import \"extism:host/env.alloc\" has type (i32) -> (i32), the host offers (i64) -> (i64)"},
  };
  for (const Case& c : cases) {
    Result<std::unique_ptr<Plugin>> p = Plugin::Create(testing::ReadTestModule(c.module), {});
    ASSERT_FALSE(p.ok()) << c.module;
    EXPECT_EQ(p.status().message(), c.message);
  }
  EXPECT_FALSE(Plugin::Create("not wasm", {}).ok());
}

TEST(PluginCalls, ExportsMustExistAndTakeNoArguments) {
  auto p = Load("misbehave");
  ASSERT_TRUE(p);
  EXPECT_EQ(Call(*p, "absent").status().message(), "no exported function \"absent\"");
  EXPECT_EQ(Call(*p, "takes_arg").status().message(),
            "export \"takes_arg\" has type (i32) -> (i32), expected () -> (i32)");
  ASSERT_TRUE(p->Close().ok());
  EXPECT_EQ(Call(*p, "ok").status().message(), "plug-in is closed");
}

TEST(PluginHostFunctions, SeeTheCallsMemoryContextAndBinding) {
  std::vector<std::string> logged;
  int binding = 7;
  PluginOptions opts;
  opts.host_functions.push_back(
      {"log", FuncType{{ValType::kI64}, {}}, [&](HostCall& call, std::span<const uint64_t> a) {
         Result<std::string> msg = call.memory().ReadBlock(a[0]);
         logged.push_back(msg.ok() ? *msg : "error: " + msg.status().message());
         return Result<uint64_t>(uint64_t{0});
       }});
  opts.host_functions.push_back(
      {"read_related_table", FuncType{{ValType::kI64}, {ValType::kI64}},
       [&](HostCall& call, std::span<const uint64_t> a) -> Result<uint64_t> {
         if (call.binding() != &binding) return Errorf("wrong binding");
         OX_ASSIGN_OR_RETURN(std::string req, call.memory().ReadBlock(a[0]));
         return call.memory().WriteBlock("answer to " + req);
       }});
  auto p = Load("host", std::move(opts));
  ASSERT_TRUE(p);
  ASSERT_TRUE(Call(*p, "log_input", "hi there").ok());
  ASSERT_TRUE(Call(*p, "log_unreadable").ok());
  EXPECT_THAT(logged, ::testing::ElementsAre("hi there", "error: no memory block at offset 12345"));
  Result<std::string> out = p->Call(Context::Background(), "related", "q", &binding);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, "answer to q");
  // A host function's error traps the plug-in.
  out = Call(*p, "related", "q");
  ASSERT_FALSE(out.ok());
  EXPECT_THAT(out.status().message(),
              HasSubstr("extism:host/user.read_related_table: wrong binding"));
}

TEST(PluginHostFunctions, AHostFunctionWaitingOnItsContextEndsWithTheCall) {
  PluginOptions opts{.timeout = 300ms};
  opts.host_functions.push_back(
      {"log", FuncType{{ValType::kI64}, {}},
       [](HostCall&, std::span<const uint64_t>) -> Result<uint64_t> { return uint64_t{0}; }});
  // Stands for a provider's query: it returns once its context is done.
  opts.host_functions.push_back({"read_related_table", FuncType{{ValType::kI64}, {ValType::kI64}},
                                 [](HostCall& call, std::span<const uint64_t>) -> Result<uint64_t> {
                                   const auto give_up = std::chrono::steady_clock::now() + 10s;
                                   while (!call.context().Done() &&
                                          std::chrono::steady_clock::now() < give_up) {
                                     std::this_thread::sleep_for(5ms);
                                   }
                                   OX_RETURN_IF_ERROR(call.context().Err());
                                   return call.memory().WriteBlock("too late");
                                 }});
  auto p = Load("host", std::move(opts));
  ASSERT_TRUE(p);
  const auto start = std::chrono::steady_clock::now();
  Result<std::string> out = Call(*p, "related", "q");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status().Is(kErrCallTimeout)) << out.status().message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

TEST(PluginConcurrency, CallsFromManyThreadsAreSerialisedAndCorrect) {
  auto p = Load("kit_c");
  ASSERT_TRUE(p);
  std::vector<std::thread> threads;
  std::atomic<int> wrong{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string in = "thread " + std::to_string(t) + " call " + std::to_string(i);
        Result<std::string> out = Call(*p, "echo", in);
        if (!out.ok() || *out != in) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

}  // namespace
}  // namespace oxvane::wasm
