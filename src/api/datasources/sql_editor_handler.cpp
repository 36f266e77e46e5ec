#include "api/datasources/sql_editor_handler.h"

#include <optional>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "api/datasources/source_failure.h"
#include "api/datasources/sql_rows.h"
#include "api/datasources/structure_turn.h"
#include "auth/context.h"
#include "datasource/sync.h"
#include "lib/base/strings.h"
#include "security/middleware.h"
#include "sqlimport/sqlimport.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

constexpr size_t kMaxEditorRows = 1000;

// Keys whose value is empty, false or zero are left out.
struct ExecuteSQLAnswer {
  std::string type;  // "rows" or "exec"
  json::OmitEmpty<std::vector<std::string>> columns;
  json::OmitEmpty<std::vector<json::Value>> rows;  // objects keyed by column name
  json::OmitEmpty<bool> truncated;
  json::OmitEmpty<int64_t> rows_affected;
  json::OmitEmpty<std::string> resync_warning;
  json::OmitEmpty<std::string> audit_log_warning;
};
BOOST_DESCRIBE_STRUCT(ExecuteSQLAnswer, (),
                      (type, columns, rows, truncated, rows_affected, resync_warning,
                       audit_log_warning))

// Runs `fn` on a connection of `pool` that ends with it: any statement may
// change its session (SET, set_config() in a SELECT), and no later request
// may read or write under that change.
template <typename Fn>
std::invoke_result_t<Fn, sql::Executor&> InOwnSession(const Context& ctx, sql::Db& pool, Fn fn) {
  std::optional<std::invoke_result_t<Fn, sql::Executor&>> out;
  Status borrowed = pool.WithConn(ctx, [&](sql::Executor& conn) {
    conn.CloseConnectionAfterUse();
    out.emplace(fn(conn));
    return Status();
  });
  if (!borrowed.ok()) return borrowed;
  return std::move(*out);
}

}  // namespace

SingleStatement SplitSingleStatement(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  s = TrimSpace(s);
  return SingleStatement{std::string(s), s.find(';') == std::string_view::npos};
}

SqlEditorHandler::SqlEditorHandler(Deps deps) : d_(std::move(deps)) {}

Status SqlEditorHandler::ExecuteSQL(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string sql_text;
  body.Get("sql", &sql_text);
  if (!body.ok()) return wire::InvalidBody();

  SingleStatement one = SplitSingleStatement(sql_text);
  if (one.sql.empty()) return wire::Fail(wire::kMissingField, "sql is required");
  if (one.sql.size() > sqlimport::kMaxStatementBytes) {
    return wire::Fail(wire::kStatementTooLarge, fmt::format("the statement is larger than {} MiB",
                                                            sqlimport::kMaxStatementBytes >> 20));
  }
  if (!one.single) {
    return wire::Fail(wire::kMultipleStatements, "only one SQL statement is allowed per execution");
  }
  Result<std::shared_ptr<sql::Db>> pool = d_.sources.Pool(req.ctx, ds);
  if (!pool.ok()) return wire::Fail(wire::kConnectionFailed, pool.status());

  sqlimport::Classification kind = sqlimport::Classify(one.sql);
  // A WITH that wraps a write, or a pragma that sets something, changes the
  // database like any write: it is audited and followed by a refresh.
  const bool read = kind.is_read && !sqlimport::ReadMayWrite(one.sql, kind);
  const Context limited = req.ctx.WithTimeout(d_.statement_timeout);

  ExecuteSQLAnswer out;
  if (read) {
    Result<CappedRows> rows = InOwnSession(limited, **pool, [&](sql::Executor& conn) {
      return QueryRowsCapped(limited, conn, one.sql, kMaxEditorRows);
    });
    limited.Cancel();
    if (!rows.ok()) return wire::Fail(wire::kQueryFailed, 400, rows.status());
    out.type = "rows";
    out.columns = std::move(rows->columns);
    out.rows = std::move(rows->rows);
    out.truncated = rows->truncated;
    return wire::Reply(w, 200, out);
  }

  // A write may change the structure; it and the refresh after it run in the
  // data source's turn.
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn,
                      BeginStructureTurn(req.ctx, d_.structure, ds, *pool));
  OX_ASSIGN_OR_RETURN(datasource::PendingStep refresh, RecordRefresh(req.ctx, d_.structure, turn));
  Result<sql::ExecResult> exec = InOwnSession(
      limited, **pool, [&](sql::Executor& conn) { return conn.Exec(limited, one.sql); });
  limited.Cancel();
  // A statement that failed may still have changed the structure (MariaDB
  // drops the tables of a DROP TABLE it can before failing at one it cannot):
  // its record stays, and the next turn refreshes.
  if (!exec.ok()) return wire::Fail(wire::kExecFailed, exec.status());
  out.type = "exec";
  out.rows_affected = exec->rows_affected;
  Status audit = metastore::RecordAuditEntry(req.ctx, d_.audit_repo, ds.id, auth::ActorUserID(req),
                                             "execute_sql", kind.kind, one.sql);
  Result<datasource::SyncResult> sync = d_.structure.Resync(req.ctx, turn);
  // A failed refresh keeps its record: the next turn or start refreshes.
  if (sync.ok()) FinishStep(refresh, "sql editor");
  if (!sync.ok()) {
    out.resync_warning =
        "Statement wurde ausgeführt, aber die Metadaten konnten nicht automatisch aktualisiert "
        "werden -- bitte manuell synchronisieren: " +
        sync.status().message();
  }
  if (!audit.ok()) {
    out.audit_log_warning =
        "statement was executed, but this action could not be recorded in the audit log: " +
        audit.message();
  }
  return wire::Reply(w, 200, out);
}

}  // namespace oxvane::handlers
