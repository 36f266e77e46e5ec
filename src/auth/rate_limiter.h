#pragma once

// The login rate limiter: attempts per client address inside a sliding window,
// shared by the sign-in and first-run setup routes. Counts live only in memory.
//
// Over the limit, the answer is 429 rate_limited "too many attempts from this
// address -- try again later" with Retry-After in whole seconds. In
// failures-only mode an attempt counts when the wrapped handler answers 4xx;
// attempts still being served count provisionally, so parallel attempts cannot
// pass the limit together.
//
// Thread-safety: the middleware may serve any number of threads; the lock is
// never held while the wrapped handler runs. SetConfig and SetClockForTesting
// must be called before the first request. Copies of an IPRateLimiter share
// their counts.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "lib/http/http.h"
#include "security/settings.h"

namespace oxvane::auth {

struct RateLimitConfig {
  int64_t limit = 0;  // attempts per window; below 1 counts as 1
  std::chrono::steady_clock::duration window{};
  bool failures_only = false;  // count only answers of 400-499
};

class IPRateLimiter {
 public:
  using Clock = std::chrono::steady_clock;
  using ConfigFunc = std::function<RateLimitConfig()>;

  // Reads the configuration on every request; without it the fixed limit and
  // window apply and every attempt counts.
  void SetConfig(ConfigFunc config);
  void SetClockForTesting(std::function<Clock::time_point()> now);

  http::Middleware Middleware() const;
  http::Handler Middleware(http::Handler next) const;

  // The key of a request: with trusted proxy headers the first element of
  // X-Forwarded-For (trimmed, when not empty), else the host of the peer's
  // address (without brackets), or the whole address when it does not split.
  std::string ClientIP(const http::Request& req) const;

  struct State;

 private:
  friend IPRateLimiter NewIPRateLimiter(int64_t, Clock::duration, bool);
  explicit IPRateLimiter(std::shared_ptr<State> state) : state_(std::move(state)) {}

  std::shared_ptr<State> state_;
};

IPRateLimiter NewIPRateLimiter(int64_t limit, IPRateLimiter::Clock::duration window,
                               bool trust_proxy_headers);

// The live configuration from the security settings: login_rate_limit,
// login_rate_window_minutes and login_count_failures_only (defaults without a
// store). `store` must outlive the limiter.
IPRateLimiter::ConfigFunc RateLimitConfigFromSettings(const security::Store* store);

}  // namespace oxvane::auth
