#pragma once

// The security settings endpoints: the public password policy, and the
// administrators' reading and partial update of the live settings record.
//
// An update persists the new record first and only then swaps it into the live
// Store, so a refused or failed update changes nothing a reader can see.
// Updates are serialised by a mutex of the handler around read, persist and
// swap: two overlapping updates can neither lose one another's changes nor
// leave the stored row and the live record from different requests. Readers
// never take the lock.
//
// Holds references to the Store and the repository, which must outlive it.

#include <mutex>

#include "lib/http/http.h"
#include "metastore/security_settings_repo.h"
#include "security/settings.h"

namespace oxvane::handlers {

class SecuritySettingsHandler {
 public:
  struct Deps {
    security::Store& store;
    metastore::SecuritySettingsRepo& repo;
    // The record built at start with the environment's login limit and window;
    // it is reported beside the current settings.
    security::Settings defaults;
  };

  explicit SecuritySettingsHandler(Deps deps);
  SecuritySettingsHandler(const SecuritySettingsHandler&) = delete;
  SecuritySettingsHandler& operator=(const SecuritySettingsHandler&) = delete;

  // GET /auth/password-policy: 200 {"min_length"}. Never fails.
  Status PasswordPolicy(http::Request& req, http::ResponseWriter& w);
  // GET /security-settings: 200 {"settings": current, "defaults": defaults}.
  Status Get(http::Request& req, http::ResponseWriter& w);
  // PUT /security-settings: keys present replace the current values, absent
  // keys keep them. 400 `invalid_body`, 400 `invalid_field` with the validation
  // message, 500 `update_failed`; on success answers as Get with the new record.
  Status Update(http::Request& req, http::ResponseWriter& w);

 private:
  Status WriteSettings(http::ResponseWriter& w, const security::Settings& current);

  const Deps d_;          // the Store it refers to swaps whole records under its own lock
  std::mutex update_mu_;  // held for the whole read-persist-swap of an update
};

}  // namespace oxvane::handlers
