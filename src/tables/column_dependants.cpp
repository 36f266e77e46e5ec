/*
 * Gathers the names of everything that refers to a column by querying the definition stores one
 * after another and appending to a single list. ListDropDependants runs CollectDependants for the
 * column itself and, for a links column, a second time for the partner column in the partner's
 * table. Both passes share the list, so a name found on both sides appears once, at its first
 * position. Some stores are asked by column id, while formulas, junction columns and views are
 * matched by name. The first failing read ends the whole search with its error.
 */
#include "tables/column_dependants.h"

#include <algorithm>
#include <set>

#include "compute/formula.h"
#include "lib/base/strings.h"

namespace oxvane::tables {
namespace {

// The linear search keeps the order in which names were found, which a set would lose.
void AddOnce(std::vector<std::string>* out, std::string name) {
  if (std::find(out->begin(), out->end(), name) == out->end()) out->push_back(std::move(name));
}

}  // namespace

// A group recurses into its children and a leaf compares its column. An empty group gives false,
// since any_of over no elements is false.
bool FilterNamesColumn(const query::FilterNode& node, std::string_view name) {
  if (!node.IsGroup()) return node.column == name;
  return std::any_of(node.children->begin(), node.children->end(),
                     [&](const query::FilterNode& c) { return FilterNamesColumn(c, name); });
}

bool ViewNamesColumn(const metastore::View& view, std::string_view name) {
  if (FilterNamesColumn(view.filters, name)) return true;
  if (view.sorts && std::any_of(view.sorts->begin(), view.sorts->end(),
                                [&](const query::SortSpec& s) { return s.column == name; })) {
    return true;
  }
  if (view.group_by &&
      std::find(view.group_by->begin(), view.group_by->end(), name) != view.group_by->end()) {
    return true;
  }
  return view.summaries && view.summaries->count(std::string(name)) > 0;
}

namespace {

// Appends to `out` without clearing it, which is what lets a second call extend the first one's
// result.
Status CollectDependants(const Context& ctx, const DependantStores& stores,
                         const metastore::MetaTable& table, const metastore::MetaColumn& column,
                         std::vector<std::string>& out) {
  auto add_all = [&out](const std::vector<std::string>& names) {
    for (const std::string& n : names) AddOnce(&out, n);
  };
  auto add = [&out](std::string name) { AddOnce(&out, std::move(name)); };
  OX_ASSIGN_OR_RETURN(auto lookups_fk, stores.lookups.ListDependentColumnNames(ctx, column.id));
  add_all(lookups_fk);
  OX_ASSIGN_OR_RETURN(auto rollups_fk, stores.rollups.ListDependentColumnNames(ctx, column.id));
  add_all(rollups_fk);
  OX_ASSIGN_OR_RETURN(auto children, stores.child_records.ListDependentColumnNames(ctx, column.id));
  add_all(children);

  OX_ASSIGN_OR_RETURN(auto formulas, stores.formulas.ListForTable(ctx, table.id));
  const std::set<std::string, std::less<>> own_name{column.column_name};
  for (const metastore::FormulaDef& f : formulas) {
    // A column's own formula is no obstacle to dropping that column.
    if (f.meta_column_id == column.id) continue;
    // What the program reads now, by name: it may read a column added after
    // it was written, and the references stored with it by an earlier
    // version may hold words that were only inside its string literals.
    if (!compute::ReferencedColumnNames(f.expression, own_name).empty()) add(f.column_name);
  }
  OX_ASSIGN_OR_RETURN(auto lookups, stores.lookups.ListTargetDependentColumnNames(ctx, column.id));
  add_all(lookups);
  OX_ASSIGN_OR_RETURN(auto rollups, stores.rollups.ListTargetDependentColumnNames(ctx, column.id));
  add_all(rollups);
  OX_ASSIGN_OR_RETURN(auto junctions, stores.links.ListForJunctionTable(ctx, table.id));
  for (const metastore::LinkDef& l : junctions) {
    // A match on either junction column reports the link's columns on both sides.
    if (l.junction_column_a_name == column.column_name ||
        l.junction_column_b_name == column.column_name) {
      add(l.column_a_name);
      add(l.column_b_name);
    }
  }
  OX_ASSIGN_OR_RETURN(auto views, stores.views.ListForTable(ctx, table.id));
  for (const metastore::View& v : views) {
    // Views are matched by the effective name, unlike the formulas and junctions above. The "view
    // " prefix keeps a view apart from a column of the same name when duplicates are dropped.
    if (ViewNamesColumn(v, column.EffectiveName())) add("view " + Quote(v.name));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> ListDropDependants(const Context& ctx,
                                                    const DependantStores& stores,
                                                    const metastore::MetaTable& table,
                                                    const metastore::MetaColumn& column) {
  std::vector<std::string> out;
  OX_RETURN_IF_ERROR(CollectDependants(ctx, stores, table, column, out));
  if (column.field_kind != metastore::FieldKind::kLinks) return out;
  OX_ASSIGN_OR_RETURN(auto link, stores.links.FindByColumnID(ctx, column.id));
  if (!link) return out;
  // The partner is whichever end is not this column: for ends A and B, dropping B yields A.
  const std::string& partner_id =
      link->meta_column_a_id == column.id ? link->meta_column_b_id : link->meta_column_a_id;
  // A link with the same column at both ends has no second side to search.
  if (partner_id == column.id) return out;
  OX_ASSIGN_OR_RETURN(auto partner, stores.meta.GetColumn(ctx, partner_id));
  // A partner or partner table that is not found ends the search with the names gathered so far,
  // not with an error.
  if (!partner) return out;
  OX_ASSIGN_OR_RETURN(auto partner_table, stores.meta.GetTable(ctx, partner->meta_table_id));
  if (!partner_table) return out;
  OX_RETURN_IF_ERROR(CollectDependants(ctx, stores, *partner_table, *partner, out));
  return out;
}

}  // namespace oxvane::tables
