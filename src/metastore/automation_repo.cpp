/*
 * Stores scripts, the custom endpoints and hook bindings that run them, and webhooks, which stand
 * apart from scripts. Endpoints and bindings are read through one join that brings the script
 * along, so a caller gets the code to run in a single query. Deleting a script also removes its
 * endpoints and bindings in the same transaction. Row scanners work by position, so a column list,
 * its scanner and the column count passed to the row helpers must change together. Webhook lists
 * are kept as JSON text and are decoded on reading, which can fail.
 */
#include "metastore/automation_repo.h"

#include <fmt/format.h>

#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

// ---- scripts and what runs them ----

constexpr std::string_view kScriptColumns = "id, name, code, enabled, created_at, updated_at";
// Appended to the endpoint and hook-binding columns, in ScriptRef order.
constexpr std::string_view kJoinedScriptColumns = "s.name, s.code, s.enabled, s.updated_at";

// Follows the order of kScriptColumns.
Script ScanScript(const sql::Row& row) {
  return Script{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                sql::AsBool(row[3]), sql::AsText(row[4]), sql::AsText(row[5])};
}

// Reads the four joined script columns starting at index `first`, which is the number of columns
// the row's own table contributes. Endpoints and hook bindings both have six, at 0 to 5, so their
// script part starts at 6.
ScriptRef ScanScriptRef(const sql::Row& row, size_t first) {
  return ScriptRef{sql::AsText(row[first]), sql::AsText(row[first + 1]),
                   sql::AsBool(row[first + 2]), sql::AsText(row[first + 3])};
}

// The rows of `table` (alias `a`) with the script each runs, inner-joined so
// that a row whose script is gone is never read.
std::string WithScriptQuery(std::string_view own_columns, std::string_view table,
                            std::string_view tail) {
  // The tail follows the join and may hold WHERE, ORDER BY or both. It must name columns through
  // `a` or `s`, as both tables have an id and a created_at. It becomes SQL text, so values belong
  // in placeholders.
  return fmt::format("SELECT {}, {} FROM {} a JOIN scripts s ON s.id = a.script_id {}", own_columns,
                     kJoinedScriptColumns, table, tail);
}

// Six own columns plus four of the script make the 10 that the endpoint reads pass as the row
// width.
std::string EndpointQuery(std::string_view tail) {
  return WithScriptQuery("a.id, a.method, a.path_pattern, a.script_id, a.auth_mode, a.created_at",
                         "custom_endpoints", tail);
}

CustomEndpointWithScript ScanEndpoint(const sql::Row& row) {
  CustomEndpointWithScript e;
  // The result inherits from both the endpoint and the script reference, so each base part is
  // assigned on its own through a cast. The order of the values is that of EndpointQuery.
  static_cast<CustomEndpoint&>(e) =
      CustomEndpoint{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                     sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5])};
  static_cast<ScriptRef&>(e) = ScanScriptRef(row, 6);
  return e;
}

// Like EndpointQuery, this must keep six own columns, or the script part would no longer start at
// 6.
std::string HookQuery(std::string_view tail) {
  return WithScriptQuery(
      "a.id, a.event_name, a.meta_table_id, a.script_id, a.position, "
      "a.created_at",
      "hook_bindings", tail);
}

HookBindingWithScript ScanHook(const sql::Row& row) {
  HookBindingWithScript h;
  // The table ID is read as an optional because NULL has a meaning of its own: the binding applies
  // to events of any table, as ListForEvent shows.
  static_cast<HookBinding&>(h) =
      HookBinding{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsOptText(row[2]),
                  sql::AsText(row[3]), sql::AsInt(row[4]),  sql::AsText(row[5])};
  static_cast<ScriptRef&>(h) = ScanScriptRef(row, 6);
  return h;
}

// ---- webhooks ----

constexpr std::string_view kWebhookColumns =
    "id, data_source_id, target_url, events, table_ids, encrypted_secret, enabled, "
    "last_triggered_at, last_status_code, last_error, created_at, updated_at";

// Stored lists are read leniently (any JSON form; null as an empty list) but
// must be arrays of strings.
Result<std::vector<std::string>> DecodeTextList(std::string_view text) {
  // Text that cannot be decoded as a string list is an error; an absent list, as from a JSON null,
  // becomes an empty one.
  OX_ASSIGN_OR_RETURN(std::optional<std::vector<std::string>> list, DecodeStringList(text));
  if (!list) return std::vector<std::string>();
  return std::move(*list);
}

