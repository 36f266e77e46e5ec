#pragma once

// The instance's security settings: one record of 21 values, validated, stored
// as one JSON text, and held live by a Store whose current record is replaced
// whole (readers never see a mixture of two records).

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/status.h"
#include "lib/json/json.h"
#include "lib/json/record.h"

namespace oxvane::security {

struct Settings {
  std::string frame_options = "sameorigin";
  bool csp_enabled = true;
  std::vector<std::string> csp_extra_sources;
  bool csp_allow_external_images = true;
  bool hsts_enabled = true;
  int64_t hsts_max_age_days = 180;
  bool hsts_include_subdomains = false;
  std::string referrer_policy = "same-origin";
  bool csrf_protection = true;
  int64_t max_body_mb = 10;
  int64_t login_rate_limit = 10;
  int64_t login_rate_window_minutes = 5;
  bool login_count_failures_only = true;
  int64_t session_duration_hours = 168;
  std::string secure_cookies = "auto";
  int64_t password_min_length = 10;
  int64_t api_token_max_age_days = 0;
  bool expose_version = false;
  bool detailed_errors = false;
  bool webhook_allow_private_targets = true;
  bool remote_allow_insecure_http = false;

  // Checks every value in a fixed order and fails with the first message that
  // applies; on success the extra sources are replaced by their trimmed,
  // non-empty entries. Nothing changes on failure.
  Status Validate();

  std::chrono::hours SessionDuration() const { return std::chrono::hours(session_duration_hours); }
  std::chrono::minutes LoginRateWindow() const {
    return std::chrono::minutes(login_rate_window_minutes);
  }
  size_t MaxBodyBytes() const { return static_cast<size_t>(max_body_mb) * 1048576u; }

  bool operator==(const Settings&) const = default;
};
// The JSON form, stored and answered: the 21 keys in the order above.
BOOST_DESCRIBE_STRUCT(Settings, (),
                      (frame_options, csp_enabled, csp_extra_sources, csp_allow_external_images,
                       hsts_enabled, hsts_max_age_days, hsts_include_subdomains, referrer_policy,
                       csrf_protection, max_body_mb, login_rate_limit, login_rate_window_minutes,
                       login_count_failures_only, session_duration_hours, secure_cookies,
                       password_min_length, api_token_max_age_days, expose_version, detailed_errors,
                       webhook_allow_private_targets, remote_allow_insecure_http))

// The built-in defaults with the login limit and window seeded from the
// environment (the window in whole minutes, rounded down, at least 1). Nothing is
// validated.
Settings Defaults(int64_t login_rate_limit, std::chrono::seconds login_rate_window);

// The JSON object of all 21 keys as a value (for comparisons and key lookups;
// the text form is json::Write(s), in the declared order).
json::Value ToJSON(const Settings& s);
// Reads `v` over `*s`: keys present replace values, absent keys keep them,
// unknown keys are ignored, null keeps a value (and empties the extra sources);
// a value of the wrong JSON type fails and leaves `*s` unchanged.
Status ReadJSON(const json::Value& v, Settings* s);

// The stored text merged over `defaults` and validated. An empty text gives the
// defaults; a text that cannot be read or fails validation gives the defaults and
// the failure, which the caller logs as a warning.
std::pair<Settings, Status> Merge(std::string_view stored, const Settings& defaults);

// The live record. Get and Set are safe from any thread without locks held by
// callers; a record once published is never written again. A Get after a Set
// has returned sees the new record, on every thread.
class Store {
 public:
  explicit Store(Settings initial);
  // Every request asks several times. Each thread answers from a handle of its
  // own on the current record, so the requests of many cores do not all count
  // references on one shared word; the handle keeps the record alive.
  std::shared_ptr<const Settings> Get() const;
  void Set(Settings s);

 private:
  mutable std::mutex mu_;
  std::shared_ptr<const Settings> cur_;  // guarded by mu_
  // Which record cur_ holds, unique in the process (over all stores); written
  // under mu_ with cur_, read without it to see whether a handle is current.
  std::atomic<uint64_t> generation_;
};

// The current settings of `store`, or the defaults (limit 10, window 5 minutes)
// when there is no store.
std::shared_ptr<const Settings> CurrentSettings(const Store* store);

}  // namespace oxvane::security
