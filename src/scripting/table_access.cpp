#include "scripting/table_access.h"

#include <map>
#include <memory>
#include <utility>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "metastore/common.h"
#include "metastore/effective_permission.h"
#include "query/filter.h"
#include "query/json_value.h"
#include "query/read_statements.h"
#include "query/write_statements.h"
#include "records/rows.h"
#include "records/write_values.h"

namespace oxvane::scripting {

struct TableAccess::Resolved {
  metastore::MetaTable table;
  std::vector<metastore::MetaColumn> columns;  // stored columns, in listed order
  metastore::MetaColumn pk;
  std::shared_ptr<sql::Db> pool;
  query::Dialect dialect;

  std::vector<std::string> ColumnNames() const {
    std::vector<std::string> out;
    out.reserve(columns.size());
    for (const auto& c : columns) out.push_back(c.column_name);
    return out;
  }

  // Effective names to column names; a later column with the same effective
  // name replaces an earlier one.
  Result<std::vector<query::FieldValue>> PhysicalFields(const boost::json::object& values) const {
    std::map<std::string, const metastore::MetaColumn*, std::less<>> by_effective;
    for (const auto& c : columns) by_effective[c.EffectiveName()] = &c;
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

  void ApplyEffectiveNames(records::Record& row) const {
    for (const auto& c : columns) {
      const std::string& eff = c.EffectiveName();
      if (eff == c.column_name) continue;
      auto it = row.find(c.column_name);
      if (it == row.end()) continue;
      boost::json::value v = std::move(it->value());
      row.erase(it);
      row[eff] = std::move(v);
    }
  }

  Result<std::optional<records::Record>> FirstRow(const Context& ctx,
                                                  const query::Statement& stmt) const {
    OX_ASSIGN_OR_RETURN(records::Records rows, records::QueryRows(ctx, *pool, stmt));
    if (rows.empty()) return std::optional<records::Record>();
    ApplyEffectiveNames(rows.front());
    return std::optional<records::Record>(std::move(rows.front()));
  }
};

namespace {

const sql::Value* FieldFor(const std::vector<query::FieldValue>& fields, std::string_view column) {
  for (const auto& f : fields) {
    if (f.column == column) return &f.value;
  }
  return nullptr;
}

}  // namespace

TableAccess::TableAccess(Deps deps) : d_(std::move(deps)) {}

Status TableAccess::Authorize(const Context& ctx, const metastore::User* user,
                              std::string_view table_id, metastore::PermissionLevel level) {
  if (user == nullptr) return Status::Of(kErrPermissionDenied);
  OX_ASSIGN_OR_RETURN_WRAP(
      metastore::PermissionLevel have,
      metastore::EffectivePermission(ctx, d_.table_perms, d_.group_perms, *user, table_id),
      "resolve permission");
  if (!metastore::PermissionAtLeast(have, level)) return Status::Of(kErrPermissionDenied);
  return Status();
}

Result<TableAccess::Resolved> TableAccess::Resolve(const Context& ctx, std::string_view table_id) {
  Resolved r;
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaTable> table,
                           d_.meta_repo.GetTable(ctx, table_id), "lookup table");
  if (!table) return Status::Of(kErrTableNotFound);
  r.table = std::move(*table);
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::MetaColumn> columns,
                           d_.meta_repo.ListColumnsForTable(ctx, table_id), "list columns");
  for (auto& c : columns) {
    if (c.IsRealColumn()) r.columns.push_back(c);
  }
  OX_ASSIGN_OR_RETURN(r.pk, metastore::SinglePrimaryKeyColumn(r.columns));
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource opened, d_.sources.OpenForTable(ctx, r.table));
  r.pool = std::move(opened.pool);
  r.dialect = std::move(opened.dialect);
  return r;
}

Result<std::optional<records::Record>> TableAccess::GetRecord(const Context& ctx,
                                                              const metastore::User* user,
                                                              std::string_view table_id,
                                                              const boost::json::value& key) {
  OX_RETURN_IF_ERROR(Authorize(ctx, user, table_id, metastore::PermissionLevel::kRead));
  OX_ASSIGN_OR_RETURN(Resolved r, Resolve(ctx, table_id));
  query::FilterNode by_key = query::Leaf(r.pk.column_name, query::FilterOp::kEq, key);
  OX_RETURN_IF_ERROR(records::MarkBinaryLeaves(r.columns, &by_key));
  OX_ASSIGN_OR_RETURN(query::Statement stmt,
                      query::BuildSelectRecords(r.dialect, r.table.schema_name, r.table.table_name,
                                                r.ColumnNames(), by_key, {}, 1, 0));
  return r.FirstRow(ctx, stmt);
}

