/*
 * Turns stored JSON text into a checked security record and gives readers the live one. Merge
 * parses the text, ReadJSON lays its keys over a copy of the defaults, and Validate checks the
 * result, so a failure along the way falls back to the untouched defaults. Store pairs the current
 * record with a generation number, which Get compares with a per-thread handle so that repeated
 * reads skip the mutex. Store::Set does not validate, so a caller that relies on the ranges has to
 * run Validate first.
 */
#include "security/settings.h"

#include "lib/base/strings.h"

#include <algorithm>
#include <array>

namespace oxvane::security {
namespace {

// Validate spells these values out again in its message, so a new entry has to be added in both
// places.
constexpr std::array<std::string_view, 3> kFrameOptions = {"deny", "sameorigin", "off"};
constexpr std::array<std::string_view, 4> kReferrerPolicies = {
    "no-referrer", "same-origin", "strict-origin", "strict-origin-when-cross-origin"};
constexpr std::array<std::string_view, 2> kSecureCookieModes = {"auto", "always"};

// The comparison is exact and case-sensitive: "DENY" does not match "deny".
template <size_t N>
bool OneOf(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// Expects an entry that is already trimmed. In a CSP header a space separates sources and ';' ends
// a directive, so an entry holding either would read as more than one source. Schemes match in
// lower case only, and bare "https:" passes while bare "http:" does not.
bool ValidOrigin(std::string_view e) {
  if (e.find_first_of(" ;,'\"\n\r") != std::string_view::npos) return false;
  return StartsWith(e, "https://") || StartsWith(e, "http://") || e == "https:" || e == "data:" ||
         e == "blob:";
}

// Reads one key of `obj` into `*out` with the type check of the JSON form.
Status ReadBool(const json::Object& obj, std::string_view key, bool* out) {
  auto it = obj.find(key);
  // An absent key and a null both succeed without touching `*out`, so the value the caller put
  // there stands.
  if (it == obj.end() || it->value().is_null()) return Status();
  if (!it->value().is_bool()) return Errorf("json: cannot read {} as bool", key);
  *out = it->value().get_bool();
  return Status();
}

Status ReadInt(const json::Object& obj, std::string_view key, int64_t* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return Status();
  const json::Value& v = it->value();
  // The unsigned branch is bounded by INT64_MAX so that the cast cannot wrap: 9223372036854775808
  // fails instead of turning negative. A fraction such as 5.5 fails too.
  if (v.is_int64()) {
    *out = v.get_int64();
  } else if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(INT64_MAX)) {
    *out = static_cast<int64_t>(v.get_uint64());
  } else {
    return Errorf("json: cannot read {} as integer", key);
  }
  return Status();
}

Status ReadText(const json::Object& obj, std::string_view key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->value().is_null()) return Status();
  if (!it->value().is_string()) return Errorf("json: cannot read {} as string", key);
  *out = std::string(it->value().get_string());
  return Status();
}

Status ReadList(const json::Object& obj, std::string_view key, std::vector<std::string>* out) {
  auto it = obj.find(key);
  if (it == obj.end()) return Status();
  // Unlike the scalar readers, null here is a value of its own: it empties the list, while an
  // absent key keeps it.
  if (it->value().is_null()) {
    out->clear();
    return Status();
  }
  if (!it->value().is_array()) return Errorf("json: cannot read {} as list", key);
  // Collected apart from `*out`, so a bad entry late in the array leaves the caller's list whole.
  std::vector<std::string> list;
  for (const auto& e : it->value().get_array()) {
    if (!e.is_string()) return Errorf("json: cannot read {} entry as string", key);
    list.emplace_back(e.get_string());
  }
  *out = std::move(list);
  return Status();
}

}  // namespace

