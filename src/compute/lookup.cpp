// Lookup columns: the value of one column of the row a foreign key points to.

#include "compute/kinds.h"
#include "compute/module_batch.h"
#include "lib/base/strings.h"
#include "query/read_statements.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using metastore::LookupDef;
using metastore::MetaTable;

// Selects the key first and the wanted column second, the order FetchKeyedValues reads them in.
// Both the module and the native path build their query here, so they read the same rows.
Result<query::Statement> LookupStatement(const query::Dialect& d, const MetaTable& target,
                                         const LookupDef& def, const std::vector<bj::value>& keys) {
  // Dereferenced without a test: EvaluateLookups has already passed over definitions that lack a
  // target column.
  const std::string& key_column = *def.fk_target_column;
  return query::BuildSelectRecords(
      d, target.schema_name, target.table_name, {key_column, def.target_column_name},
      query::Leaf(key_column, query::FilterOp::kIn, KeyList(keys)), {}, keys.size(), 0);
}

Status EvaluateLookupViaModule(const Context& ctx, sql::Db& pool, const query::Dialect& d,
                               modulehost::Module& module, const MetaTable& target,
                               const LookupDef& def, Records& records) {
  // Runs when the module asks for related rows, with the nulls and duplicates already removed by
  // KeysProvider.
  KeysProvider provider([&](const std::vector<bj::value>& keys) -> Result<ProviderValues> {
    Result<query::Statement> st = LookupStatement(d, target, def, keys);
    if (!st.ok()) return st.status().Wrap("build query");
    OX_ASSIGN_OR_RETURN(KeyedValues values, FetchKeyedValues(ctx, pool, *st));
    return ToProviderValues(std::move(values));
  });
  OX_ASSIGN_OR_RETURN(
      bj::array values,
      CallEvaluateBatch(ctx, module, ValuesPerRecord(records, def.fk_column_name), provider));
  // Reached only with a complete answer, one value per record in page order, so a failed call
  // leaves the records as they were for the native path.
  for (size_t i = 0; i < records.size(); ++i) records[i][def.column_name] = std::move(values[i]);
  return Status();
}

// Reads the targets of all records with one query over the distinct foreign keys and then spreads
// the values over the page by key.
Status EvaluateLookupNative(const Context& ctx, sql::Db& pool, const query::Dialect& d,
                            const MetaTable& target, const LookupDef& def, Records& records) {
  std::vector<bj::value> keys = DistinctNonNilValues(records, def.fk_column_name);
  // When every foreign key is null or missing there is nothing to look up, and the query is
  // skipped.
  if (keys.empty()) {
    SetAll(records, def.column_name, nullptr);
    return Status();
  }
  // The lambda gathers build and run errors in a single result, so both pass through the same
  // fault decision below.
  Result<KeyedValues> values = [&]() -> Result<KeyedValues> {
    Result<query::Statement> st = LookupStatement(d, target, def, keys);
    if (!st.ok())
      return st.status().Wrap(fmt::format("build lookup {} query", Quote(def.column_name)));
    Result<KeyedValues> kv = FetchKeyedValues(ctx, pool, *st);
    if (!kv.ok())
      return kv.status().Wrap(fmt::format("run lookup {} query", Quote(def.column_name)));
    return kv;
  }();
  if (!values.ok()) {
    // Connection loss, a closed database and an ended context are returned; anything else is taken
    // as a fault of this definition and leaves its column null.
    if (!IsDefinitionFault(ctx, values.status())) return values.status();
    LogDefinitionFault("lookup", def.column_name, values.status(), "null");
    SetAll(records, def.column_name, nullptr);
    return Status();
  }
  // Two records with foreign key 7 both get the value of the one row fetched for 7; a key without
  // a row gets null.
  WriteByKey(records, def.fk_column_name, def.column_name, *values, nullptr);
  return Status();
}

}  // namespace

Status EvaluateLookups(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                       const metastore::MetaRepo& meta, const records::TableReadAccess& access,
                       const std::vector<LookupDef>& defs, Records& records,
                       const modulehost::Registry* modules) {
  modulehost::Module* module = BatchModule(modules, "lookup");
  for (const auto& def : defs) {
    // Without both the target table and its key column there is nothing to join on, so the column
    // reads null and the next definition goes on.
    if (!def.fk_target_table_id || !def.fk_target_column) {
      SetAll(records, def.column_name, nullptr);
      continue;
    }
    Result<std::optional<MetaTable>> target = meta.GetTable(ctx, *def.fk_target_table_id);
    if (!target.ok()) {
      return target.status().Wrap(
          fmt::format("load lookup {} target table", Quote(def.column_name)));
    }
    OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, *def.fk_target_table_id));
    // A missing target and an unreadable one give the same null. This must stay ahead of both
    // evaluation paths, as neither checks access itself.
    if (!target->has_value() || !readable) {
      SetAll(records, def.column_name, nullptr);
      continue;
    }
    if (module != nullptr) {
      Status st = EvaluateLookupViaModule(ctx, pool, dialect, *module, **target, def, records);
      if (st.ok()) continue;
      // Falls through to the native read, so a failing module costs time but not the column's
      // values.
      LogModuleFallback("lookup", def.column_name, st);
    }
    OX_RETURN_IF_ERROR(EvaluateLookupNative(ctx, pool, dialect, **target, def, records));
  }
  return Status();
}

}  // namespace oxvane::compute
