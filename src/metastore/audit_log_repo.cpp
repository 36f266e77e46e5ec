/*
 * Writes audit entries and lists or counts them under a shared filter. BuildWhere turns the filter
 * into a condition and its arguments, which List and Count both use, so a page and its total
 * follow the same rules. List adds the names of the data source and user by joins, while Count
 * reads audit_log alone. RecordAuditEntry is the short way in for writers: it makes the ID and
 * time, then calls Record.
 */
#include "metastore/audit_log_repo.h"

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// The arguments stand in the order of the placeholders in the clause, so the two must be used
// together.
struct AuditWhere {
  std::string clause;  // "" or " WHERE ..."
  sql::Args args;
};

// A filter with just the action "execute_sql" gives " WHERE audit_log.action = ?" and one
// argument; an empty filter gives an empty clause and no arguments.
AuditWhere BuildWhere(const AuditLogFilter& f) {
  std::vector<std::string> conds;
  AuditWhere w;
  if (!f.data_source_id.empty()) {
    // Columns carry the table name because List joins tables that also have columns such as id.
    // Conditions may name audit_log columns only, since Count has no joins.
    conds.emplace_back("audit_log.data_source_id = ?");
    w.args.push_back(f.data_source_id);
  }
  if (!f.action.empty()) {
    conds.emplace_back("audit_log.action = ?");
    w.args.push_back(f.action);
  }
  if (!conds.empty()) w.clause = " WHERE " + Join(conds, " AND ");
  return w;
}

// Positions follow the SELECT in List. Columns 7 and 8 come from the outer joins and are NULL when
// no row matches, which reads as empty text.
AuditLogEntryView ScanEntry(const sql::Row& row) {
  AuditLogEntryView v;
  v.id = sql::AsText(row[0]);
  v.data_source_id = sql::AsText(row[1]);
  v.user_id = sql::AsText(row[2]);
  v.action = sql::AsText(row[3]);
  v.target = sql::AsText(row[4]);
  v.details = sql::AsText(row[5]);
  v.created_at = sql::AsText(row[6]);
  v.data_source_name = sql::AsText(row[7]);
  v.actor_email = sql::AsText(row[8]);
  return v;
}

}  // namespace

Status AuditLogRepo::Record(const Context& ctx, const AuditLogEntry& e) {
  sql::Value user = e.user_id.empty() ? sql::Value(sql::Null{}) : sql::Value(e.user_id);
  return db_
      ->Exec(ctx,
             "INSERT INTO audit_log (id, data_source_id, user_id, action, target, details, "
             "created_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
             {e.id, e.data_source_id, user, e.action, e.target, e.details, e.created_at})
      .Wrap("insert audit log entry");
}

Result<std::vector<AuditLogEntryView>> AuditLogRepo::List(const Context& ctx,
                                                          const AuditLogFilter& filter,
                                                          int64_t limit, int64_t offset) {
  AuditWhere w = BuildWhere(filter);
  // LEFT JOIN keeps entries whose data source or user is gone; an inner join would drop them and
  // make the list disagree with Count.
  std::string q =
      "SELECT audit_log.id, audit_log.data_source_id, audit_log.user_id, audit_log.action, "
      "audit_log.target, audit_log.details, audit_log.created_at, data_sources.name, "
      "users.email FROM audit_log "
      "LEFT JOIN data_sources ON data_sources.id = audit_log.data_source_id "
      "LEFT JOIN users ON users.id = audit_log.user_id" +
      w.clause + " ORDER BY audit_log.created_at DESC, audit_log.id DESC LIMIT ? OFFSET ?";
  // These go in after the filter's arguments because LIMIT and OFFSET are the last placeholders.
  w.args.emplace_back(limit);
  w.args.emplace_back(offset);
  return ListRows<AuditLogEntryView>(*db_, ctx, q, w.args, 9, "list audit log entries",
                                     "scan audit log entry", ScanEntry);
}

Result<int64_t> AuditLogRepo::Count(const Context& ctx, const AuditLogFilter& filter) {
  AuditWhere w = BuildWhere(filter);
  OX_ASSIGN_OR_RETURN_WRAP(sql::ResultSet rs,
                           db_->Query(ctx, "SELECT COUNT(*) FROM audit_log" + w.clause, w.args),
                           "count audit log entries");
  if (rs.empty()) return int64_t{0};
  return sql::AsInt(rs.rows[0][0]);
}

Status RecordAuditEntry(const Context& ctx, AuditLogRepo& repo, std::string_view data_source_id,
                        std::string_view user_id, std::string_view action, std::string_view target,
                        std::string_view details) {
  // The views are copied into owned strings. A repeated call adds a second entry, as the ID is
  // made anew.
  return repo.Record(ctx, AuditLogEntry{
                              .id = NewUUID(),
                              .data_source_id = std::string(data_source_id),
                              .user_id = std::string(user_id),
                              .action = std::string(action),
                              .target = std::string(target),
                              .details = std::string(details),
                              .created_at = NowText(),
                          });
}

}  // namespace oxvane::metastore
