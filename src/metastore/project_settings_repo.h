#pragma once

// A single-row settings table (metastore/single_row.h). Holds only the shared
// metadata handle and is safe to use from any thread.

#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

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

}  // namespace oxvane::metastore
