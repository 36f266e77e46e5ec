/*
 * Exercises the limiter through its middleware: a handler with a chosen answer sits behind it, and
 * the checks read the status, the Retry-After header and how often the handler ran. The fixture's
 * limiter reads its settings and clock from fixture members, so a test changes either one between
 * attempts without sleeping. Separate tests cover the key derived from a request and, with real
 * threads on the real clock, attempts that overlap.
 */
#include "auth/rate_limiter.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/testing.h"
#include "wire/write.h"

namespace oxvane::auth {
namespace {

using namespace std::chrono_literals;
using Clock = IPRateLimiter::Clock;

// A limiter on a hand-moved clock, in front of a handler whose answer status
// each test chooses.
class LimiterTest : public ::testing::Test {
 protected:
  // Both lambdas read the members through `this`, so a later write to config_ or now_ takes effect
  // on the next attempt. Calling Use again swaps the settings but keeps the recorded attempts; a
  // test that wants a clean window must move the clock.
  void Use(RateLimitConfig cfg) {
    config_ = cfg;
    limiter_.SetConfig([this] { return config_; });
    limiter_.SetClockForTesting([this] { return now_; });
  }

  // Each call wraps a new handler, yet the counts carry over because they live in the limiter's
  // shared state.
  http::ResponseRecorder Attempt(int answer, std::string remote = "192.0.2.1:1234") {
    http::Handler h = limiter_.Middleware([answer, this](http::Request&, http::ResponseWriter& w) {
      ++served_;
      if (answer == 200) {
        w.Write("{}");  // status only implied
      } else {
        wire::WriteError(w, answer, "x", "x");
      }
    });
    http::Request req = http::MakeRequest("POST", "/api/v1/auth/login");
    req.remote_addr = std::move(remote);
    http::ResponseRecorder rec;
    h(req, rec);
    return rec;
  }

