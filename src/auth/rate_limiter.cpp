#include "auth/rate_limiter.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lib/base/strings.h"
#include "wire/write.h"

namespace oxvane::auth {
namespace {

using Clock = IPRateLimiter::Clock;

constexpr uint64_t kSweepEvery = 500;

// What is known of one address inside the window.
struct Entry {
  std::vector<Clock::time_point> hits;  // counted attempts, roughly in start order
  int64_t in_flight = 0;                // failures-only attempts not yet answered
};

// Keeps the times strictly after `cutoff`, in their order, in place.
void PruneBefore(std::vector<Clock::time_point>& times, Clock::time_point cutoff) {
  std::erase_if(times, [cutoff](Clock::time_point t) { return t <= cutoff; });
}

// Passes everything through and remembers the status (200 until one is set).
class StatusRecorder : public http::ResponseWriter {
 public:
  explicit StatusRecorder(http::ResponseWriter& w) : w_(w) {}
  http::Headers& Header() override { return w_.Header(); }
  void WriteHeader(int status) override {
    if (w_.Status() == 0) status_ = status;
    w_.WriteHeader(status);
  }
  void Write(std::string_view data) override { w_.Write(data); }
  void Flush() override { w_.Flush(); }
  int Status() const override { return w_.Status(); }
  int status() const { return status_; }

 private:
  http::ResponseWriter& w_;
  int status_ = 200;
};

}  // namespace

struct IPRateLimiter::State {
  // Set while the routes are built, before the first request, and only read
  // by requests: no lock. `config` reads the live settings under their own
  // synchronisation.
  int64_t limit;
  Clock::duration window;
  bool trust_proxy_headers;
  ConfigFunc config;
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

  std::mutex mu;
  std::unordered_map<std::string, Entry> hits;  // guarded by mu
  uint64_t seen = 0;                            // guarded by mu

  // Drops every time at or before `cutoff`, and the addresses left with nothing.
  void SweepLocked(Clock::time_point cutoff) {
    for (auto it = hits.begin(); it != hits.end();) {
      PruneBefore(it->second.hits, cutoff);
      if (it->second.hits.empty() && it->second.in_flight == 0) {
        it = hits.erase(it);
      } else {
        ++it;
      }
    }
  }
};

namespace {

using LimiterState = IPRateLimiter::State;

// Seconds until the earliest counted attempt leaves the window, rounded up in
// the way clients expect: whole seconds left plus one.
int64_t RetryAfterSeconds(const std::vector<Clock::time_point>& hits, Clock::duration window,
                          Clock::time_point t) {
  Clock::time_point earliest = *std::min_element(hits.begin(), hits.end());
  return std::chrono::duration_cast<std::chrono::seconds>(earliest + window - t).count() + 1;
}

// Which answers count: every attempt, the 4xx ones (failures-only mode), or
// only those of one status whatever the mode.
struct Counted {
  std::optional<int> status;
  bool Counts(bool failures_only, int answer) const {
    if (status) return answer == *status;
    return failures_only ? answer >= 400 && answer <= 499 : true;
  }
  bool AfterTheAnswer(bool failures_only) const { return status || failures_only; }
};

void Limit(LimiterState& s, const std::string& key, Counted counted, const http::Handler& next,
           http::Request& req, http::ResponseWriter& w) {
  Clock::time_point t = s.now();
  RateLimitConfig cfg = s.config ? s.config() : RateLimitConfig{s.limit, s.window, false};
  // A limit below one would refuse every address without a time to wait for.
  const size_t limit = static_cast<size_t>(std::max<int64_t>(cfg.limit, 1));
  const Clock::time_point cutoff = t - cfg.window;

  std::unique_lock<std::mutex> lock(s.mu);
  if (++s.seen % kSweepEvery == 0) s.SweepLocked(cutoff);
  Entry& entry = s.hits[key];
  PruneBefore(entry.hits, cutoff);

  if (entry.hits.size() + static_cast<size_t>(entry.in_flight) >= limit) {
    // Held back only by attempts still being served: those end soon.
    int64_t retry = entry.hits.size() >= limit ? RetryAfterSeconds(entry.hits, cfg.window, t) : 1;
    lock.unlock();
    w.Header().Set("Retry-After", std::to_string(retry));
    wire::WriteError(w, wire::kRateLimited,
                     "too many attempts from this address -- try again later");
    return;
  }

  if (!counted.AfterTheAnswer(cfg.failures_only)) {
    entry.hits.push_back(t);
    lock.unlock();
    next(req, w);
    return;
  }

  ++entry.in_flight;
  lock.unlock();
  StatusRecorder rec(w);
  bool failed = false;
  // Settles the provisional count however the handler ends.
  struct Settle {
    LimiterState& s;
    const std::string& key;
    Clock::time_point t;
    const bool& failed;
    ~Settle() {
      std::lock_guard<std::mutex> relock(s.mu);
      Entry& e = s.hits[key];
      --e.in_flight;
      if (failed) e.hits.push_back(t);
    }
  } settle{s, key, t, failed};
  next(req, rec);
  failed = counted.Counts(cfg.failures_only, rec.status());
}

}  // namespace

void IPRateLimiter::SetConfig(ConfigFunc config) { state_->config = std::move(config); }

void IPRateLimiter::SetClockForTesting(std::function<Clock::time_point()> now) {
  state_->now = std::move(now);
}

http::Handler IPRateLimiter::Middleware(http::Handler next) const {
  return [self = *this, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
    Limit(*self.state_, self.ClientIP(req), Counted{}, next, req, w);
  };
}

http::Middleware IPRateLimiter::GuessMiddleware(int counted_status) const {
  return [self = *this, counted_status](http::Handler next) -> http::Handler {
    return [self, counted_status, next = std::move(next)](http::Request& req,
                                                          http::ResponseWriter& w) {
      Limit(*self.state_, self.ClientIP(req), Counted{counted_status}, next, req, w);
    };
  };
}

http::Middleware IPRateLimiter::Middleware() const {
  return [self = *this](http::Handler next) { return self.Middleware(std::move(next)); };
}

std::string IPRateLimiter::ClientIP(const http::Request& req) const {
  return http::ClientAddress(req, state_->trust_proxy_headers);
}

IPRateLimiter NewIPRateLimiter(int64_t limit, IPRateLimiter::Clock::duration window,
                               bool trust_proxy_headers) {
  auto s = std::make_shared<IPRateLimiter::State>();
  s->limit = limit;
  s->window = window;
  s->trust_proxy_headers = trust_proxy_headers;
  return IPRateLimiter(std::move(s));
}

IPRateLimiter::ConfigFunc RateLimitConfigFromSettings(const security::Store* store) {
  return [store] {
    std::shared_ptr<const security::Settings> s = security::CurrentSettings(store);
    return RateLimitConfig{s->login_rate_limit, s->LoginRateWindow(), s->login_count_failures_only};
  };
}

}  // namespace oxvane::auth
