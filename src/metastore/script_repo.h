#pragma once

// The scripts of the automation features, and the script fields that the
// endpoint and hook-binding reads join (inner join: a row whose script is gone
// is never returned).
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

namespace oxvane::metastore {

class WriteTurn;

inline const ErrorKind kErrScriptNotFound{"script not found"};

struct Script {
  std::string id;
  std::string name;
  std::string code;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;  // with the ID, identifies a version of the code
  // Counts the changes of the script; a new script is at 1.
  int64_t version = 1;
};

// The script fields that the dispatcher needs to run it without a second read.
struct ScriptRef {
  std::string script_name;
  std::string script_code;
  bool script_enabled = false;
  std::string script_updated_at;
};

class ScriptRepo {
 public:
  explicit ScriptRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const Script& s);
  Result<std::optional<Script>> Get(const Context& ctx, std::string_view id);
  // Newest first; rows of one second (times have whole seconds) by the order
  // they were made.
  Result<std::vector<Script>> List(const Context& ctx);
  // Name, code, enabled and updated_at, counting a new version;
  // kErrScriptNotFound for an unknown ID.
  Status Update(const Context& ctx, const Script& s);
  // The script with every endpoint and hook binding that runs it, in one
  // transaction: all or nothing. kErrScriptNotFound for an unknown ID.
  Status Delete(const Context& ctx, std::string_view id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
