#pragma once

// The webhooks of a data source, with the outcome of their latest delivery.
//
// Callers validate contents, make IDs and times and encrypt the signing
// secrets. Thread-safe: only the shared database handle is held.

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

inline const ErrorKind kErrWebhookNotFound{"webhook not found"};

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
  // Counts the changes of the settings (not deliveries); a new webhook is at 1.
  int64_t version = 1;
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
  // The settings only, counting a new version: data source, created_at and
  // delivery status stay. kErrWebhookNotFound for an unknown ID.
  Status Update(const Context& ctx, const Webhook& w);
  Status Delete(const Context& ctx, std::string_view id);
  // Overwrites the latest delivery's status; a webhook deleted meanwhile is no error.
  Status RecordDeliveryResult(const Context& ctx, std::string_view id,
                              std::optional<int64_t> status_code,
                              const std::optional<std::string>& error, std::string_view at);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
