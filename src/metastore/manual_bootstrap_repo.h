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

}  // namespace oxvane::metastore
