#pragma once

// The audit log: append-only entries of the changes users make to a data source.
// Entries outlive their data source and their user. Thread-safe: the repository
// holds only the shared database handle.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

// One entry as written; the caller makes the ID and the time.
struct AuditLogEntry {
  std::string id;
  std::string data_source_id;
  std::string user_id;  // empty: no acting user (stored as NULL)
  std::string action;
  std::string target;
  std::string details;  // often a JSON document; may be empty
  std::string created_at;
};

// One listed entry, with the names of its data source and user, each empty when
// that row no longer exists (or there is no user).
struct AuditLogEntryView : AuditLogEntry {
  std::string data_source_name;
  std::string actor_email;
};

// Exact-match conditions; an empty field sets none.
struct AuditLogFilter {
  std::string data_source_id;
  std::string action;
};

class AuditLogRepo {
 public:
  explicit AuditLogRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // No existence test of the data source or the user.
  Status Record(const Context& ctx, const AuditLogEntry& entry);
  // One page, newest first (ties by ID descending); limit and offset are passed
  // to the database as given.
  Result<std::vector<AuditLogEntryView>> List(const Context& ctx, const AuditLogFilter& filter,
                                              int64_t limit, int64_t offset);
  // All matching entries, regardless of paging.
  Result<int64_t> Count(const Context& ctx, const AuditLogFilter& filter);

 private:
  friend class WriteTurn;

  std::shared_ptr<sql::Db> db_;
};

// One audit entry (fresh ID, now as created-at; an empty user ID is stored as
// no user). Returns the store's error unchanged.
Status RecordAuditEntry(const Context& ctx, AuditLogRepo& repo, std::string_view data_source_id,
                        std::string_view user_id, std::string_view action, std::string_view target,
                        std::string_view details);

}  // namespace oxvane::metastore
