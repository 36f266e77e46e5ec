#pragma once

// The webhooks of a data source, for administrators: list, create, update,
// delete. Target URLs pass the private-target rule when saved; signing secrets
// are stored encrypted under the instance key and never returned (answers
// only say whether one is set). Deliveries are the webhook dispatcher's.
//
// Holds references to the repositories and the rule, which must outlive it;
// no state of its own, so one instance serves every request thread.

#include <string>

#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/datasource_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/webhook_repo.h"
#include "security/settings.h"
#include "webhook/target_rule.h"

namespace oxvane::handlers {

class WebhookHandler {
 public:
  struct Deps {
    metastore::DataSourceRepo& ds_repo;
    metastore::MetaRepo& meta_repo;
    metastore::WebhookRepo& webhooks;
    const webhook::TargetRule& rule;
    std::string enc_key;  // the 32-byte instance key
    bool enc_key_is_fallback = false;
    const security::Store* security = nullptr;  // null: the defaults
  };
  explicit WebhookHandler(Deps deps) : d_(std::move(deps)) {}
  WebhookHandler(const WebhookHandler&) = delete;
  WebhookHandler& operator=(const WebhookHandler&) = delete;

  // GET /datasources/{id}/webhooks: 200 {"webhooks":[...]} newest first;
  // 500 `list_failed`.
  Status ListWebhooks(http::Request& req, http::ResponseWriter& w);
  // POST /datasources/{id}/webhooks: 201 the webhook. 404 `not_found` (data
  // source), 400 `invalid_body`, 400 `invalid_field`, 400
  // `insecure_encryption_key`, 500 `lookup_failed` (also when the tables
  // cannot be listed), `encrypt_failed`, `create_failed`.
  Status CreateWebhook(http::Request& req, http::ResponseWriter& w);
  // PATCH /datasources/{id}/webhooks/{webhookId}: full replacement of target,
  // events, tables and enabled flag; "secret" absent or null keeps it, ""
  // removes it. 200 the webhook as re-read with its version as the ETag;
  // 404 `not_found`, the errors of creation, 412 `version_mismatch` (If-Match
  // or the body's `version` names another version than the stored one), 500
  // `update_failed`, `refetch_failed`.
  Status UpdateWebhook(http::Request& req, http::ResponseWriter& w);
  // DELETE /datasources/{id}/webhooks/{webhookId}: 200 {"status":"ok"}; 404
  // `not_found` (also when the row vanished meanwhile), 500 `lookup_failed`,
  // `delete_failed`.
  Status DeleteWebhook(http::Request& req, http::ResponseWriter& w);

 private:
  Status ValidateTableIDs(const Context& ctx, std::string_view data_source_id,
                          const std::vector<std::string>& ids) const;
  // The webhook of the path under its data source, read through `hooks`, or
  // 404.
  Result<metastore::Webhook> PathWebhook(const http::Request& req,
                                         metastore::WebhookRepo& hooks) const;

  Deps d_;
};

}  // namespace oxvane::handlers
