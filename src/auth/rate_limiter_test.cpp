#include "auth/rate_limiter.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/http/server.h"
#include "lib/http/testing.h"
#include "testing/http_client.h"
#include "wire/write.h"

namespace oxvane::auth {
namespace {

using namespace std::chrono_literals;
using Clock = IPRateLimiter::Clock;

// A limiter on a hand-moved clock, in front of a handler whose answer status
// each test chooses.
class LimiterTest : public ::testing::Test {
 protected:
  void Use(RateLimitConfig cfg) {
    config_ = cfg;
    limiter_.SetConfig([this] { return config_; });
    limiter_.SetClockForTesting([this] { return now_; });
  }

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
  int served_ = 0;
};

TEST_F(LimiterTest, FailuresOnlyCountsFourHundreds) {
  Use({3, 1min, true});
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
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Attempt(200).code(), 200);
  EXPECT_EQ(Attempt(200).code(), 429);
  EXPECT_EQ(served_, 3);
}

TEST_F(LimiterTest, RetryAfterAndExclusiveCutoff) {
  struct Case {
    Clock::duration left;  // until the earliest attempt leaves the window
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
  now_ += 1min;  // exactly one window later: no longer counted
  EXPECT_EQ(Attempt(200).code(), 200);
}

TEST_F(LimiterTest, ConfigurationIsReadOnEveryAttempt) {
  Use({5, 1min, true});
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Attempt(401).code(), 401);
  config_.limit = 3;
  EXPECT_EQ(Attempt(401).code(), 429) << "recorded attempts are kept";
  config_.limit = 4;
  EXPECT_EQ(Attempt(401).code(), 401);
  EXPECT_EQ(Attempt(401).code(), 429);
}

TEST_F(LimiterTest, LimitBelowOneActsAsOne) {
  for (int64_t limit : {0, -5}) {
    Use({limit, 1min, false});
    now_ += 2min;
    EXPECT_EQ(Attempt(200).code(), 200) << limit;
    http::ResponseRecorder rec = Attempt(200);
    EXPECT_EQ(rec.code(), 429) << limit;
    EXPECT_EQ(rec.headers().Get("Retry-After"), "61");
  }
}

TEST_F(LimiterTest, FixedValuesWithoutConfiguration) {
  limiter_ = NewIPRateLimiter(2, 1min, false);
  limiter_.SetClockForTesting([this] { return now_; });
  EXPECT_EQ(Attempt(200).code(), 200);
  EXPECT_EQ(Attempt(401).code(), 401);
  EXPECT_EQ(Attempt(401).code(), 429) << "every attempt counts";
}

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

TEST_F(LimiterTest, GuessRoutesCountOnlyTheirOneAnswerInTheSharedCount) {
  for (bool failures_only : {true, false}) {
    SCOPED_TRACE(failures_only);
    limiter_ = NewIPRateLimiter(10, 5min, false);
    Use({3, 1min, failures_only});
    http::Handler change =
        limiter_.GuessMiddleware(401)([this](http::Request& req, http::ResponseWriter& w) {
          int answer = std::stoi(req.Query("answer"));
          if (answer == 200) {
            w.Write("{}");
          } else {
            wire::WriteError(w, answer, "x", "x");
          }
        });
    auto change_answering = [&](int answer) {
      http::Request req = http::MakeRequest(
          "PUT", "/api/v1/auth/users/u/password?answer=" + std::to_string(answer));
      http::ResponseRecorder rec;
      change(req, rec);
      return rec.code();
    };
    // Successes and other refusals of the password change never count.
    for (int answer : {200, 400, 403, 200}) EXPECT_EQ(change_answering(answer), answer);
    EXPECT_EQ(change_answering(401), 401);
    EXPECT_EQ(change_answering(401), 401);
    // One failed sign-in completes the count of three for the address...
    EXPECT_EQ(Attempt(401).code(), 401);
    // ...after which both routes refuse it.
    EXPECT_EQ(change_answering(200), 429);
    EXPECT_EQ(Attempt(200).code(), 429);
  }
}

TEST(ClientIPTest, Keys) {
  struct Case {
    bool trust;
    std::string xff;  // "" for no header
    std::string remote;
    std::string want;
  } cases[] = {
      // The proxy appends the address it saw; what comes before is the client's.
      {true, "203.0.113.5 ,  198.51.100.1 ", "192.0.2.1:1234", "198.51.100.1"},
      {true, "198.51.100.1", "192.0.2.1:1234", "198.51.100.1"},
      {true, "198.51.100.1 ,  ", "192.0.2.1:1234", "192.0.2.1"},
      {true, "  ", "192.0.2.1:1234", "192.0.2.1"},
      {false, "203.0.113.5", "192.0.2.1:1234", "192.0.2.1"},
      {true, "", "[2001:db8::1]:443", "2001:db8::1"},
      {false, "", "2001:db8::1", "2001:db8::1"},
      {false, "", "no-port", "no-port"},
      {false, "", "@unix", "@unix"},
  };
  for (const Case& c : cases) {
    IPRateLimiter l = NewIPRateLimiter(10, 5min, c.trust);
    http::Request req = http::MakeRequest("POST", "/x");
    if (!c.xff.empty()) req.headers.Set("X-Forwarded-For", c.xff);
    req.remote_addr = c.remote;
    EXPECT_EQ(l.ClientIP(req), c.want) << c.xff << " / " << c.remote;
  }
}

TEST(ClientIPTest, OnlyTheLastLineOfSeveralCounts) {
  IPRateLimiter l = NewIPRateLimiter(10, 5min, true);
  http::Request req = http::MakeRequest("POST", "/x");
  req.headers.Add("X-Forwarded-For", "198.51.100.9");
  req.headers.Add("X-Forwarded-For", "203.0.113.5, 198.51.100.1");
  EXPECT_EQ(l.ClientIP(req), "198.51.100.1");
}

// The limiter in front of a sign-in-like handler on a real listener: the body
// "right" signs in, any other body fails with 401, an unreadable one with 400.
class LimiterServerTest : public ::testing::Test {
 protected:
  void Start(RateLimitConfig cfg, bool trust_proxy_headers) {
    limiter_ = NewIPRateLimiter(10, 5min, trust_proxy_headers);
    limiter_.SetConfig([cfg] { return cfg; });
    http::ServerOptions opts;
    opts.body_read_timeout = 300ms;
    opts.body_timeout = 600ms;
    server_ = std::make_unique<http::Server>(
        limiter_.Middleware([](http::Request& req, http::ResponseWriter& w) {
          auto body = req.ReadBody(1024);
          if (!body.ok()) {
            wire::WriteError(w, 400, "invalid_body", "request body is not valid JSON");
          } else if (*body == "right") {
            w.Write("{}");
          } else {
            wire::WriteError(w, 401, "invalid_credentials", "email or password is incorrect");
          }
        }),
        opts);
    ASSERT_TRUE(server_->Listen("127.0.0.1", 0).ok());
    thread_ = std::thread([this] { (void)server_->Serve(); });
  }
  void TearDown() override {
    if (server_) server_->Shutdown();
    if (thread_.joinable()) thread_.join();
  }
  testing::HttpClient Connect() {
    auto c = testing::HttpClient::Connect(server_->port());
    EXPECT_TRUE(c.ok());
    return std::move(*c);
  }
  int Login(std::string_view body, const std::vector<std::string>& headers = {}) {
    testing::HttpClient c = Connect();
    auto r = c.Do("POST", "/api/v1/auth/login", body, headers);
    return r.ok() ? r->status : -1;
  }

