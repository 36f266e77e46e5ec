/*
 * Answers audit log requests with one page of entries and the total for the same filter. List
 * takes paging and filters from the query, then reads the page and the count from the repository;
 * if either read fails, the whole answer is a 500. Unusable paging values are replaced instead of
 * refused.
 */
#include "api/handlers/audit_log_handler.h"

#include <optional>
#include <utility>

#include "httpx/write.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace oxvane::handlers {
namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;

json::Object EntryResponse(const metastore::AuditLogEntryView& e) {
  json::Object o;
  o["id"] = e.id;
  o["data_source_id"] = e.data_source_id;
  o["data_source_name"] = e.data_source_name;
  o["actor_email"] = e.actor_email;
  o["action"] = e.action;
  o["target"] = e.target;
  o["details"] = e.details;
  o["created_at"] = e.created_at;
  return o;
}

}  // namespace

int64_t AuditLogLimit(std::string_view text) {
  std::optional<int64_t> n = ParseInt64(text);
  // "abc", "0" and "-3" all give 50, while "1000" is cut to 500 and "120" stays as it is.
  if (!n || *n <= 0) return kDefaultLimit;
  return *n > kMaxLimit ? kMaxLimit : *n;
}

int64_t AuditLogOffset(std::string_view text) {
  std::optional<int64_t> n = ParseInt64(text);
  // "-5" and "abc" both start at the first entry.
  return n && *n > 0 ? *n : 0;
}

AuditLogHandler::AuditLogHandler(metastore::AuditLogRepo& audit_repo) : audit_repo_(audit_repo) {}

void AuditLogHandler::List(http::Request& req, http::ResponseWriter& w) {
  int64_t limit = AuditLogLimit(req.Query("limit"));
  int64_t offset = AuditLogOffset(req.Query("offset"));
  metastore::AuditLogFilter filter{.data_source_id = req.Query("data_source_id"),
                                   .action = req.Query("action")};

  auto entries = audit_repo_.List(req.ctx, filter, limit, offset);
  if (!entries.ok()) return httpx::WriteError(w, 500, "list_failed", entries.status().message());
  // Takes the filter but not limit or offset, so the total covers all pages.
  auto total = audit_repo_.Count(req.ctx, filter);
  if (!total.ok()) return httpx::WriteError(w, 500, "count_failed", total.status().message());

  json::Array out;
  for (const metastore::AuditLogEntryView& e : *entries) out.push_back(EntryResponse(e));
  httpx::WriteJSON(w, 200, json::Object{{"entries", std::move(out)}, {"total", *total}});
}

}  // namespace oxvane::handlers
