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

}  // namespace oxvane::metastore
