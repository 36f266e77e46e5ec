// Foreign-key display values: beside each foreign key, the referenced row's
// display value (its label) and the formatting the interface shows it with.

#include "compute/kinds.h"
#include "lib/base/strings.h"
#include "metastore/field_kind.h"
#include "query/read_statements.h"

namespace oxvane::compute {

namespace bj = boost::json;
using metastore::MetaColumn;
using metastore::MetaTable;

namespace {

// Linear search by exact column name. The pointer points into `defs`, so it is valid only while
// that vector lives; null means no definition carries the name.
template <typename Def>
const Def* FindDef(const std::vector<Def>& defs, std::string_view column_name) {
  for (const auto& def : defs) {
    if (def.column_name == column_name) return &def;
  }
  return nullptr;
}

}  // namespace

// Reads the stored columns of the referenced rows, runs the one evaluator that fits the display
// column's kind over them, and returns the labels by match key. A key without a row gets no entry.
// An error here costs EvaluateFKDisplayValues only this column's labels.
Result<KeyedValues> FetchComputedDisplayValues(const Context& ctx, const EvaluatorDeps& deps,
                                               sql::Db& pool, const query::Dialect& dialect,
                                               const MetaTable& table, std::string_view key_column,
                                               const MetaColumn& display,
                                               const std::vector<bj::value>& keys,
                                               const records::TableReadAccess& access,
                                               FormulaCache* cache) {
  // The definitions come with the table's model, which is kept between
  // requests: no page reads them.
  OX_ASSIGN_OR_RETURN(std::shared_ptr<const records::TableModel> model,
                      deps.models.Get(ctx, table.id, &table));
  if (model == nullptr) return Errorf("table {} no longer exists", Quote(table.id));
  const std::vector<MetaColumn>& table_columns = model->columns();
  // Only real columns exist in the database table and can be selected. Computed ones are added to
  // the rows by the evaluators below.
  std::vector<std::string> stored;
  for (const auto& c : table_columns) {
    if (c.IsRealColumn()) stored.push_back(c.column_name);
  }
  // The limit equals the number of keys, which is enough as long as `key_column` holds each key in
  // at most one row. The keys are expected to be distinct and not empty, as the caller below makes
  // sure.
  OX_ASSIGN_OR_RETURN(query::Statement st,
                      query::BuildSelectRecords(
                          dialect, table.schema_name, table.table_name, stored,
                          query::Leaf(std::string(key_column), query::FilterOp::kIn, KeyList(keys)),
                          {}, keys.size(), 0));
  Records rows;
  OX_RETURN_IF_ERROR(ForEachRow(ctx, pool, st, [&](Record&& row) {
    rows.push_back(std::move(row));
    return Status();
  }));

  // An empty optional equals none of the kinds tested below, so a display column without a kind
  // ends in the error of the last branch.
  const std::optional<metastore::FieldKind>& kind = display.field_kind.value();
  const records::ComputedDefs& defs = model->defs;
  if (kind == metastore::FieldKind::kLookup) {
    const auto* def = FindDef(defs.lookups, display.column_name);
    if (def == nullptr) return Errorf("no lookup definition for {}", Quote(display.column_name));
    OX_RETURN_IF_ERROR(
        EvaluateLookups(ctx, pool, dialect, deps.meta, access, {*def}, rows, deps.modules));
  } else if (kind == metastore::FieldKind::kRollup) {
    const auto* def = FindDef(defs.rollups, display.column_name);
    if (def == nullptr) return Errorf("no rollup definition for {}", Quote(display.column_name));
    OX_RETURN_IF_ERROR(
        EvaluateRollups(ctx, pool, dialect, deps.meta, access, {*def}, rows, deps.modules));
  } else if (kind == metastore::FieldKind::kFormula) {
    // Every formula of the table, so that a display formula built on others works.
    OX_RETURN_IF_ERROR(
        EvaluateFormulas(ctx, table_columns, defs.formulas, rows, deps.modules, cache));
  } else {
    return Errorf("column {} is not a computed column", Quote(display.column_name));
  }

  // A row that lacks the display value still gets an entry, with a null label. That keeps "row
  // found, no label" apart from "no such row", which has no entry.
  KeyedValues labels;
  for (const auto& row : rows) {
    const bj::value* key = PresentValue(row, key_column);
    if (key == nullptr) continue;
    auto it = row.find(display.column_name);
    labels[MatchKey(*key)] = it == row.end() ? bj::value(nullptr) : it->value();
  }
  return labels;
}

// Works one foreign-key column at a time: find the target table and its display column, fetch the
// labels of the whole page together, then add them to the records in place. Failing to load
// metadata or to check access ends the call, while a missing target or display column leaves just
// that column without labels.
Status EvaluateFKDisplayValues(const Context& ctx, const EvaluatorDeps& deps, sql::Db& pool,
                               const query::Dialect& dialect,
                               const std::vector<MetaColumn>& columns, Records& records,
                               const records::TableReadAccess& access, FormulaCache* cache) {
  for (const auto& column : columns) {
    if (!column.is_foreign_key || !column.fk_target_table_id || !column.fk_target_column) continue;
    Result<std::optional<MetaTable>> target = deps.meta.GetTable(ctx, *column.fk_target_table_id);
    if (!target.ok()) {
      return target.status().Wrap(
          fmt::format("load FK {} target table", Quote(column.column_name)));
    }
    if (!target->has_value()) continue;
    // Checked before the target's columns or rows are read, so that a table the reader may not see
    // gives away no labels.
    OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, (*target)->id));
    if (!readable) continue;
    Result<std::vector<MetaColumn>> target_columns =
        deps.meta.ListColumnsForTable(ctx, (*target)->id);
    if (!target_columns.ok()) {
      return target_columns.status().Wrap(
          fmt::format("load FK {} target columns", Quote(column.column_name)));
    }
    const MetaColumn* display = FindDisplayColumn(*target_columns);
    if (display == nullptr) continue;
    // Each referenced row is asked for once: customer ids 10, 10, null and 11 give the two keys 10
    // and 11. A column that is null on the whole page needs no query.
    std::vector<bj::value> keys = DistinctNonNilValues(records, column.column_name);
    if (keys.empty()) continue;

