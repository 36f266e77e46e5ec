/*
 * Installs the demo data and the handbook and looks after the temporary API token that demo
 * seeding needs. InstallDemo stores a fresh token, hands it to the seeder with the API handler,
 * and has a scope guard delete it on every return after that. SetHandler must have run first. The
 * handler is copied out under the mutex, so the lock is not held during seeding.
 */
#include "provisioning/installer.h"

#include <thread>

#include "auth/token.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/time.h"

namespace oxvane::provisioning {
namespace {

// Deletes the temporary token when the installation ends, however it ends.
class TokenCleanup {
 public:
  explicit TokenCleanup(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~TokenCleanup() { fn_(); }
  // A copy would run fn_ a second time when it is destroyed.
  TokenCleanup(const TokenCleanup&) = delete;
  TokenCleanup& operator=(const TokenCleanup&) = delete;

 private:
  std::function<void()> fn_;
};

}  // namespace

// Joins hours, minutes and seconds: 3,723,450 ms gives "1h2m3.45s", 60,000 ms gives "1m0s" and
// -250 ms gives "-250ms".
std::string FormatElapsed(std::chrono::milliseconds d) {
  int64_t ms = d.count();
  if (ms == 0) return "0s";
  std::string out;
  if (ms < 0) {
    out = "-";
    ms = -ms;
  }
  if (ms < 1000) return out + fmt::format("{}ms", ms);
  const int64_t hours = ms / 3'600'000, minutes = ms / 60'000 % 60, seconds = ms / 1000 % 60;
  const int64_t frac = ms % 1000;
  if (hours > 0) out += fmt::format("{}h", hours);
  if (hours > 0 || minutes > 0) out += fmt::format("{}m", minutes);
  out += std::to_string(seconds);
  if (frac > 0) {
    // Padding comes before trimming, so 50 ms becomes "050" and then ".05". As frac is above zero,
    // the loop meets a digit other than 0.
    std::string digits = fmt::format("{:03d}", frac);
    while (digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out + "s";
}

void Installer::SetHandler(http::Handler handler) {
  std::lock_guard<std::mutex> lock(mu_);
  handler_ = std::move(handler);
}

std::optional<http::Handler> Installer::Handler() {
  std::lock_guard<std::mutex> lock(mu_);
  return handler_;
}

bool Installer::DemoAvailable() {
  if (!Handler() || !d_.seed || d_.view_modules == nullptr) return false;
  for (std::string_view type : kDemoViewTypes) {
    if (d_.view_modules->Lookup(type) == nullptr) return false;
  }
  return true;
}

void Installer::DeleteToken(const std::string& id, const std::string& user_id) {
  // Runs even when the caller's context has ended.
  const Context ctx = Context::Background();
  // Each pause allows one more attempt: two pauses mean three tries, and the third failure is
  // logged and given up.
  for (size_t attempt = 0;; ++attempt) {
    Result<int64_t> deleted = d_.tokens.DeleteForUser(ctx, id, user_id);
    if (deleted.ok()) return;
    if (attempt == d_.delete_retry_pauses.size()) {
      log::Printf("setup: could not delete the temporary demo token: {}", deleted.status());
      return;
    }
    if (d_.sleep) {
      d_.sleep(d_.delete_retry_pauses[attempt]);
    } else {
      std::this_thread::sleep_for(d_.delete_retry_pauses[attempt]);
    }
  }
}

void Installer::DeleteLeftoverDemoTokens(const Context& ctx) {
  // Deletes by name, and the token of a running InstallDemo bears the same name, so the two must
  // not overlap.
  Result<int64_t> deleted = d_.tokens.DeleteByName(ctx, kDemoTokenName);
  if (!deleted.ok()) {
    log::Printf("setup: could not delete leftover temporary demo tokens: {}", deleted.status());
  } else if (*deleted > 0) {
    log::Printf("setup: deleted {} leftover temporary demo token(s)", *deleted);
  }
}

Status Installer::InstallDemo(const Context& ctx, const metastore::User& admin) {
  std::optional<http::Handler> api = Handler();
  if (!api) return Status::Error("demo data not available: API router not wired");
  if (!d_.seed) return Status::Error("demo data not available: no demo seeder");
  OX_ASSIGN_OR_RETURN(std::string token, auth::GenerateToken());

  const SystemTime now = std::chrono::system_clock::now();
  metastore::APIToken record{
      NewUUID(),          admin.id,    std::string(kDemoTokenName), auth::HashToken(token),
      FormatTimeUTC(now), std::nullopt};
  // The record holds only the hash. The plain token goes to the seeder alone.
  OX_RETURN_IF_ERROR_WRAP(d_.tokens.Create(ctx, record), "create temporary token");
  // Declared after `record`, so it is destroyed first and the captured reference is still valid.
  // If Create fails, there is no guard and nothing to delete.
  TokenCleanup cleanup([this, &record] { DeleteToken(record.id, record.user_id); });

  std::string report;
  DemoOutcome run = d_.seed(ctx, *api, token, &report);
  if (!run.status.ok()) {
    log::Printf("setup: demo seed log:\n{}", report);
    return run.status;
  }
  log::Printf("setup: demo data installed ({} objects in {})", run.created,
              FormatElapsed(run.elapsed));
  // Problems reported by a successful run are logged but do not make the installation fail.
  for (const std::string& problem : run.problems) log::Printf("setup: demo seed: {}", problem);
  return Status();
}

Status Installer::InstallManual(const Context& ctx) {
  OX_ASSIGN_OR_RETURN(bool installed, d_.handbook.Install(ctx, d_.manual));
  if (installed) log::Printf("setup: built-in handbook installed");
  return Status();
}

Status Installer::SkipManual(const Context& ctx) { return Handbook::Skip(ctx, d_.manual.marker); }

}  // namespace oxvane::provisioning
