/*
 * Turns the query string of a listing request into one page of audit entries and the count of
 * entries that match the filters. The two paging parsers have no error result: text they cannot
 * use becomes a default, so a bad limit or offset never fails a request. List gives the same
 * filter to both repository calls, the page first and then the count, and the first failure ends
 * the request before anything is written.
 */
#include "api/admin/audit_log_handler.h"

#include <optional>
#include <utility>
#include <vector>

#include "lib/base/strings.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

constexpr int64_t kDefaultLimit = 50;
constexpr int64_t kMaxLimit = 500;

struct EntryAnswer {
  std::string id;
  std::string data_source_id;
  std::string data_source_name;
  std::string actor_email;
  std::string action;
  std::string target;
  std::string details;
  std::string created_at;

  // Fills the fields by position. They are all strings, so a change of their order must be made
  // here too; the compiler would not notice a swap.
  static EntryAnswer Of(const metastore::AuditLogEntryView& e) {
    return {e.id,     e.data_source_id, e.data_source_name, e.actor_email,
            e.action, e.target,         e.details,          e.created_at};
  }
};
BOOST_DESCRIBE_STRUCT(EntryAnswer, (),
                      (id, data_source_id, data_source_name, actor_email, action, target, details,
                       created_at))

struct EntriesAnswer {
  std::vector<EntryAnswer> entries;
  int64_t total = 0;
};
BOOST_DESCRIBE_STRUCT(EntriesAnswer, (), (entries, total))

}  // namespace

int64_t AuditLogLimit(std::string_view text) {
  // A number too large for int64_t does not parse and so gives 50, not the cap, while 1000 parses
  // and is cut to 500.
  std::optional<int64_t> n = ParseInt64(text);
  if (!n || *n <= 0) return kDefaultLimit;
  return *n > kMaxLimit ? kMaxLimit : *n;
}

int64_t AuditLogOffset(std::string_view text) {
  std::optional<int64_t> n = ParseInt64(text);
  return n && *n > 0 ? *n : 0;
}

AuditLogHandler::AuditLogHandler(Deps deps) : d_(std::move(deps)) {}

Status AuditLogHandler::List(http::Request& req, http::ResponseWriter& w) {
  int64_t limit = AuditLogLimit(req.Query("limit"));
  int64_t offset = AuditLogOffset(req.Query("offset"));
  metastore::AuditLogFilter filter{.data_source_id = req.Query("data_source_id"),
                                   .action = req.Query("action")};

  auto entries = d_.audit_repo.List(req.ctx, filter, limit, offset);
  if (!entries.ok()) return wire::Fail(wire::kListFailed, entries.status());
  auto total = d_.audit_repo.Count(req.ctx, filter);
  if (!total.ok()) return wire::Fail(wire::kCountFailed, total.status());

  EntriesAnswer out;
  out.total = *total;
  for (const metastore::AuditLogEntryView& e : *entries) out.entries.push_back(EntryAnswer::Of(e));
  return wire::Reply(w, 200, out);
}

}  // namespace oxvane::handlers