Result<std::vector<records::Record>> TableAccess::Query(const Context& ctx,
                                                        const metastore::User* user,
                                                        std::string_view table_id,
                                                        const boost::json::object* filter,
                                                        int64_t limit, int64_t offset) {
  OX_RETURN_IF_ERROR(Authorize(ctx, user, table_id, metastore::PermissionLevel::kRead));
  OX_ASSIGN_OR_RETURN(Resolved r, Resolve(ctx, table_id));
  std::vector<query::FilterNode> leaves;
  if (filter != nullptr) {
    OX_ASSIGN_OR_RETURN(std::vector<query::FieldValue> pairs, r.PhysicalFields(*filter));
    for (auto& p : pairs) {
      // "= NULL" matches nothing in SQL; a script asking for null means the
      // rows that hold none.
      if (sql::IsNull(p.value)) {
        leaves.push_back(query::Leaf(p.column, query::FilterOp::kIsNull));
      } else {
        leaves.push_back(query::Leaf(p.column, query::FilterOp::kEq, query::JsonValueOf(p.value)));
      }
    }
  }
  query::FilterNode tree = query::And(std::move(leaves));
  OX_RETURN_IF_ERROR(records::MarkBinaryLeaves(r.columns, &tree));
  if (limit < 1 || limit > kMaxQueryLimit) limit = kMaxQueryLimit;
  // The key orders the rows, so that a script reading page after page by
  // offset sees every row once.
  OX_ASSIGN_OR_RETURN(
      query::Statement stmt,
      query::BuildSelectRecords(r.dialect, r.table.schema_name, r.table.table_name, r.ColumnNames(),
                                tree, {query::SortSpec{r.pk.column_name, false}},
                                static_cast<uint64_t>(limit), offset));
  OX_ASSIGN_OR_RETURN(records::Records rows, records::QueryRows(ctx, *r.pool, stmt));
  for (auto& row : rows) r.ApplyEffectiveNames(row);
  return rows;
}

Result<std::optional<records::Record>> TableAccess::CreateRecord(
    const Context& ctx, const metastore::User* user, std::string_view table_id,
    const boost::json::object& values) {
  OX_RETURN_IF_ERROR(Authorize(ctx, user, table_id, metastore::PermissionLevel::kWrite));
  OX_ASSIGN_OR_RETURN(Resolved r, Resolve(ctx, table_id));
  OX_ASSIGN_OR_RETURN(std::vector<query::FieldValue> fields, r.PhysicalFields(values));
  if (r.table.pk_origin == metastore::kPKOriginCreatedByTool &&
      FieldFor(fields, r.pk.column_name) == nullptr) {
    fields.push_back(query::FieldValue{r.pk.column_name, NewUUID()});
  }
  if (fields.empty()) return Errorf("at least one field is required");
  query::Statement stmt =
      query::BuildInsertRecord(r.dialect, r.table.schema_name, r.table.table_name, fields);
  if (r.dialect.supports_returning) {
    OX_ASSIGN_OR_RETURN(std::optional<records::Record> row, r.FirstRow(ctx, stmt));
    if (!row) return Errorf("insert did not return a row");
    return row;
  }
  OX_ASSIGN_OR_RETURN(sql::ExecResult res, r.pool->Exec(ctx, stmt.sql, stmt.args));
  const sql::Value* given = FieldFor(fields, r.pk.column_name);
  boost::json::value key =
      given != nullptr ? query::JsonValueOf(*given) : boost::json::value(res.last_insert_id);
  return GetRecord(ctx, user, table_id, key);
}

Result<std::optional<records::Record>> TableAccess::UpdateRecord(
    const Context& ctx, const metastore::User* user, std::string_view table_id,
    const boost::json::value& key, const boost::json::object& values) {
  OX_RETURN_IF_ERROR(Authorize(ctx, user, table_id, metastore::PermissionLevel::kWrite));
  OX_ASSIGN_OR_RETURN(Resolved r, Resolve(ctx, table_id));
  OX_ASSIGN_OR_RETURN(std::vector<query::FieldValue> fields, r.PhysicalFields(values));
  if (fields.empty()) return Errorf("at least one field is required");
  OX_ASSIGN_OR_RETURN(query::FieldValue by_key,
                      records::KeyField(r.pk, records::WriteValueOf(key)));
  OX_ASSIGN_OR_RETURN(
      query::Statement stmt,
      query::BuildUpdateRecord(r.dialect, r.table.schema_name, r.table.table_name, fields, by_key));
  if (r.dialect.supports_returning) return r.FirstRow(ctx, stmt);
  OX_ASSIGN_OR_RETURN(sql::ExecResult res, r.pool->Exec(ctx, stmt.sql, stmt.args));
  if (res.rows_affected == 0) return std::optional<records::Record>();
  const sql::Value* new_key = FieldFor(fields, r.pk.column_name);
  return GetRecord(ctx, user, table_id, new_key != nullptr ? query::JsonValueOf(*new_key) : key);
}

Result<bool> TableAccess::DeleteRecord(const Context& ctx, const metastore::User* user,
                                       std::string_view table_id, const boost::json::value& key) {
  OX_RETURN_IF_ERROR(Authorize(ctx, user, table_id, metastore::PermissionLevel::kWrite));
  OX_ASSIGN_OR_RETURN(Resolved r, Resolve(ctx, table_id));
  OX_ASSIGN_OR_RETURN(query::FieldValue by_key,
                      records::KeyField(r.pk, records::WriteValueOf(key)));
  query::Statement stmt =
      query::BuildDeleteRecord(r.dialect, r.table.schema_name, r.table.table_name, by_key);
  OX_ASSIGN_OR_RETURN(sql::ExecResult res, r.pool->Exec(ctx, stmt.sql, stmt.args));
  return res.rows_affected > 0;
}

}  // namespace oxvane::scripting
