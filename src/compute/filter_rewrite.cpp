// Filter rewriting: leaves on foreign-key labels, lookup columns and links
// columns become key-list tests on stored columns of the filtered table.

#include <functional>
#include <unordered_set>

#include "compute/evaluator.h"
#include "compute/related_rows.h"
#include "lib/base/strings.h"
#include "query/read_statements.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using metastore::MetaColumn;
using metastore::MetaTable;
using query::FilterNode;

using LeafRewrite = std::function<Result<FilterNode>(const FilterNode& leaf)>;

// Resolves filter leaves by querying the related tables while the filter is being rewritten, so
// the result carries fixed key lists instead of joins. Each resolver copies the tree recursively,
// keeping groups and conjunctions, and passes each leaf that names a column to a callback. The
// callback finds the definition behind the column, loads the related table, checks the caller's
// read access where values are compared, and swaps the leaf for a test on a stored key. The input
// tree is never changed, and the first error ends the walk. The foreign-key pass has to run before
// the other two: their output may name a foreign-key column, and a later foreign-key pass would
// compare those keys with labels.
Result<FilterNode> Rewrite(const FilterNode& node, const LeafRewrite& rewrite_leaf) {
  if (node.IsGroup()) {
    FilterNode out;
    out.conjunction = node.conjunction;
    // Needed even for a group without children: the lines below dereference the child list, which
    // does not exist in a fresh node.
    out.children.emplace();
    out.children->reserve(node.children->size());
    for (const auto& child : *node.children) {
      OX_ASSIGN_OR_RETURN(FilterNode c, Rewrite(child, rewrite_leaf));
      out.children->push_back(std::move(c));
    }
    return out;
  }
  // A leaf without a column holds no test to translate, so the callbacks can rely on a column name
  // being there.
  if (node.column.empty()) return node;
  return rewrite_leaf(node);
}

// Callers rely on empty lists having a meaning: kIn without keys stands for no record, kNotIn
// without keys for every record.
FilterNode KeyLeaf(const std::string& column, query::FilterOp op,
                   const std::vector<bj::value>& keys) {
  return query::Leaf(column, op, KeyList(keys));
}

// The two operators that test presence and never a value.
bool TestsPresence(query::FilterOp op) {
  return op == query::FilterOp::kIsNull || op == query::FilterOp::kIsNotNull;
}

// The values of `key_column` of the rows of `table` that `filter` selects,
// each once and never null. More than kMaxKeyListRows rows fail with
// kErrKeyListTooLong: a cut list would drop matches without notice.
Result<std::vector<bj::value>> ReadKeyList(const Context& ctx, sql::Db& pool,
                                           const query::Dialect& d, const MetaTable& table,
                                           const std::string& key_column, const FilterNode& filter,
                                           std::string_view leaf_column) {
  // Asks for one row beyond the cap, so that a full list can be told from a cut one. With a cap of
  // 3 the query fetches up to 4 rows: three rows pass, a fourth raises the error.
  OX_ASSIGN_OR_RETURN(query::Statement st,
                      query::BuildSelectRecords(d, table.schema_name, table.table_name,
                                                {key_column}, filter, {}, kMaxKeyListRows + 1, 0));
  std::vector<bj::value> keys;
  std::unordered_set<std::string> seen;
  size_t rows = 0;
  OX_RETURN_IF_ERROR(pool.QueryEach(
      ctx, st.sql, st.args, [&](const std::vector<std::string>&, const sql::Row& row) -> Status {
        // Counts rows as read, before nulls and repeats are dropped. With a cap of 3, the rows 7,
        // 7, null, 8 fail although they hold only two distinct keys.
        if (++rows > kMaxKeyListRows) {
          return Status::Of(kErrKeyListTooLong,
                            fmt::format("the filter on {} matches more than {} related rows; "
                                        "narrow it down",
                                        Quote(leaf_column), kMaxKeyListRows));
        }
        bj::value v = NormalizeDriverValue(row[0]);
        // Nulls must stay out because in SQL a NOT IN list containing null is never true, and the
        // links resolver builds such lists. Repeats are recognised by their MatchKey text and the
        // first one keeps its place: 7, null, 7, 9 gives 7, 9.
        if (!v.is_null() && seen.insert(MatchKey(v)).second) keys.push_back(std::move(v));
        return Status();
      }));
  return keys;
}

