#include "api/tables/record_write_handler.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "api/tables/editable_table_gate.h"
#include "auth/context.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "metastore/common.h"
#include "metastore/field_kind.h"
#include "modulehost/exports.h"
#include "query/read_statements.h"
#include "query/write_statements.h"
#include "records/params.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

using records::EditableTable;

// The record-write body: one JSON object (null counts as empty).
Result<json::Object> ReadWriteBody(http::Request& req, size_t max_bytes) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, max_bytes));
  if (body.value().is_object()) return body.value().get_object();
  return json::Object();
}

const query::FieldValue* FieldFor(const std::vector<query::FieldValue>& fields,
                                  std::string_view column) {
  for (const auto& f : fields) {
    if (f.column == column) return &f;
  }
  return nullptr;
}

bool HasField(const std::vector<query::FieldValue>& fields, std::string_view column) {
  return FieldFor(fields, column) != nullptr;
}

// PostgreSQL answers RETURNING * with "permission denied" (SQLSTATE 42501)
// when the login may write the row but not read every column of it.
bool ReturningRefused(const Status& st) { return st.code() == "42501"; }

constexpr std::string_view kReturningAll = " RETURNING *";

// MySQL refuses a read naming a column the login may not SELECT (error
// 1143) when its privileges on the table are column by column.
bool ColumnReadRefused(const Status& st) { return st.code() == "1143"; }

// The columns of the table that the login may read, as the database's
// privileges say.
Result<std::vector<std::string>> ReadableColumns(const Context& ctx, sql::Tx& tx,
                                                 const records::EditableTable& t) {
  Result<sql::ResultSet> rs =
      t.dialect.kind == query::DialectKind::kMySQL
          // Asked only after a refusal, so the login has no SELECT on the
          // whole table: its column grants are what it may read.
          ? tx.Query(ctx,
                     "SELECT COLUMN_NAME FROM information_schema.COLUMN_PRIVILEGES "
                     "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND PRIVILEGE_TYPE = 'SELECT' "
                     "AND GRANTEE = CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), "
                     "'''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')",
                     {t.table.schema_name, t.table.table_name})
          : tx.Query(ctx,
                     "SELECT a.attname FROM pg_attribute a WHERE a.attrelid = $1::regclass "
                     "AND a.attnum > 0 AND NOT a.attisdropped "
                     "AND has_column_privilege(a.attrelid, a.attnum, 'SELECT')",
                     {query::QuoteQualified(t.dialect, t.table.schema_name, t.table.table_name)});
  if (!rs.ok()) return rs.status();
  std::vector<std::string> out;
  for (const auto& c : t.writable) {
    bool readable = std::any_of(rs->rows.begin(), rs->rows.end(), [&](const sql::Row& r) {
      return sql::AsText(r[0]) == c.column_name;
    });
    if (readable) out.push_back(c.column_name);
  }
  return out;
}

// The row a write without RETURNING left, read back by its key: the key the
// write set when it set one, else `fallback_key`; only the columns the login
// may read when it may not read them all; `failure` when it cannot be read.
Result<records::Record> ReadBackWritten(const Context& ctx, sql::Tx& tx,
                                        const records::EditableTable& t,
                                        const std::vector<query::FieldValue>& fields,
                                        query::FieldValue fallback_key,
                                        const wire::ApiError& failure) {
  const query::FieldValue* set = FieldFor(fields, t.pk.column_name);
  const query::FieldValue key = set != nullptr ? *set : std::move(fallback_key);
  auto row = records::FetchRecordByPK(ctx, tx, t.dialect, t.table.schema_name, t.table.table_name,
                                      t.WritableNames(), key);
  if (!row.ok() && ColumnReadRefused(row.status())) {
    auto readable = ReadableColumns(ctx, tx, t);
    if (!readable.ok()) return wire::Fail(failure, readable.status());
    row = readable->empty() ? Result<records::Record>(records::Record())
                            : records::FetchRecordByPK(ctx, tx, t.dialect, t.table.schema_name,
                                                       t.table.table_name, *readable, key);
  }
  if (!row.ok()) return wire::Fail(failure, row.status());
  return std::move(*row);
}

