#include "records/params.h"

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "metastore/field_kind.h"

namespace oxvane::records {
namespace {

constexpr std::string_view kFkDisplay = "_fk_display";
constexpr std::string_view kFkDisplayFormat = "_fk_display_format";

// Pieces of a comma-separated list, trimmed, empty pieces skipped.
std::vector<std::string_view> Pieces(std::string_view value) {
  std::vector<std::string_view> out;
  size_t start = 0;
  while (start <= value.size()) {
    size_t comma = value.find(',', start);
    if (comma == std::string_view::npos) comma = value.size();
    std::string_view piece = TrimSpace(value.substr(start, comma - start));
    if (!piece.empty()) out.push_back(piece);
    start = comma + 1;
  }
  return out;
}

}  // namespace

TableColumns TableColumns::Build(std::vector<metastore::MetaColumn> all, Purpose purpose) {
  TableColumns t;
  t.all = std::move(all);
  for (const auto& c : t.all) {
    const std::string& eff = c.EffectiveName();
    t.by_effective[eff] = &c;
    t.column_of[eff] = c.column_name;
    t.summarizable.insert(eff);
    const bool real = c.IsRealColumn();
    if (!real || c.is_foreign_key) t.needs_compute = true;
    if (real) {
      t.sortable.insert(eff);
      t.filterable.insert(eff);
      t.groupable.insert(eff);
      t.real_columns.push_back(c.column_name);
    } else if (c.field_kind == metastore::FieldKind::kFormula) {
      t.formulas.insert(eff);
      if (purpose == Purpose::kList) {
        t.sortable.insert(eff);
        t.filterable.insert(eff);
      }
    } else if (c.field_kind == metastore::FieldKind::kLookup ||
               c.field_kind == metastore::FieldKind::kLinks) {
      t.filterable.insert(eff);
    }
  }
  return t;
}

Page ParsePagination(std::string_view limit, std::string_view offset,
                     std::optional<int64_t> default_limit) {
  Page p;
  // A stored page size below 1 would give empty pages (or a negative LIMIT):
  // it counts as no page size.
  int64_t def =
      default_limit.has_value() && *default_limit >= 1 ? *default_limit : kDefaultPageSize;
  auto l = ParseInt64(limit);
  p.limit = l.has_value() && *l > 0 ? *l : def;
  p.limit = std::min(p.limit, kMaxPageSize);
  auto o = ParseInt64(offset);
  p.offset = o.has_value() && *o > 0 ? *o : 0;
  return p;
}

Result<std::vector<query::SortSpec>> ParseSort(std::string_view value, const NameSet& sortable) {
  std::vector<query::SortSpec> out;
  for (std::string_view piece : Pieces(value)) {
    query::SortSpec s;
    if (piece.front() == '-') {
      s.desc = true;
      piece.remove_prefix(1);
    }
    if (!sortable.contains(piece)) return Errorf("unknown sort column: {}", Quote(piece));
    s.column = std::string(piece);
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<std::string>> ParseGroupBy(std::string_view value, const NameSet& groupable) {
  std::vector<std::string> out;
  for (std::string_view piece : Pieces(value)) {
    if (!groupable.contains(piece)) return Errorf("unknown group_by column: {}", Quote(piece));
    out.emplace_back(piece);
  }
  return out;
}

Result<query::FilterNode> ValidateFilterNode(const NameSet& names, int depth,
                                             const query::FilterNode& node) {
  if (depth > kMaxFilterDepth) {
    return Errorf("filter nesting exceeds maximum depth of {}", kMaxFilterDepth);
  }
  // Counted once, at the root (the parser has bounded the depth already).
  if (depth == 0 && query::CountConditions(node) > query::kMaxFilterConditions) {
    return Errorf("filter has more than the maximum of {} conditions", query::kMaxFilterConditions);
  }
  if (node.IsGroup()) {
    query::FilterNode out;
    out.conjunction = node.conjunction;
    out.children.emplace();
    out.children->reserve(node.children->size());
    for (const auto& child : *node.children) {
      OX_ASSIGN_OR_RETURN(query::FilterNode v, ValidateFilterNode(names, depth + 1, child));
      out.children->push_back(std::move(v));
    }
    return out;
  }
  if (node.column.empty()) return query::FilterNode{};
  if (!names.contains(node.column)) return Errorf("unknown filter column: {}", Quote(node.column));
  return node;
}

Result<query::FilterNode> ParseWhere(std::string_view value, const NameSet& filterable) {
  if (value.empty()) return query::FilterNode{};
  auto tree = query::FilterNode::UnmarshalJSON(value);
  if (!tree.ok()) {
    if (tree.status().Is(query::kErrUnsupportedFilterOp)) return tree.status();
    return tree.status().Wrap("invalid where JSON");
  }
  return ValidateFilterNode(filterable, 0, *tree);
}

Result<Summaries> ValidateSummaries(const std::map<std::string, std::string>& summaries,
                                    const NameSet& names) {
  Summaries out;
  for (const auto& [name, fn] : summaries) {
    if (!names.contains(name)) return Errorf("unknown summary column: {}", Quote(name));
    OX_ASSIGN_OR_RETURN(query::AggregateFn typed, query::ReadAggregateFn(fn));
    out.emplace(name, typed);
  }
  return out;
}

Result<std::optional<Summaries>> ParseSummary(std::string_view value, const NameSet& summarizable) {
  if (value.empty()) return std::optional<Summaries>();
  auto parsed = json::Parse(value);
  if (!parsed.ok()) return parsed.status().Wrap("invalid summary JSON");
  if (!parsed->is_object()) {
    if (parsed->is_null()) return std::optional<Summaries>();
    return Status::Error("invalid summary JSON: json: cannot read a non-object into a summary map");
  }
  std::map<std::string, std::string> raw;
  for (const auto& kv : parsed->get_object()) {
    if (kv.value().is_null()) {
      raw[std::string(kv.key())] = "";
      continue;
    }
    if (!kv.value().is_string()) {
      return Errorf("invalid summary JSON: json: the value of {} is not a string",
                    Quote(std::string_view(kv.key())));
    }
    raw[std::string(kv.key())] = std::string(kv.value().get_string());
  }
  OX_ASSIGN_OR_RETURN(Summaries valid, ValidateSummaries(raw, summarizable));
  return std::optional<Summaries>(std::move(valid));
}

query::FilterNode TranslateFilterColumns(const NameMap& names, const query::FilterNode& node) {
  query::FilterNode out = node;
  if (node.IsGroup()) {
    for (auto& child : *out.children) child = TranslateFilterColumns(names, child);
    return out;
  }
  if (auto it = names.find(node.column); it != names.end()) out.column = it->second;
  return out;
}

std::vector<query::SortSpec> TranslateSortColumns(const NameMap& names,
                                                  const std::vector<query::SortSpec>& sorts) {
  std::vector<query::SortSpec> out = sorts;
  for (auto& s : out) {
    if (auto it = names.find(s.column); it != names.end()) s.column = it->second;
  }
  return out;
}

std::vector<std::string> TranslateGroupByColumns(const NameMap& names,
                                                 const std::vector<std::string>& group_by) {
  std::vector<std::string> out = group_by;
  for (auto& g : out) {
    if (auto it = names.find(g); it != names.end()) g = it->second;
  }
  return out;
}

bool AddDefaultOrder(const TableColumns& columns, std::vector<query::SortSpec>* sorts) {
  auto append = [&](const std::string& name) {
    bool named = std::any_of(sorts->begin(), sorts->end(),
                             [&](const query::SortSpec& s) { return s.column == name; });
    if (!named) sorts->push_back(query::SortSpec{name, false});
  };
  bool keyed = false;
  for (const auto& c : columns.all) {
    if (c.is_primary_key && c.IsRealColumn()) {
      append(c.EffectiveName());
      keyed = true;
    }
  }
  if (keyed) return true;
  for (const auto& c : columns.all) {
    if (c.IsRealColumn()) append(c.EffectiveName());
  }
  return false;
}

bool FilterReferencesAny(const NameSet& names, const query::FilterNode& node) {
  if (node.IsGroup()) {
    return std::any_of(node.children->begin(), node.children->end(),
                       [&](const query::FilterNode& c) { return FilterReferencesAny(names, c); });
  }
  return !node.column.empty() && names.contains(node.column);
}

bool SortReferencesAny(const NameSet& names, const std::vector<query::SortSpec>& sorts) {
  return std::any_of(sorts.begin(), sorts.end(),
                     [&](const query::SortSpec& s) { return names.contains(s.column); });
}

Result<std::optional<FieldSelection>> ParseFields(std::string_view value,
                                                  const TableColumns& columns) {
  value = TrimSpace(value);
  if (value.empty()) return std::optional<FieldSelection>();
  FieldSelection sel;
  for (std::string_view piece : Pieces(value)) {
    if (sel.set.contains(piece)) continue;
    auto it = columns.by_effective.find(piece);
    if (it == columns.by_effective.end()) return Errorf("unknown field: {}", Quote(piece));
    const metastore::MetaColumn& c = *it->second;
    sel.set.emplace(piece);
    if (c.IsRealColumn()) {
      if (std::find(sel.physical.begin(), sel.physical.end(), c.column_name) ==
          sel.physical.end()) {
        sel.physical.push_back(c.column_name);
      }
    }
    if (!c.IsRealColumn() || c.is_foreign_key) sel.needs_compute = true;
  }
  if (sel.set.empty()) return std::optional<FieldSelection>();
  return std::optional<FieldSelection>(std::move(sel));
}

void FieldSelection::Project(Record& record) const {
  for (auto it = record.begin(); it != record.end();) {
    std::string_view key = it->key();
    if (key == kFkDisplay && it->value().is_object()) {
      auto& labels = it->value().get_object();
      for (auto l = labels.begin(); l != labels.end();) {
        if (set.contains(std::string_view(l->key()))) {
          ++l;
        } else {
          l = labels.erase(l);
        }
      }
      if (!labels.empty()) {
        ++it;
        continue;
      }
      it = record.erase(it);
      continue;
    }
    if (key != kFkDisplay && key != kFkDisplayFormat && set.contains(key)) {
      ++it;
    } else {
      it = record.erase(it);
    }
  }
}

void RenameColumnKeys(Record& record, const std::vector<metastore::MetaColumn>& columns) {
  for (const auto& c : columns) {
    const std::string& eff = c.EffectiveName();
    if (eff == c.column_name) continue;
    auto it = record.find(c.column_name);
    if (it == record.end()) continue;
    boost::json::value v = std::move(it->value());
    record.erase(it);
    record[eff] = std::move(v);
  }
}

void ApplyEffectiveColumnNames(Record& record, const std::vector<metastore::MetaColumn>& columns) {
  RenameColumnKeys(record, columns);
  for (std::string_view key : {kFkDisplay, kFkDisplayFormat}) {
    if (auto* v = record.if_contains(key); v != nullptr && v->is_object()) {
      RenameColumnKeys(v->get_object(), columns);
    }
  }
}

}  // namespace oxvane::records