// The leaf's own test applied to `compared` of the target rows.
Result<std::vector<bj::value>> MatchingTargetKeys(const Context& ctx, sql::Db& pool,
                                                  const query::Dialect& d, const MetaTable& target,
                                                  const std::string& key_column,
                                                  const std::string& compared,
                                                  const FilterNode& leaf) {
  // The original column name goes along for the error text only, so the message names the column
  // that was filtered on and not the target's.
  return ReadKeyList(ctx, pool, d, target, key_column, query::Leaf(compared, leaf.op, leaf.value),
                     leaf.column);
}

// Returns null when there is no single primary key, whatever the reason, and leaves the storage
// untouched then. Otherwise the result points into the caller's storage, which must outlive each
// use of it.
const MetaColumn* SingleKey(const std::vector<MetaColumn>& columns, MetaColumn* storage) {
  Result<MetaColumn> pk = metastore::SinglePrimaryKeyColumn(columns);
  if (!pk.ok()) return nullptr;
  *storage = std::move(*pk);
  return storage;
}

}  // namespace

// A value test on a foreign key is meant for the label of the row it points at. The test runs on
// the target's display column, and the matching rows' referenced keys become the list: if the
// label test matches the target rows with keys 3 and 8, the leaf becomes kIn 3, 8 on the same
// column. Where no label can be compared, the leaf is handed back and tests the stored key.
Result<FilterNode> Evaluator::ResolveFKFilters(const Context& ctx, sql::Db& pool,
                                               const query::Dialect& dialect,
                                               const records::TableModel& model,
                                               const FilterNode& tree,
                                               const records::TableReadAccess& access) const {
  const std::vector<MetaColumn>& columns = model.columns();
  return Rewrite(tree, [&](const FilterNode& leaf) -> Result<FilterNode> {
    // Whether a key is set can be read from the stored column itself, so no target lookup is
    // needed.
    if (TestsPresence(leaf.op)) return leaf;
    const MetaColumn* fk = nullptr;
    for (const auto& c : columns) {
      // Both target fields are required here because they are dereferenced below without another
      // check.
      if (c.column_name == leaf.column && c.is_foreign_key && c.fk_target_table_id &&
          c.fk_target_column) {
        fk = &c;
        break;
      }
    }
    if (fk == nullptr) return leaf;
    std::string name = Quote(leaf.column);
    Result<std::optional<MetaTable>> target = deps_.meta.GetTable(ctx, *fk->fk_target_table_id);
    if (!target.ok()) return target.status().Wrap(fmt::format("load FK {} target table", name));
    if (!target->has_value()) return leaf;
    // Without a label to see the leaf tests the stored key, as the list shows it.
    OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, (*target)->id));
    if (!readable) return leaf;
    Result<std::vector<MetaColumn>> target_columns =
        deps_.meta.ListColumnsForTable(ctx, (*target)->id);
    if (!target_columns.ok()) {
      return target_columns.status().Wrap(fmt::format("load FK {} target columns", name));
    }
    const MetaColumn* display = FindDisplayColumn(*target_columns);
    // The label test is run as a query on the target, so a display column that is not a real
    // column cannot serve.
    if (display == nullptr || !display->IsRealColumn()) return leaf;
    Result<std::vector<bj::value>> keys = MatchingTargetKeys(
        ctx, pool, dialect, **target, *fk->fk_target_column, display->column_name, leaf);
    if (!keys.ok()) {
      return keys.status().Wrap(
          fmt::format("resolve FK {} filter against target display value", name));
    }
    // The operator is kIn whatever the leaf's was: the leaf's own operator, negated or not, has
    // already been applied to the labels.
    return KeyLeaf(leaf.column, query::FilterOp::kIn, *keys);
  });
}

