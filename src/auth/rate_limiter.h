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
  // The same limit and counts for a route where only one answer is a guess
  // (a wrong current password): only answers of `counted_status` count,
  // whatever the failures-only setting; over the limit it answers 429 too.
  http::Middleware GuessMiddleware(int counted_status) const;

  // The key of a request: with trusted proxy headers the last element of the
  // last X-Forwarded-For line (trimmed, when not empty), else the host of the
  // peer's address (without brackets), or the whole address when it does not
  // split.
  //
  // Only the last element is the proxy's own word: whatever comes before it
  // arrived from the client and may be forged. Behind several proxies, the
  // last element is the address the proxy next to this server saw, so that
  // proxy must put the real client there: have it replace the header with the
  // client address it determined (nginx: real_ip_header X-Forwarded-For and
  // set_real_ip_from for the outer proxies, then proxy_set_header
  // X-Forwarded-For $remote_addr), or all clients behind the outer proxy
  // share one count.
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
