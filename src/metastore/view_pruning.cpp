#include "metastore/view_pruning.h"

#include <algorithm>
#include <set>
#include <string>

namespace oxvane::metastore {
namespace {

using NameSet = std::set<std::string, std::less<>>;

// Drops the leaves of `node` that name no column of `names`; false when the
// node itself is to go (a dropped leaf, or a group the drop left empty).
bool KeepFilter(query::FilterNode& node, const NameSet& names, bool& dropped) {
  if (!node.IsGroup()) {
    if (node.column.empty() || names.contains(node.column)) return true;
    dropped = true;
    return false;
  }
  std::vector<query::FilterNode>& children = *node.children;
  if (children.empty()) return true;
  std::erase_if(children, [&](query::FilterNode& c) { return !KeepFilter(c, names, dropped); });
  return !children.empty();
}

template <typename List, typename Gone>
void DropFrom(std::optional<List>& list, Gone gone, bool& dropped) {
  if (!list) return;
  if (std::erase_if(*list, gone) > 0) dropped = true;
}

}  // namespace

bool DropGoneColumns(View& view, const std::vector<MetaColumn>& columns) {
  NameSet names, ids;
  for (const MetaColumn& c : columns) {
    names.insert(c.EffectiveName());
    ids.insert(c.id);
  }
  bool dropped = false;
  if (!KeepFilter(view.filters, names, dropped)) view.filters = query::FilterNode{};
  DropFrom(
      view.sorts, [&](const query::SortSpec& s) { return !names.contains(s.column); }, dropped);
  DropFrom(
      view.group_by, [&](const std::string& g) { return !names.contains(g); }, dropped);
  DropFrom(
      view.summaries, [&](const auto& kv) { return !names.contains(kv.first); }, dropped);
  DropFrom(
      view.columns, [&](const ViewColumn& c) { return !ids.contains(c.column_id); }, dropped);
  return dropped;
}

}  // namespace oxvane::metastore
