/*
 * Serves the webhooks of one data source as JSON: list, create, replace and delete. Create and
 * update share a path: the body is read into WebhookRequest, the target URL, events and table IDs
 * are checked in that order, a non-empty secret is encrypted, and only then is a row written.
 * Update and delete first find their row through PathWebhook, which ties it to the data source in
 * the path. Update finishes its checks before it takes the write turn, then reads the row again
 * inside it. Answers are built by WebhookAnswer, which tells whether a secret is set but leaves it
 * out.
 */
#include "api/automation/webhook_handler.h"

#include <algorithm>
#include <array>
#include <optional>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "api/datasources/fallback_key_error.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/crypto/secret.h"
#include "metastore/write_turn.h"
#include "security/middleware.h"
#include "wire/errors.h"
#include "wire/json_body.h"
#include "wire/object_version.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

constexpr std::array<std::string_view, 3> kWebhookEvents = {"record.created", "record.updated",
                                                            "record.deleted"};

// A failure of the table listing behind a table-ID check: the store failed,
// not the request.
inline const ErrorKind kErrTableLookup{"look up tables"};

// An empty optional prints as null, and the keys come out in the order of the describe list below,
// which the tests pin.
struct WebhookAnswer {
  std::string id;
  std::string data_source_id;
  std::string target_url;
  std::vector<std::string> events;
  std::optional<std::vector<std::string>> table_ids;  // null: every table
  bool has_secret = false;
  bool enabled = false;
  std::optional<std::string> last_triggered_at;
  std::optional<int64_t> last_status_code;
  std::optional<std::string> last_error;
  std::string created_at;
  std::string updated_at;
  int64_t version = 1;

  // Filled by position, so the values must follow the order of the fields; several neighbours
  // share a type, and a swap would still compile. The table IDs come separately because creation
  // echoes the request's own list.
  static WebhookAnswer Of(const metastore::Webhook& h,
                          std::optional<std::vector<std::string>> table_ids) {
    return {h.id,         h.data_source_id,     h.target_url,
            h.events,     std::move(table_ids), !h.encrypted_secret.empty(),
            h.enabled,    h.last_triggered_at,  h.last_status_code,
            h.last_error, h.created_at,         h.updated_at,
            h.version};
  }
  // As stored: an empty list covers every table and shows as null.
  static WebhookAnswer Of(const metastore::Webhook& h) {
    return Of(h, h.table_ids.empty() ? std::nullopt : std::optional(h.table_ids));
  }
};
BOOST_DESCRIBE_STRUCT(WebhookAnswer, (),
                      (id, data_source_id, target_url, events, table_ids, has_secret, enabled,
                       last_triggered_at, last_status_code, last_error, created_at, updated_at,
                       version))

struct WebhooksAnswer {
  std::vector<WebhookAnswer> webhooks;
};
BOOST_DESCRIBE_STRUCT(WebhooksAnswer, (), (webhooks))

// The body of a create or update request.
struct WebhookRequest {
  std::string target_url;
  std::vector<std::string> events;
  std::optional<std::vector<std::string>> table_ids;
  std::optional<std::string> secret;  // absent and null alike
  // Absent means true on creation but false on update.
  std::optional<bool> enabled;
  wire::BodyFields fields;  // the whole body, for its `version`
};

// A missing key passes here and leaves the field at its default; absent events, for example, are
// refused later by ValidateEvents as an empty list.
Result<WebhookRequest> ReadWebhookRequest(http::Request& req) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  WebhookRequest r;
  body.Get("target_url", &r.target_url);
  body.Get("events", &r.events);
  body.Get("table_ids", &r.table_ids);
  body.Get("secret", &r.secret);
  body.Get("enabled", &r.enabled);
  // One test covers the five reads above: a wrong type, such as a plain string for events, gets
  // the same answer as broken JSON.
  if (!body.ok()) return wire::InvalidBody();
  OX_RETURN_IF_ERROR(wire::CheckLength("target_url", r.target_url, wire::kMaxURLChars));
  r.fields = std::move(body);
  return r;
}

Status ValidateEvents(const std::vector<std::string>& events) {
  if (events.empty()) return Status::Error("at least one event is required");
  for (const std::string& e : events) {
    if (std::find(kWebhookEvents.begin(), kWebhookEvents.end(), e) == kWebhookEvents.end()) {
      return Errorf("unknown event: {}", Quote(e));
    }
  }
  return Status();
}

}  // namespace