// Unlike the other scanners this one returns a Result, because the two JSON columns may not
// decode. The prefixes tell which of them failed.
Result<Webhook> ScanWebhook(const sql::Row& row) {
  Webhook w;
  w.id = sql::AsText(row[0]);
  w.data_source_id = sql::AsText(row[1]);
  w.target_url = sql::AsText(row[2]);
  OX_ASSIGN_OR_RETURN_WRAP(w.events, DecodeTextList(sql::AsText(row[3])), "unmarshal events");
  // NULL is how TableIDsValue stores an empty list, so it leaves table_ids empty and is not passed
  // to the decoder.
  if (!sql::IsNull(row[4])) {
    OX_ASSIGN_OR_RETURN_WRAP(w.table_ids, DecodeTextList(sql::AsText(row[4])),
                             "unmarshal table_ids");
  }
  w.encrypted_secret = sql::AsText(row[5]);
  w.enabled = sql::AsBool(row[6]);
  // These three stay optional so that a webhook with no recorded delivery can be told from one
  // with a result. A delivery can also lack a status code or an error.
  w.last_triggered_at = sql::AsOptText(row[7]);
  w.last_status_code = sql::AsOptInt(row[8]);
  w.last_error = sql::AsOptText(row[9]);
  w.created_at = sql::AsText(row[10]);
  w.updated_at = sql::AsText(row[11]);
  return w;
}

// `where` is SQL text with exactly one placeholder, for the data source ID, and may carry an ORDER
// BY at its end. `prefix` names the calling operation in errors.
Result<std::vector<Webhook>> QueryWebhooks(sql::Db& db, const Context& ctx, std::string_view where,
                                           std::string_view data_source_id,
                                           std::string_view prefix) {
  return ListRows<Webhook>(db, ctx,
                           fmt::format("SELECT {} FROM webhooks WHERE {}", kWebhookColumns, where),
                           {sql::Text(data_source_id)}, 12, prefix, "scan webhook", ScanWebhook);
}

// Stores an empty list as NULL and not as an empty JSON array; ScanWebhook turns it back into an
// empty list. Events have no such form and are encoded even when empty.
sql::Value TableIDsValue(const std::vector<std::string>& ids) {
  if (ids.empty()) return sql::Null{};
  return EncodeStringList(ids);
}

// An empty secret means the webhook has none and is stored as NULL. The text is written as given,
// with no encryption at this level.
sql::Value SecretValue(const std::string& secret) {
  if (secret.empty()) return sql::Null{};
  return secret;
}

}  // namespace

// ---- ScriptRepo ----

Status ScriptRepo::Create(const Context& ctx, const Script& s) {
  return db_
      ->Exec(ctx,
             "INSERT INTO scripts (id, name, code, enabled, created_at, updated_at) "
             "VALUES (?, ?, ?, ?, ?, ?)",
             {s.id, s.name, s.code, BoolToInt(s.enabled), s.created_at, s.updated_at})
      .Wrap("insert script");
}

Result<std::optional<Script>> ScriptRepo::Get(const Context& ctx, std::string_view id) {
  return FindRow<Script>(*db_, ctx,
                         fmt::format("SELECT {} FROM scripts WHERE id = ?", kScriptColumns),
                         {sql::Text(id)}, 6, "get script", ScanScript);
}

Result<std::vector<Script>> ScriptRepo::List(const Context& ctx) {
  return ListRows<Script>(
      *db_, ctx, fmt::format("SELECT {} FROM scripts ORDER BY created_at DESC", kScriptColumns), {},
      6, "list scripts", "scan script", ScanScript);
}

// The script is replaced as a whole except for created_at, which keeps its stored value. The
// caller supplies updated_at.
Status ScriptRepo::Update(const Context& ctx, const Script& s) {
  return ExecByKey(
      *db_, ctx, "UPDATE scripts SET name = ?, code = ?, enabled = ?, updated_at = ? WHERE id = ?",
      {s.name, s.code, BoolToInt(s.enabled), s.updated_at, s.id}, "update script",
      kErrScriptNotFound);
}

Status ScriptRepo::Delete(const Context& ctx, std::string_view id) {
  constexpr std::string_view kPrefix = "delete script";
  // One transaction covers the three tables, and the commit is reached only after every statement
  // has succeeded. Endpoints and bindings therefore do not vanish while their script stays.
  OX_ASSIGN_OR_RETURN_WRAP(std::unique_ptr<sql::Tx> tx, db_->Begin(ctx, sql::TxMode::kImmediate),
                           kPrefix);
  OX_ASSIGN_OR_RETURN_WRAP(sql::ExecResult r,
                           tx->Exec(ctx, "DELETE FROM scripts WHERE id = ?", {sql::Text(id)}),
                           kPrefix);
  // An unknown ID ends here, before the dependent tables are touched, and its error carries no
  // prefix so that callers can match it.
  OX_RETURN_IF_ERROR(CheckAffected(r, kErrScriptNotFound));
  // References are not enforced by the database, so the script's users go here.
  OX_RETURN_IF_ERROR_WRAP(
      tx->Exec(ctx, "DELETE FROM custom_endpoints WHERE script_id = ?", {sql::Text(id)}).status(),
      kPrefix);
  OX_RETURN_IF_ERROR_WRAP(
      tx->Exec(ctx, "DELETE FROM hook_bindings WHERE script_id = ?", {sql::Text(id)}).status(),
      kPrefix);
  return tx->Commit().Wrap(kPrefix);
}