  RateLimitConfig config_;
  Clock::time_point now_ = Clock::time_point() + 1000h;
  IPRateLimiter limiter_ = NewIPRateLimiter(10, 5min, false);
  // Handler runs; a refused attempt leaves it unchanged.
  int served_ = 0;
};

TEST_F(LimiterTest, FailuresOnlyCountsFourHundreds) {
  Use({3, 1min, true});
  // The 401, 400 and 409 count, at 0, 2 and 5 s. The third comes last, so the limit of 3 refuses
  // nothing inside the loop.
  for (int answer : {401, 200, 400, 500, 302, 409}) {
    EXPECT_EQ(Attempt(answer).code(), answer);
    now_ += 1s;
  }
  http::ResponseRecorder rec = Attempt(401);
  EXPECT_EQ(rec.code(), 429);
  EXPECT_EQ(rec.body(),
            "{\"error\":{\"code\":\"rate_limited\",\"message\":\"too many attempts from this "
            "address -- try again later\"}}\n");
  // The first failure was 6 s ago: 54 s left.
  EXPECT_EQ(rec.headers().Get("Retry-After"), "55");
  EXPECT_EQ(served_, 6) << "a refused attempt never reaches the handler";

  EXPECT_EQ(Attempt(401, "198.51.100.7:99").code(), 401) << "other addresses have their own count";
}

TEST_F(LimiterTest, CountingEveryAttempt) {
  Use({3, 1min, false});
  // In this mode successes use up the limit too.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Attempt(200).code(), 200);
  EXPECT_EQ(Attempt(200).code(), 429);
  EXPECT_EQ(served_, 3);
}

TEST_F(LimiterTest, RetryAfterAndExclusiveCutoff) {
  struct Case {
    Clock::duration left;  // until the earliest attempt leaves the window
    // Whole seconds are truncated, then one is added: 12.3 s gives 12 + 1 = 13, as does 12 s
    // exactly, and 0.2 s gives 0 + 1 = 1. With 60 s left the clock has not moved at all.
    std::string want;
  } cases[] = {{12300ms, "13"}, {12s, "13"}, {200ms, "1"}, {60s, "61"}};
  for (const Case& c : cases) {
    Use({1, 1min, false});
    now_ += 2min;  // a fresh window
    ASSERT_EQ(Attempt(200).code(), 200);
    now_ += 1min - c.left;
    http::ResponseRecorder rec = Attempt(200);
    EXPECT_EQ(rec.code(), 429);
    EXPECT_EQ(rec.headers().Get("Retry-After"), c.want);
  }
  now_ += 2min;
  ASSERT_EQ(Attempt(200).code(), 200);
  // The cutoff now equals the recorded time, and pruning drops times at or before the cutoff.
  now_ += 1min;  // exactly one window later: no longer counted
  EXPECT_EQ(Attempt(200).code(), 200);
}

TEST_F(LimiterTest, ConfigurationIsReadOnEveryAttempt) {
  Use({5, 1min, true});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Attempt(401).code(), 401);
  // Three failures are on record, so a limit of 3 refuses the next. That refusal is not recorded,
  // which leaves room for exactly one more once the limit is 4.
  config_.limit = 3;
  EXPECT_EQ(Attempt(401).code(), 429) << "recorded attempts are kept";
  config_.limit = 4;
  EXPECT_EQ(Attempt(401).code(), 401);
  EXPECT_EQ(Attempt(401).code(), 429);
}

TEST_F(LimiterTest, LimitBelowOneActsAsOne) {
  for (int64_t limit : {0, -5}) {
    Use({limit, 1min, false});
    // Outlasts the one-minute window, so the attempt recorded for the previous limit no longer
    // counts.
    now_ += 2min;
    EXPECT_EQ(Attempt(200).code(), 200) << limit;
    http::ResponseRecorder rec = Attempt(200);
    EXPECT_EQ(rec.code(), 429) << limit;
    // Both attempts happen at the same instant, so the full 60 s remain, plus one.
    EXPECT_EQ(rec.headers().Get("Retry-After"), "61");
  }
}

TEST_F(LimiterTest, FixedValuesWithoutConfiguration) {
  limiter_ = NewIPRateLimiter(2, 1min, false);
  // The new limiter has its own state, so the clock must be set again. SetConfig is left out on
  // purpose: the constructor's limit of 2 then applies.
  limiter_.SetClockForTesting([this] { return now_; });
  EXPECT_EQ(Attempt(200).code(), 200);
  EXPECT_EQ(Attempt(401).code(), 401);
  EXPECT_EQ(Attempt(401).code(), 429) << "every attempt counts";
}

// The two handlers are wrapped separately but share one limiter, and no request sets its own
// address. One 401 from the first and one 409 from the second therefore fill the limit of 2
// together.
TEST_F(LimiterTest, RoutesSharingALimiterShareTheCount) {
  Use({2, 1min, true});
  http::Handler login = limiter_.Middleware()(
      [](http::Request&, http::ResponseWriter& w) { wire::WriteError(w, 401, "a", "a"); });
  http::Handler setup = limiter_.Middleware()(
      [](http::Request&, http::ResponseWriter& w) { wire::WriteError(w, 409, "b", "b"); });
  int codes[3];
  int i = 0;
  for (const http::Handler* h : {&login, &setup, &login}) {
    http::Request req = http::MakeRequest("POST", "/x");
    http::ResponseRecorder rec;
    (*h)(req, rec);
    codes[i++] = rec.code();
  }
  EXPECT_EQ(codes[0], 401);
  EXPECT_EQ(codes[1], 409);
  EXPECT_EQ(codes[2], 429);
}

TEST(ClientIPTest, Keys) {
  struct Case {
    bool trust;
    std::string xff;  // "" for no header
    std::string remote;
    std::string want;
  } cases[] = {
      {true, "203.0.113.5 ,  198.51.100.1", "192.0.2.1:1234", "203.0.113.5"},
      {true, "  , 198.51.100.1", "192.0.2.1:1234", "192.0.2.1"},
      {false, "203.0.113.5", "192.0.2.1:1234", "192.0.2.1"},
      {true, "", "[2001:db8::1]:443", "2001:db8::1"},
      {false, "", "2001:db8::1", "2001:db8::1"},
      {false, "", "no-port", "no-port"},
      {false, "", "@unix", "@unix"},
  };
  // With trust off the header is ignored. The last three addresses do not split into host and
  // port, so each is used whole as the key.
  for (const Case& c : cases) {
    IPRateLimiter l = NewIPRateLimiter(10, 5min, c.trust);
    http::Request req = http::MakeRequest("POST", "/x");
    if (!c.xff.empty()) req.headers.Set("X-Forwarded-For", c.xff);
    req.remote_addr = c.remote;
    EXPECT_EQ(l.ClientIP(req), c.want) << c.xff << " / " << c.remote;
  }
}

// Parallel wrong passwords must not pass the limit together while the first
// ones are still being answered.
TEST(LimiterConcurrencyTest, ParallelFailuresStayWithinTheLimit) {
  IPRateLimiter limiter = NewIPRateLimiter(10, 5min, false);
  // Replaces the constructor's limit of 10 with 5. The window is far longer than the test runs, so
  // nothing expires on the real clock.
  limiter.SetConfig([] { return RateLimitConfig{5, 5min, true}; });
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  http::Handler h = limiter.Middleware([&served](http::Request&, http::ResponseWriter& w) {
    ++served;
    // Keeps the first attempts in flight while the other threads arrive, so those meet the
    // provisional count rather than recorded failures.
    std::this_thread::sleep_for(50ms);
    wire::WriteError(w, 401, "invalid_credentials", "invalid email or password");
  });
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i) {
    threads.emplace_back([&] {
      http::Request req = http::MakeRequest("POST", "/api/v1/auth/login");
      http::ResponseRecorder rec;
      h(req, rec);
      if (rec.code() == 429) ++refused;
    });
  }
  // The threads use the handler and counters by reference, so they must end before the totals are
  // read.
  for (std::thread& t : threads) t.join();
  EXPECT_LE(served.load(), 5);
  EXPECT_EQ(served.load() + refused.load(), 20);

  // Once answered, the five failures are what counts.
  http::Request req = http::MakeRequest("POST", "/api/v1/auth/login");
  http::ResponseRecorder rec;
  h(req, rec);
  EXPECT_EQ(rec.code(), 429);
  // A wait of 1 is what a refusal gives when attempts in flight hold it back; recorded failures
  // give nearly the whole five minutes.
  EXPECT_NE(rec.headers().Get("Retry-After"), "1");
}

}  // namespace
}  // namespace oxvane::auth
