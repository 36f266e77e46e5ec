#pragma once

// First-run setup under /api/v1/auth: the status a fresh instance shows and
// the one setup that creates the first administrator, signs the caller in and
// provisions the handbook and the demo workspace through the installer.
//
// Built once at start from its Deps, whose references must outlive it, and
// shared by every request thread: the only state of its own is the mutex that
// serialises setups. The router puts the headless guard (and, on Setup, the
// login limiter) in front.

#include <mutex>

#include "api/auth/session_cookie.h"
#include "lib/http/http.h"
#include "metastore/session_repo.h"
#include "metastore/user_repo.h"
#include "provisioning/installer.h"
#include "security/settings.h"

namespace oxvane::handlers {

class SetupHandler {
 public:
  struct Deps {
    // The live settings (password policy, session, cookie rule); null: the
    // defaults.
    const security::Store* security = nullptr;
    metastore::UserRepo& users;
    metastore::SessionRepo& sessions;
    bool trust_proxy_headers = false;
    // Null: nothing can be installed at setup.
    provisioning::SetupInstaller* installer = nullptr;
  };

  explicit SetupHandler(Deps deps);
  SetupHandler(const SetupHandler&) = delete;
  SetupHandler& operator=(const SetupHandler&) = delete;

  // GET /auth/setup-status: {"needs_setup","manual_available","demo_available"}.
  Status SetupStatus(http::Request& req, http::ResponseWriter& w);
  // POST /auth/setup {"username","password","manual","demo"}: creates the
  // first administrator exactly once, however many setups arrive at the same
  // time, and answers 201 with the user and what was installed.
  Status Setup(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
  SessionCookies cookies_;
  // Serialises the count-create-install sequence of first-run setups; it
  // guards no field (d_ and cookies_ are set at construction).
  std::mutex setup_mu_;
};

}  // namespace oxvane::handlers
