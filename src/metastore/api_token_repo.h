#pragma once

// API tokens of the metadata store. Digests arrive already computed (64
// lower-case hex characters of SHA-256); checking token age is the caller's work.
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
#include "metastore/user_repo.h"

namespace oxvane::metastore {

struct MetaCache;

struct APIToken {
  std::string id;
  std::string user_id;
  std::string name;
  std::string token_hash;
  std::string created_at;
  std::optional<std::string> last_used_at;  // absent until first use
};

// A token and the user it belongs to (absent when that user is gone).
struct TokenWithOwner {
  APIToken token;
  std::optional<User> owner;
};

class ApiTokenRepo {
 public:
  // With `cache`, GetWithOwnerByTokenHash answers from memory what it read
  // since the last change of tokens or users.
  explicit ApiTokenRepo(std::shared_ptr<sql::Db> db, std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}

  Status Create(const Context& ctx, const APIToken& token);
  // No age test: callers check created_at themselves.
  Result<std::optional<APIToken>> GetByTokenHash(const Context& ctx, std::string_view token_hash);
  // The same with its owner, in one statement: what every token-authenticated
  // request reads first. Null when no token has the digest; with the cache,
  // the kept record itself, shared (it is never changed: a change of tokens or
  // users makes the next call read afresh).
  Result<std::shared_ptr<const TokenWithOwner>> GetWithOwnerByTokenHash(
      const Context& ctx, std::string_view token_hash);
  // Newest first.
  Result<std::vector<APIToken>> ListForUser(const Context& ctx, std::string_view user_id);
  // Changing nothing is no error.
  Status TouchLastUsed(const Context& ctx, std::string_view id, std::string_view at);
  // Deletes the token only when `user_id` owns it; returns the rows deleted (0 or 1).
  Result<int64_t> DeleteForUser(const Context& ctx, std::string_view id, std::string_view user_id);
  // Tokens whose owner exists and is an administrator now.
  Result<int64_t> CountAdminTokens(const Context& ctx);
  Status DeleteAllForUser(const Context& ctx, std::string_view user_id);
  // Deletes every token called exactly `name`, whoever owns it; returns the
  // rows deleted.
  Result<int64_t> DeleteByName(const Context& ctx, std::string_view name);

 private:
  std::shared_ptr<sql::Db> db_;
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
