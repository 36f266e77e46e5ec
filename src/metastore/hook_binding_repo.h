#pragma once

// Hook bindings: which script runs after which record event, on one table or
// on every table.
//
// Callers validate contents and make IDs and times. Thread-safe: only the
// shared database handle is held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/script_repo.h"

namespace oxvane::metastore {

inline const ErrorKind kErrHookBindingNotFound{"hook binding not found"};

struct HookBinding {
  std::string id;
  std::string event_name;
  std::optional<std::string> meta_table_id;  // absent: every table
  std::string script_id;
  int64_t position = 0;
  std::string created_at;
  int64_t version = 1;  // counted up by every update
};

struct HookBindingWithScript : HookBinding, ScriptRef {};

class HookBindingRepo {
 public:
  explicit HookBindingRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const HookBinding& b);
  Result<std::optional<HookBindingWithScript>> Get(const Context& ctx, std::string_view id);
  // kErrHookBindingNotFound for an unknown ID; created_at stays, the version
  // counts up.
  Status Update(const Context& ctx, const HookBinding& b);
  // By event name, position, created_at, then the order of creation (times
  // have whole seconds).
  Result<std::vector<HookBindingWithScript>> List(const Context& ctx);
  // Bindings of the event on this table and on every table, in run order
  // (position, then creation).
  Result<std::vector<HookBindingWithScript>> ListForEvent(const Context& ctx,
                                                          std::string_view event_name,
                                                          std::string_view table_id);
  Status Delete(const Context& ctx, std::string_view id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
