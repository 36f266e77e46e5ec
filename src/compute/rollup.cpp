// Rollup columns: an aggregate over the child rows whose foreign key points at
// the record, computed by the database in one grouped statement per page.

#include "compute/kinds.h"
#include "compute/module_batch.h"
#include "lib/base/strings.h"
#include "query/relation_statements.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using metastore::MetaTable;
using metastore::RollupDef;

using query::AggregateFn;

// What a record gets when the aggregate has nothing for it: 0 for COUNT and SUM, null for the
// others. SQL itself gives NULL for a SUM over no rows, so the 0 has to be put in here.
bj::value DefaultAggregateValue(AggregateFn fn) {
  if (fn == AggregateFn::kCount || fn == AggregateFn::kSum) return int64_t{0};
  return nullptr;
}

// Both the module path and the native path build their statement here, so they ask the database
// the same question. KeyArgs binds a whole float such as 1000000.0 as the integer 1000000, which
// an integer foreign key accepts.
query::Statement RollupStatement(const query::Dialect& d, const MetaTable& child,
                                 const RollupDef& def, AggregateFn fn,
                                 const std::vector<bj::value>& keys) {
  return query::BuildRollupAggregate(d, child.schema_name, child.table_name,
                                     def.child_fk_column_name, def.target_column_name, fn,
                                     KeyArgs(keys));
}

// The module receives the parent keys, one per record with null where a record has none, and asks
// the provider for the aggregates of the keys it wants. Errors return before the first record is
// written, so the caller can still run the native path over the same records.
Status EvaluateRollupViaModule(const Context& ctx, sql::Db& pool, const query::Dialect& d,
                               modulehost::Module& module, const MetaTable& child,
                               const RollupDef& def, AggregateFn fn, Records& records) {
  // The lambda captures by reference, so the provider must not be used after this call returns.
  KeysProvider provider([&](const std::vector<bj::value>& keys) -> Result<ProviderValues> {
    OX_ASSIGN_OR_RETURN(KeyedValues values,
                        FetchKeyedValues(ctx, pool, RollupStatement(d, child, def, fn, keys)));
    return ToProviderValues(std::move(values));
  });
  OX_ASSIGN_OR_RETURN(
      bj::array values,
      CallEvaluateBatch(ctx, module, ValuesPerRecord(records, *def.child_fk_target_column),
                        provider));
  // Values and records are paired by position alone: the loop needs one value per record, in page
  // order.
  for (size_t i = 0; i < records.size(); ++i) {
    // A null from the module is treated like a missing group, so a SUM the module leaves null
    // becomes 0 here as in the native path.
    records[i][def.column_name] =
        values[i].is_null() ? DefaultAggregateValue(fn) : std::move(values[i]);
  }
  return Status();
}

// Runs one grouped statement over the distinct parent keys and spreads its rows back by MatchKey.
// With parent keys 1, 2, 2 and null, the statement asks for 1 and 2; if only 1 has children, three
// of them, COUNT gives 3, 0, 0, 0.
Status EvaluateRollupNative(const Context& ctx, sql::Db& pool, const query::Dialect& d,
                            const MetaTable& child, const RollupDef& def, AggregateFn fn,
                            Records& records) {
  const std::string& parent_key = *def.child_fk_target_column;
  std::vector<bj::value> keys = DistinctNonNilValues(records, parent_key);
  // Without a key on the page there is nothing to ask the database, and each record gets the same
  // default as a parent without children.
  if (keys.empty()) {
    SetAll(records, def.column_name, DefaultAggregateValue(fn));
    return Status();
  }
  Result<KeyedValues> values = [&]() -> Result<KeyedValues> {
    Result<KeyedValues> kv = FetchKeyedValues(ctx, pool, RollupStatement(d, child, def, fn, keys));
    if (!kv.ok())
      return kv.status().Wrap(fmt::format("run rollup {} query", Quote(def.column_name)));
    return kv;
  }();
  // An error leaves this function only when the definition is not to blame, for instance on a lost
  // connection; otherwise one broken rollup would cost the page its other columns.
  if (!values.ok()) {
    // A definition that cannot be followed is null everywhere, COUNT and SUM too.
    if (!IsDefinitionFault(ctx, values.status())) return values.status();
    LogDefinitionFault("rollup", def.column_name, values.status(), "null");
    SetAll(records, def.column_name, nullptr);
    return Status();
  }
  WriteByKey(records, parent_key, def.column_name, *values, DefaultAggregateValue(fn));
  return Status();
}

