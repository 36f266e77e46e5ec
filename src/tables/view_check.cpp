/*
 * Checks the settings of a view against the columns of its table and builds a fresh copy from the
 * parts that pass. ValidateViewSettings first sorts the columns into sets of permitted names and
 * gathers facts about them, then checks filters, sorts, grouping, summaries and column ids, and
 * last hands the configuration to the module of the view type. The first failure ends the check.
 * CheckViewRanges stands apart and needs no column data.
 */
#include "tables/view_check.h"

#include "lib/base/strings.h"
#include "query/aggregate_fn.h"

namespace oxvane::tables {
namespace {

using NameSet = std::set<std::string, std::less<>>;

Status Unknown(std::string_view what, std::string_view name) {
  return Status::Error(fmt::format("unknown {}: {}", what, Quote(name)));
}

}  // namespace

Result<query::FilterNode> ValidateFilterNode(const query::FilterNode& node,
                                             const NameSet& filterable, int depth) {
  // The root has depth 0, so a node at exactly kMaxFilterDepth still passes. Checking on entry
  // stops the recursion before it goes deeper.
  if (depth > kMaxFilterDepth) {
    return Status::Error(
        fmt::format("filter nesting exceeds maximum depth of {}", kMaxFilterDepth));
  }
  // The count covers the whole tree, so it is taken once, at the root.
  if (depth == 0 && query::CountConditions(node) > query::kMaxFilterConditions) {
    return Status::Error(fmt::format("filter has more than the maximum of {} conditions",
                                     query::kMaxFilterConditions));
  }
  if (node.IsGroup()) {
    query::FilterNode out;
    out.conjunction = node.conjunction;
    out.children.emplace();
    for (const query::FilterNode& child : *node.children) {
      OX_ASSIGN_OR_RETURN(query::FilterNode checked,
                          ValidateFilterNode(child, filterable, depth + 1));
      out.children->push_back(std::move(checked));
    }
    return out;
  }
  // A leaf without a column means no filter: it becomes a default node, and its operator and value
  // are dropped.
  if (node.column.empty()) return query::FilterNode{};
  if (!filterable.count(node.column)) return Unknown("filter column", node.column);
  return query::Leaf(node.column, node.op, node.value);
}

Result<std::map<std::string, std::string>> ValidateSummaries(
    const std::map<std::string, std::string>& summaries, const NameSet& summarisable) {
  // The map is walked in key order, so with several bad entries the first column name in that
  // order is reported.
  for (const auto& [column, fn] : summaries) {
    if (!summarisable.count(column)) return Unknown("summary column", column);
    OX_RETURN_IF_ERROR(query::ReadAggregateFn(fn).status());
  }
  return summaries;
}

// Absent values pass. Position 0 is valid, page size 0 is not.
Status CheckViewRanges(std::optional<int64_t> position, std::optional<int64_t> page_size) {
  if (position && *position < 0) return Status::Error("position must not be negative");
  if (page_size && *page_size < 1) return Status::Error("page_size must be at least 1");
  return {};
}

Result<ViewSettings> ValidateViewSettings(const ViewSettings& view, const ViewCheckInputs& in) {
  NameSet sortable, filterable, summarisable;
  std::set<std::string, std::less<>> ids;
  ViewColumnFacts facts;
  facts.table_id = in.table_id;
  for (const metastore::MetaColumn& c : in.columns) {
    const std::string& name = c.EffectiveName();
    const bool real = c.IsRealColumn();
    // The three sets widen step by step: a lookup column, for example, can be filtered and
    // summarised but not sorted or grouped by.
    if (real) sortable.insert(name);
    if (real || c.field_kind == metastore::FieldKind::kLookup ||
        c.field_kind == metastore::FieldKind::kLinks) {
      filterable.insert(name);
    }
    summarisable.insert(name);
    ids.insert(c.id);
    // Facts are keyed by column id, whereas the sets above hold effective names.
    facts.kinds[c.id] = std::string(c.field_kind.text());
    facts.formats[c.id] = c.display_format;
    facts.ui_types[c.id] = c.ui_type;
    if (c.is_foreign_key && c.fk_target_table_id) facts.targets[c.id] = *c.fk_target_table_id;
  }
  if (in.link_defs) {
    for (const metastore::LinkDef& l : *in.link_defs) {
      // Each links column points to the table on the opposite side, hence the crossed a and b.
      facts.targets[l.meta_column_a_id] = l.meta_table_b_id;
      facts.targets[l.meta_column_b_id] = l.meta_table_a_id;
    }
  }

  ViewSettings out;
  out.view_type = view.view_type;
  OX_ASSIGN_OR_RETURN(out.filters, ValidateFilterNode(view.filters, filterable));
  for (const query::SortSpec& s : view.sorts) {
    if (!sortable.count(s.column)) return Unknown("sort column", s.column);
  }
  out.sorts = view.sorts;
  for (const std::string& g : view.group_by) {
    if (!sortable.count(g)) return Unknown("group_by column", g);
  }
  out.group_by = view.group_by;
  OX_ASSIGN_OR_RETURN(out.summaries, ValidateSummaries(view.summaries, summarisable));
  for (const metastore::ViewColumn& c : view.columns) {
    if (!ids.count(c.column_id)) return Unknown("column id", c.column_id);
  }
  out.columns = view.columns;

  // Returning here leaves `module_config` empty, so a configuration sent with a grid view is not
  // kept.
  if (view.view_type.empty() || view.view_type == "grid" || in.modules == nullptr) return out;
  const ViewModule* module = in.modules->Lookup(view.view_type);
  if (module == nullptr) {
    // With no module to judge it, the configuration is carried over unchanged, so it is not lost
    // while the module is absent.
    out.module_config = view.module_config;
    return out;
  }
  // Templates are fetched only once a module is there to use them, and must be in `facts` before
  // it is called.
  if (in.templates) {
    OX_ASSIGN_OR_RETURN_WRAP(facts.templates, in.templates(), "list document templates");
  }
  // What the module returns is stored, not the text that was sent.
  OX_ASSIGN_OR_RETURN(out.module_config, module->ValidateConfig(view.module_config, facts));
  return out;
}

}  // namespace oxvane::tables
