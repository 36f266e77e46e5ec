// Links columns: the records linked through a junction table, each as
// {"id", "label"}, at most kMaxLinksPerRecord per record and column.

#include <unordered_set>

#include "compute/kinds.h"
#include "compute/module_batch.h"
#include "lib/base/strings.h"
#include "query/relation_statements.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using metastore::LinkDef;
using metastore::MetaColumn;
using metastore::MetaTable;

// One side of a definition as seen from the evaluated table.
struct LinksSide {
  // A self link yields two sides of one definition, so this name, not the definition, decides
  // where a result is written.
  std::string column_name;  // the links column the value goes under
  // Matched against the evaluated table's own keys, while target_junction_column supplies the key
  // of the linked row. Swapping the two would read the link in the opposite direction.
  std::string own_junction_column;
  std::string target_junction_column;
  std::string target_table_id;
};

// Everything one links read needs.
struct LinksQuery {
  // Held by reference, so the dialect, both tables and the side must outlive the query.
  // EvaluateLinksSide builds it on its stack and uses it only before returning.
  const query::Dialect& dialect;
  const MetaTable& junction;
  const LinksSide& side;
  const MetaTable& target;
  std::string target_key;
  // Falls back to the key column when the target has no display column or a computed one, so the
  // statement has a stored column to select in either case.
  std::string target_label;

  query::Statement Build(const std::vector<bj::value>& own_keys) const {
    return query::BuildLinksQuery(dialect, junction.schema_name, junction.table_name,
                                  side.own_junction_column, side.target_junction_column,
                                  target.schema_name, target.table_name, target_key, target_label,
                                  KeyArgs(own_keys));
  }
};

bj::object LinkedRow(bj::value id, bj::value label) {
  bj::object row;
  row["id"] = std::move(id);
  row["label"] = std::move(label);
  return row;
}

// The linked rows by MatchKey of the own key, in the database's order.
Result<std::unordered_map<std::string, bj::array>> ReadLinks(const Context& ctx, sql::Db& pool,
                                                             const LinksQuery& q,
                                                             const std::vector<bj::value>& keys) {
  std::unordered_map<std::string, bj::array> out;
  OX_RETURN_IF_ERROR(ForEachRow(ctx, pool, q.Build(keys), [&](Record&& row) {
    // The statement must name its result columns own_id, target_id and target_label, since they
    // are picked by name. Grouping by MatchKey puts an own key read as 7.0 into the same list as
    // 7.
    bj::array& list = out[MatchKey(row["own_id"])];
    // Rows past the cap are skipped without an error, so a full list keeps the rows the database
    // returned first.
    if (list.size() < kMaxLinksPerRecord) {
      list.push_back(LinkedRow(std::move(row["target_id"]), std::move(row["target_label"])));
    }
    return Status();
  }));
  return out;
}

// Sends one own key per record to the module and serves its requests for linked rows with the same
// ReadLinks the native path uses. Any error returned from here makes the caller run the native
// path instead.
Status EvaluateLinksViaModule(const Context& ctx, sql::Db& pool, modulehost::Module& module,
                              const LinksQuery& q, const std::string& own_key_column,
                              Records& records) {
  KeysProvider provider([&](const std::vector<bj::value>& keys) -> Result<ProviderValues> {
    auto links = ReadLinks(ctx, pool, q, keys);
    if (!links.ok()) return links.status().Wrap("run query");
    return ToProviderValues(std::move(*links));
  });
  OX_ASSIGN_OR_RETURN(
      bj::array values,
      CallEvaluateBatch(ctx, module, ValuesPerRecord(records, own_key_column), provider));
  // All entries are checked and converted before the first record is written. If the third of five
  // is malformed, the function returns with the records untouched, and the native path starts from
  // an unchanged page.
  std::vector<bj::array> lists;
  lists.reserve(values.size());
  for (size_t i = 0; i < values.size(); ++i) {
    OX_ASSIGN_OR_RETURN(bj::array entries, ObjectListEntry(values[i], i));
    bj::array list;
    for (auto& e : entries) {
      auto& obj = e.get_object();
      bj::value* id = obj.if_contains("id");
      bj::value* label = obj.if_contains("label");
      // Takes over just these two members, with null for a missing one, so rows from a module have
      // the same shape as rows from ReadLinks.
      list.push_back(LinkedRow(id ? std::move(*id) : nullptr, label ? std::move(*label) : nullptr));
    }
    lists.push_back(std::move(list));
  }
  // Indexing by record relies on CallEvaluateBatch returning exactly one value per key sent, and
  // ValuesPerRecord sends one key per record.
  for (size_t i = 0; i < records.size(); ++i) records[i][q.side.column_name] = std::move(lists[i]);
  return Status();
}

