#pragma once

// What the automation features run on: scripts, the custom endpoints and hook
// bindings that run them, and the webhooks of a data source with the outcome of
// their latest delivery.
//
// Callers validate contents, make IDs and times and encrypt webhook secrets.
// Endpoint and hook-binding reads join their script (inner join: a row whose
// script is gone is never returned). Thread-safe: only the shared handle is held.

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

inline const ErrorKind kErrScriptNotFound{"script not found"};
inline const ErrorKind kErrCustomEndpointNotFound{"custom endpoint not found"};
inline const ErrorKind kErrDuplicateEndpoint{"an endpoint for this method and path already exists"};
inline const ErrorKind kErrHookBindingNotFound{"hook binding not found"};
inline const ErrorKind kErrWebhookNotFound{"webhook not found"};

struct Script {
  std::string id;
  std::string name;
  std::string code;
  bool enabled = true;
  std::string created_at;
  std::string updated_at;  // with the ID, identifies a version of the code
};

struct CustomEndpoint {
  std::string id;
  std::string method;  // compared exactly
  std::string path_pattern;
  std::string script_id;
  std::string auth_mode;  // "public" or "authenticated"
  std::string created_at;
};

// The script fields that the dispatcher needs to run it without a second read.
struct ScriptRef {
  std::string script_name;
  std::string script_code;
  bool script_enabled = false;
  std::string script_updated_at;
};

struct CustomEndpointWithScript : CustomEndpoint, ScriptRef {};

struct HookBinding {
  std::string id;
  std::string event_name;
  std::optional<std::string> meta_table_id;  // absent: every table
  std::string script_id;
  int64_t position = 0;
  std::string created_at;
};

struct HookBindingWithScript : HookBinding, ScriptRef {};

struct Webhook {
  std::string id;
  std::string data_source_id;
  std::string target_url;
  std::vector<std::string> events;
  std::vector<std::string> table_ids;  // empty: every table (stored as NULL)
  std::string encrypted_secret;        // empty: no secret (stored as NULL)
  bool enabled = true;
  std::optional<std::string> last_triggered_at;
  std::optional<int64_t> last_status_code;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;
};

class ScriptRepo {
 public:
  explicit ScriptRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const Script& s);
  Result<std::optional<Script>> Get(const Context& ctx, std::string_view id);
  // Newest first.
  Result<std::vector<Script>> List(const Context& ctx);
  // Name, code, enabled and updated_at; kErrScriptNotFound for an unknown ID.
  Status Update(const Context& ctx, const Script& s);
  // The script with every endpoint and hook binding that runs it, in one
  // transaction: all or nothing. kErrScriptNotFound for an unknown ID.
  Status Delete(const Context& ctx, std::string_view id);

 private:
  std::shared_ptr<sql::Db> db_;
};

class CustomEndpointRepo {
 public:
  explicit CustomEndpointRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // A taken (method, path) surfaces as the wrapped unique-constraint error.
  Status Create(const Context& ctx, const CustomEndpoint& e);
  // kErrDuplicateEndpoint for a taken (method, path); kErrCustomEndpointNotFound
  // for an unknown ID. created_at stays.
  Status Update(const Context& ctx, const CustomEndpoint& e);
  Result<std::optional<CustomEndpointWithScript>> Get(const Context& ctx, std::string_view id);
  // Newest first.
  Result<std::vector<CustomEndpointWithScript>> List(const Context& ctx);
  // Endpoints of exactly this method, oldest first.
  Result<std::vector<CustomEndpointWithScript>> ListForMethod(const Context& ctx,
                                                              std::string_view method);
  Status Delete(const Context& ctx, std::string_view id);

 private:
  std::shared_ptr<sql::Db> db_;
};

class HookBindingRepo {
 public:
  explicit HookBindingRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const HookBinding& b);
  Result<std::optional<HookBindingWithScript>> Get(const Context& ctx, std::string_view id);
  // kErrHookBindingNotFound for an unknown ID; created_at stays.
  Status Update(const Context& ctx, const HookBinding& b);
  // By event name, position, created_at.
  Result<std::vector<HookBindingWithScript>> List(const Context& ctx);
  // Bindings of the event on this table and on every table, in run order
  // (position, then created_at).
  Result<std::vector<HookBindingWithScript>> ListForEvent(const Context& ctx,
                                                          std::string_view event_name,
                                                          std::string_view table_id);
  Status Delete(const Context& ctx, std::string_view id);

 private:
  std::shared_ptr<sql::Db> db_;
};

class WebhookRepo {
 public:
  explicit WebhookRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // The delivery status starts empty.
  Status Create(const Context& ctx, const Webhook& w);
  // A stored list that is not a JSON array of strings fails the read.
  Result<std::optional<Webhook>> Get(const Context& ctx, std::string_view id);
  // Newest first.
  Result<std::vector<Webhook>> ListForDataSource(const Context& ctx,
                                                 std::string_view data_source_id);
  // Enabled webhooks only, in no set order.
  Result<std::vector<Webhook>> ListEnabledForDataSource(const Context& ctx,
                                                        std::string_view data_source_id);
  // The settings only: data source, created_at and delivery status stay.
  // kErrWebhookNotFound for an unknown ID.
  Status Update(const Context& ctx, const Webhook& w);
  Status Delete(const Context& ctx, std::string_view id);
  // Overwrites the latest delivery's status; a webhook deleted meanwhile is no error.
  Status RecordDeliveryResult(const Context& ctx, std::string_view id,
                              std::optional<int64_t> status_code,
                              const std::optional<std::string>& error, std::string_view at);

 private:
  std::shared_ptr<sql::Db> db_;
};

inline ScriptRepo NewScriptRepo(std::shared_ptr<sql::Db> db) { return ScriptRepo(std::move(db)); }
inline CustomEndpointRepo NewCustomEndpointRepo(std::shared_ptr<sql::Db> db) {
  return CustomEndpointRepo(std::move(db));
}
inline HookBindingRepo NewHookBindingRepo(std::shared_ptr<sql::Db> db) {
  return HookBindingRepo(std::move(db));
}
inline WebhookRepo NewWebhookRepo(std::shared_ptr<sql::Db> db) {
  return WebhookRepo(std::move(db));
}

}  // namespace oxvane::metastore
