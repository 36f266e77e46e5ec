#pragma once

// Custom script endpoints: a method and a path pattern answered by a script.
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
#include "metastore/endpoint_auth.h"
#include "metastore/script_repo.h"

namespace oxvane::metastore {

inline const ErrorKind kErrCustomEndpointNotFound{"custom endpoint not found"};
inline const ErrorKind kErrDuplicateEndpoint{"an endpoint for this method and path already exists"};

struct CustomEndpoint {
  std::string id;
  std::string method;  // compared exactly
  std::string path_pattern;
  std::string script_id;
  EndpointAuth auth_mode = EndpointAuth::kAuthenticated;
  std::string created_at;
  int64_t version = 1;  // counted up by every update
};

struct CustomEndpointWithScript : CustomEndpoint, ScriptRef {};

class CustomEndpointRepo {
 public:
  explicit CustomEndpointRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // A taken (method, path) surfaces as the wrapped unique-constraint error.
  Status Create(const Context& ctx, const CustomEndpoint& e);
  // kErrDuplicateEndpoint for a taken (method, path); kErrCustomEndpointNotFound
  // for an unknown ID. created_at stays; the version counts up.
  Status Update(const Context& ctx, const CustomEndpoint& e);
  Result<std::optional<CustomEndpointWithScript>> Get(const Context& ctx, std::string_view id);
  // Newest first. Times have whole seconds: rows of one second are in the
  // order they were made (here and below).
  Result<std::vector<CustomEndpointWithScript>> List(const Context& ctx);
  // Endpoints of exactly this method, oldest first.
  Result<std::vector<CustomEndpointWithScript>> ListForMethod(const Context& ctx,
                                                              std::string_view method);
  Status Delete(const Context& ctx, std::string_view id);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
