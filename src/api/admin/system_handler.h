#pragma once

// The admin-interface switch (headless mode at run time) and the system
// summary that other instances read for their remote-connection status.
//
// Switching persists the new value first and only then changes the live
// headless state. Updates are serialised by a mutex of the handler around the
// token check, persist and swap, so the stored switch and the live one always
// agree; readers never take the lock.
//
// Holds references to the state and the repositories, which must outlive it.

#include <mutex>
#include <string>

#include "headless/state.h"
#include "lib/http/http.h"
#include "metastore/admin_ui_settings_repo.h"
#include "metastore/api_token_repo.h"

namespace oxvane::handlers {

class SystemHandler {
 public:
  struct Deps {
    headless::State& state;
    metastore::AdminUISettingsRepo& settings;
    metastore::ApiTokenRepo& tokens;
    std::string version;
  };

  explicit SystemHandler(Deps deps);
  SystemHandler(const SystemHandler&) = delete;
  SystemHandler& operator=(const SystemHandler&) = delete;

  // GET /system: 200 {"admin_enabled", "forced", "admin_tokens", "master_token",
  // "version"} (the master token itself is never shown); 500 `lookup_failed`.
  Status Get(http::Request& req, http::ResponseWriter& w);
  // PUT /system {"admin_enabled": bool}: 400 `invalid_body` unless the key holds
  // a boolean; 409 `headless_forced` while HEADLESS is set; switching off needs
  // an administrator's API token or a master token (409 `no_admin_token`);
  // 500 `lookup_failed` / `update_failed`. On success answers as Get.
  Status Update(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;                // set at construction; the state it refers to keeps its own locks
  std::mutex update_mu_;  // held for the whole check-persist-swap of an update
};

}  // namespace oxvane::handlers
