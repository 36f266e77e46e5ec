/*
 * Maps Webhook values to rows of the webhooks table and back. Reads select one shared column list
 * and decode it in ScanWebhook, whether for a single row or, through QueryWebhooks, for a list.
 * Settings and delivery status are written by separate statements, so neither overwrites the
 * other. Update and Delete pass kErrWebhookNotFound along for a missing row, while
 * RecordDeliveryResult does not look at whether a row matched.
 */
#include "metastore/webhook_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

// ScanWebhook reads these by position, from id at 0 to version at 12. A column added or moved here
// needs the same change there and in kWebhookWidth.
constexpr std::string_view kWebhookColumns =
    "id, data_source_id, target_url, events, table_ids, encrypted_secret, enabled, "
    "last_triggered_at, last_status_code, last_error, created_at, updated_at, version";
constexpr size_t kWebhookWidth = 13;

// Stored lists are read leniently (any JSON form; null as an empty list) but
// must be arrays of strings.
Result<std::vector<std::string>> DecodeTextList(std::string_view text) {
  OX_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> list, DecodeStringList(text));
  if (!list) return std::vector<std::string>();
  return std::move(*list);
}

Result<Webhook> ScanWebhook(const sql::Row& row) {
  Webhook w;
  w.id = sql::AsText(row[0]);
  w.data_source_id = sql::AsText(row[1]);
  w.target_url = sql::AsText(row[2]);
  OX_ASSIGN_OR_RETURN_WRAP(w.events, DecodeTextList(sql::AsText(row[3])), "unmarshal events");
  // NULL is not handed to the JSON decoder; the list keeps its empty start value, which means
  // every table. A stored JSON null ends up the same way.
  if (!sql::IsNull(row[4])) {
    OX_ASSIGN_OR_RETURN_WRAP(w.table_ids, DecodeTextList(sql::AsText(row[4])),
                             "unmarshal table_ids");
  }
  w.encrypted_secret = sql::AsText(row[5]);
  w.enabled = sql::AsBool(row[6]);
  w.last_triggered_at = sql::AsOptText(row[7]);
  w.last_status_code = sql::AsOptInt(row[8]);
  w.last_error = sql::AsOptText(row[9]);
  w.created_at = sql::AsText(row[10]);
  w.updated_at = sql::AsText(row[11]);
  w.version = sql::AsInt(row[12]);
  return w;
}

// The where text must hold exactly one placeholder, for the data source. It ends the statement, so
// it may also carry an ORDER BY.
Result<std::vector<Webhook>> QueryWebhooks(sql::Db& db, const Context& ctx, std::string_view where,
                                           std::string_view data_source_id,
                                           std::string_view prefix) {
  return ListRows<Webhook>(
      db, ctx, fmt::format("SELECT {} FROM webhooks WHERE {}", kWebhookColumns, where),
      {sql::Text(data_source_id)}, kWebhookWidth, prefix, "scan webhook", ScanWebhook);
}

// No tables listed means every table, and that is stored as NULL, not as an empty JSON list.
sql::Value TableIDsValue(const std::vector<std::string>& ids) {
  if (ids.empty()) return sql::Null{};
  return EncodeStringList(ids);
}

sql::Value SecretValue(const std::string& secret) {
  if (secret.empty()) return sql::Null{};
  return secret;
}

}  // namespace

// The delivery fields and the version in w are not written, so a new row gets what the table
// itself sets for them.
Status WebhookRepo::Create(const Context& ctx, const Webhook& w) {
  return db_
      ->Exec(ctx,
             "INSERT INTO webhooks (id, data_source_id, target_url, events, table_ids, "
             "encrypted_secret, enabled, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)",
             {w.id, w.data_source_id, w.target_url, EncodeStringList(w.events),
              TableIDsValue(w.table_ids), SecretValue(w.encrypted_secret), BoolToInt(w.enabled),
              w.created_at, w.updated_at})
      .Wrap("insert webhook");
}

Result<std::optional<Webhook>> WebhookRepo::Get(const Context& ctx, std::string_view id) {
  std::string q = fmt::format("SELECT {} FROM webhooks WHERE id = ?", kWebhookColumns);
  return FindRow<Webhook>(*db_, ctx, q, {sql::Text(id)}, kWebhookWidth, "get webhook", ScanWebhook);
}

Result<std::vector<Webhook>> WebhookRepo::ListForDataSource(const Context& ctx,
                                                            std::string_view data_source_id) {
  // Times are compared as stored, so newest first needs them all in one sortable form, such as
  // "2026-01-01T00:00:00Z".
  return QueryWebhooks(*db_, ctx, "data_source_id = ? ORDER BY created_at DESC", data_source_id,
                       "list webhooks");
}

Result<std::vector<Webhook>> WebhookRepo::ListEnabledForDataSource(
    const Context& ctx, std::string_view data_source_id) {
  return QueryWebhooks(*db_, ctx, "data_source_id = ? AND enabled = 1", data_source_id,
                       "list enabled webhooks");
}

// Replaces all settings at once, so w must be complete: an empty secret clears the stored one. The
// version is counted in the database and w.version is ignored; a row at 3 goes to 4 even if w says
// 1.
Status WebhookRepo::Update(const Context& ctx, const Webhook& w) {
  return ExecByKey(*db_, ctx,
                   "UPDATE webhooks SET target_url = ?, events = ?, table_ids = ?, "
                   "encrypted_secret = ?, enabled = ?, updated_at = ?, version = version + 1 "
                   "WHERE id = ?",
                   {w.target_url, EncodeStringList(w.events), TableIDsValue(w.table_ids),
                    SecretValue(w.encrypted_secret), BoolToInt(w.enabled), w.updated_at, w.id},
                   "update webhook", kErrWebhookNotFound);
}

Status WebhookRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM webhooks WHERE id = ?", {sql::Text(id)},
                   "delete webhook", kErrWebhookNotFound);
}

// Leaves version and updated_at alone, as a delivery is not a change of settings. An absent value
// is written as NULL, so a success with code 200 and no error clears the error of an earlier
// failure.
Status WebhookRepo::RecordDeliveryResult(const Context& ctx, std::string_view id,
                                         std::optional<int64_t> status_code,
                                         const std::optional<std::string>& error,
                                         std::string_view at) {
  return db_
      ->Exec(ctx,
             "UPDATE webhooks SET last_triggered_at = ?, last_status_code = ?, last_error = ? "
             "WHERE id = ?",
             {sql::Text(at), sql::Opt(status_code), sql::Opt(error), sql::Text(id)})
      .Wrap("record webhook delivery result");
}

}  // namespace oxvane::metastore
