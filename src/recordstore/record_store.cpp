#include "recordstore/record_store.h"

#include <algorithm>
#include <map>
#include <utility>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "metastore/common.h"
#include "metastore/field_kind.h"
#include "modulehost/exports.h"
#include "query/filter.h"
#include "query/json_value.h"
#include "query/read_statements.h"
#include "query/write_statements.h"
#include "records/params.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "wire/errors.h"

namespace oxvane::recordstore {
namespace {

using records::EditableTable;
using records::Record;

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

void FireEvent(const EventsTo& to, const EditableTable& t, std::string_view event,
               const boost::json::value& record) {
  if (to.events == nullptr) return;
  to.events->Fire(t.table.data_source_id, event, record,
                  records::EventTable{t.table.id, t.table.schema_name, t.table.table_name},
                  to.user);
}

// PostgreSQL answers RETURNING * with "permission denied" (SQLSTATE 42501)
// when the login may write the row but not read every column of it.
bool ReturningRefused(const Status& st) { return st.code() == "42501"; }

constexpr std::string_view kReturningAll = " RETURNING *";

// MySQL refuses a read naming a column the login may not SELECT (error
// 1143) when its privileges on the table are column by column.
bool ColumnReadRefused(const Status& st) { return st.code() == "1143"; }

// The writable columns of the table that the login may read, as the
// database's privileges say.
Result<std::vector<std::string>> ReadableColumns(const Context& ctx, sql::Tx& tx,
                                                 const EditableTable& t) {
  Result<sql::ResultSet> rs = sql::ResultSet();
  switch (t.dialect.column_grants) {
    case query::ColumnGrants::kNone:
      return t.WritableNames();
    case query::ColumnGrants::kListed:
      // Asked only after a refusal, so the login has no SELECT on the whole
      // table: its column grants are what it may read.
      rs = tx.Query(ctx,
                    "SELECT COLUMN_NAME FROM information_schema.COLUMN_PRIVILEGES "
                    "WHERE TABLE_SCHEMA = ? AND TABLE_NAME = ? AND PRIVILEGE_TYPE = 'SELECT' "
                    "AND GRANTEE = CONCAT('''', SUBSTRING_INDEX(CURRENT_USER(), '@', 1), "
                    "'''@''', SUBSTRING_INDEX(CURRENT_USER(), '@', -1), '''')",
                    {t.table.schema_name, t.table.table_name});
      break;
    case query::ColumnGrants::kPerColumn:
      rs = tx.Query(ctx,
                    "SELECT a.attname FROM pg_attribute a WHERE a.attrelid = $1::regclass "
                    "AND a.attnum > 0 AND NOT a.attisdropped "
                    "AND has_column_privilege(a.attrelid, a.attnum, 'SELECT')",
                    {query::QuoteQualified(t.dialect, t.table.schema_name, t.table.table_name)});
      break;
  }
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

// The key of the row an insert without RETURNING stored: the one it set, else
// the one the database reports; nullopt when the database made the key itself
// (a default, a trigger) and did not report it, since by the 0 it reports
// MariaDB would find another row, one whose key is text that does not start
// with a digit.
std::optional<sql::Value> InsertedKey(const EditableTable& t,
                                      const std::vector<query::FieldValue>& fields,
                                      const sql::ExecResult& res) {
  if (const query::FieldValue* set = FieldFor(fields, t.pk.column_name)) return set->value;
  if (res.last_insert_id == sql::Value(int64_t{0})) return std::nullopt;
  return res.last_insert_id;
}

// The row a route's write without RETURNING left, read back by its key (as
// records::KeyField takes it): the key the write set when it set one, else
// `fallback_key`; only the columns the login may read when it may not read
// them all; `failure` when it cannot be read.
Result<Record> ReadBackWritten(const Context& ctx, sql::Tx& tx, const EditableTable& t,
                               const std::vector<query::FieldValue>& fields,
                               sql::Value fallback_key, const wire::ApiError& failure) {
  const query::FieldValue* set = FieldFor(fields, t.pk.column_name);
  auto found =
      records::KeyField(t.dialect, t.pk, set != nullptr ? set->value : std::move(fallback_key));
  if (!found.ok()) return wire::Fail(failure, found.status());
  const query::FieldValue& key = *found;
  auto row = records::FetchRecordByPK(ctx, tx, t.dialect, t.table.schema_name, t.table.table_name,
                                      t.WritableNames(), key);
  if (!row.ok() && ColumnReadRefused(row.status())) {
    auto readable = ReadableColumns(ctx, tx, t);
    if (!readable.ok()) return wire::Fail(failure, readable.status());
    row = readable->empty() ? Result<Record>(Record())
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
Result<std::optional<Record>> WriteReturningReadable(const Context& ctx,
                                                     std::unique_ptr<sql::Tx>* tx,
                                                     const EditableTable& t,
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
    if (res->rows_affected == 0) return std::optional<Record>();
    return std::optional<Record>(Record());
  }
  sql += " RETURNING " + Join(query::QuoteColumns(t.dialect, *readable), ", ");
  auto rows = records::QueryRows(ctx, **tx, query::Statement{std::move(sql), stmt.args});
  if (!rows.ok()) return wire::FailWrite(write_failure, rows.status());
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(std::move(rows->front()));
}

// The written row as it is stored once its statement is done: RETURNING made
// its row before AFTER triggers ran (an "updated at" stamp, a derived
// column), so the row is read again by its key in the write's transaction.
// The RETURNING row stands when that read fails or finds nothing (a trigger
// that changed the key); where a failed statement spoils the transaction the
// read runs in a savepoint, so that it can never cost the write.
Record AsStoredAfterTriggers(const Context& ctx, sql::Tx& tx, const EditableTable& t,
                             Record returned) {
  const boost::json::value* k = returned.if_contains(t.pk.column_name);
  if (k == nullptr || k->is_null()) return returned;
  auto key = records::KeyField(t.dialect, t.pk, records::WriteValueOf(*k));
  if (!key.ok()) return returned;
  std::vector<std::string> columns;
  columns.reserve(returned.size());
  for (const auto& kv : returned) columns.emplace_back(kv.key());
  const bool guarded = t.dialect.failed_statement_spoils_tx;
  if (guarded && !tx.Exec(ctx, "SAVEPOINT read_back", {}).ok()) return returned;
  auto row = records::FetchRecordByPK(ctx, tx, t.dialect, t.table.schema_name, t.table.table_name,
                                      columns, *key);
  if (guarded) {
    (void)tx.Exec(ctx, row.ok() ? "RELEASE SAVEPOINT read_back" : "ROLLBACK TO SAVEPOINT read_back",
                  {});
  }
  if (!row.ok()) return returned;
  return std::move(*row);
}

// A route's write with RETURNING * in `*tx`, and the row it answered: made
// again with only the readable columns when the database refused to return
// them all (WriteReturningReadable); nullopt when the write touched no row.
Result<std::optional<Record>> WriteReturning(const Context& ctx, std::unique_ptr<sql::Tx>* tx,
                                             const EditableTable& t, const query::Statement& stmt,
                                             const wire::ApiError& write_failure) {
  auto rows = records::QueryRows(ctx, **tx, stmt);
  if (!rows.ok() && ReturningRefused(rows.status())) {
    return WriteReturningReadable(ctx, tx, t, stmt, write_failure);
  }
  if (!rows.ok()) return wire::FailWrite(write_failure, rows.status());
  if (rows->empty()) return std::optional<Record>();
  return std::optional<Record>(std::move(rows->front()));
}

// Commits a route's write and its read-back, then hands the record, under
// its effective names, to the event's subscribers; a failed commit is a
// failed write of `failure` (wire::FailWrite).
Result<Record> CommitAndAnnounce(sql::Tx& tx, const EditableTable& t, Record record,
                                 std::string_view event, const wire::ApiError& failure,
                                 const EventsTo& to) {
  Status committed = tx.Commit();
  if (!committed.ok()) return wire::FailWrite(failure, committed);
  records::ApplyEffectiveColumnNames(record, t.writable);
  if (to.events == nullptr) return record;
  boost::json::value announced(std::move(record));
  FireEvent(to, t, event, announced);
  return std::move(announced.get_object());
}

// The lean path's values: effective names of the stored columns to column
// names (a later column with the same effective name replaces an earlier
// one), each value as given, binary columns' hex text marked.
Result<std::vector<query::FieldValue>> FieldsAsGiven(const EditableTable& t,
                                                     const boost::json::object& values) {
  std::map<std::string, const metastore::MetaColumn*, std::less<>> by_effective;
  for (const auto& c : t.writable) by_effective[c.EffectiveName()] = &c;
  std::vector<query::FieldValue> out;
  out.reserve(values.size());
  for (const auto& [key, value] : values) {
    auto it = by_effective.find(std::string_view(key));
    if (it == by_effective.end()) return Errorf("unknown column: {}", Quote(key));
    out.push_back(query::FieldValue{it->second->column_name, records::WriteValueOf(value)});
    OX_RETURN_IF_ERROR(records::PrepareBinaryField(*it->second, &out.back()));
  }
  return out;
}

// The first row of a lean write's RETURNING, under effective names.
Result<std::optional<Record>> FirstRowAsStored(const Context& ctx, const EditableTable& t,
                                               const query::Statement& stmt) {
  OX_ASSIGN_OR_RETURN(records::Records rows, records::QueryRows(ctx, *t.pool, stmt));
  if (rows.empty()) return std::optional<Record>();
  records::RenameColumnKeys(rows.front(), t.writable);
  return std::optional<Record>(std::move(rows.front()));
}

}  // namespace

Result<std::shared_ptr<const records::TableModel>> RecordStore::Model(
    const Context& ctx, std::string_view table_id, const metastore::MetaTable* known,
    records::ModelStep* failed_at) const {
  return d_.models.Get(ctx, table_id, known, failed_at);
}

Result<datasource::OpenedSource> RecordStore::Open(const Context& ctx,
                                                   const metastore::MetaTable& table,
                                                   datasource::OpenStep* failed_at) const {
  return d_.sources.OpenForTable(ctx, table, failed_at);
}

Result<EditableTable> RecordStore::Editable(const Context& ctx, std::string_view table_id) const {
  records::ModelStep step = records::ModelStep::kTable;
  Result<std::shared_ptr<const records::TableModel>> model = Model(ctx, table_id, nullptr, &step);
  if (!model.ok()) {
    return records::WrapModelFailure(model.status(), step);
  }
  if (*model == nullptr) return Status::Of(kErrTableNotFound);
  EditableTable t;
  t.model = std::move(*model);
  t.table = t.model->table;
  t.columns = t.model->columns();
  for (const auto& c : t.columns) {
    if (c.IsRealColumn()) t.writable.push_back(c);
  }
  OX_ASSIGN_OR_RETURN(t.pk, metastore::SinglePrimaryKeyColumn(t.writable));
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource opened, Open(ctx, t.table));
  t.pool = std::move(opened.pool);
  t.dialect = std::move(opened.dialect);
  return t;
}

Result<std::optional<Record>> RecordStore::Get(const Context& ctx, const records::TableModel& model,
                                               sql::Db& pool, const query::Dialect& dialect,
                                               const query::FieldValue& key,
                                               const std::vector<std::string>& columns,
                                               const records::TableReadAccess* computed_for,
                                               ReadStep* failed_at) const {
  auto failed = [&](ReadStep step, const Status& st) -> Status {
    if (failed_at != nullptr) *failed_at = step;
    return st;
  };
  Result<query::Statement> stmt =
      query::BuildSelectRecords(dialect, model.table.schema_name, model.table.table_name, columns,
                                records::KeyFilter(key), {}, 1, 0);
  if (!stmt.ok()) return failed(ReadStep::kBuild, stmt.status());
  Result<records::Records> rows = records::QueryRows(ctx, pool, *stmt);
  if (!rows.ok()) return failed(ReadStep::kQuery, rows.status());
  if (rows->empty()) return std::optional<Record>();
  rows->resize(1);
  if (computed_for != nullptr && d_.computed != nullptr) {
    Status st = d_.computed->Apply(ctx, pool, dialect, model, *rows, *computed_for);
    if (!st.ok()) return failed(ReadStep::kCompute, st);
  }
  return std::optional<Record>(std::move(rows->front()));
}

RecordListRun RecordStore::ListRun(const records::TableModel& model, records::Purpose purpose,
                                   const datasource::OpenedSource& source,
                                   const records::TableReadAccess& access,
                                   const ListBounds& bounds) const {
  return RecordListRun({.model = model,
                        .table = model.table,
                        .columns = model.For(purpose),
                        .pool = *source.pool,
                        .dialect = source.dialect,
                        .computed = d_.computed,
                        .access = access,
                        .bounds = bounds});
}

// The routes' writes run with their read-back in one transaction: a row that
// was written but cannot be read back is rolled back, so a failure never
// leaves a change behind and a success always shows what is stored.
Result<Record> RecordStore::Create(const Context& ctx, const EditableTable& t,
                                   const boost::json::object& body, const EventsTo& to) const {
  auto fields = records::ValidateFields(body, t.writable, d_.modules);
  if (!fields.ok()) return wire::Fail(wire::kInvalidField, fields.status());
  if (t.table.pk_origin == metastore::kPKOriginCreatedByTool &&
      !HasField(*fields, t.pk.column_name)) {
    fields->push_back(query::FieldValue{t.pk.column_name, NewUUID()});
  }
  for (const auto& c : t.writable) {
    if (c.field_kind != metastore::FieldKind::kAutoNumber || HasField(*fields, c.column_name))
      continue;
    auto n = d_.auto_numbers.ClaimNext(ctx, c.id);
    if (!n.ok()) return wire::Fail(wire::kAutoNumberFailed, n.status());
    fields->push_back(
        query::FieldValue{c.column_name, modulehost::FormatAutoNumber(d_.modules, *n)});
  }
  if (fields->empty()) return wire::Fail(wire::kEmptyBody, "at least one field is required");
  query::Statement stmt =
      query::BuildInsertRecord(t.dialect, t.table.schema_name, t.table.table_name, *fields);

  auto tx = t.pool->Begin(ctx);
  if (!tx.ok()) return wire::Fail(wire::kConnectionFailed, tx.status());
  Record record;
  if (t.dialect.supports_returning) {
    OX_ASSIGN_OR_RETURN(std::optional<Record> written,
                        WriteReturning(ctx, &*tx, t, stmt, wire::kInsertFailed));
    if (!written) return wire::Fail(wire::kInsertNoResult, "insert did not return a row");
    record = AsStoredAfterTriggers(ctx, **tx, t, std::move(*written));
  } else {
    auto res = (*tx)->Exec(ctx, stmt.sql, stmt.args);
    if (!res.ok()) return wire::FailWrite(wire::kInsertFailed, res.status());
    std::optional<sql::Value> key = InsertedKey(t, *fields, *res);
    if (!key) {
      return wire::Fail(wire::kInsertRefetchFailed,
                        "the database made the new record's key itself and did not report it");
    }
    OX_ASSIGN_OR_RETURN(record, ReadBackWritten(ctx, **tx, t, *fields, std::move(*key),
                                                wire::kInsertRefetchFailed));
  }
  return CommitAndAnnounce(**tx, t, std::move(record), records::kRecordCreated, wire::kInsertFailed,
                           to);
}

Result<Record> RecordStore::Update(const Context& ctx, const EditableTable& t,
                                   std::string_view pk_text, const boost::json::object& body,
                                   const EventsTo& to) const {
  auto fields = records::ValidateFields(body, t.writable, d_.modules);
  if (!fields.ok()) return wire::Fail(wire::kInvalidField, fields.status());
  if (fields->empty()) return wire::Fail(wire::kEmptyBody, "at least one field is required");
  auto key = records::KeyField(t.dialect, t.pk, std::string(pk_text));
  if (!key.ok()) return wire::Fail(wire::kInvalidField, key.status());
  for (const auto& f : *fields) {
    auto col =
        std::find_if(t.writable.begin(), t.writable.end(),
                     [&](const metastore::MetaColumn& c) { return c.column_name == f.column; });
    if (col == t.writable.end() || !col->is_foreign_key ||
        col->fk_target_table_id.value_or("") != t.table.id) {
      continue;
    }
    Status st = records::CheckNoSelfReferenceFKCycle(ctx, *t.pool, t.dialect, t.table.schema_name,
                                                     t.table.table_name, t.pk.column_name, f.column,
                                                     std::string(pk_text), f.value);
    if (!st.ok()) return wire::Fail(wire::kFKCycle, st);
  }
  auto stmt =
      query::BuildUpdateRecord(t.dialect, t.table.schema_name, t.table.table_name, *fields, *key);
  if (!stmt.ok()) return wire::Fail(wire::kQueryBuildFailed, stmt.status());

  auto tx = t.pool->Begin(ctx);
  if (!tx.ok()) return wire::Fail(wire::kConnectionFailed, tx.status());
  Record record;
  if (t.dialect.supports_returning) {
    OX_ASSIGN_OR_RETURN(std::optional<Record> written,
                        WriteReturning(ctx, &*tx, t, *stmt, wire::kUpdateFailed));
    if (!written) return wire::Fail(wire::kNotFound, "record not found");
    record = AsStoredAfterTriggers(ctx, **tx, t, std::move(*written));
  } else {
    auto res = (*tx)->Exec(ctx, stmt->sql, stmt->args);
    if (!res.ok()) return wire::FailWrite(wire::kUpdateFailed, res.status());
    if (res->rows_affected == 0) return wire::Fail(wire::kNotFound, "record not found");
    OX_ASSIGN_OR_RETURN(
        record, ReadBackWritten(ctx, **tx, t, *fields, key->value, wire::kUpdateRefetchFailed));
  }
  return CommitAndAnnounce(**tx, t, std::move(record), records::kRecordUpdated, wire::kUpdateFailed,
                           to);
}

Status RecordStore::Delete(const Context& ctx, const EditableTable& t, std::string_view pk_text,
                           const EventsTo& to) const {
  auto key = records::KeyField(t.dialect, t.pk, std::string(pk_text));
  if (!key.ok()) return wire::Fail(wire::kInvalidField, key.status());
  boost::json::value before = nullptr;
  // The events carry the record as it was; reading it costs a statement, so
  // only when someone listens.
  if (to.events != nullptr) {
    auto row = Get(ctx, *t.model, *t.pool, t.dialect, *key, t.WritableNames(), nullptr);
    if (row.ok() && *row) {
      records::ApplyEffectiveColumnNames(**row, t.writable);
      before = std::move(**row);
    }
  }
  query::Statement stmt =
      query::BuildDeleteRecord(t.dialect, t.table.schema_name, t.table.table_name, *key);
  auto res = t.pool->Exec(ctx, stmt.sql, stmt.args);
  if (!res.ok()) return wire::FailWrite(wire::kDeleteFailed, res.status());
  if (res->rows_affected == 0) return wire::Fail(wire::kNotFound, "record not found");
  FireEvent(to, t, records::kRecordDeleted, before);
  return Status();
}

Result<std::optional<Record>> RecordStore::GetAsStored(const Context& ctx, const EditableTable& t,
                                                       const boost::json::value& key) const {
  OX_ASSIGN_OR_RETURN(query::FieldValue by_key,
                      records::KeyField(t.dialect, t.pk, records::WriteValueOf(key)));
  OX_ASSIGN_OR_RETURN(std::optional<Record> row,
                      Get(ctx, *t.model, *t.pool, t.dialect, by_key, t.WritableNames(), nullptr));
  if (row) records::RenameColumnKeys(*row, t.writable);
  return row;
}

Result<records::Records> RecordStore::ListAsStored(const Context& ctx, const EditableTable& t,
                                                   const boost::json::object* filter,
                                                   uint64_t limit, int64_t offset) const {
  std::vector<query::FilterNode> leaves;
  if (filter != nullptr) {
    OX_ASSIGN_OR_RETURN(std::vector<query::FieldValue> pairs, FieldsAsGiven(t, *filter));
    for (auto& p : pairs) {
      // "= NULL" matches nothing in SQL; asking for null means the rows that
      // hold none.
      if (sql::IsNull(p.value)) {
        leaves.push_back(query::Leaf(p.column, query::FilterOp::kIsNull));
      } else {
        leaves.push_back(query::Leaf(p.column, query::FilterOp::kEq, query::JsonValueOf(p.value)));
      }
    }
  }
  query::FilterNode tree = query::And(std::move(leaves));
  OX_RETURN_IF_ERROR(records::MarkBinaryLeaves(t.writable, &tree));
  // The key orders the rows, so that a caller reading page after page by
  // offset sees every row once.
  OX_ASSIGN_OR_RETURN(query::Statement stmt,
                      query::BuildSelectRecords(
                          t.dialect, t.table.schema_name, t.table.table_name, t.WritableNames(),
                          tree, {query::SortSpec{t.pk.column_name, false}}, limit, offset));
  OX_ASSIGN_OR_RETURN(records::Records rows, records::QueryRows(ctx, *t.pool, stmt));
  for (auto& row : rows) records::RenameColumnKeys(row, t.writable);
  return rows;
}

Result<std::optional<Record>> RecordStore::CreateAsGiven(const Context& ctx, const EditableTable& t,
                                                         const boost::json::object& values) const {
  OX_ASSIGN_OR_RETURN(std::vector<query::FieldValue> fields, FieldsAsGiven(t, values));
  if (t.table.pk_origin == metastore::kPKOriginCreatedByTool &&
      !HasField(fields, t.pk.column_name)) {
    fields.push_back(query::FieldValue{t.pk.column_name, NewUUID()});
  }
  if (fields.empty()) return Errorf("at least one field is required");
  query::Statement stmt =
      query::BuildInsertRecord(t.dialect, t.table.schema_name, t.table.table_name, fields);
  if (t.dialect.supports_returning) {
    OX_ASSIGN_OR_RETURN(std::optional<Record> row, FirstRowAsStored(ctx, t, stmt));
    if (!row) return Errorf("insert did not return a row");
    return row;
  }
  OX_ASSIGN_OR_RETURN(sql::ExecResult res, t.pool->Exec(ctx, stmt.sql, stmt.args));
  // A key the database made without reporting it: written, but not to be found.
  std::optional<sql::Value> key = InsertedKey(t, fields, res);
  if (!key) return std::optional<Record>();
  return GetAsStored(ctx, t, query::JsonValueOf(*key));
}

Result<std::optional<Record>> RecordStore::UpdateAsGiven(const Context& ctx, const EditableTable& t,
                                                         const boost::json::value& key,
                                                         const boost::json::object& values) const {
  OX_ASSIGN_OR_RETURN(std::vector<query::FieldValue> fields, FieldsAsGiven(t, values));
  if (fields.empty()) return Errorf("at least one field is required");
  OX_ASSIGN_OR_RETURN(query::FieldValue by_key,
                      records::KeyField(t.dialect, t.pk, records::WriteValueOf(key)));
  OX_ASSIGN_OR_RETURN(
      query::Statement stmt,
      query::BuildUpdateRecord(t.dialect, t.table.schema_name, t.table.table_name, fields, by_key));
  if (t.dialect.supports_returning) return FirstRowAsStored(ctx, t, stmt);
  OX_ASSIGN_OR_RETURN(sql::ExecResult res, t.pool->Exec(ctx, stmt.sql, stmt.args));
  if (res.rows_affected == 0) return std::optional<Record>();
  const query::FieldValue* new_key = FieldFor(fields, t.pk.column_name);
  return GetAsStored(ctx, t, new_key != nullptr ? query::JsonValueOf(new_key->value) : key);
}

Result<bool> RecordStore::DeleteAsGiven(const Context& ctx, const EditableTable& t,
                                        const boost::json::value& key) const {
  OX_ASSIGN_OR_RETURN(query::FieldValue by_key,
                      records::KeyField(t.dialect, t.pk, records::WriteValueOf(key)));
  query::Statement stmt =
      query::BuildDeleteRecord(t.dialect, t.table.schema_name, t.table.table_name, by_key);
  OX_ASSIGN_OR_RETURN(sql::ExecResult res, t.pool->Exec(ctx, stmt.sql, stmt.args));
  return res.rows_affected > 0;
}

}  // namespace oxvane::recordstore