// Fetches the data source's tables once and looks each ID up in that list, stopping at the first
// unknown one. An empty list returns before the store is touched, so such a request passes even
// while the listing fails.
Status WebhookHandler::ValidateTableIDs(const Context& ctx, std::string_view data_source_id,
                                        const std::vector<std::string>& ids) const {
  if (ids.empty()) return Status();
  auto tables = d_.meta_repo.ListTablesForDataSource(ctx, data_source_id);
  if (!tables.ok()) {
    // The error kind is what lets CheckRequest tell a store failure (500) from a wrong ID (400).
    return Status::Of(kErrTableLookup, tables.status().Wrap("look up tables").message());
  }
  for (const std::string& id : ids) {
    bool known = std::any_of(tables->begin(), tables->end(),
                             [&](const metastore::MetaTableSummary& t) { return t.id == id; });
    if (!known) return Errorf("unknown table_id: {}", Quote(id));
  }
  return Status();
}

namespace {

// The three checks in their order: a refusal answers 400 `invalid_field`, a
// failed table listing 500 `lookup_failed`.
Status CheckRequest(const Status& url, const Status& events, const Status& tables) {
  for (const Status* st : {&url, &events}) {
    if (!st->ok()) return wire::Fail(wire::kInvalidField, *st);
  }
  if (tables.ok()) return Status();
  if (tables.Is(kErrTableLookup)) return wire::Fail(wire::kLookupFailed, tables);
  return wire::Fail(wire::kInvalidField, tables);
}

}  // namespace

Status WebhookHandler::ListWebhooks(http::Request& req, http::ResponseWriter& w) {
  auto hooks = d_.webhooks.ListForDataSource(req.ctx, req.Param("id"));
  if (!hooks.ok()) return wire::Fail(wire::kListFailed, hooks.status());
  WebhooksAnswer answer;
  answer.webhooks.reserve(hooks->size());
  for (const metastore::Webhook& h : *hooks) answer.webhooks.push_back(WebhookAnswer::Of(h));
  return wire::Reply(w, 200, answer);
}

