/*
 * Tests the base library: log lines, statuses, text encoding, time, contexts, UUIDs, shared
 * libraries and the work gate. Most text and time checks are tables of input and expected output,
 * while the calendar code is also compared with the C library over random instants. Two pieces of
 * state outlast a single call: the log sink, which its test puts back, and the loaded library
 * tables, which are kept per table type. The gate test uses real threads and short sleeps, so its
 * result depends on their overlapping.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <ctime>
#include <limits>
#include <optional>
#include <random>

#include "lib/base/context.h"
#include "lib/base/log.h"
#include "lib/base/result.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace oxvane {
namespace {

// Is tells kinds apart by identity and not by text, so Find and the test must refer to this same
// object.
const ErrorKind kErrThingNotFound{"thing not found"};

Result<int> Find(bool found) {
  if (!found) return Status::Of(kErrThingNotFound);
  return 7;
}

// The macro returns early with "get thing: " put before the message of Find, and keeps the kind.
// With found set, v is 7 and the result is OK.
Status Outer(bool found) {
  OX_ASSIGN_OR_RETURN_WRAP(int v, Find(found), "get thing");
  return v == 7 ? Status() : Status::Error("bad");
}

TEST(LogTest, EveryLineStaysOneLine) {
  std::vector<std::string> lines;
  log::SetSinkForTesting([&](std::string_view l) { lines.emplace_back(l); });
  // The nul case gives its length, 8, because a plain literal would end at the nul. Backslashes
  // already in the text are not escaped, so the escaped form cannot be turned back into the input
  // with certainty.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain text", "plain text"},
      {"ends with a line feed\n", "ends with a line feed"},
      {"GET /x\n2026/12/16 01:00:00 forged", "GET /x\\n2026/12/16 01:00:00 forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
      {std::string("nul\0byte", 8), "nul\\x00byte"},
      {"c1 \xc2\x85 and \xe2\x80\xa8 but \xc3\xa4 stays",
       "c1 \\xc2\\x85 and \\xe2\\x80\\xa8 but \xc3\xa4 stays"},
      {"C:\\path \"quoted\"", "C:\\path \"quoted\""},
  };
  for (const auto& c : cases) log::Line(c.in);
  // The sink refers to the local vector lines, so it must be gone before the test returns.
  log::SetSinkForTesting({});
  // Checked first, because the loop below indexes cases by the position in lines.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].want) << i;
}

TEST(StatusTest, WrappingKeepsKindAndPrefixesText) {
  Status s = Outer(false);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "get thing: thing not found");
  EXPECT_TRUE(s.Is(kErrThingNotFound));
  EXPECT_TRUE(Outer(true).ok());
  // Same text, different identity: not the sentinel.
  EXPECT_FALSE(Status::Error("thing not found").Is(kErrThingNotFound));
}

TEST(QuoteTest, MatchesGoQuoting) {
  // Valid printable UTF-8 stays as it is, a byte that is not valid UTF-8 becomes \xff, and the
  // valid but unprintable U+2028 is written by its code point.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "\"abc\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"tab\tnl\n", "\"tab\\tnl\\n\""},
      {std::string("\x01", 1), "\"\\x01\""},
      {"h\xc3\xa9llo", "\"h\xc3\xa9llo\""},
      {"\xff", "\"\\xff\""},
      {"\xe2\x80\xa8", "\"\\u2028\""},
      {"\x7f", "\"\\x7f\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << c.in;
}

TEST(Utf8Test, InvalidBytesBecomeReplacement) {
  EXPECT_EQ(ToValidUTF8("a\xffz"), "a\xef\xbf\xbdz");
  // A three-byte sequence cut off after two bytes gives two replacement characters, one for each
  // byte.
  EXPECT_EQ(ToValidUTF8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");
  EXPECT_TRUE(IsValidUTF8("\xf0\x9f\x98\x80"));
  EXPECT_FALSE(IsValidUTF8("\xed\xa0\x80"));  // surrogate
  EXPECT_FALSE(IsValidUTF8("\xc0\xaf"));      // overlong
}

TEST(TimeTest, StoredFormRoundTrips) {
  auto t = ParseRFC3339("2026-12-15T20:51:05Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatTimeUTC(*t), "2026-12-15T20:51:05Z");
  // 21:51:05.5 at +01:00 is 20:51:05.5 in UTC; the fraction is written without trailing zeros.
  auto z = ParseRFC3339("2026-12-15T21:51:05.5+01:00");
  ASSERT_TRUE(z);
  EXPECT_EQ(FormatRFC3339Nano(*z), "2026-12-15T20:51:05.5Z");
  EXPECT_FALSE(ParseRFC3339("2026-02-30T00:00:00Z"));
  EXPECT_FALSE(ParseRFC3339("yesterday"));
}

TEST(TimeTest, FormatsEveryInstantAsTheCalendarHasIt) {
  using std::chrono::nanoseconds;
  // Instants before 1970 must round down to the second: -1 ns is 23:59:59 plus 999999999 ns, not
  // 00:00:00 minus something. The last two rows are the ends of what 64-bit nanoseconds can hold.
  const struct {
    int64_t nanos;
    const char* want;
  } cases[] = {
      {0, "1970-01-01T00:00:00Z"},
      {-1, "1969-12-31T23:59:59.999999999Z"},
      {1, "1970-01-01T00:00:00.000000001Z"},
      {1709164800'120000000, "2024-02-29T00:00:00.12Z"},
      {951782400'000000000, "2000-02-29T00:00:00Z"},
      {-2208988800'500000000, "1899-12-31T23:59:59.5Z"},
      {std::numeric_limits<int64_t>::max(), "2262-04-11T23:47:16.854775807Z"},
      {std::numeric_limits<int64_t>::min(), "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRFC3339Nano(SystemTime(nanoseconds(c.nanos))), c.want) << c.nanos;
  }
  // Dropping the fraction also rounds down, so -1 ns falls in the last second of 1969.
  EXPECT_EQ(FormatTimeUTC(SystemTime(nanoseconds(-1))), "1969-12-31T23:59:59Z");
  // Times it cannot hold are not read as some other time.
  for (const char* far : {"9999-12-31T23:59:59Z", "0001-01-01T00:00:00Z", "2262-04-12T00:00:00Z",
                          "1677-09-21T00:12:43Z"}) {
    EXPECT_FALSE(ParseRFC3339(far)) << far;
  }
  // To the second they are read, and written back as they were.
  for (const char* far : {"9999-12-31T23:59:59", "0001-01-01T00:00:00", "0000-03-01T12:00:00"}) {
    std::optional<std::chrono::sys_seconds> secs = ParseRFC3339Seconds(std::string(far) + "Z");
    ASSERT_TRUE(secs) << far;
    EXPECT_EQ(FormatDateTimeSeconds(*secs), far);
  }
  // The upper limit is 23:47:16.85 and the lower one 00:12:43.15, so these two lie just inside,
  // while 00:12:43 above is already too early.
  EXPECT_TRUE(ParseRFC3339("2262-04-11T23:47:15Z"));
  EXPECT_TRUE(ParseRFC3339("1677-09-21T00:12:45Z"));

  // Against the C library's calendar, from one end of the range to the other.
  std::mt19937_64 rng(20261218);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t x = rng();
    // Within a second of either end, where parsing refuses the whole seconds.
    const SystemTime t{nanoseconds(static_cast<int64_t>(x) / 2)};
    // A floor, not a cast: a cast rounds towards zero and would put instants before 1970 in the
    // following second. It also keeps t - secs between 0 and 999999999 ns.
    const auto secs = std::chrono::floor<std::chrono::seconds>(t);
    const std::time_t tt = std::chrono::system_clock::to_time_t(secs);
    std::tm tm{};
    ASSERT_NE(gmtime_r(&tt, &tm), nullptr);
    char want[64];
    std::snprintf(want, sizeof want, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                  tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    const std::string got = FormatRFC3339Nano(t);
    // The first 19 characters are the date and time to the second, which is all that gmtime_r can
    // confirm; the round trip below checks the fraction.
    ASSERT_EQ(got.substr(0, 19), want) << static_cast<int64_t>(x);
    const int64_t nanos = (t - secs).count();
    const std::optional<SystemTime> back = ParseRFC3339(got);
    ASSERT_TRUE(back) << got;
    EXPECT_EQ(*back, t) << got;
    // Without a fraction the text is 19 characters and the Z, so length 20 must go with zero
    // nanoseconds and no other value.
    EXPECT_EQ(got.size() == 20, nanos == 0) << got;
  }
}

TEST(ContextTest, ChildFollowsParent) {
  Context parent = Context::Background().WithCancel();
  Context child = parent.WithTimeout(std::chrono::hours(1));
  EXPECT_FALSE(child.Done());
  // Nothing is written to the child: its Err walks up the parents and finds the flag there, well
  // before its own hour has passed.
  parent.Cancel();
  EXPECT_TRUE(child.Err().Is(kErrCanceled));
  // A negative timeout puts the deadline in the past, so the context is expired at once and the
  // test need not sleep.
  Context expired = Context::Background().WithTimeout(std::chrono::nanoseconds(-1));
  EXPECT_TRUE(expired.Err().Is(kErrDeadlineExceeded));
}

}  // namespace
}  // namespace oxvane

#include <chrono>
#include <vector>

#include "lib/base/random.h"

namespace oxvane {
namespace {
TEST(RandomTest, UuidIsVersion4Canonical) {
  std::string a = NewUUID(), b = NewUUID();
  ASSERT_EQ(a.size(), 36u);
  EXPECT_NE(a, b);
  // Character 14 is the version digit. Character 19 starts with the variant bits 10, which leaves
  // only 8, 9, a or b.
  EXPECT_EQ(a[14], '4');
  EXPECT_TRUE(a[19] == '8' || a[19] == '9' || a[19] == 'a' || a[19] == 'b');
  EXPECT_EQ(a[8], '-');
  EXPECT_EQ(a[23], '-');
}

// Keys of an import sort as they were drawn, within a batch and after every
// batch begun before, so a table ordered by them keeps the file's order.
TEST(RandomTest, TimeOrderedKeysSortInTheOrderDrawn) {
  std::vector<std::string> keys;
  for (int batch = 0; batch < 3; ++batch) {
    // A new generator for each batch, so the order must also hold from one generator to the next,
    // even within the same millisecond.
    TimeOrderedUUIDs ids;
    for (int i = 0; i < 20000; ++i) keys.push_back(ids.Next());
  }
  for (size_t i = 0; i < keys.size(); ++i) {
    const std::string& k = keys[i];
    ASSERT_EQ(k.size(), 36u);
    EXPECT_EQ(k[14], '7') << k;
    EXPECT_TRUE(k[19] == '8' || k[19] == '9' || k[19] == 'a' || k[19] == 'b') << k;
    if (i > 0) {
      // Strictly less, so a repeated key fails as well as one out of order.
      ASSERT_LT(keys[i - 1], k) << "key " << i;
    }
  }
  // The leading 48 bits are the time in milliseconds: about now.
  const auto now_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Characters 0 to 7 and 9 to 12, leaving out the hyphen at 8, are 12 hex digits or 48 bits. The
  // allowance below is one minute.
  const std::string hex = keys.front().substr(0, 8) + keys.front().substr(9, 4);
  EXPECT_NEAR(static_cast<double>(std::stoull(hex, nullptr, 16)), static_cast<double>(now_ms),
              60000.0);
}
}  // namespace
}  // namespace oxvane

#include <cstring>

#include "lib/base/shared_library.h"

namespace oxvane {
namespace {

struct LibcTable {
  decltype(&::strlen) strlen = nullptr;
};
// Results are kept per table type, so each outcome tested here needs a struct of its own; sharing
// LibcTable would return the table already loaded.
struct MissingFunctionTable {
  void (*missing)() = nullptr;
};
struct MissingLibraryTable {
  int unused = 0;
};

// Loaded once per table: the second call answers from the first, including
// what went wrong.
TEST(SharedLibraryTest, LoadsOnceAndSaysWhatIsMissing) {
  int resolves = 0;
  // Being static, the pointer can be used in the lambda without a capture.
  static int* counter = &resolves;
  auto libc = [](void* handle, LibcTable* t) {
    ++*counter;
    return ResolveSymbol(handle, "strlen", &t->strlen);
  };
  auto first = SharedLibrary<LibcTable>::Load("libc.so.6", libc);
  ASSERT_TRUE(first.ok()) << first.status().message();
  EXPECT_EQ((*first)->strlen("four"), 4u);
  auto second = SharedLibrary<LibcTable>::Load("libc.so.6", libc);
  ASSERT_TRUE(second.ok());
  EXPECT_EQ(*first, *second);
  // The callers of its functions get the same table without resolving again.
  EXPECT_EQ(&SharedLibrary<LibcTable>::Required("libc.so.6", libc), *first);
  EXPECT_EQ(resolves, 1);

  // The library opens but the function is absent, so the message names both.
  auto missing = SharedLibrary<MissingFunctionTable>::Load(
      "libc.so.6", [](void* handle, MissingFunctionTable* t) {
        return ResolveSymbol(handle, "oxvane_no_such_function", &t->missing);
      });
  EXPECT_EQ(missing.status().message(), "load libc.so.6: missing oxvane_no_such_function");

  // The resolver would succeed, so the failure can only come from opening the library.
  auto absent = SharedLibrary<MissingLibraryTable>::Load(
      "liboxvane-absent.so.0", [](void*, MissingLibraryTable*) { return Status(); });
  ASSERT_FALSE(absent.ok());
  // A prefix test: rfind from position 0 can match only at the start. The loader's own wording
  // after it is left open.
  EXPECT_EQ(absent.status().message().rfind("load liboxvane-absent.so.0: ", 0), 0u);
}

}  // namespace
}  // namespace oxvane

#include <atomic>
#include <thread>
#include <vector>

#include "lib/base/work_gate.h"

namespace oxvane {
namespace {
TEST(WorkGateTest, HoldsAtMostItsPlacesAndWaitersFollowTheirContext) {
  WorkGate gate(2);
  std::atomic<int> inside{0}, most{0}, done{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      Result<WorkGate::Pass> pass = gate.Enter(Context::Background());
      ASSERT_TRUE(pass.ok());
      int now = ++inside;
      // Raises most to now unless it is already as high. A failed exchange reloads seen, so the
      // loop compares again with the value another thread has just stored.
      for (int seen = most.load(); now > seen && !most.compare_exchange_weak(seen, now);) {
      }
      // Holding the place for a while makes the threads overlap; otherwise they might pass one by
      // one and most would stay at 1.
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Must come before pass is released at the end of the lambda, or the next thread could enter
      // and count a third one inside.
      --inside;
      ++done;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(most.load(), 2);

  // While both places are taken, a waiter whose context ends gives up.
  Result<WorkGate::Pass> a = gate.Enter(Context::Background());
  Result<WorkGate::Pass> b = gate.Enter(Context::Background());
  ASSERT_TRUE(a.ok() && b.ok());
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(30));
  EXPECT_TRUE(gate.Enter(ctx).status().Is(kErrDeadlineExceeded));
  Context cancelled = Context::Background().WithCancel();
  // Cancelled before Enter is called, so no second thread is needed to wake the waiter.
  cancelled.Cancel();
  EXPECT_TRUE(gate.Enter(cancelled).status().Is(kErrCanceled));
}
}  // namespace
}  // namespace oxvane
