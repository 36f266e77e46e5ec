#pragma once

// The administrators' listing of the audit log, newest first, with filters by
// data source and action and paging.
//
// Holds a reference to the audit-log repository, which must outlive it; no
// state of its own, so one instance serves every request thread.

#include <cstdint>
#include <string_view>

#include "lib/http/http.h"
#include "metastore/audit_log_repo.h"

namespace oxvane::handlers {

// Paging of the listing: `limit` defaults to 50 (missing, not an integer, zero
// or negative) and is capped at 500; `offset` defaults to 0 (missing, not an
// integer or negative).
int64_t AuditLogLimit(std::string_view text);
int64_t AuditLogOffset(std::string_view text);

class AuditLogHandler {
 public:
  struct Deps {
    metastore::AuditLogRepo& audit_repo;
  };

  explicit AuditLogHandler(Deps deps);
  AuditLogHandler(const AuditLogHandler&) = delete;
  AuditLogHandler& operator=(const AuditLogHandler&) = delete;

  // GET /audit-log?limit&offset&data_source_id&action: 200 {"entries": [...],
  // "total": all matching entries regardless of paging}; 500 `list_failed` /
  // `count_failed`.
  Status List(http::Request& req, http::ResponseWriter& w);

 private:
  Deps d_;
};

}  // namespace oxvane::handlers
