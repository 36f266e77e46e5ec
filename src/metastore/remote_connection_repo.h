#pragma once

// Stored connections to other instances of the system (URL and encrypted API
// token).
//
// The repository stores and returns what it is given: callers validate the
// input, choose IDs and times and encrypt every secret before calling. Each
// operation is one statement. Thread-safe: only the shared handle is held.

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

struct RemoteConnection {
  std::string id;
  std::string name;
  std::string url;
  std::string token_encrypted;  // never returned to clients
  std::string token_prefix;     // first 8 bytes of the token in clear
  std::string created_at;
  std::string updated_at;
};

class RemoteConnectionRepo {
 public:
  explicit RemoteConnectionRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const RemoteConnection& rc);
  Result<std::optional<RemoteConnection>> Get(const Context& ctx, std::string_view id);
  // By name, letters compared without regard to case.
  Result<std::vector<RemoteConnection>> List(const Context& ctx);
  // Rewrites name, URL, token and prefix and updated_at; created_at stays.
  // True when a row changed; a missing row is false, never an error.
  Result<bool> Update(const Context& ctx, const RemoteConnection& rc);
  // True when a row was deleted.
  Result<bool> Delete(const Context& ctx, std::string_view id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
