#pragma once

// The single-row settings tables: each holds at most one row with key 1. A read
// that finds no row returns the setting's default and no error; a write replaces
// the row (delete and insert in one transaction), so readers see the old row or
// the new one, never neither. The stored values are not checked here.
//
// Each repository holds only the shared metadata handle and is safe to use from
// any thread.

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

// admin_ui_settings: whether the admin web interface is switched off at run time.
class AdminUISettingsRepo {
 public:
  explicit AdminUISettingsRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  // False when no row is stored. Error: "get admin_disabled: ...".
  Result<bool> GetAdminDisabled(const Context& ctx);
  // Errors: "set admin_disabled: begin transaction|clear existing row|insert row|commit: ...".
  Status SetAdminDisabled(const Context& ctx, bool disabled);

 private:
  std::shared_ptr<sql::Db> db_;
};

// project_settings: the project's default interface language.
class ProjectSettingsRepo {
 public:
  explicit ProjectSettingsRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  // "en" when no row is stored. Error: "get default locale: ...".
  Result<std::string> GetDefaultLocale(const Context& ctx);
  // Stores the text as given. Errors: "set default locale: begin transaction|clear
  // existing row|insert row|commit: ...".
  Status SetDefaultLocale(const Context& ctx, std::string_view locale);

 private:
  std::shared_ptr<sql::Db> db_;
};

// security_settings: the security settings as one JSON text.
class SecuritySettingsRepo {
 public:
  explicit SecuritySettingsRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  // The stored JSON text; empty when no row is stored. Error: "get security settings: ...".
  Result<std::string> Get(const Context& ctx);
  // Stores the text as given. Errors: "set security settings: begin transaction|clear|insert:
  // ..."; a failed commit is returned unwrapped.
  Status Set(const Context& ctx, std::string_view settings_json);

 private:
  std::shared_ptr<sql::Db> db_;
};

// manual_handbook_bootstrap: the marker that the built-in handbook was installed
// or skipped.
class ManualBootstrapRepo {
 public:
  explicit ManualBootstrapRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  // Error: "check manual bootstrap: ...".
  Result<bool> IsProvisioned(const Context& ctx);
  // Inserts the marker stamped with the current time. When it exists already the
  // insert fails on the key: "mark manual bootstrap provisioned: <constraint message>".
  Status MarkProvisioned(const Context& ctx);

 private:
  std::shared_ptr<sql::Db> db_;
};

inline AdminUISettingsRepo NewAdminUISettingsRepo(std::shared_ptr<sql::Db> db) {
  return AdminUISettingsRepo(std::move(db));
}
inline ProjectSettingsRepo NewProjectSettingsRepo(std::shared_ptr<sql::Db> db) {
  return ProjectSettingsRepo(std::move(db));
}
inline SecuritySettingsRepo NewSecuritySettingsRepo(std::shared_ptr<sql::Db> db) {
  return SecuritySettingsRepo(std::move(db));
}
inline ManualBootstrapRepo NewManualBootstrapRepo(std::shared_ptr<sql::Db> db) {
  return ManualBootstrapRepo(std::move(db));
}

}  // namespace oxvane::metastore