// A lookup column shows a value from the row its foreign key points at, so the test runs on that
// value and moves to the foreign-key column. If the target rows 4 and 9 pass, the leaf becomes kIn
// 4, 9 there.
Result<FilterNode> Evaluator::ResolveLookupFilters(const Context& ctx, sql::Db& pool,
                                                   const query::Dialect& dialect,
                                                   const records::TableModel& model,
                                                   const FilterNode& tree,
                                                   const records::TableReadAccess& access) const {
  const std::vector<metastore::LookupDef>& defs = model.defs.lookups;
  if (defs.empty()) return tree;
  return Rewrite(tree, [&](const FilterNode& leaf) -> Result<FilterNode> {
    const metastore::LookupDef* def = nullptr;
    for (const auto& d : defs) {
      if (d.column_name == leaf.column) {
        def = &d;
        break;
      }
    }
    if (def == nullptr) return leaf;
    if (TestsPresence(leaf.op)) {
      // Presence is judged by the foreign key alone, without reading the target: a record that
      // points at a row counts as having a value.
      return query::Leaf(def->fk_column_name, leaf.op);
    }
    std::string name = Quote(leaf.column);
    // Unlike the foreign-key pass, this one does not hand the leaf back when the target cannot be
    // resolved; the whole rewrite fails with an error.
    if (!def->fk_target_table_id || !def->fk_target_column) {
      return Errorf("lookup column {} has no resolvable target (stale FK metadata)", name);
    }
    Result<std::optional<MetaTable>> target = deps_.meta.GetTable(ctx, *def->fk_target_table_id);
    if (!target.ok()) return target.status().Wrap(fmt::format("load lookup {} target table", name));
    if (!target->has_value()) return Errorf("lookup column {} target table no longer exists", name);
    // The caller sees null there: no value test matches.
    OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, (*target)->id));
    if (!readable) return KeyLeaf(def->fk_column_name, query::FilterOp::kIn, {});
    Result<std::vector<bj::value>> keys = MatchingTargetKeys(
        ctx, pool, dialect, **target, *def->fk_target_column, def->target_column_name, leaf);
    if (!keys.ok()) {
      return keys.status().Wrap(
          fmt::format("resolve lookup {} filter against target column", name));
    }
    return KeyLeaf(def->fk_column_name, query::FilterOp::kIn, *keys);
  });
}