// A write whose RETURNING * was refused, made again in a fresh transaction
// (the refusal ended the first) returning only the columns the login may
// read: the answer shows what it may see. `*tx` becomes the new transaction;
// nullopt when the write touched no row.
Result<std::optional<records::Record>> WriteReturningReadable(const Context& ctx,
                                                              std::unique_ptr<sql::Tx>* tx,
                                                              const records::EditableTable& t,
                                                              const query::Statement& stmt,
                                                              const wire::ApiError& write_failure) {
  (void)(*tx)->Rollback();
  auto fresh = t.pool->Begin(ctx);
  if (!fresh.ok()) return wire::Fail(wire::kConnectionFailed, fresh.status());
  *tx = std::move(*fresh);
  auto readable = ReadableColumns(ctx, **tx, t);
  if (!readable.ok()) return wire::FailWrite(write_failure, readable.status());
  std::string sql = stmt.sql;
  if (std::string_view(sql).ends_with(kReturningAll)) sql.resize(sql.size() - kReturningAll.size());
  if (readable->empty()) {
    auto res = (*tx)->Exec(ctx, sql, stmt.args);
    if (!res.ok()) return wire::FailWrite(write_failure, res.status());
    if (res->rows_affected == 0) return std::optional<records::Record>();
    return std::optional<records::Record>(records::Record());
  }
  sql += " RETURNING " + Join(query::QuoteColumns(t.dialect, *readable), ", ");
  auto rows = records::QueryRows(ctx, **tx, query::Statement{std::move(sql), stmt.args});
  if (!rows.ok()) return wire::FailWrite(write_failure, rows.status());
  if (rows->empty()) return std::optional<records::Record>();
  return std::optional<records::Record>(std::move(rows->front()));
}

// A write with RETURNING * in `*tx`, and the row it answered: made again with
// only the readable columns when the database refused to return them all
// (WriteReturningReadable); nullopt when the write touched no row.
Result<std::optional<records::Record>> WriteReturning(const Context& ctx,
                                                      std::unique_ptr<sql::Tx>* tx,
                                                      const records::EditableTable& t,
                                                      const query::Statement& stmt,
                                                      const wire::ApiError& write_failure) {
  auto rows = records::QueryRows(ctx, **tx, stmt);
  if (!rows.ok() && ReturningRefused(rows.status())) {
    return WriteReturningReadable(ctx, tx, t, stmt, write_failure);
  }
  if (!rows.ok()) return wire::FailWrite(write_failure, rows.status());
  if (rows->empty()) return std::optional<records::Record>();
  return std::optional<records::Record>(std::move(rows->front()));
}

}  // namespace

RecordWriteHandler::RecordWriteHandler(Deps deps) : d_(std::move(deps)) {}

Result<EditableTable> RecordWriteHandler::LoadEditableTable(const Context& ctx,
                                                            std::string_view table_id) const {
  return handlers::LoadEditableTable(ctx, d_.meta_repo, d_.sources, table_id);
}

Status RecordWriteHandler::EditableTableError(const Status& error) {
  return handlers::EditableTableError(error);
}

void RecordWriteHandler::FireEvent(const http::Request& req, const EditableTable& t,
                                   std::string_view event, const json::Value& record) const {
  if (d_.events == nullptr) return;
  d_.events->Fire(t.table.data_source_id, event, record,
                  records::EventTable{t.table.id, t.table.schema_name, t.table.table_name},
                  auth::UserFromContext(req));
}

Status RecordWriteHandler::CommitAndAnswer(const http::Request& req, http::ResponseWriter& w,
                                           sql::Tx& tx, const EditableTable& t,
                                           records::Record record, std::string_view event,
                                           int status, const wire::ApiError& failure) const {
  Status committed = tx.Commit();
  if (!committed.ok()) return wire::FailWrite(failure, committed);
  records::ApplyEffectiveColumnNames(record, t.writable);
  json::Value answer(std::move(record));
  FireEvent(req, t, event, answer);
  wire::WriteJSON(w, status, answer);
  return Status();
}

