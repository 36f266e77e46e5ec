#include "api/datasources/sql_import_handler.h"

#include <algorithm>
#include <optional>
#include <vector>

#include <utility>

#include <fmt/format.h>

#include "api/datasources/source_failure.h"
#include "api/datasources/structure_turn.h"
#include "auth/context.h"
#include "datasource/sync.h"
#include "lib/base/strings.h"
#include "query/dialect.h"
#include "sqlimport/sqlimport.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kPreviewBytes = 200;
constexpr size_t kStreamFlushBytes = 256 * 1024;
constexpr size_t kSummaryErrors = 5;

// Runs the whole uploaded file through a splitter of the dialect of `ds`. A
// stored type that names none splits by the plainest rules, SQLite's. Errors:
// the file's read errors, sqlimport::kErrStatementTooLarge.
Status SplitFile(const http::FormFile& file, const metastore::DataSource& ds,
                 sqlimport::Splitter::Emit emit) {
  std::unique_ptr<ByteReader> in = file.Open();
  sqlimport::Splitter splitter(ds.db_type.value().value_or(sql::DbType::kSQLite), std::move(emit));
  std::vector<char> buf(kReadChunk);
  while (splitter.status().ok()) {
    OX_ASSIGN_OR_RETURN(size_t got, in->Read(buf.data(), buf.size()));
    if (got == 0) break;
    splitter.Feed(std::string_view(buf.data(), got));
  }
  splitter.Finish();
  return splitter.status();
}

// The answer for a file the first pass could not split.
Status UnsplittableFile(const Status& error) {
  if (error.Is(sqlimport::kErrStatementTooLarge)) {
    return wire::Fail(wire::kStatementTooLarge, error.message());
  }
  return wire::Fail(wire::kInvalidFile, "could not read uploaded file");
}

std::string JSONText(std::string_view s) {
  return json::Write(json::Value(boost::json::string_view(s)));
}

// Statements the import's own transaction stands for.
bool IsTransactionStart(const std::string& kind) { return kind == "BEGIN" || kind == "START"; }
bool IsTransactionEnd(const std::string& kind) { return kind == "COMMIT" || kind == "END"; }

// "ROLLBACK" alone, not "ROLLBACK TO [SAVEPOINT] x".
bool EndsTransaction(const sqlimport::Statement& st) {
  if (st.kind != "ROLLBACK") return false;
  std::string upper = ToUpper(sqlimport::StripLeadingComments(st.sql));
  return upper.find(" TO ") == std::string::npos && upper.find("\tTO ") == std::string::npos &&
         upper.find("\nTO ") == std::string::npos;
}

// Statements after which MySQL and MariaDB have committed the transaction.
bool CommitsImplicitly(const std::string& kind) {
  static const char* const kKinds[] = {"CREATE",   "ALTER",  "DROP",  "RENAME",  "TRUNCATE",
                                       "LOCK",     "UNLOCK", "GRANT", "REVOKE",  "ANALYZE",
                                       "OPTIMIZE", "REPAIR", "FLUSH", "INSTALL", "UNINSTALL"};
  return std::find(std::begin(kKinds), std::end(kKinds), kind) != std::end(kKinds);
}

struct SQLImportResult {
  int64_t index = 0;
  std::string kind;
  std::string status;  // "ok", "error", or "skipped" after a failure
  json::OmitEmpty<std::string> error;
  json::OmitEmpty<int64_t> rows_affected;
};
BOOST_DESCRIBE_STRUCT(SQLImportResult, (), (index, kind, status, error, rows_affected))

struct SQLImportAnswer {
  std::vector<SQLImportResult> results;
  int64_t total = 0;
  int64_t succeeded = 0;
  int64_t failed = 0;
  json::OmitEmpty<bool> rolled_back;
  json::OmitEmpty<std::string> rollback_warning;
  json::OmitEmpty<std::string> resync_warning;
  json::OmitEmpty<std::string> audit_log_warning;
};
BOOST_DESCRIBE_STRUCT(SQLImportAnswer, (),
                      (results, total, succeeded, failed, rolled_back, rollback_warning,
                       resync_warning, audit_log_warning))

}  // namespace

SqlImportHandler::SqlImportHandler(Deps deps) : d_(std::move(deps)) {}

Status SqlImportHandler::PreviewSQLImport(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  OX_ASSIGN_OR_RETURN(Upload up, ReadUpload(req, d_.max_upload_bytes, "sql"));
  // A first pass finds read errors while an error answer is still possible;
  // the second streams the answer (its keys in the order statements, total),
  // so no script is held whole.
  Status readable = SplitFile(*up.file, ds, [](sqlimport::Statement&&) {});
  if (!readable.ok()) return UnsplittableFile(readable);
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(200);
  std::string out = "{\"statements\":[";
  int64_t index = 0;
  Status s = SplitFile(*up.file, ds, [&](sqlimport::Statement&& st) {
    if (index > 0) out.push_back(',');
    out += fmt::format("{{\"index\":{},\"sql\":{},\"preview\":{},\"kind\":{},\"is_read\":{}", index,
                       JSONText(st.sql), JSONText(sqlimport::PreviewText(st.sql, kPreviewBytes)),
                       JSONText(st.kind), st.is_read ? "true" : "false");
    if (!st.problem.empty()) out += ",\"error\":" + JSONText(st.problem);
    out.push_back('}');
    ++index;
    if (out.size() >= kStreamFlushBytes) {
      w.Write(out);
      out.clear();
    }
  });
  (void)s;  // the first pass read the same file; a late failure can only cut the answer
  out += fmt::format("],\"total\":{}}}\n", index);
  w.Write(out);
  return Status();
}

