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

}  // namespace oxvane::metastore