// The data source is looked up before the body is read, so an unknown one answers 404 even when
// the body is invalid. The insert follows all checks and the encryption, so a refusal stores
// nothing.
Status WebhookHandler::CreateWebhook(http::Request& req, http::ResponseWriter& w) {
  const std::string ds_id = req.Param("id");
  auto ds = d_.ds_repo.Get(req.ctx, ds_id);
  if (!ds.ok()) return wire::Fail(wire::kLookupFailed, ds.status());
  if (!ds->has_value()) return wire::Fail(wire::kNotFound, "data source not found");
  OX_ASSIGN_OR_RETURN(WebhookRequest body, ReadWebhookRequest(req));
  // Each check runs only when the ones before it passed.
  Status url = webhook::ValidateTargetURL(req.ctx, d_.rule, body.target_url);
  // A skipped check counts as passed; CheckRequest still sees the failure that caused the skip.
  Status events = url.ok() ? ValidateEvents(body.events) : Status();
  Status tables =
      url.ok() && events.ok()
          ? ValidateTableIDs(req.ctx, ds_id, body.table_ids.value_or(std::vector<std::string>{}))
          : Status();
  OX_RETURN_IF_ERROR(CheckRequest(url, events, tables));

  metastore::Webhook h;
  const std::string secret = body.secret.value_or("");
  if (!secret.empty()) {
    // Only a non-empty secret needs the instance key, so webhooks without one can still be created
    // under the fallback key.
    if (d_.enc_key_is_fallback) return FallbackEncryptionKeyError();
    auto enc = crypto::EncryptSecret(d_.enc_key, secret);
    if (!enc.ok()) return wire::Fail(wire::kEncryptFailed, enc.status());
    h.encrypted_secret = std::move(enc).value();
  }
  h.id = NewUUID();
  h.data_source_id = ds_id;
  h.target_url = body.target_url;
  h.events = body.events;
  h.table_ids = body.table_ids.value_or(std::vector<std::string>{});
  h.enabled = body.enabled.value_or(true);
  h.created_at = h.updated_at = NowText();
  if (Status st = d_.webhooks.Create(req.ctx, h); !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  wire::SetETag(w, h.version);
  // Echoes the request's table list: [] is answered as [] here, while a later listing shows the
  // same row as null.
  return wire::Reply(w, 201, WebhookAnswer::Of(h, body.table_ids));
}

// A webhook of another data source gets the same 404 as one that does not exist. The repository is
// a parameter so that an update can repeat the lookup through the one bound to its write turn.
Result<metastore::Webhook> WebhookHandler::PathWebhook(const http::Request& req,
                                                       metastore::WebhookRepo& hooks) const {
  auto h = hooks.Get(req.ctx, req.Param("webhookId"));
  if (!h.ok()) return wire::Fail(wire::kLookupFailed, h.status());
  if (!h->has_value() || (*h)->data_source_id != req.Param("id")) {
    return wire::Fail(wire::kNotFound, "webhook not found");
  }
  return std::move(**h);
}

Status WebhookHandler::UpdateWebhook(http::Request& req, http::ResponseWriter& w) {
  // Settles the 404 early and supplies the data source for the table check; nothing from this copy
  // is written back.
  OX_ASSIGN_OR_RETURN(const metastore::Webhook found, PathWebhook(req, d_.webhooks));
  OX_ASSIGN_OR_RETURN(WebhookRequest body, ReadWebhookRequest(req));
  const std::vector<std::string> table_ids = body.table_ids.value_or(std::vector<std::string>{});
  Status url = webhook::ValidateTargetURL(req.ctx, d_.rule, body.target_url);
  Status events = url.ok() ? ValidateEvents(body.events) : Status();
  Status tables = url.ok() && events.ok()
                      ? ValidateTableIDs(req.ctx, found.data_source_id, table_ids)
                      : Status();
  OX_RETURN_IF_ERROR(CheckRequest(url, events, tables));
  std::optional<std::string> new_secret;  // sealed; "" removes the secret
  if (body.secret.has_value() && !body.secret->empty()) {
    if (d_.enc_key_is_fallback) return FallbackEncryptionKeyError();
    auto enc = crypto::EncryptSecret(d_.enc_key, *body.secret);
    if (!enc.ok()) return wire::Fail(wire::kEncryptFailed, enc.status());
    new_secret = std::move(enc).value();
  } else if (body.secret.has_value()) {
    // Engaged but empty, unlike the untouched optional, which keeps the stored secret.
    new_secret.emplace();
  }

  // The checks above may reach the network; the stored webhook is read again
  // under the write lock, so the version check and the kept secret are those
  // of the webhook the write replaces.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.webhooks);
  if (!turn.ok()) return wire::Fail(wire::kUpdateFailed, turn.status());
  metastore::WebhookRepo hooks = turn->Bind(d_.webhooks);
  OX_ASSIGN_OR_RETURN(metastore::Webhook h, PathWebhook(req, hooks));
  // Needs the row read inside the turn: comparing with the earlier read would miss a write that
  // landed during the checks.
  OX_RETURN_IF_ERROR(wire::CheckVersion(req, body.fields, h.version));
  if (new_secret) h.encrypted_secret = std::move(*new_secret);
  h.target_url = body.target_url;
  h.events = body.events;
  h.table_ids = table_ids;
  // A full replacement: leaving enabled out switches the webhook off, where creation would switch
  // it on.
  h.enabled = body.enabled.value_or(false);
  h.updated_at = NowText();
  if (Status st = hooks.Update(req.ctx, h); !st.ok()) {
    if (st.Is(metastore::kErrWebhookNotFound)) {
      return wire::Fail(wire::kNotFound, "webhook not found");
    }
    return wire::Fail(wire::kUpdateFailed, st);
  }
  // Read before the commit, so a failed re-read returns with the turn uncommitted. The ETag and
  // the body then come from the same stored row.
  auto reread = hooks.Get(req.ctx, h.id);
  if (!reread.ok() || !reread->has_value()) {
    return wire::Fail(wire::kRefetchFailed, "webhook was updated but could not be re-read");
  }
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kUpdateFailed, st);
  wire::SetETag(w, (*reread)->version);
  return wire::Reply(w, 200, WebhookAnswer::Of(**reread));
}

Status WebhookHandler::DeleteWebhook(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::Webhook h, PathWebhook(req, d_.webhooks));
  // Deletes by ID alone; the PathWebhook call above is what keeps it within the data source of the
  // path.
  if (Status st = d_.webhooks.Delete(req.ctx, h.id); !st.ok()) {
    // Deleted by another request since the lookup: gone either way.
    if (st.Is(metastore::kErrWebhookNotFound)) {
      return wire::Fail(wire::kNotFound, "webhook not found");
    }
    return wire::Fail(wire::kDeleteFailed, st);
  }
  return wire::Reply(w, 200, wire::OKAnswer{});
}

}  // namespace oxvane::handlers
