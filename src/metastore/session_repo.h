#pragma once

// Sign-in sessions of the metadata store. Digests arrive already computed (64
// lower-case hex characters of SHA-256); checking them is the caller's work.
//
// Every operation is one statement; lookups that find no row return an empty
// optional and no error. Thread-safe: the repository holds only the shared
// database handle.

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

struct Session {
  std::string id;
  std::string user_id;
  std::string token_hash;
  std::string created_at;
  std::string expires_at;
};

class SessionRepo {
 public:
  explicit SessionRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const Session& session);
  // The session with that digest whose expires_at is after `now` (both in the
  // stored time form, compared as text); an expired session reads as none.
  Result<std::optional<Session>> GetByTokenHash(const Context& ctx, std::string_view token_hash,
                                                std::string_view now);
  // Deleting nothing is no error.
  Status DeleteByTokenHash(const Context& ctx, std::string_view token_hash);
  Status DeleteAllForUser(const Context& ctx, std::string_view user_id);

 private:
  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