Status Settings::Validate() {
  if (!OneOf(kFrameOptions, frame_options)) {
    return Status::Error("frame_options must be deny, sameorigin or off");
  }
  if (!OneOf(kReferrerPolicies, referrer_policy)) {
    return Status::Error("referrer_policy is not supported");
  }
  if (!OneOf(kSecureCookieModes, secure_cookies)) {
    return Status::Error("secure_cookies must be auto or always");
  }
  // Rows are checked from top to bottom and both bounds are inclusive: 730 days pass, 731 fail. A
  // new numeric setting goes unchecked until it has a row here.
  struct Range {
    int64_t value, lo, hi;
    const char* message;
  } ranges[] = {
      {hsts_max_age_days, 1, 730, "hsts_max_age_days must be between 1 and 730"},
      {max_body_mb, 1, 1024, "max_body_mb must be between 1 and 1024"},
      {login_rate_limit, 3, 1000, "login_rate_limit must be between 3 and 1000"},
      {login_rate_window_minutes, 1, 1440, "login_rate_window_minutes must be between 1 and 1440"},
      {session_duration_hours, 1, 2160, "session_duration_hours must be between 1 and 2160"},
      {password_min_length, 8, 72, "password_min_length must be between 8 and 72"},
      {api_token_max_age_days, 0, 3650, "api_token_max_age_days must be between 0 and 3650"},
  };
  for (const auto& r : ranges) {
    if (r.value < r.lo || r.value > r.hi) return Status::Error(r.message);
  }
  std::vector<std::string> cleaned;
  for (const auto& raw : csp_extra_sources) {
    std::string_view e = TrimSpace(raw);
    // Blank entries are dropped without an error, so an empty line in a list does not block saving
    // it.
    if (e.empty()) continue;
    if (!ValidOrigin(e)) {
      return Status::Error("csp_extra_sources: " + Quote(e) +
                           " is not a valid origin (e.g. https://cdn.example.com)");
    }
    cleaned.emplace_back(e);
  }
  // This is the one write to the record, and it comes after the last check that can fail.
  csp_extra_sources = std::move(cleaned);
  return Status();
}

Settings Defaults(int64_t login_rate_limit, std::chrono::seconds login_rate_window) {
  Settings s;
  s.login_rate_limit = login_rate_limit;
  // The cast cuts toward zero: 3599 s gives 59 and 90 s gives 1. Both 30 s and -5 s give 0, which
  // the next line lifts to 1.
  int64_t minutes = std::chrono::duration_cast<std::chrono::minutes>(login_rate_window).count();
  s.login_rate_window_minutes = std::max<int64_t>(minutes, 1);
  return s;
}

json::Value ToJSON(const Settings& s) {
  // Going through the text gives the value the same keys as the stored form. A failed parse yields
  // a default-constructed value, not an error.
  Result<json::Value> v = json::Parse(json::Write(s));
  return v.ok() ? std::move(*v) : json::Value();
}

Status ReadJSON(const json::Value& v, Settings* out) {
  if (v.is_null()) return Status();
  if (!v.is_object()) return Status::Error("json: security settings must be an object");
  const json::Object& o = v.get_object();
  // Reads go into a copy because each line below may return early; `*out` is assigned only once
  // all keys were read. Ranges are not checked here.
  Settings s = *out;
  OX_RETURN_IF_ERROR(ReadText(o, "frame_options", &s.frame_options));
  OX_RETURN_IF_ERROR(ReadBool(o, "csp_enabled", &s.csp_enabled));
  OX_RETURN_IF_ERROR(ReadList(o, "csp_extra_sources", &s.csp_extra_sources));
  OX_RETURN_IF_ERROR(ReadBool(o, "csp_allow_external_images", &s.csp_allow_external_images));
  OX_RETURN_IF_ERROR(ReadBool(o, "hsts_enabled", &s.hsts_enabled));
  OX_RETURN_IF_ERROR(ReadInt(o, "hsts_max_age_days", &s.hsts_max_age_days));
  OX_RETURN_IF_ERROR(ReadBool(o, "hsts_include_subdomains", &s.hsts_include_subdomains));
  OX_RETURN_IF_ERROR(ReadText(o, "referrer_policy", &s.referrer_policy));
  OX_RETURN_IF_ERROR(ReadBool(o, "csrf_protection", &s.csrf_protection));
  OX_RETURN_IF_ERROR(ReadInt(o, "max_body_mb", &s.max_body_mb));
  OX_RETURN_IF_ERROR(ReadInt(o, "login_rate_limit", &s.login_rate_limit));
  OX_RETURN_IF_ERROR(ReadInt(o, "login_rate_window_minutes", &s.login_rate_window_minutes));
  OX_RETURN_IF_ERROR(ReadBool(o, "login_count_failures_only", &s.login_count_failures_only));
  OX_RETURN_IF_ERROR(ReadInt(o, "session_duration_hours", &s.session_duration_hours));
  OX_RETURN_IF_ERROR(ReadText(o, "secure_cookies", &s.secure_cookies));
  OX_RETURN_IF_ERROR(ReadInt(o, "password_min_length", &s.password_min_length));
  OX_RETURN_IF_ERROR(ReadInt(o, "api_token_max_age_days", &s.api_token_max_age_days));
  OX_RETURN_IF_ERROR(ReadBool(o, "expose_version", &s.expose_version));
  OX_RETURN_IF_ERROR(ReadBool(o, "detailed_errors", &s.detailed_errors));
  OX_RETURN_IF_ERROR(
      ReadBool(o, "webhook_allow_private_targets", &s.webhook_allow_private_targets));
  OX_RETURN_IF_ERROR(ReadBool(o, "remote_allow_insecure_http", &s.remote_allow_insecure_http));
  *out = std::move(s);
  return Status();
}