// MIN and MAX over a foreign key of the child table pick one referenced row:
// its label joins the record like a foreign-key column's.
Status AttachRollupFKDisplay(const Context& ctx, sql::Db& pool, const query::Dialect& d,
                             const metastore::MetaRepo& meta,
                             const records::TableReadAccess& access,
                             const std::string& child_table_id, const RollupDef& def,
                             Records& records) {
  // The rollup only names its target column, so the child table's columns are read to learn
  // whether that column is a foreign key and where it points.
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> child_columns,
                      meta.ListColumnsForTable(ctx, child_table_id));
  const metastore::MetaColumn* target = nullptr;
  for (const auto& c : child_columns) {
    if (c.column_name == def.target_column_name) {
      target = &c;
      break;
    }
  }
  // A plain target column, or a foreign key without a table and column to follow, keeps its bare
  // value; the later dereferences rely on this check.
  if (target == nullptr || !target->is_foreign_key || !target->fk_target_table_id ||
      !target->fk_target_column) {
    return Status();
  }
  OX_ASSIGN_OR_RETURN(std::optional<MetaTable> referenced,
                      meta.GetTable(ctx, *target->fk_target_table_id));
  if (!referenced) return Status();
  // The labels come from a further table, which the caller's check on the child table does not
  // cover. Without this check the page would show text from a table the user may not read.
  OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, referenced->id));
  if (!readable) return Status();
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> referenced_columns,
                      meta.ListColumnsForTable(ctx, referenced->id));
  const metastore::MetaColumn* display = FindDisplayColumn(referenced_columns);
  // The labels are read as stored values, so a display column that is not a real column gives
  // none.
  if (display == nullptr || !display->IsRealColumn()) return Status();
  // The keys are the aggregates already written into the records, so the rollup column must be
  // filled before this runs. Two parents whose MAX is 7 ask for one label.
  std::vector<bj::value> keys = DistinctNonNilValues(records, def.column_name);
  if (keys.empty()) return Status();
  Result<KeyedValues> labels = FetchPhysicalDisplayValues(
      ctx, pool, d, *referenced, *target->fk_target_column, *display, keys);
  if (!labels.ok()) {
    // A module's MIN or MAX may be of another kind than the referenced key (a
    // text for an integer key, which PostgreSQL refuses to bind): the values
    // stay, only their labels are missing.
    if (!IsDefinitionFault(ctx, labels.status())) return labels.status();
    LogDefinitionFault("labels of rollup", def.column_name, labels.status(), "without labels");
    return Status();
  }
  // The format depends on the display column and not on the row, so one object serves the whole
  // page.
  bj::object format = FkDisplayFormatMeta(*display);
  for (auto& r : records) {
    const bj::value* v = PresentValue(r, def.column_name);
    if (v == nullptr) continue;
    // A value that matches no referenced row stays in the record without a label.
    if (auto it = labels->find(MatchKey(*v)); it != labels->end()) {
      PutFkDisplay(r, def.column_name, it->second, format);
    }
  }
  return Status();
}

}  // namespace

// Fills one column per definition, in order, into the shared records. A definition that cannot be
// followed leaves its column null and the loop goes on; other errors return at once, with the
// columns of earlier definitions already written.
Status EvaluateRollups(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                       const metastore::MetaRepo& meta, const records::TableReadAccess& access,
                       const std::vector<RollupDef>& defs, Records& records,
                       const modulehost::Registry* modules) {
  modulehost::Module* module = BatchModule(modules, "rollup");
  for (const auto& def : defs) {
    // Without the parent column there is no key to group by. Both evaluation paths dereference
    // this optional unchecked, so the test must stay ahead of them.
    if (!def.child_fk_target_column) {
      SetAll(records, def.column_name, nullptr);
      continue;
    }
    Result<std::optional<MetaTable>> child = meta.GetTable(ctx, def.child_fk_meta_table_id);
    if (!child.ok()) {
      return child.status().Wrap(fmt::format("load rollup {} child table", Quote(def.column_name)));
    }
    OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, def.child_fk_meta_table_id));
    // A missing child table and one the caller may not read look alike in the result. The test
    // comes before any aggregate runs, since even a COUNT would tell something about the hidden
    // rows.
    if (!child->has_value() || !readable) {
      SetAll(records, def.column_name, nullptr);
      continue;
    }
    // The stored name is read here, once per definition; a name outside the
    // five is a definition that cannot be followed.
    Result<AggregateFn> fn = query::ReadAggregateFn(def.aggregate_fn);
    if (!fn.ok()) {
      LogDefinitionFault("rollup", def.column_name, fn.status(), "null");
      SetAll(records, def.column_name, nullptr);
      continue;
    }
    bool done = false;
    // The native path runs both when there is no module and when the module fails; a module error
    // is logged and never ends the page by itself.
    if (module != nullptr) {
      Status st = EvaluateRollupViaModule(ctx, pool, dialect, *module, **child, def, *fn, records);
      done = st.ok();
      if (!done) LogModuleFallback("rollup", def.column_name, st);
    }
    if (!done) {
      OX_RETURN_IF_ERROR(EvaluateRollupNative(ctx, pool, dialect, **child, def, *fn, records));
    }
    // MIN and MAX return a value found in the child rows, which can be a key; a count or a sum of
    // keys refers to no row. The labels are added after either path, since both leave the values
    // in the records.
    if (*fn == AggregateFn::kMin || *fn == AggregateFn::kMax) {
      Status st = AttachRollupFKDisplay(ctx, pool, dialect, meta, access,
                                        def.child_fk_meta_table_id, def, records);
      if (!st.ok()) {
        return st.Wrap(fmt::format("resolve rollup {} FK display values", Quote(def.column_name)));
      }
    }
  }
  return Status();
}

}  // namespace oxvane::compute
