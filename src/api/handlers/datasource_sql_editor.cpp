// The SQL editor: one statement of free SQL against a data source.

#include <fmt/format.h>

#include "api/handlers/datasource_handler.h"
#include "api/handlers/datasource_sync.h"
#include "api/handlers/sql_rows.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/strings.h"
#include "sqlimport/sqlimport.h"

namespace oxvane::handlers {

namespace {

// Applies to reads only. A longer result is cut at this many rows and the answer is marked as
// truncated.
constexpr size_t kMaxEditorRows = 1000;

}  // namespace

// Removes at most one closing semicolon; any other one makes the text count as several statements,
// wherever it stands. " SELECT 1 ; " gives "SELECT 1" and single, while "SELECT 1;;" keeps one
// semicolon and is not single. A lone ";" gives an empty text that still counts as single, so
// callers must test for emptiness too.
SingleStatement SplitSingleStatement(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (!s.empty() && s.back() == ';') s.remove_suffix(1);
  s = TrimSpace(s);
  return SingleStatement{std::string(s), s.find(';') == std::string_view::npos};
}

void DataSourceHandler::ExecuteSQL(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::DataSource> ds = LoadPathDataSource(req, w);
  if (!ds) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string sql_text;
  body->Get("sql", &sql_text);
  if (!body->ok()) return httpx::WriteInvalidBody(w);

  SingleStatement one = SplitSingleStatement(sql_text);
  if (one.sql.empty()) return httpx::WriteError(w, 400, "missing_field", "sql is required");
  if (!one.single) {
    return httpx::WriteError(w, 400, "multiple_statements",
                             "only one SQL statement is allowed per execution");
  }
  Result<std::shared_ptr<sql::Db>> pool = OpenPool(req.ctx, d_.manager, d_.enc_key, *ds);
  if (!pool.ok()) return httpx::WriteError(w, 502, "connection_failed", pool.status().message());

  sqlimport::Classification kind = sqlimport::Classify(one.sql);
  // A WITH that wraps a write, or a pragma that sets something, changes the
  // database like any write: it is audited and followed by a refresh.
  const bool read = kind.is_read && !sqlimport::ReadMayWrite(one.sql, kind);
  // The time limit covers the statement alone. The audit entry and the refresh use req.ctx, so a
  // slow statement does not eat into their time.
  const Context limited = req.ctx.WithTimeout(d_.statement_timeout);

  if (read) {
    Result<CappedRows> rows = QueryRowsCapped(limited, **pool, one.sql, kMaxEditorRows);
    limited.Cancel();
    if (!rows.ok()) return httpx::WriteError(w, 400, "query_failed", rows.status().message());
    json::Object out;
    out["type"] = "rows";
    json::Array columns;
    for (const std::string& c : rows->columns) columns.emplace_back(c);
    out["columns"] = std::move(columns);
    // An empty result has no "rows" key, only its columns, so clients must treat a missing key as
    // zero rows.
    if (!rows->rows.empty()) out["rows"] = std::move(rows->rows);
    if (rows->truncated) out["truncated"] = true;
    return httpx::WriteJSON(w, 200, out);
  }

  Result<sql::ExecResult> exec = (*pool)->Exec(limited, one.sql);
  limited.Cancel();
  if (!exec.ok()) return httpx::WriteError(w, 400, "exec_failed", exec.status().message());
  json::Object out;
  out["type"] = "exec";
  if (exec->rows_affected != 0) out["rows_affected"] = exec->rows_affected;
  // The statement has taken effect by now, so failures from here on become warnings in a 200
  // answer; an error status could lead the client to run it again. A statement that failed has
  // returned above and leaves no audit entry.
  Status audit = RecordAudit(req.ctx, ds->id, ActorUserID(req), "execute_sql", kind.kind, one.sql);
  // The statement may have created or altered tables, so the catalogue is refreshed at once. No
  // step is requested because a failure at any step gives the same warning.
  Result<SyncResult> sync = ResyncDataSource(req.ctx, d_.meta_repo, d_.ds_repo, *pool, *ds);
  if (!sync.ok()) {
    out["resync_warning"] =
        "Statement wurde ausgeführt, aber die Metadaten konnten nicht automatisch aktualisiert "
        "werden -- bitte manuell synchronisieren: " +
        sync.status().message();
  }
  if (!audit.ok()) {
    out["audit_log_warning"] =
        "statement was executed, but this action could not be recorded in the audit log: " +
        audit.message();
  }
  httpx::WriteJSON(w, 200, out);
}

}  // namespace oxvane::handlers
