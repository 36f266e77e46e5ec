// First-run setup: on an instance without users, create the first
// administrator once, sign the caller in, and provision the handbook and the
// demo workspace through the installer.

#include <string>

#include "api/handlers/auth_handler.h"
#include "auth/password.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "security/middleware.h"

namespace oxvane::handlers {
namespace {

// The first failure of the installations, answered after both have run.
struct InstallFailure {
  std::string code;
  std::string message;
};

}  // namespace

void AuthHandler::SetupStatus(http::Request& req, http::ResponseWriter& w) {
  Result<int64_t> count = users_.Count(req.ctx);
  if (!count.ok()) return httpx::WriteError(w, 500, "count_failed", count.status().message());
  bool manual = false;
  bool demo = false;
  if (*count == 0 && installer_ != nullptr) {
    manual = installer_->ManualAvailable();
    demo = installer_->DemoAvailable();
  }
  json::Object out;
  out["needs_setup"] = *count == 0;
  out["manual_available"] = manual;
  out["demo_available"] = demo;
  httpx::WriteJSON(w, 200, out);
}

void AuthHandler::Setup(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string username, password;
  std::optional<bool> manual;
  bool demo = false;
  body->Get("username", &username);
  body->Get("password", &password);
  body->Get("manual", &manual);
  body->Get("demo", &demo);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (username.empty() || password.empty()) {
    return httpx::WriteError(w, 400, "missing_field", "username and password are required");
  }
  if (!CheckPassword(w, password)) return;

  // The handbook is wanted unless declined; asking for it explicitly on a build
  // without it is an error, leaving the key out is not.
  const bool manual_available = installer_ != nullptr && installer_->ManualAvailable();
  bool want_manual = manual.value_or(true);
  if (want_manual && !manual_available) {
    if (manual.has_value()) {
      return httpx::WriteError(w, 400, "manual_unavailable",
                               "the built-in handbook is not available in this build");
    }
    want_manual = false;
  }
  if (demo && (installer_ == nullptr || !installer_->DemoAvailable())) {
    return httpx::WriteError(
        w, 400, "demo_unavailable",
        "the demo data cannot be installed on this instance (view modules missing)");
  }

  // Held until the answer is written: a second setup waits for the first,
  // installations included, and then finds the administrator.
  std::lock_guard<std::mutex> lock(setup_mu_);
  Result<int64_t> count = users_.Count(req.ctx);
  if (!count.ok()) return httpx::WriteError(w, 500, "count_failed", count.status().message());
  if (*count > 0) {
    return httpx::WriteError(w, 409, "already_initialized", "an admin user already exists");
  }
  Result<std::string> hash = auth::HashPassword(password);
  if (!hash.ok()) return httpx::WriteError(w, 500, "hash_failed", hash.status().message());

  SystemTime now = std::chrono::system_clock::now();
  std::string created_at = FormatTimeUTC(now);
  metastore::User admin{NewUUID(),  username,  std::move(*hash), std::string(metastore::kRoleAdmin),
                        created_at, created_at};
  if (Status st = users_.Create(req.ctx, admin); !st.ok()) {
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  SystemTime expires;
  std::optional<std::string> token = StartSession(w, req.ctx, admin.id, now, &expires);
  if (!token) return;
  SetSessionCookie(w, req, *token, expires);
  security::MarkAdmin(req);

  // A client that goes away must not cut the provisioning short.
  const Context install_ctx = Context::Background();
  std::optional<InstallFailure> failure;
  bool manual_installed = false;
  bool demo_installed = false;
  if (want_manual) {
    if (Status st = installer_->InstallManual(install_ctx); !st.ok()) {
      log::Printf("setup: installing the handbook failed: {}", st);
      failure = InstallFailure{
          "manual_install_failed",
          "the account was created, but installing the handbook failed: " + st.message()};
    } else {
      manual_installed = true;
    }
  } else if (installer_ != nullptr) {
    if (Status st = installer_->SkipManual(install_ctx); !st.ok()) {
      log::Printf("setup: recording that the handbook was skipped failed: {}", st);
    }
  }
  if (demo) {
    if (Status st = installer_->InstallDemo(install_ctx, admin); !st.ok()) {
      log::Printf("setup: installing the demo data failed: {}", st);
      if (failure) {
        failure->message += "; installing the demo data failed too: " + st.message();
      } else {
        failure = InstallFailure{
            "demo_install_failed",
            "the account was created, but installing the demo data failed: " + st.message()};
      }
    } else {
      demo_installed = true;
    }
  }

  if (failure) return httpx::WriteError(w, 500, failure->code, failure->message);
  json::Object out = ToUserResponse(admin);
  out["manual_installed"] = manual_installed;
  out["demo_installed"] = demo_installed;
  httpx::WriteJSON(w, 201, out);
}

}  // namespace oxvane::handlers