// Fills one column for the whole page. The early exits come first, then the module, then the
// native query, and computed labels are added last because they need the linked keys. Failed
// metadata reads and permission checks are returned as errors, whereas a definition that cannot be
// resolved leaves empty lists.
Status EvaluateLinksSide(const Context& ctx, const EvaluatorDeps& deps, sql::Db& pool,
                         const query::Dialect& dialect, const LinkDef& def, const LinksSide& side,
                         const std::string& own_key_column, const std::vector<bj::value>& own_keys,
                         Records& records, const records::TableReadAccess& access,
                         FormulaCache* cache) {
  const std::string& name = side.column_name;
  // Without own keys no link can match, so the metadata reads and the query are skipped.
  if (own_keys.empty()) {
    SetAll(records, name, bj::array());
    return Status();
  }
  Result<std::optional<MetaTable>> junction = deps.meta.GetTable(ctx, def.junction_meta_table_id);
  if (!junction.ok()) {
    return junction.status().Wrap(fmt::format("load links {} junction table", Quote(name)));
  }
  Result<std::optional<MetaTable>> target = deps.meta.GetTable(ctx, side.target_table_id);
  if (!target.ok()) {
    return target.status().Wrap(fmt::format("load links {} target table", Quote(name)));
  }
  // A definition naming a table that is gone gives empty lists, so it does not fail the other
  // columns of the page.
  if (!junction->has_value() || !target->has_value()) {
    SetAll(records, name, bj::array());
    return Status();
  }
  // Asked before any linked row is read. Null instead of an empty list keeps "may not read" apart
  // from "nothing linked".
  OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, (*target)->id));
  if (!readable) {
    SetAll(records, name, nullptr);
    return Status();
  }
  Result<std::vector<MetaColumn>> target_columns =
      deps.meta.ListColumnsForTable(ctx, (*target)->id);
  if (!target_columns.ok()) {
    return target_columns.status().Wrap(fmt::format("load links {} target columns", Quote(name)));
  }
  // The junction holds the target's key in one column, so a target without a single key column
  // cannot be joined.
  Result<MetaColumn> target_key = metastore::SinglePrimaryKeyColumn(*target_columns);
  if (!target_key.ok()) {
    SetAll(records, name, bj::array());
    return Status();
  }
  const MetaColumn* display = FindDisplayColumn(*target_columns);
  // A computed display column does not exist in the database table and cannot be named in the
  // links query; its labels are fetched in a second step below.
  bool computed_display = display != nullptr && !display->IsRealColumn();
  LinksQuery q{
      dialect,
      **junction,
      side,
      **target,
      target_key->column_name,
      display != nullptr && !computed_display ? display->column_name : target_key->column_name};

  // The module path has no step for computed labels, so those columns go straight to the native
  // read.
  if (!computed_display) {
    if (modulehost::Module* module = BatchModule(deps.modules, "links")) {
      Status st = EvaluateLinksViaModule(ctx, pool, *module, q, own_key_column, records);
      if (st.ok()) return Status();
      LogModuleFallback("links", name, st);
    }
  }

  Result<std::unordered_map<std::string, bj::array>> links = ReadLinks(ctx, pool, q, own_keys);
  if (!links.ok()) {
    Status err = links.status().Wrap(fmt::format("run links {} query", Quote(name)));
    // A lost connection, a closed database or an ended context stops the page; other query errors
    // are logged and cost only this column.
    if (!IsDefinitionFault(ctx, err)) return err;
    LogDefinitionFault("links", name, err, "empty");
    SetAll(records, name, bj::array());
    return Status();
  }

  if (computed_display) {
    std::vector<bj::value> target_ids;
    std::unordered_set<std::string> seen;
    // Collects each linked key once over all records: lists with keys [5, 9] and [5] ask for two
    // labels, not three.
    for (const auto& [own, list] : *links) {
      for (const auto& row : list) {
        const bj::value& id = row.get_object().at("id");
        if (!id.is_null() && seen.insert(MatchKey(id)).second) target_ids.push_back(id);
      }
    }
    // Without computed labels the keys stay as labels; that is no failure.
    Result<KeyedValues> labels =
        target_ids.empty() ? Result<KeyedValues>(KeyedValues{})
                           : FetchComputedDisplayValues(ctx, deps, pool, dialect, **target,
                                                        target_key->column_name, *display,
                                                        target_ids, access, cache);
    if (labels.ok()) {
      for (auto& [own, list] : *links) {
        for (auto& row : list) {
          auto& obj = row.get_object();
          // A linked row whose key is absent from the labels keeps the key it was given as its
          // label.
          if (auto it = labels->find(MatchKey(obj.at("id"))); it != labels->end()) {
            obj["label"] = it->second;
          }
        }
      }
    }
  }

  // ReadLinks has entries only for keys with at least one link, so the other records depend on the
  // empty-list default.
  WriteByKey(records, own_key_column, name, *links, bj::array());
  return Status();
}

