// Child-records columns: the rows of a child table whose foreign key points at
// the record, with the chosen columns, at most kMaxChildRowsPerRecord each.

#include "compute/kinds.h"
#include "compute/module_batch.h"
#include "lib/base/strings.h"
#include "query/relation_statements.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using metastore::ChildRecordsDef;
using metastore::MetaColumn;
using metastore::MetaTable;

// What one definition reads from its child table, built once and used by both the module and the
// native path with different key sets. The dialect and child table are held by reference and must
// outlive it.
struct ChildQuery {
  const query::Dialect& dialect;
  const MetaTable& child;
  std::string fk_column;
  std::string pk_column;  // empty: no single primary key
  std::vector<std::string> columns;

  query::Statement Build(const std::vector<bj::value>& keys) const {
    return query::BuildChildRecordsQuery(dialect, child.schema_name, child.table_name, fk_column,
                                         pk_column, columns, KeyArgs(keys));
  }
};

// The child-row objects by MatchKey of their parent key, in the database's order.
Result<std::unordered_map<std::string, bj::array>> ReadChildren(
    const Context& ctx, sql::Db& pool, const ChildQuery& q, const std::vector<bj::value>& keys) {
  std::unordered_map<std::string, bj::array> out;
  OX_RETURN_IF_ERROR(ForEachRow(ctx, pool, q.Build(keys), [&](Record&& row) {
    // Rows are grouped by the printed parent key, so a key the database returns as 1 also serves a
    // module that asked with 1.0.
    bj::array& list = out[MatchKey(row["parent_key"])];
    // Rows beyond the cap are skipped with an OK status, not an error, because rows of other
    // parents may still follow in the same result.
    if (list.size() >= kMaxChildRowsPerRecord) return Status();
    bj::object child;
    for (const auto& c : q.columns) {
      // A column chosen twice was moved in already; it keeps that value.
      if (child.contains(c)) continue;
      // The value is moved out of the row, which is not used again. A chosen column absent from
      // the row shows as null.
      bj::value* v = row.if_contains(c);
      child[c] = v ? std::move(*v) : nullptr;
    }
    // Without a single primary key the statement has no key column to offer, and the child object
    // simply lacks "__pk".
    if (!q.pk_column.empty()) child["__pk"] = std::move(row["__pk"]);
    list.push_back(std::move(child));
    return Status();
  }));
  return out;
}

Status EvaluateChildRecordsViaModule(const Context& ctx, sql::Db& pool, modulehost::Module& module,
                                     const ChildQuery& q, const ChildRecordsDef& def,
                                     Records& records) {
  // The module reads related rows through the same ReadChildren as the native path, so the row cap
  // and object shape are the same for both.
  KeysProvider provider([&](const std::vector<bj::value>& keys) -> Result<ProviderValues> {
    auto children = ReadChildren(ctx, pool, q, keys);
    if (!children.ok()) return children.status().Wrap("run query");
    return ToProviderValues(std::move(*children));
  });
  // One parent key per record, in page order, so that values[i] answers records[i]. Dereferencing
  // the target column relies on EvaluateChildRecordsDefs having skipped definitions without one.
  OX_ASSIGN_OR_RETURN(
      bj::array values,
      CallEvaluateBatch(ctx, module, ValuesPerRecord(records, *def.child_fk_target_column),
                        provider));
  // Entries are written as they decode; a later bad entry sends the column to
  // the native path, which overwrites them all.
  for (size_t i = 0; i < values.size(); ++i) {
    OX_ASSIGN_OR_RETURN(bj::array list, ObjectListEntry(values[i], i));
    records[i][def.column_name] = std::move(list);
  }
  return Status();
}

// Queries once for the distinct parent keys of the page, then hands each record the list found
// under its key, or an empty list.
Status EvaluateChildRecordsNative(const Context& ctx, sql::Db& pool, const ChildQuery& q,
                                  const ChildRecordsDef& def, Records& records) {
  const std::string& parent_key = *def.child_fk_target_column;
  std::vector<bj::value> keys = DistinctNonNilValues(records, parent_key);
  if (keys.empty()) {
    SetAll(records, def.column_name, bj::array());
    return Status();
  }
  Result<std::unordered_map<std::string, bj::array>> children = ReadChildren(ctx, pool, q, keys);
  if (!children.ok()) {
    Status err =
        children.status().Wrap(fmt::format("run child records {} query", Quote(def.column_name)));
    // A fault of the definition itself, such as a vanished column, costs only this column: it is
    // logged and left empty. Any other error ends the call.
    if (!IsDefinitionFault(ctx, err)) return err;
    LogDefinitionFault("child records", def.column_name, err, "empty");
    SetAll(records, def.column_name, bj::array());
    return Status();
  }
  WriteByKey(records, parent_key, def.column_name, *children, bj::array());
  return Status();
}

}  // namespace

// Settles for each definition whether its child table can be followed and read, then tries the
// module and falls back to the native query. Definitions run in order, and a returned error leaves
// the later ones unevaluated.
Status EvaluateChildRecordsDefs(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                                const metastore::MetaRepo& meta,
                                const records::TableReadAccess& access,
                                const std::vector<ChildRecordsDef>& defs, Records& records,
                                const modulehost::Registry* modules) {
  for (const auto& def : defs) {
    // With no recorded target column there is no parent value to match child rows against, so no
    // statement is sent.
    if (!def.child_fk_target_column) {
      SetAll(records, def.column_name, bj::array());
      continue;
    }
    Result<std::optional<MetaTable>> child = meta.GetTable(ctx, def.child_fk_meta_table_id);
    if (!child.ok()) {
      return child.status().Wrap(
          fmt::format("load child records {} child table", Quote(def.column_name)));
    }
    // A child table missing from the catalogue gives empty lists, whereas a failure to read the
    // catalogue is returned.
    if (!child->has_value()) {
      SetAll(records, def.column_name, bj::array());
      continue;
    }
    OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, (*child)->id));
    // An unreadable table gives null, distinct from the empty list of a record without children.
    // The check comes before the module is tried, so neither path reads the table.
    if (!readable) {
      SetAll(records, def.column_name, nullptr);
      continue;
    }
    Result<std::vector<MetaColumn>> child_columns = meta.ListColumnsForTable(ctx, (*child)->id);
    if (!child_columns.ok()) {
      return child_columns.status().Wrap(
          fmt::format("load child records {} child columns", Quote(def.column_name)));
    }
    // Failure here is no error: a table keyed by two columns, say order_code and n, just leaves
    // pk_column empty.
    Result<MetaColumn> pk = metastore::SinglePrimaryKeyColumn(*child_columns);
    // q refers to the table inside child, which lives until the end of this iteration.
    ChildQuery q{dialect, **child, def.child_fk_column_name, pk.ok() ? pk->column_name : "", {}};
    for (const auto& c : def.columns) q.columns.push_back(c.target_column_name);

    if (modulehost::Module* module = BatchModule(modules, "child_records")) {
      Status st = EvaluateChildRecordsViaModule(ctx, pool, *module, q, def, records);
      if (st.ok()) continue;
      // Entries the module path already wrote may still be in the records; the native call below
      // replaces them.
      LogModuleFallback("child_records", def.column_name, st);
    }
    OX_RETURN_IF_ERROR(EvaluateChildRecordsNative(ctx, pool, q, def, records));
  }
  return Status();
}

}  // namespace oxvane::compute