// Links live in a junction table, so a value test takes two steps: find the target keys that match
// by key or by label, then read which own keys the junction pairs with them. The outcome is a test
// on this table's primary key.
Result<FilterNode> Evaluator::ResolveLinksFilters(const Context& ctx, sql::Db& pool,
                                                  const query::Dialect& dialect,
                                                  const records::TableModel& model,
                                                  const FilterNode& tree,
                                                  const records::TableReadAccess& access) const {
  const std::vector<metastore::LinkDef>& defs = model.defs.links;
  if (defs.empty()) return tree;
  const std::string& table_id = model.table.id;
  return Rewrite(tree, [&](const FilterNode& leaf) -> Result<FilterNode> {
    const metastore::LinkDef* def = nullptr;
    std::string own_junction, target_junction, target_table_id;
    for (const auto& d : defs) {
      // The filtered table can be either side of a link, and the junction columns swap roles
      // accordingly. If a table links to itself, both ids match and the column name alone picks
      // the side; side A is tried first.
      if (d.meta_table_a_id == table_id && d.column_a_name == leaf.column) {
        def = &d;
        own_junction = d.junction_column_a_name;
        target_junction = d.junction_column_b_name;
        target_table_id = d.meta_table_b_id;
        break;
      }
      if (d.meta_table_b_id == table_id && d.column_b_name == leaf.column) {
        def = &d;
        own_junction = d.junction_column_b_name;
        target_junction = d.junction_column_a_name;
        target_table_id = d.meta_table_a_id;
        break;
      }
    }
    if (def == nullptr) return leaf;
    std::string name = Quote(leaf.column);
    MetaColumn own_key_storage;
    const MetaColumn* own_key = SingleKey(model.columns(), &own_key_storage);
    // The rewritten test needs one stored column to compare junction values with, so without a
    // single primary key the leaf stays as it is.
    if (own_key == nullptr) return leaf;
    const std::string& own_key_name = own_key->column_name;

    Result<std::optional<MetaTable>> junction =
        deps_.meta.GetTable(ctx, def->junction_meta_table_id);
    if (!junction.ok()) {
      return junction.status().Wrap(fmt::format("load links {} junction table", name));
    }
    Result<std::optional<MetaTable>> target = deps_.meta.GetTable(ctx, target_table_id);
    if (!target.ok()) return target.status().Wrap(fmt::format("load links {} target table", name));
    if (!junction->has_value() || !target->has_value())
      return KeyLeaf(own_key_name, query::FilterOp::kIn, {});
    // The caller sees null there: no value test matches, a null test matches
    // every record, and which records have links stays unsaid.
    OX_ASSIGN_OR_RETURN(bool readable, MayRead(ctx, access, (*target)->id));
    if (!readable) {
      return KeyLeaf(
          own_key_name,
          leaf.op == query::FilterOp::kIsNull ? query::FilterOp::kNotIn : query::FilterOp::kIn, {});
    }

    if (TestsPresence(leaf.op)) {
      // The empty filter reads the whole junction, so the row cap counts links here, not records:
      // a record with three links uses up three rows.
      Result<std::vector<bj::value>> linked =
          ReadKeyList(ctx, pool, dialect, **junction, own_junction, FilterNode{}, leaf.column);
      if (!linked.ok()) {
        return linked.status().Wrap(fmt::format("resolve links {} existence", name));
      }
      // With links on records 2 and 5, the null test becomes kNotIn 2, 5 and the not-null test kIn
      // 2, 5.
      return KeyLeaf(
          own_key_name,
          leaf.op == query::FilterOp::kIsNull ? query::FilterOp::kNotIn : query::FilterOp::kIn,
          *linked);
    }

    Result<std::vector<MetaColumn>> target_columns =
        deps_.meta.ListColumnsForTable(ctx, (*target)->id);
    if (!target_columns.ok()) {
      return target_columns.status().Wrap(fmt::format("load links {} target columns", name));
    }
    MetaColumn target_key_storage;
    const MetaColumn* target_key = SingleKey(*target_columns, &target_key_storage);
    if (target_key == nullptr) return KeyLeaf(own_key_name, query::FilterOp::kIn, {});
    // The key column is both read and compared here, so a filter may give a target's key as well
    // as its label.
    Result<std::vector<bj::value>> by_key = MatchingTargetKeys(
        ctx, pool, dialect, **target, target_key->column_name, target_key->column_name, leaf);
    // SQLSTATE class 22 covers data exceptions. Only those are turned into an empty list, and this
    // must happen before the check below; other failures, such as a lost connection, still end the
    // rewrite.
    if (!by_key.ok() && by_key.status().code().starts_with("22")) {
      // A value the key column cannot hold (text against an integer key on
      // PostgreSQL) matches no key; the display value may still match.
      by_key = std::vector<bj::value>{};
    }
    if (!by_key.ok()) {
      return by_key.status().Wrap(fmt::format("resolve links {} filter against target id", name));
    }
    std::vector<bj::value> target_keys = std::move(*by_key);
    const MetaColumn* display = FindDisplayColumn(*target_columns);
    // When the label is the key itself, a second query would only repeat the first.
    if (display != nullptr && display->IsRealColumn() &&
        display->column_name != target_key->column_name) {
      Result<std::vector<bj::value>> by_label = MatchingTargetKeys(
          ctx, pool, dialect, **target, target_key->column_name, display->column_name, leaf);
      if (!by_label.ok()) {
        return by_label.status().Wrap(
            fmt::format("resolve links {} filter against target display value", name));
      }
      // Each list is free of repeats on its own, but one row can match by key and by label. If key
      // 12 matches and the label test finds 12 and 40, the joined list is 12, 12, 40 before
      // UniqueKeys runs.
      target_keys.insert(target_keys.end(), by_label->begin(), by_label->end());
      target_keys = UniqueKeys(target_keys);
    }
    // With no target matched there is nothing to search for, which saves the junction query.
    if (target_keys.empty()) return KeyLeaf(own_key_name, query::FilterOp::kIn, {});
    // Reads the own side of the junction rows whose target side is in the list. For targets 12 and
    // 40 and the pairs 1-12, 1-40 and 6-40 this gives 1 and 6. The row cap applies again, to
    // junction rows this time.
    Result<std::vector<bj::value>> own_ids =
        ReadKeyList(ctx, pool, dialect, **junction, own_junction,
                    KeyLeaf(target_junction, query::FilterOp::kIn, target_keys), leaf.column);
    if (!own_ids.ok()) return own_ids.status().Wrap(fmt::format("resolve links {} own ids", name));
    return KeyLeaf(own_key_name, query::FilterOp::kIn, *own_ids);
  });
}

}  // namespace oxvane::compute