// The two tests are independent because a table may be linked to itself. With both ends equal to
// the evaluated table, two sides come back with their junction columns exchanged; a table at
// neither end gives none.
std::vector<LinksSide> SidesOf(const LinkDef& def, std::string_view table_id) {
  std::vector<LinksSide> sides;
  if (def.meta_table_a_id == table_id) {
    sides.push_back({def.column_a_name, def.junction_column_a_name, def.junction_column_b_name,
                     def.meta_table_b_id});
  }
  if (def.meta_table_b_id == table_id) {
    sides.push_back({def.column_b_name, def.junction_column_b_name, def.junction_column_a_name,
                     def.meta_table_a_id});
  }
  return sides;
}

}  // namespace

Status EvaluateLinks(const Context& ctx, const EvaluatorDeps& deps, sql::Db& pool,
                     const query::Dialect& dialect, const records::TableModel& model,
                     Records& records, const records::TableReadAccess& access,
                     FormulaCache* cache) {
  const std::vector<LinkDef>& defs = model.defs.links;
  if (defs.empty()) return Status();
  const std::string& table_id = model.table.id;
  Result<MetaColumn> own_key = metastore::SinglePrimaryKeyColumn(model.columns());
  // Rows cannot be matched without a single own key, yet the columns are still written so that
  // every record carries them.
  if (!own_key.ok()) {
    for (const auto& def : defs) {
      for (const auto& side : SidesOf(def, table_id))
        SetAll(records, side.column_name, bj::array());
    }
    return Status();
  }
  // Computed once, as every side of every definition starts from the same primary key.
  std::vector<bj::value> own_keys = DistinctNonNilValues(records, own_key->column_name);
  for (const auto& def : defs) {
    for (const auto& side : SidesOf(def, table_id)) {
      OX_RETURN_IF_ERROR(EvaluateLinksSide(ctx, deps, pool, dialect, def, side,
                                           own_key->column_name, own_keys, records, access, cache));
    }
  }
  return Status();
}

}  // namespace oxvane::compute