// Writes run with their read-back in one transaction: a row that was written
// but cannot be read back is rolled back, so a failure answer never leaves a
// change behind and a success answer always shows what is stored.
Status RecordWriteHandler::CreateRecord(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  auto t = LoadEditableTable(ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  OX_ASSIGN_OR_RETURN(json::Object body_object,
                      ReadWriteBody(req, security::BodyCap(req, d_.security)));
  json::Object* body = &body_object;
  auto fields = records::ValidateFields(*body, t->writable, d_.modules);
  if (!fields.ok()) return wire::Fail(wire::kInvalidField, fields.status());
  if (t->table.pk_origin == metastore::kPKOriginCreatedByTool &&
      !HasField(*fields, t->pk.column_name)) {
    fields->push_back(query::FieldValue{t->pk.column_name, NewUUID()});
  }
  for (const auto& c : t->writable) {
    if (c.field_kind != metastore::FieldKind::kAutoNumber || HasField(*fields, c.column_name))
      continue;
    auto n = d_.auto_numbers.ClaimNext(ctx, c.id);
    if (!n.ok()) return wire::Fail(wire::kAutoNumberFailed, n.status());
    fields->push_back(
        query::FieldValue{c.column_name, modulehost::FormatAutoNumber(d_.modules, *n)});
  }
  if (fields->empty()) {
    return wire::Fail(wire::kEmptyBody, "at least one field is required");
  }
  query::Statement stmt =
      query::BuildInsertRecord(t->dialect, t->table.schema_name, t->table.table_name, *fields);

  auto tx = t->pool->Begin(ctx);
  if (!tx.ok()) return wire::Fail(wire::kConnectionFailed, tx.status());
  records::Record record;
  if (t->dialect.supports_returning) {
    OX_ASSIGN_OR_RETURN(std::optional<records::Record> written,
                        WriteReturning(ctx, &*tx, *t, stmt, wire::kInsertFailed));
    if (!written) return wire::Fail(wire::kInsertNoResult, "insert did not return a row");
    record = std::move(*written);
  } else {
    auto res = (*tx)->Exec(ctx, stmt.sql, stmt.args);
    if (!res.ok()) return wire::FailWrite(wire::kInsertFailed, res.status());
    OX_ASSIGN_OR_RETURN(record, ReadBackWritten(ctx, **tx, *t, *fields,
                                                query::FieldValue{t->pk.column_name,
                                                                  sql::Value(res->last_insert_id)},
                                                wire::kInsertRefetchFailed));
  }
  return CommitAndAnswer(req, w, **tx, *t, std::move(record), records::kRecordCreated, 201,
                         wire::kInsertFailed);
}

Status RecordWriteHandler::UpdateRecord(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  auto t = LoadEditableTable(ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  OX_ASSIGN_OR_RETURN(json::Object body_object,
                      ReadWriteBody(req, security::BodyCap(req, d_.security)));
  json::Object* body = &body_object;
  auto fields = records::ValidateFields(*body, t->writable, d_.modules);
  if (!fields.ok()) return wire::Fail(wire::kInvalidField, fields.status());
  if (fields->empty()) {
    return wire::Fail(wire::kEmptyBody, "at least one field is required");
  }
  const std::string pk_text = req.Param("pk");
  auto key = records::KeyField(t->pk, pk_text);
  if (!key.ok()) return wire::Fail(wire::kInvalidField, key.status());
  for (const auto& f : *fields) {
    auto col =
        std::find_if(t->writable.begin(), t->writable.end(),
                     [&](const metastore::MetaColumn& c) { return c.column_name == f.column; });
    if (col == t->writable.end() || !col->is_foreign_key ||
        col->fk_target_table_id.value_or("") != t->table.id) {
      continue;
    }
    Status st = records::CheckNoSelfReferenceFKCycle(ctx, *t->pool, t->dialect,
                                                     t->table.schema_name, t->table.table_name,
                                                     t->pk.column_name, f.column, pk_text, f.value);
    if (!st.ok()) return wire::Fail(wire::kFKCycle, st);
  }
  auto stmt = query::BuildUpdateRecord(t->dialect, t->table.schema_name, t->table.table_name,
                                       *fields, *key);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());

  auto tx = t->pool->Begin(ctx);
  if (!tx.ok()) return wire::Fail(wire::kConnectionFailed, tx.status());
  records::Record record;
  if (t->dialect.supports_returning) {
    OX_ASSIGN_OR_RETURN(std::optional<records::Record> written,
                        WriteReturning(ctx, &*tx, *t, *stmt, wire::kUpdateFailed));
    if (!written) return wire::Fail(wire::kNotFound, "record not found");
    record = std::move(*written);
  } else {
    auto res = (*tx)->Exec(ctx, stmt->sql, stmt->args);
    if (!res.ok()) return wire::FailWrite(wire::kUpdateFailed, res.status());
    if (res->rows_affected == 0) return wire::Fail(wire::kNotFound, "record not found");
    OX_ASSIGN_OR_RETURN(record,
                        ReadBackWritten(ctx, **tx, *t, *fields, *key, wire::kUpdateRefetchFailed));
  }
  return CommitAndAnswer(req, w, **tx, *t, std::move(record), records::kRecordUpdated, 200,
                         wire::kUpdateFailed);
}

Status RecordWriteHandler::DeleteRecord(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  auto t = LoadEditableTable(ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  auto key = records::KeyField(t->pk, req.Param("pk"));
  if (!key.ok()) return wire::Fail(wire::kInvalidField, key.status());
  json::Value before = nullptr;
  // The events carry the record as it was; reading it costs a statement, so
  // only when someone listens.
  if (d_.events != nullptr) {
    auto row = records::FetchRecordByPK(ctx, *t->pool, t->dialect, t->table.schema_name,
                                        t->table.table_name, t->WritableNames(), *key);
    if (row.ok()) {
      records::ApplyEffectiveColumnNames(*row, t->writable);
      before = std::move(*row);
    }
  }
  query::Statement stmt =
      query::BuildDeleteRecord(t->dialect, t->table.schema_name, t->table.table_name, *key);
  auto res = t->pool->Exec(ctx, stmt.sql, stmt.args);
  if (!res.ok()) return wire::FailWrite(wire::kDeleteFailed, res.status());
  if (res->rows_affected == 0) return wire::Fail(wire::kNotFound, "record not found");
  FireEvent(req, *t, records::kRecordDeleted, before);
  w.WriteHeader(204);
  return Status();
}

}  // namespace oxvane::handlers