    KeyedValues labels;
    if (display->IsRealColumn()) {
      Result<KeyedValues> got = FetchPhysicalDisplayValues(
          ctx, pool, dialect, **target, *column.fk_target_column, *display, keys);
      if (!got.ok()) {
        Status err = got.status().Wrap(
            fmt::format("resolve FK {} display values", Quote(column.column_name)));
        // Only a fault in the definition is tolerated, logged and paid for with the labels; other
        // errors, such as a failing query, go to the caller.
        if (!IsDefinitionFault(ctx, err)) return err;
        LogDefinitionFault("foreign-key display of", column.column_name, err, "without labels");
        continue;
      }
      labels = std::move(*got);
    } else {
      // A computed display column that cannot be computed only costs the labels.
      Result<KeyedValues> got =
          FetchComputedDisplayValues(ctx, deps, pool, dialect, **target, *column.fk_target_column,
                                     *display, keys, access, cache);
      if (!got.ok()) continue;
      labels = std::move(*got);
    }

    // The format depends on the display column alone, so one object serves all records of the
    // page.
    bj::object format = FkDisplayFormatMeta(*display);
    for (auto& r : records) {
      const bj::value* key = PresentValue(r, column.column_name);
      if (key == nullptr) continue;
      // MatchKey is applied to both sides, here and where the labels are stored, so the two must
      // go on using the same form. A key whose row was not found leaves the record as it is.
      if (auto it = labels.find(MatchKey(*key)); it != labels.end()) {
        PutFkDisplay(r, column.column_name, it->second, format);
      }
    }
  }
  return Status();
}

}  // namespace oxvane::compute
