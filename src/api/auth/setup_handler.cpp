/*
 * Answers whether the instance still needs an administrator, and handles the request that creates
 * one. Both decisions rest on the number of stored users, so no separate flag records that setup
 * took place. Setup first reads and checks the body; then, under the mutex, it counts, creates the
 * user, starts the session and installs the optional content. A request refused before the user is
 * created leaves the store untouched, while a failed installation leaves the account and its
 * session in place.
 */
#include "api/auth/setup_handler.h"

#include <optional>
#include <string>

#include "api/auth/user_answer.h"
#include "auth/password.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

struct SetupStatusAnswer {
  bool needs_setup = false;
  bool manual_available = false;
  bool demo_available = false;
};
BOOST_DESCRIBE_STRUCT(SetupStatusAnswer, (), (needs_setup, manual_available, demo_available))

struct SetupAnswer : UserAnswer {
  bool manual_installed = false;
  bool demo_installed = false;
};
BOOST_DESCRIBE_STRUCT(SetupAnswer, (UserAnswer), (manual_installed, demo_installed))

}  // namespace

// cookies_ reads from d_ because deps has been moved from by then. This relies on d_ being
// declared before cookies_ in the class, since members are initialised in declaration order.
SetupHandler::SetupHandler(Deps deps)
    : d_(std::move(deps)), cookies_(d_.security, d_.trust_proxy_headers) {}

Status SetupHandler::SetupStatus(http::Request& req, http::ResponseWriter& w) {
  Result<int64_t> count = d_.users.Count(req.ctx);
  if (!count.ok()) return wire::Fail(wire::kCountFailed, count.status());
  SetupStatusAnswer out;
  out.needs_setup = *count == 0;
  // The installer is asked only while no user exists. Afterwards both flags stay false, even if
  // the content could still be installed.
  if (*count == 0 && d_.installer != nullptr) {
    out.manual_available = d_.installer->ManualAvailable();
    out.demo_available = d_.installer->DemoAvailable();
  }
  return wire::Reply(w, 200, out);
}

Status SetupHandler::Setup(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string username, password;
  // Optional, so that a missing or null key stays distinct from an explicit true or false; the
  // handbook choice below depends on the difference.
  std::optional<bool> manual;
  bool demo = false;
  body.Get("username", &username);
  body.Get("password", &password);
  body.Get("manual", &manual);
  body.Get("demo", &demo);
  // The Get calls are not checked one by one. A value of the wrong type, such as "demo":"yes", is
  // caught here for all four fields.
  if (!body.ok()) return wire::InvalidBody();
  if (username.empty() || password.empty()) {
    return wire::Fail(wire::kMissingField, "username and password are required");
  }
  OX_RETURN_IF_ERROR(wire::CheckLength("username", username, wire::kMaxEmailChars));
  OX_RETURN_IF_ERROR(CheckPassword(d_.security, password));

  // The handbook is wanted unless declined; asking for it explicitly on a build
  // without it is an error, leaving the key out is not.
  provisioning::SetupInstaller* installer = d_.installer;
  const bool manual_available = installer != nullptr && installer->ManualAvailable();
  bool want_manual = manual.value_or(true);
  if (want_manual && !manual_available) {
    if (manual.has_value()) {
      return wire::Fail(wire::kManualUnavailable,
                        "the built-in handbook is not available in this build");
    }
    want_manual = false;
  }
  // Demo data is off by default, so true means it was asked for and a refusal is the right answer.
  // Passing this check also guarantees a non-null installer at InstallDemo below.
  if (demo && (installer == nullptr || !installer->DemoAvailable())) {
    return wire::Fail(wire::kDemoUnavailable,
                      "the demo data cannot be installed on this instance (view modules missing)");
  }

  // Held until the answer is written: a second setup waits for the first,
  // installations included, and then finds the administrator.
  std::lock_guard<std::mutex> lock(setup_mu_);
  // Counted under the lock, because two requests could otherwise both read 0 and both create an
  // administrator. A user of any role ends the first-run state.
  Result<int64_t> count = d_.users.Count(req.ctx);
  if (!count.ok()) return wire::Fail(wire::kCountFailed, count.status());
  if (*count > 0) return wire::Fail(wire::kAlreadyInitialized, "an admin user already exists");
  Result<std::string> hash = auth::HashPassword(password);
  if (!hash.ok()) return wire::Fail(wire::kHashFailed, hash.status());

  // One clock reading serves both the account's timestamps and the start of the session.
  SystemTime now = std::chrono::system_clock::now();
  std::string created_at = FormatTimeUTC(now);
  metastore::User admin{NewUUID(),  username,  std::move(*hash), metastore::Role::kAdmin,
                        created_at, created_at};
  if (Status st = d_.users.Create(req.ctx, admin); !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  OX_ASSIGN_OR_RETURN(SessionCookies::Started session,
                      cookies_.Start(req.ctx, d_.sessions, admin.id, now));
  // The cookie is set before any installation runs, so an answer reporting a failed installation
  // carries it too.
  cookies_.Set(w, req, session.token, session.expires);
  // From here the request counts as an administrator's, which lets the detail of a failed
  // installation reach the caller.
  security::MarkAdmin(req);

  // A client that goes away must not cut the provisioning short. The first
  // failure of the two installations is answered after both have run.
  const Context install_ctx = Context::Background();
  const wire::ApiError* failed = nullptr;
  std::string failure;
  SetupAnswer out;
  // Assigns the user part only; the two installed flags stay false until their installation
  // succeeds.
  static_cast<UserAnswer&>(out) = UserAnswer::Of(admin);
  // want_manual survives the check above only if the installer exists and has the handbook, so the
  // pointer needs no second test.
  if (want_manual) {
    if (Status st = installer->InstallManual(install_ctx); !st.ok()) {
      log::Printf("setup: installing the handbook failed: {}", st);
      failed = &wire::kManualInstallFailed;
      failure = "the account was created, but installing the handbook failed: " + st.message();
    } else {
      out.manual_installed = true;
    }
  } else if (installer != nullptr) {
    // Reached when the handbook was declined and also when the build has none. A failure is only
    // logged and does not change the answer.
    if (Status st = installer->SkipManual(install_ctx); !st.ok()) {
      log::Printf("setup: recording that the handbook was skipped failed: {}", st);
    }
  }
  if (demo) {
    if (Status st = installer->InstallDemo(install_ctx, admin); !st.ok()) {
      log::Printf("setup: installing the demo data failed: {}", st);
      // If both fail, the error code stays the handbook's and the demo's text is appended, so the
      // caller learns of both.
      if (failed != nullptr) {
        failure += "; installing the demo data failed too: " + st.message();
      } else {
        failed = &wire::kDemoInstallFailed;
        failure = "the account was created, but installing the demo data failed: " + st.message();
      }
    } else {
      out.demo_installed = true;
    }
  }
  if (failed != nullptr) return wire::Fail(*failed, std::move(failure));
  return wire::Reply(w, 201, out);
}

}  // namespace oxvane::handlers