// ---- CustomEndpointRepo ----

Status CustomEndpointRepo::Create(const Context& ctx, const CustomEndpoint& e) {
  return db_
      ->Exec(ctx,
             "INSERT INTO custom_endpoints (id, method, path_pattern, script_id, auth_mode, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {e.id, e.method, e.path_pattern, e.script_id, e.auth_mode, e.created_at})
      .Wrap("insert custom endpoint");
}

Status CustomEndpointRepo::Update(const Context& ctx, const CustomEndpoint& e) {
  // Run directly and not through ExecByKey, because a unique violation needs its own error.
  Result<sql::ExecResult> r = db_->Exec(
      ctx,
      "UPDATE custom_endpoints SET method = ?, path_pattern = ?, script_id = ?, auth_mode = ? "
      "WHERE id = ?",
      {e.method, e.path_pattern, e.script_id, e.auth_mode, e.id});
  if (!r.ok()) {
    // Tested before wrapping: a method and path that clash with another endpoint are an expected
    // conflict, which callers can tell from a database failure.
    if (IsUniqueViolation(r.status())) return Status::Of(kErrDuplicateEndpoint);
    return r.Wrap("update custom endpoint");
  }
  // The statement ran without error, but an ID that matches no row still has to be reported.
  return CheckAffected(*r, kErrCustomEndpointNotFound);
}

Result<std::optional<CustomEndpointWithScript>> CustomEndpointRepo::Get(const Context& ctx,
                                                                        std::string_view id) {
  // Because of the inner join, an endpoint whose script row is missing gives the same empty result
  // as an unknown ID.
  return FindRow<CustomEndpointWithScript>(*db_, ctx, EndpointQuery("WHERE a.id = ?"),
                                           {sql::Text(id)}, 10, "get custom endpoint",
                                           ScanEndpoint);
}

Result<std::vector<CustomEndpointWithScript>> CustomEndpointRepo::List(const Context& ctx) {
  return ListRows<CustomEndpointWithScript>(*db_, ctx, EndpointQuery("ORDER BY a.created_at DESC"),
                                            {}, 10, "list custom endpoints", "scan custom endpoint",
                                            ScanEndpoint);
}

Result<std::vector<CustomEndpointWithScript>> CustomEndpointRepo::ListForMethod(
    const Context& ctx, std::string_view method) {
  // Oldest first, the reverse of List, so among several patterns for one method the earliest
  // created comes first. The path is not compared here, and endpoints of disabled scripts are
  // included with their flag.
  return ListRows<CustomEndpointWithScript>(
      *db_, ctx, EndpointQuery("WHERE a.method = ? ORDER BY a.created_at ASC"), {sql::Text(method)},
      10, "list custom endpoints for method", "scan custom endpoint", ScanEndpoint);
}

Status CustomEndpointRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM custom_endpoints WHERE id = ?", {sql::Text(id)},
                   "delete custom endpoint", kErrCustomEndpointNotFound);
}

// ---- HookBindingRepo ----

Status HookBindingRepo::Create(const Context& ctx, const HookBinding& b) {
  // An absent table ID is stored as NULL, which ListForEvent matches for any table. The script's
  // existence is not tested; a binding without its script is left out of reads by the join.
  return db_
      ->Exec(ctx,
             "INSERT INTO hook_bindings (id, event_name, meta_table_id, script_id, position, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?)",
             {b.id, b.event_name, sql::Opt(b.meta_table_id), b.script_id, b.position, b.created_at})
      .Wrap("insert hook binding");
}

Result<std::optional<HookBindingWithScript>> HookBindingRepo::Get(const Context& ctx,
                                                                  std::string_view id) {
  return FindRow<HookBindingWithScript>(*db_, ctx, HookQuery("WHERE a.id = ?"), {sql::Text(id)}, 10,
                                        "get hook binding", ScanHook);
}

Status HookBindingRepo::Update(const Context& ctx, const HookBinding& b) {
  // The whole binding is replaced apart from created_at. An absent table ID therefore widens a
  // binding from one table to all tables.
  return ExecByKey(*db_, ctx,
                   "UPDATE hook_bindings SET event_name = ?, meta_table_id = ?, script_id = ?, "
                   "position = ? WHERE id = ?",
                   {b.event_name, sql::Opt(b.meta_table_id), b.script_id, b.position, b.id},
                   "update hook binding", kErrHookBindingNotFound);
}