Status SqlImportHandler::CommitSQLImport(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  OX_ASSIGN_OR_RETURN(Upload up, ReadUpload(req, d_.max_upload_bytes, "sql"));
  int64_t total = 0;
  Status readable = SplitFile(*up.file, ds, [&](sqlimport::Statement&&) { ++total; });
  if (!readable.ok()) return UnsplittableFile(readable);
  if (total == 0) {
    return wire::Fail(wire::kEmptyFile, "the uploaded file contains no SQL statements");
  }
  Result<std::shared_ptr<sql::Db>> pool = d_.sources.Pool(req.ctx, ds);
  if (!pool.ok()) return wire::Fail(wire::kConnectionFailed, pool.status());
  // The script may change the structure; it and the refresh after it run in
  // the data source's turn.
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn,
                      BeginStructureTurn(req.ctx, d_.structure, ds, *pool));
  OX_ASSIGN_OR_RETURN(datasource::PendingStep refresh, RecordRefresh(req.ctx, d_.structure, turn));
  Result<std::unique_ptr<sql::Tx>> tx = (*pool)->Begin(req.ctx);
  if (!tx.ok()) {
    refresh.Abandon();
    return wire::Fail(wire::kConnectionFailed, tx.status());
  }
  // A dump sets its session (pg_dump empties the search path, mysqldump sets
  // the time zone): the connection ends with the import, so that no later
  // request reads or writes under those settings.
  (*tx)->CloseConnectionAfterUse();

  // Where DDL commits at once, the rollback after a failure cannot take back
  // what such a statement did before it.
  const Result<query::Dialect> dialect = query::DialectFor(ds.db_type.text());
  const bool ddl_commits = dialect.ok() && dialect->ddl_commits;
  SQLImportAnswer out;
  int64_t index = 0, succeeded = 0, failed = 0, failed_at = -1;
  bool implicit_commit = false;
  std::vector<std::string> first_errors;
  Status s = SplitFile(*up.file, ds, [&](sqlimport::Statement&& st) {
    SQLImportResult r;
    r.index = index;
    r.kind = st.kind;
    ++index;
    if (failed_at >= 0) {
      // All or nothing: after a failure the rest is not run.
      r.status = "skipped";
      out.results.push_back(std::move(r));
      return;
    }
    std::string error;
    int64_t affected = 0;
    if (IsTransactionStart(st.kind) || IsTransactionEnd(st.kind)) {
      // The import runs in one transaction of its own.
    } else if (!st.problem.empty()) {
      error = st.problem;
    } else if (EndsTransaction(st)) {
      error =
          "ROLLBACK would end the import's own transaction; the import is rolled back as a whole "
          "when a statement fails";
    } else {
      const Context limited = req.ctx.WithTimeout(d_.statement_timeout);
      if (st.is_read) {
        Status q = (*tx)->QueryEach(
            limited, st.sql, {},
            [](const std::vector<std::string>&, const sql::Row&) { return Status(); });
        if (!q.ok()) error = q.message();
      } else {
        Result<sql::ExecResult> e = (*tx)->Exec(limited, st.sql);
        if (e.ok()) {
          affected = e->rows_affected;
        } else {
          error = e.status().message();
        }
      }
      limited.Cancel();
    }
    if (error.empty()) {
      r.status = "ok";
      if (!st.is_read) r.rows_affected = affected;
      ++succeeded;
      if (ddl_commits && CommitsImplicitly(st.kind)) implicit_commit = true;
    } else {
      r.status = "error";
      r.error = error;
      ++failed;
      failed_at = index - 1;
      if (first_errors.size() < kSummaryErrors) {
        first_errors.push_back(fmt::format("; #{}: {}", index, error));
      }
    }
    out.results.push_back(std::move(r));
  });
  if (!s.ok()) {
    (void)(*tx)->Rollback();
    return wire::Fail(wire::kInvalidFile, "could not read uploaded file");
  }
  if (failed_at < 0) {
    Status committed = (*tx)->Commit();
    if (!committed.ok()) {
      return wire::Fail(wire::kCommitFailed, "the import was rolled back: " + committed.message());
    }
  } else {
    (void)(*tx)->Rollback();
    out.rolled_back = true;
    if (implicit_commit && failed_at > 0) {
      out.rollback_warning = fmt::format(
          "MySQL and MariaDB commit at once at DDL statements, so the statements that ran before "
          "the failure (#1 to #{}) stay applied",
          failed_at);
    }
  }

  out.total = total;
  out.succeeded = succeeded;
  out.failed = failed;
  Result<datasource::SyncResult> sync = d_.structure.Resync(req.ctx, turn);
  // A failed refresh keeps its record: the next turn or start refreshes.
  if (sync.ok()) FinishStep(refresh, "sql import");
  if (!sync.ok()) {
    out.resync_warning =
        "Import wurde ausgeführt, aber die Metadaten konnten nicht automatisch aktualisiert "
        "werden -- bitte manuell synchronisieren: " +
        sync.status().message();
  }
  const std::string file_name = up.file->BaseName();
  std::string summary = fmt::format("{}: {} Statements, {} erfolgreich, {} fehlgeschlagen",
                                    file_name, total, succeeded, failed);
  for (const std::string& e : first_errors) summary += e;
  Status audit = metastore::RecordAuditEntry(req.ctx, d_.audit_repo, ds.id, auth::ActorUserID(req),
                                             "sql_import", file_name, summary);
  if (!audit.ok()) {
    out.audit_log_warning =
        "import was executed, but this action could not be recorded in the audit log: " +
        audit.message();
  }
  return wire::Reply(w, 200, out);
}

}  // namespace oxvane::handlers