  IPRateLimiter limiter_ = NewIPRateLimiter(10, 5min, false);
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

TEST_F(LimiterServerTest, StalledOrAbandonedAttemptsAreSettledWhenTheirRequestEnds) {
  for (bool abandon : {false, true}) {
    SCOPED_TRACE(abandon ? "client gone" : "stalled body");
    Start({3, 1s, true}, false);
    std::vector<testing::HttpClient> stalled;
    for (int i = 0; i < 3; ++i) {
      stalled.push_back(Connect());
      ASSERT_TRUE(stalled.back()
                      .SendRaw("POST /api/v1/auth/login HTTP/1.1\r\nHost: x\r\n"
                               "Content-Length: 100\r\n\r\n{\"email\":")
                      .ok());
    }
    std::this_thread::sleep_for(100ms);
    // While they hang, they hold the address's attempts.
    EXPECT_EQ(Login("right"), 429);
    if (abandon) stalled.clear();
    // They end by deadline or disconnect, count as the failures they were, and
    // leave the window like any other.
    auto until = Clock::now() + 5s;
    int status = 0;
    while (Clock::now() < until && (status = Login("right")) != 200) {
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(status, 200);
    TearDown();
  }
}

TEST_F(LimiterServerTest, ForgedForwardedForEntriesDoNotEscapeTheLimit) {
  Start({5, 5min, true}, true);
  std::vector<int> codes;
  for (int i = 0; i < 30; ++i) {
    codes.push_back(
        Login("wrong", {"X-Forwarded-For: 10.0.0." + std::to_string(i) + ", 198.51.100.7"}));
  }
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 401), 5);
  EXPECT_EQ(std::count(codes.begin(), codes.end(), 429), 25);
  // Another client behind the same proxy has its own count.
  EXPECT_EQ(Login("right", {"X-Forwarded-For: 198.51.100.8"}), 200);
}

// Parallel wrong passwords must not pass the limit together while the first
// ones are still being answered.
TEST(LimiterConcurrencyTest, ParallelFailuresStayWithinTheLimit) {
  IPRateLimiter limiter = NewIPRateLimiter(10, 5min, false);
  limiter.SetConfig([] { return RateLimitConfig{5, 5min, true}; });
  std::atomic<int> served{0};
  std::atomic<int> refused{0};
  http::Handler h = limiter.Middleware([&served](http::Request&, http::ResponseWriter& w) {
    ++served;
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
  for (std::thread& t : threads) t.join();
  EXPECT_LE(served.load(), 5);
  EXPECT_EQ(served.load() + refused.load(), 20);

  // Once answered, the five failures are what counts.
  http::Request req = http::MakeRequest("POST", "/api/v1/auth/login");
  http::ResponseRecorder rec;
  h(req, rec);
  EXPECT_EQ(rec.code(), 429);
  EXPECT_NE(rec.headers().Get("Retry-After"), "1");
}

}  // namespace
}  // namespace oxvane::auth
