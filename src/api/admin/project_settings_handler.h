#pragma once

// The project's default interface language: read by anyone (the sign-in page
// shows it), changed by administrators.
//
// Holds a reference to the project-settings repository, which must outlive it;
// no state of its own, so one instance serves every request thread.

#include "lib/http/http.h"
#include "metastore/project_settings_repo.h"

namespace oxvane::handlers {

class ProjectSettingsHandler {
 public:
  struct Deps {
    metastore::ProjectSettingsRepo& settings;
  };

  explicit ProjectSettingsHandler(Deps deps);
  ProjectSettingsHandler(const ProjectSettingsHandler&) = delete;
  ProjectSettingsHandler& operator=(const ProjectSettingsHandler&) = delete;

  // GET /project-settings: 200 {"default_locale"} ("en" until one is stored);
  // 500 `lookup_failed`.
  Status GetProjectSettings(http::Request& req, http::ResponseWriter& w);
  // PUT /project-settings {"default_locale"}: 204. 400 `invalid_body`, 400
  // `invalid_field` for a language outside de, en, it, fr, es (exact, lower
  // case), 500 `update_failed`.
  Status UpdateProjectSettings(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