Result<std::vector<HookBindingWithScript>> HookBindingRepo::List(const Context& ctx) {
  // Within one event, bindings follow their position, and those sharing a position follow their
  // creation time.
  return ListRows<HookBindingWithScript>(
      *db_, ctx, HookQuery("ORDER BY a.event_name, a.position, a.created_at"), {}, 10,
      "list hook bindings", "scan hook binding", ScanHook);
}

Result<std::vector<HookBindingWithScript>> HookBindingRepo::ListForEvent(
    const Context& ctx, std::string_view event_name, std::string_view table_id) {
  // For table "t1" this gives the bindings of "t1" and those with no table, but not those of "t2".
  // Both kinds are sorted together: a general binding at position 1 comes before a "t1" binding at
  // position 2. Disabled scripts are not filtered out; the flag comes with the row.
  return ListRows<HookBindingWithScript>(
      *db_, ctx,
      HookQuery("WHERE a.event_name = ? AND (a.meta_table_id = ? OR a.meta_table_id IS NULL) "
                "ORDER BY a.position, a.created_at"),
      {sql::Text(event_name), sql::Text(table_id)}, 10, "list hook bindings for event",
      "scan hook binding", ScanHook);
}

Status HookBindingRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM hook_bindings WHERE id = ?", {sql::Text(id)},
                   "delete hook binding", kErrHookBindingNotFound);
}

// ---- WebhookRepo ----

Status WebhookRepo::Create(const Context& ctx, const Webhook& w) {
  // The three delivery fields are left out of the insert, so values set for them in `w` are
  // ignored. RecordDeliveryResult is what writes them.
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
  // A row that is found but holds undecodable JSON gives an error, not an empty optional.
  std::string q = fmt::format("SELECT {} FROM webhooks WHERE id = ?", kWebhookColumns);
  return FindRow<Webhook>(*db_, ctx, q, {sql::Text(id)}, 12, "get webhook", ScanWebhook);
}

Result<std::vector<Webhook>> WebhookRepo::ListForDataSource(const Context& ctx,
                                                            std::string_view data_source_id) {
  // The ordering rides on the condition because QueryWebhooks puts this text at the end of the
  // statement.
  return QueryWebhooks(*db_, ctx, "data_source_id = ? ORDER BY created_at DESC", data_source_id,
                       "list webhooks");
}

Result<std::vector<Webhook>> WebhookRepo::ListEnabledForDataSource(
    const Context& ctx, std::string_view data_source_id) {
  // Filters by the enabled flag alone and in no defined order. Whether a webhook wants a given
  // event or table is left to the caller, who has both lists in the result.
  return QueryWebhooks(*db_, ctx, "data_source_id = ? AND enabled = 1", data_source_id,
                       "list enabled webhooks");
}

Status WebhookRepo::Update(const Context& ctx, const Webhook& w) {
  // Lists and secret are replaced, not merged: an empty secret here clears the stored one, so a
  // caller who wants to keep it must pass it back. The data source, the creation time and the
  // delivery fields are not touched.
  return ExecByKey(*db_, ctx,
                   "UPDATE webhooks SET target_url = ?, events = ?, table_ids = ?, "
                   "encrypted_secret = ?, enabled = ?, updated_at = ? WHERE id = ?",
                   {w.target_url, EncodeStringList(w.events), TableIDsValue(w.table_ids),
                    SecretValue(w.encrypted_secret), BoolToInt(w.enabled), w.updated_at, w.id},
                   "update webhook", kErrWebhookNotFound);
}

Status WebhookRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM webhooks WHERE id = ?", {sql::Text(id)},
                   "delete webhook", kErrWebhookNotFound);
}

// Overwrites the previous result as a whole, so a success passed without an error clears the last
// error text. It leaves updated_at alone, which keeps deliveries from looking like edits.
Status WebhookRepo::RecordDeliveryResult(const Context& ctx, std::string_view id,
                                         std::optional<int64_t> status_code,
                                         const std::optional<std::string>& error,
                                         std::string_view at) {
  // The number of changed rows is not checked, so recording a result for a webhook deleted in the
  // meantime succeeds and changes nothing.
  return db_
      ->Exec(ctx,
             "UPDATE webhooks SET last_triggered_at = ?, last_status_code = ?, last_error = ? "
             "WHERE id = ?",
             {sql::Text(at), sql::Opt(status_code), sql::Opt(error), sql::Text(id)})
      .Wrap("record webhook delivery result");
}

}  // namespace oxvane::metastore