std::pair<Settings, Status> Merge(std::string_view stored, const Settings& defaults) {
  // Returns before Validate, so the defaults come back unchecked; the text "{}" does run them
  // through it.
  if (stored.empty()) return {defaults, Status()};
  auto parsed = json::Parse(stored);
  if (!parsed.ok()) return {defaults, parsed.status()};
  Settings s = defaults;
  Status st = ReadJSON(*parsed, &s);
  if (!st.ok()) return {defaults, st};
  st = s.Validate();
  if (!st.ok()) return {defaults, st};
  return {std::move(s), Status()};
}

namespace {
// Shared by all stores, so no two of them carry the same generation. Numbers given out start at 1,
// which leaves 0 to mean a handle that was never filled.
std::atomic<uint64_t> last_generation{0};
}  // namespace

Store::Store(Settings initial)
    : cur_(std::make_shared<const Settings>(std::move(initial))),
      generation_(last_generation.fetch_add(1) + 1) {}

void Store::Set(Settings s) {
  // Allocated before locking, to keep the critical section short.
  auto next = std::make_shared<const Settings>(std::move(s));
  std::lock_guard lock(mu_);
  cur_ = std::move(next);
  // Stored while `mu_` is held, so a reader under the lock finds record and number matching. The
  // release pairs with the acquire load in Get.
  generation_.store(last_generation.fetch_add(1) + 1, std::memory_order_release);
}

std::shared_ptr<const Settings> Store::Get() const {
  struct Handle {
    uint64_t generation = 0;
    std::shared_ptr<const Settings> settings;
  };
  // One handle per thread serves all stores: a thread that alternates between two of them reloads
  // at each switch.
  thread_local Handle handle;
  if (handle.generation != generation_.load(std::memory_order_acquire)) {
    std::shared_ptr<const Settings> shared;
    uint64_t generation;
    {
      // Record and number are copied under one lock, so a Set running at the same time cannot pair
      // the old record with the new number. The mutex gives the ordering, hence the relaxed load.
      std::lock_guard lock(mu_);
      shared = cur_;
      generation = generation_.load(std::memory_order_relaxed);
    }
    // Taken first, because the next statement moves `shared` into the deleter.
    const Settings* record = shared.get();
    // A count of this thread's own, whose end lets go of the shared one.
    handle.settings =
        std::shared_ptr<const Settings>(record, [keep = std::move(shared)](const Settings*) {});
    handle.generation = generation;
  }
  return handle.settings;
}

std::shared_ptr<const Settings> CurrentSettings(const Store* store) {
  if (store != nullptr) return store->Get();
  // Built once, on the first call without a store, and shared by later calls.
  static const auto kDefaults =
      std::make_shared<const Settings>(Defaults(10, std::chrono::minutes(5)));
  return kDefaults;
}

}  // namespace oxvane::security
