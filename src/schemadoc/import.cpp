/*
 * Applies a schema document to the tables of one data source, matching tables and columns by name.
 * Importer::Import takes a lock, begins one transaction and gives a Run the list of tables;
 * ImportTable then works through a table's columns and after them its views. A column that exists
 * only receives the document's display settings, while a missing one is first created by the
 * function for its kind. Trouble with a table, column or view becomes a warning, and writes go
 * through Step, so a failed one leaves the others standing. Failing to begin, to list the tables
 * or to commit, or a request that ended, fails the whole import.
 */
#include "schemadoc/import.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>

#include <fmt/format.h>

#include "compute/formula.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/sql/tx_db.h"
#include "metastore/attachment_column_repo.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/common.h"
#include "metastore/computed_column_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/view_repo.h"
#include "query/aggregate_fn.h"
#include "tables/display_formats.h"
#include "tables/link_columns.h"
#include "tables/view_check.h"

namespace oxvane::schemadoc {

namespace {

using metastore::MetaColumn;
using metastore::MetaTable;
using metastore::MetaTableSummary;
using Columns = std::vector<MetaColumn>;

bool IsRealKind(const MetaColumn& c) { return c.IsRealColumn(); }

// Compares the stored column name only, not the effective one. The pointer goes into `columns` and
// is no longer valid once that vector grows.
const MetaColumn* FindByName(const Columns& columns, std::string_view name) {
  auto it = std::find_if(columns.begin(), columns.end(),
                         [&](const MetaColumn& c) { return c.column_name == name; });
  return it == columns.end() ? nullptr : &*it;
}

// A column that a new column named `name` would clash with: effective names
// identify columns in records, filters and views, so they stay unique.
const MetaColumn* FindNameClash(const Columns& columns, std::string_view name) {
  auto it = std::find_if(columns.begin(), columns.end(), [&](const MetaColumn& c) {
    // Both names count: a column `a` with the effective name `b` clashes with a new `a` as well as
    // with a new `b`.
    return c.column_name == name || c.EffectiveName() == name;
  });
  return it == columns.end() ? nullptr : &*it;
}

// A warning travels as a plain error status. Inside Step the error causes the rollback, and the
// callers then turn its message into a line of the result.
Status Warn(std::string text) { return Status::Error(std::move(text)); }

// The stores of one import, all on its transaction.
struct ImportStores {
  // `db` is declared first and so initialised first. The stores are then built from the member,
  // since the parameter `d` has been moved from by that time.
  explicit ImportStores(std::shared_ptr<sql::Db> d)
      : db(std::move(d)), meta(db), links(db), computed(db), attachment_columns(db), views(db) {}
  std::shared_ptr<sql::Db> db;
  metastore::MetaRepo meta;
  metastore::LinkDefRepo links;
  metastore::ComputedColumnRepo computed;
  metastore::AttachmentColumnRepo attachment_columns;
  metastore::ViewRepo views;
};

// What creating one document column gave: the column on this table (counted)
// and, for a link of the table with itself, the other side's column.
struct Created {
  MetaColumn column;
  std::optional<MetaColumn> reverse_here;
};

class Run {
 public:
  // Keeps references to the context, the stores and the deps, so all three must outlive the Run.
  Run(const Context& ctx, const ImportStores& s, std::string data_source_id,
      std::vector<MetaTableSummary> tables, const Importer::Deps& deps)
      : ctx_(ctx), s_(s), ds_id_(std::move(data_source_id)), tables_(std::move(tables)), d_(deps) {}

  void ImportTable(const DocumentTable& t);
  // Moves the result out, so it is called once, after the last table. Without warnings the field
  // keeps its default.
  ImportResult TakeResult() {
    if (!warnings_.empty()) result_.warnings = std::move(warnings_);
    return std::move(result_);
  }

 private:
  // Runs `fn` in a savepoint: what it wrote stays only when it succeeds.
  template <typename T, typename Fn>
  Result<T> Step(Fn fn) {
    // The handle is bound to the import's transaction, so this begins a nested one and not a
    // second transaction beside it. A rollback undoes only what went to the store; a change `fn`
    // made to objects in memory stays.
    Result<std::unique_ptr<sql::Tx>> sp = s_.db->Begin(ctx_, sql::TxMode::kImmediate);
    if (!sp.ok()) return sp.status();
    Result<T> r = fn();
    if (!r.ok()) {
      (void)(*sp)->Rollback();
      return r;
    }
    OX_RETURN_IF_ERROR((*sp)->Commit());
    return r;
  }

  const MetaTableSummary* FindTable(std::string_view schema, std::string_view name) const {
    for (const MetaTableSummary& t : tables_) {
      if (t.schema_name == schema && t.table_name == name) return &t;
    }
    return nullptr;
  }

  // Writes the document's display settings onto `column` and, for what was
  // written, onto the copy in hand, so later name checks see them.
  bool ApplyOverlay(const MetaTable& table, MetaColumn& column, const DocumentColumn& dc,
                    const std::string& where);
  // An error is the text of a warning; an empty optional means there is nothing to create here and
  // nothing to warn about.
  Result<std::optional<Created>> CreateColumn(const MetaTable& table, const Columns& columns,
                                              const DocumentColumn& dc);
  using Creator = Result<std::optional<Created>> (Run::*)(const MetaTable&, const Columns&,
                                                          const DocumentColumn&);
  // How the import creates a column of `kind`; nullptr for the kinds it does
  // not create.
  static Creator CreatorOf(metastore::FieldKind kind);
  Result<std::optional<Created>> CreateFormula(const MetaTable& table, const Columns& columns,
                                               const DocumentColumn& dc);
  Result<std::optional<Created>> CreateLookup(const MetaTable& table, const Columns& columns,
                                              const DocumentColumn& dc);
  Result<std::optional<Created>> CreateRollup(const MetaTable& table, const Columns& columns,
                                              const DocumentColumn& dc);
  Result<std::optional<Created>> CreateAttachment(const MetaTable& table, const Columns& columns,
                                                  const DocumentColumn& dc);
  Result<std::optional<Created>> CreateLinks(const MetaTable& table, const Columns& columns,
                                             const DocumentColumn& dc);
  void ImportViews(const MetaTable& table, const Columns& columns,
                   const std::vector<DocumentView>& views, const std::string& where);
  // An error means the view was not stored, and its message is the warning. `warnings` takes the
  // notes that do not stop the view. `link_defs` may be null, and `existing` is kept up to date
  // for the views that follow.
  Status ImportView(const MetaTable& table, const Columns& columns,
                    const std::vector<metastore::LinkDef>* link_defs,
                    std::vector<metastore::View>& existing, const DocumentView& dv,
                    std::vector<std::string>& warnings);

  // Writes a new computed column with its definition, placed after the
  // table's columns.
  Result<std::optional<Created>> CreateWithDefinition(const MetaTable& table, std::string_view name,
                                                      metastore::FieldKind kind,
                                                      schema::ColumnUIType ui_type,
                                                      const metastore::ColumnDefinition& def) {
    // The callers leave the definition's column ID unset, because the column comes into being in
    // this call. CreateAttachment does not pass through here and sets that ID itself.
    OX_ASSIGN_OR_RETURN(
        MetaColumn column,
        s_.computed.Create(
            ctx_, metastore::NewComputedColumn(table.id, name, kind, std::move(ui_type)), def));
    return std::optional<Created>(Created{std::move(column), std::nullopt});
  }

  // Fills in a column in memory and stores nothing. `position` serves as both the ordinal and the
  // display position.
  MetaColumn NewColumn(const MetaTable& table, std::string_view name, metastore::FieldKind kind,
                       schema::ColumnUIType ui_type, int64_t position) const {
    MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = table.id;
    c.column_name = std::string(name);
    c.db_data_type = "virtual";
    c.ui_type = std::move(ui_type);
    c.ordinal_position = position;
    c.is_nullable = true;
    c.field_kind = kind;
    c.display_position = position;
    c.display_format = std::string(tables::kFormatPlain);
    c.format_config = "{}";
    return c;
  }

  const Context& ctx_;
  const ImportStores& s_;
  const std::string ds_id_;
  // Not changed after construction, so pointers from FindTable hold for the whole import.
  const std::vector<MetaTableSummary> tables_;
  const Importer::Deps& d_;
  ImportResult result_;
  std::vector<std::string> warnings_;
};

void Run::ImportTable(const DocumentTable& t) {
  const std::string where = t.schema_name + "." + t.table_name;
  const MetaTableSummary* found = FindTable(t.schema_name, t.table_name);
  if (found == nullptr) {
    ++result_.tables_skipped;
    warnings_.push_back(fmt::format("table {} not found, skipped", where));
    return;
  }
  Result<std::optional<MetaTable>> table = s_.meta.GetTable(ctx_, found->id);
  if (!table.ok() || !*table) {
    // A failed read and a missing row are treated alike: the table counts as skipped and the
    // import goes on.
    ++result_.tables_skipped;
    warnings_.push_back(fmt::format("table {} could not be loaded, skipped", where));
    return;
  }
  // Counted before the columns are listed, so a table whose columns cannot be listed still counts
  // as matched.
  ++result_.tables_matched;
  Result<Columns> listed = s_.meta.ListColumnsForTable(ctx_, found->id);
  if (!listed.ok()) {
    warnings_.push_back(fmt::format("{}: {}", where, listed.status().message()));
    return;
  }
  // A working copy that grows with every column created. A formula, lookup or rollup later in the
  // document can therefore refer to a column created earlier in it, which makes the document's
  // column order matter.
  Columns columns = std::move(*listed);
  for (const DocumentColumn& dc : t.columns) {
    const std::string column_where = where + "." + dc.name;
    // Matched by column name, not by effective name. The search is written out because
    // ApplyOverlay needs an element it can change.
    auto existing = std::find_if(columns.begin(), columns.end(),
                                 [&](const MetaColumn& c) { return c.column_name == dc.name; });
    if (existing != columns.end()) {
      // Counted only when at least one setting was written. The kind and definition of the
      // existing column are neither compared with the document's nor changed.
      if (ApplyOverlay(**table, *existing, dc, column_where)) ++result_.columns_updated;
      continue;
    }
    // The whole creation is one step, so a column whose definition cannot be stored does not stay
    // behind without it.
    Result<std::optional<Created>> created =
        Step<std::optional<Created>>([&] { return CreateColumn(**table, columns, dc); });
    if (!created.ok()) {
      warnings_.push_back(fmt::format("{}: {}", column_where, created.status().message()));
      continue;
    }
    // The B side of a link: neither counted nor warned about.
    if (!*created) continue;
    ++result_.columns_created;
    columns.push_back((*created)->column);
    // The overlay must run before the next push_back, which may move the elements and leave
    // `added` dangling. Its result is ignored so that a new column counts as created and not as
    // updated too.
    MetaColumn& added = columns.back();
    ApplyOverlay(**table, added, dc, column_where);
    // With the reverse column in the list, the document's later entry for side B finds an existing
    // column and gives it its display settings.
    if ((*created)->reverse_here) columns.push_back(*(*created)->reverse_here);
  }
  if (t.views.value.empty()) return;
  // The overlays may have renamed columns, and views name columns by their
  // effective names: check the views against the columns as stored now.
  Result<Columns> now = s_.meta.ListColumnsForTable(ctx_, found->id);
  if (!now.ok()) {
    warnings_.push_back(fmt::format("{}: {}", where, now.status().message()));
    return;
  }
  ImportViews(**table, *now, t.views.value, where);
}

// Returns true when at least one setting was written. An empty name, an empty or plain format and
// a false display flag count as not given, so they do not reset what the column already has.
bool Run::ApplyOverlay(const MetaTable& table, MetaColumn& column, const DocumentColumn& dc,
                       const std::string& where) {
  bool wrote = false;
  // Each write is a step of its own: one that fails leaves nothing of itself.
  auto note = [&](std::string_view what, const std::function<Status()>& write) {
    // Step works with a Result, so the write's Status is wrapped in a Result<bool> whose value
    // carries nothing.
    Result<bool> done = Step<bool>([&]() -> Result<bool> {
      OX_RETURN_IF_ERROR(write());
      return true;
    });
    const Status& st = done.status();
    if (st.ok()) {
      wrote = true;
    } else {
      warnings_.push_back(fmt::format("{}: {} not imported: {}", where, what, st.message()));
    }
  };
  if (!dc.display_name.value.empty()) {
    note("display_name", [&] {
      Status st = s_.meta.SetColumnDisplayName(ctx_, column.id, dc.display_name.value);
      if (st.Is(metastore::kErrDuplicateColumnName)) {
        return Status::Error("another column in this table already uses that name");
      }
      // Set only after the write succeeded; FindNameClash reads this copy when later columns of
      // the document are created.
      if (st.ok()) column.display_name = dc.display_name.value;
      return st;
    });
  }
  const std::string& format = dc.display_format.value;
  if (!format.empty() && format != tables::kFormatPlain) {
    note("display_format", [&] {
      // The config is checked against the format and against the kind and type of the column it is
      // meant for. What is stored is the text this check returns, not the document's own.
      Result<std::string> config = tables::CheckColumnFormat(
          format, dc.format_config.value.text, column.field_kind.value(), column.ui_type.type());
      if (!config.ok()) return config.status();
      return s_.meta.SetColumnFormat(ctx_, column.id, format, *config);
    });
  }
  if (dc.is_display_column.value) {
    note("is_display_column", [&] { return s_.meta.SetDisplayColumn(ctx_, table.id, column.id); });
  }
  return wrote;
}

Result<std::optional<Created>> Run::CreateColumn(const MetaTable& table, const Columns& columns,
                                                 const DocumentColumn& dc) {
  std::optional<metastore::FieldKind> kind = metastore::ParseFieldKind(dc.field_kind);
  // The other side of a link comes into being with side A, on the other table.
  if (kind == metastore::FieldKind::kLinks && !dc.links_is_side_a.value) {
    return std::optional<Created>();
  }
  // A kind that does not parse and a kind without a creator both end as nullptr and give the same
  // warning.
  Creator create = kind ? CreatorOf(*kind) : nullptr;
  if (create == nullptr) {
    return Warn(fmt::format(
        "field_kind {} can't be created by import (only formula/lookup/rollup/links/attachment "
        "can)",
        Quote(dc.field_kind)));
  }
  if (dc.name.empty()) return Warn("column has no name");
  // ImportTable found no column with this column name, so a hit here is a column whose effective
  // name is the same.
  if (FindNameClash(columns, dc.name) != nullptr) {
    return Warn("a column named " + Quote(dc.name) + " already exists in this table");
  }
  return (this->*create)(table, columns, dc);
}

Run::Creator Run::CreatorOf(metastore::FieldKind kind) {
  switch (kind) {
    case metastore::FieldKind::kFormula:
      return &Run::CreateFormula;
    case metastore::FieldKind::kLookup:
      return &Run::CreateLookup;
    case metastore::FieldKind::kRollup:
      return &Run::CreateRollup;
    case metastore::FieldKind::kAttachment:
      return &Run::CreateAttachment;
    case metastore::FieldKind::kLinks:
      return &Run::CreateLinks;
    case metastore::FieldKind::kPhysical:
    case metastore::FieldKind::kAutoNumber:
    case metastore::FieldKind::kChildRecords:
      return nullptr;
  }
  // Reached only by a value outside the listed kinds; it is treated as one the import cannot
  // create.
  return nullptr;
}

Result<std::optional<Created>> Run::CreateFormula(const MetaTable& table, const Columns& columns,
                                                  const DocumentColumn& dc) {
  const std::string& expression = dc.expression.value;
  if (expression.empty()) return Warn("formula column has no expression to import");
  // A formula that does not compile would give null in every record; the
  // formula endpoints refuse it, so the import does too.
  if (Status st = compute::ValidateExpression(expression, d_.field_types, d_.compiled_formulas);
      !st.ok()) {
    return Warn("formula not imported: " + st.message());
  }
  // Two views of the same columns: `known` is the set of names the expression is searched for,
  // `ids` turns the names found into column IDs.
  std::set<std::string, std::less<>> known;
  std::map<std::string, std::string, std::less<>> ids;
  for (const MetaColumn& c : columns) {
    known.insert(c.column_name);
    ids.emplace(c.column_name, c.id);
  }
  metastore::FormulaDef def;
  def.id = NewUUID();
  def.expression = expression;
  for (const std::string& name :
       compute::ReferencedColumnNames(expression, known, d_.compiled_formulas)) {
    // The iterator is used without a check. This relies on ReferencedColumnNames returning only
    // names from `known`, which holds the same names as `ids`.
    def.referenced_meta_column_ids.push_back(ids.find(name)->second);
  }
  // A formula column gets the text type whatever its expression yields.
  return CreateWithDefinition(table, dc.name, metastore::FieldKind::kFormula, schema::UIType::kText,
                              def);
}

Result<std::optional<Created>> Run::CreateLookup(const MetaTable& table, const Columns& columns,
                                                 const DocumentColumn& dc) {
  const std::string& fk_name = dc.lookup_fk_column_name.value;
  const std::string& target_name = dc.lookup_target_column_name.value;
  const MetaColumn* fk = FindByName(columns, fk_name);
  // All three are needed: the column exists on this table, is a foreign key and has a target
  // table, whose ID is dereferenced just below.
  if (fk == nullptr || !fk->is_foreign_key || !fk->fk_target_table_id) {
    return Warn("foreign key column " + Quote(fk_name) + " not found on this table");
  }
  // Read through the import's transaction, so for a key that points back at this table the list
  // includes the columns created so far.
  OX_ASSIGN_OR_RETURN(Columns target_columns,
                      s_.meta.ListColumnsForTable(ctx_, *fk->fk_target_table_id));
  const MetaColumn* target = FindByName(target_columns, target_name);
  // The target has to be a real column, so a lookup cannot be built on a computed one.
  if (target == nullptr || !IsRealKind(*target)) {
    return Warn(fmt::format("target column {} not found on {}'s target table", Quote(target_name),
                            Quote(fk_name)));
  }
  metastore::LookupDef def;
  def.id = NewUUID();
  def.fk_meta_column_id = fk->id;
  def.target_meta_column_id = target->id;
  // The new column takes over the type of the column it shows.
  return CreateWithDefinition(table, dc.name, metastore::FieldKind::kLookup, target->ui_type, def);
}

Result<std::optional<Created>> Run::CreateRollup(const MetaTable& table, const Columns& columns,
                                                 const DocumentColumn& dc) {
  const std::string& child_schema = dc.rollup_child_schema_name.value;
  const std::string& child_table = dc.rollup_child_table_name.value;
  // Searches the tables of this data source only.
  const MetaTableSummary* child = FindTable(child_schema, child_table);
  if (child == nullptr) {
    return Warn(fmt::format("child table {}.{} not found", child_schema, child_table));
  }
  // The child may be this very table, whose list grows during the import.
  Columns child_columns;
  if (child->id == table.id) {
    child_columns = columns;
  } else {
    OX_ASSIGN_OR_RETURN(child_columns, s_.meta.ListColumnsForTable(ctx_, child->id));
  }
  const std::string& fk_name = dc.rollup_child_fk_column_name.value;
  const MetaColumn* fk = FindByName(child_columns, fk_name);
  // The target ID is optional, and an unset one compares unequal to every ID, so it is refused
  // here without a test of its own.
  if (fk == nullptr || !fk->is_foreign_key || fk->fk_target_table_id != table.id) {
    return Warn(fmt::format("foreign key column {} pointing back at this table not found on {}.{}",
                            Quote(fk_name), child_schema, child_table));
  }
  const std::string& target_name = dc.rollup_target_column_name.value;
  const MetaColumn* target = FindByName(child_columns, target_name);
  if (target == nullptr || !IsRealKind(*target)) {
    return Warn(fmt::format("target column {} not found on {}.{}", Quote(target_name), child_schema,
                            child_table));
  }
  const std::string& fn = dc.rollup_aggregate_fn.value;
  // Checked before anything is written, so an unknown function gives a warning and no column.
  if (!query::ParseAggregateFn(fn)) return Warn("aggregate_fn " + Quote(fn) + " is not valid");
  metastore::RollupDef def;
  def.id = NewUUID();
  def.child_fk_meta_column_id = fk->id;
  def.target_meta_column_id = target->id;
  def.aggregate_fn = fn;
  // A COUNT is a number even over a text column; the other functions keep the type of the target
  // column.
  return CreateWithDefinition(table, dc.name, metastore::FieldKind::kRollup,
                              fn == "COUNT" ? schema::UIType::kNumber : target->ui_type, def);
}

Result<std::optional<Created>> Run::CreateAttachment(const MetaTable& table, const Columns& columns,
                                                     const DocumentColumn& dc) {
  // The ID is made here because the definition below refers to it before anything is stored.
  // `columns` includes those created earlier in this import, so positions go on from there: with 4
  // columns the new one gets 5.
  MetaColumn column = NewColumn(table, dc.name, metastore::FieldKind::kAttachment,
                                schema::UIType::kText, static_cast<int64_t>(columns.size()) + 1);
  metastore::AttachmentDef def;
  def.id = NewUUID();
  def.meta_column_id = column.id;
  const int64_t limit = dc.attachment_max_file_size_bytes.value;
  // An absent limit reads as 0, and zero or less means the default size.
  def.max_file_size_bytes = limit > 0 ? limit : metastore::kDefaultAttachmentMaxFileSizeBytes;
  // An empty list means the default types, not that no type is allowed.
  def.allowed_mime_types = dc.attachment_allowed_mime_types.value.empty()
                               ? metastore::DefaultAttachmentMimeTypes()
                               : dc.attachment_allowed_mime_types.value;
  // Set here because the document has no key for the storage.
  def.storage_backend = "local";
  def.created_at = NowText();
  OX_RETURN_IF_ERROR(s_.attachment_columns.Create(ctx_, column, def));
  return std::optional<Created>(Created{std::move(column), std::nullopt});
}

// Creates both sides of the link at once from the entry of side A. The target and junction tables
// must exist already, and all checks are done before the pair is written.
Result<std::optional<Created>> Run::CreateLinks(const MetaTable& table, const Columns& columns,
                                                const DocumentColumn& dc) {
  const std::string& target_schema = dc.links_target_schema_name.value;
  const std::string& target_name = dc.links_target_table_name.value;
  const MetaTableSummary* target = FindTable(target_schema, target_name);
  if (target == nullptr) {
    return Warn(fmt::format("target table {}.{} not found", target_schema, target_name));
  }
  Result<std::optional<MetaTable>> target_table = s_.meta.GetTable(ctx_, target->id);
  if (!target_table.ok() || !*target_table) {
    return Warn(fmt::format("target table {}.{} could not be loaded", target_schema, target_name));
  }
  // For a link of the table with itself the list in hand serves as the target's, so the clash
  // check below also sees the columns this import added.
  const bool self = target->id == table.id;
  Columns target_columns;
  if (self) {
    target_columns = columns;
  } else {
    OX_ASSIGN_OR_RETURN(target_columns, s_.meta.ListColumnsForTable(ctx_, target->id));
  }
  const std::string& reverse = dc.links_reverse_column_name.value;
  if (reverse.empty()) return Warn("links column has no reverse column name");
  // In a link of the table with itself both new names go into one table. Neither is in the list
  // yet, so they are also compared with each other.
  if (FindNameClash(target_columns, reverse) != nullptr || (self && reverse == dc.name)) {
    return Warn(fmt::format("reverse column {} already exists on {}.{}", Quote(reverse),
                            target_schema, target_name));
  }
  const std::string& junction_schema = dc.links_junction_schema_name.value;
  const std::string& junction_name = dc.links_junction_table_name.value;
  const MetaTableSummary* junction_summary = FindTable(junction_schema, junction_name);
  if (junction_summary == nullptr) {
    return Warn(fmt::format(
        "junction table {}.{} not found -- import only reuses an existing junction table, it "
        "never generates one",
        junction_schema, junction_name));
  }
  // Checks the junction table and its two named columns before use; a failure ends here as this
  // column's warning.
  OX_ASSIGN_OR_RETURN(
      tables::Junction junction,
      tables::ResolveExistingJunctionTable(ctx_, s_.meta, s_.links, ds_id_, junction_summary->id,
                                           dc.links_junction_column_a_name.value,
                                           dc.links_junction_column_b_name.value));
  OX_ASSIGN_OR_RETURN(
      auto pair, tables::CreateLinkColumnPair(ctx_, s_.computed, table, **target_table, dc.name,
                                              reverse, junction));
  // `a` is the column on this table, `b` the one on the target. The names are references into
  // `pair`, so the moves below empty it.
  auto& [a, b] = pair;
  Created out{std::move(a), std::nullopt};
  // Handed back only when it belongs to this table. On another table it is already stored, and
  // ImportTable finds it when it lists that table's columns.
  if (self) out.reverse_here = std::move(b);
  return std::optional<Created>(std::move(out));
}

void Run::ImportViews(const MetaTable& table, const Columns& columns,
                      const std::vector<DocumentView>& views, const std::string& where) {
  if (views.empty()) return;
  // Gathered without the table's name, which is put in front of all of them in one place at the
  // end.
  std::vector<std::string> warnings;
  Result<std::vector<metastore::View>> existing = s_.views.ListForTable(ctx_, table.id);
  if (!existing.ok()) {
    warnings.push_back("could not list existing views: " + existing.status().message());
  } else {
    // The module-settings check learns link targets when the links can be
    // listed; without them it checks what it can.
    Result<std::vector<metastore::LinkDef>> link_defs = s_.links.ListForTable(ctx_, table.id);
    for (const DocumentView& dv : views) {
      // A view that fails adds its message and the loop goes on. All calls share `existing`, so a
      // view sees what those before it changed.
      if (Status st = ImportView(table, columns, link_defs.ok() ? &*link_defs : nullptr, *existing,
                                 dv, warnings);
          !st.ok()) {
        warnings.push_back(st.message());
      }
    }
  }
  for (std::string& w : warnings) warnings_.push_back(fmt::format("{}: {}", where, w));
}

Status Run::ImportView(const MetaTable& table, const Columns& columns,
                       const std::vector<metastore::LinkDef>* link_defs,
                       std::vector<metastore::View>& existing, const DocumentView& dv,
                       std::vector<std::string>& warnings) {
  const std::string name = Quote(dv.name);
  auto skipped = [&](const std::string& why) {
    return Warn(fmt::format("view {}: {}, skipped", name, why));
  };
  if (dv.name.empty()) return Warn("view without a name, skipped");
  // Used for the column list and the module settings, which the document gives by column name and
  // the store keeps by ID.
  std::map<std::string, std::string, std::less<>> ids;
  for (const MetaColumn& c : columns) ids.emplace(c.column_name, c.id);

  tables::ViewSettings given;
  // An empty type is the default type, for a new view and an overwritten one alike.
  given.view_type = dv.view_type.empty() ? std::string("grid") : dv.view_type;
  if (!metastore::ValidViewTypes().contains(given.view_type)) {
    return skipped("unsupported view type " + Quote(given.view_type));
  }
  for (const ViewColumnEntry& e : dv.columns.value) {
    auto it = ids.find(e.name);
    if (it == ids.end()) {
      // Only this entry is dropped. The view itself is still imported, so the note goes to
      // `warnings` and not into the returned status.
      warnings.push_back(fmt::format("view {}: column {} not found, dropped from column override",
                                     name, Quote(e.name)));
      continue;
    }
    given.columns.push_back({it->second, e.visible});
  }
  // The reverse of the lookup used by the export: names go in, IDs come out, and a value that
  // names no column stays as it is.
  const ReferenceLookup by_name = [&](std::string_view n) -> std::optional<std::string> {
    auto it = ids.find(n);
    if (it == ids.end()) return std::nullopt;
    return it->second;
  };
  for (const auto& [key, value] : dv.module_config.value) {
    given.module_config[key] = MapModuleConfigColumns(value, by_name);
  }
  Result<query::FilterNode> filters = query::FilterNode::FromJson(dv.filters);
  if (!filters.ok()) {
    // An operator outside the eleven is skipped with the message the view
    // checks give.
    if (filters.status().Is(query::kErrUnsupportedFilterOp)) {
      return skipped(filters.status().message());
    }
    return skipped("invalid filters: " + filters.status().message());
  }
  given.filters = std::move(*filters);
  // Sorts, grouping and summaries keep their names unmapped, as the store holds effective names
  // there too; ValidateViewSettings gets the columns to check them against.
  for (const SortEntry& s : dv.sorts.value) given.sorts.push_back({s.Column, s.Desc});
  given.group_by = dv.group_by.value;
  given.summaries = dv.summaries.value;
  // The position and page size are not part of what ValidateViewSettings is given, so they have a
  // check of their own.
  if (Status st = tables::CheckViewRanges(dv.position.value, dv.page_size.value); !st.ok()) {
    return skipped(st.message());
  }
  tables::ViewCheckInputs in;
  in.table_id = table.id;
  in.columns = columns;
  if (link_defs != nullptr) in.link_defs = *link_defs;
  in.modules = d_.view_modules;
  // Nothing has been written for this view up to here, so a skipped one leaves no trace. From here
  // on the settings it returns are stored, not `given`.
  Result<tables::ViewSettings> checked = tables::ValidateViewSettings(given, in);
  if (!checked.ok()) return skipped(checked.status().message());

  metastore::View view;
  view.meta_table_id = table.id;
  view.name = dv.name;
  view.view_type = checked->view_type;
  view.position = dv.position.value;
  view.page_size = dv.page_size.value;
  view.filters = std::move(checked->filters);
  view.sorts = std::move(checked->sorts);
  view.group_by = std::move(checked->group_by);
  view.summaries = std::move(checked->summaries);
  view.columns = std::move(checked->columns);
  view.module_config = std::move(checked->module_config);

  metastore::View* target = nullptr;
  // The default view is matched by its flag and any other by its name. A document default called
  // "Main" therefore overwrites an existing default called "Grid", which then bears the name
  // "Main".
  if (dv.is_default.value) {
    auto it = std::find_if(existing.begin(), existing.end(),
                           [](const metastore::View& v) { return v.is_default; });
    if (it == existing.end()) {
      // A step of its own, so a default view made here stays even if the update below fails.
      Result<metastore::View> made =
          Step<metastore::View>([&] { return s_.views.EnsureDefault(ctx_, table.id); });
      if (!made.ok()) {
        return Warn(fmt::format("view {}: could not ensure a default view exists: {}", name,
                                made.status().message()));
      }
      existing.push_back(std::move(*made));
      // push_back may have invalidated the iterator, so it is taken anew. Nothing is added to
      // `existing` after this, which keeps `target` valid.
      it = existing.end() - 1;
    }
    target = &*it;
  } else {
    auto it = std::find_if(existing.begin(), existing.end(),
                           [&](const metastore::View& v) { return v.name == dv.name; });
    if (it != existing.end()) target = &*it;
  }
  if (target != nullptr) {
    // The update goes to the matched view by its ID, so the view keeps its identity while its
    // settings are replaced.
    view.id = target->id;
    Result<bool> updated = Step<bool>([&]() -> Result<bool> {
      OX_RETURN_IF_ERROR(s_.views.Update(ctx_, view));
      return true;
    });
    if (!updated.ok()) {
      return Warn(fmt::format("view {}: update failed: {}", name, updated.status().message()));
    }
    // Later document views of this name meet the view as it now stands.
    target->name = view.name;
    ++result_.views_updated;
    return Status();
  }
  Result<metastore::View> created =
      Step<metastore::View>([&] { return s_.views.Create(ctx_, view); });
  if (!created.ok()) {
    return Warn(fmt::format("view {}: create failed: {}", name, created.status().message()));
  }
  ++result_.views_created;
  return Status();
}

}  // namespace

Result<ImportResult> Importer::Import(const Context& ctx, std::string_view data_source_id,
                                      const Document& doc) {
  // Held until the function returns, so one Importer runs one import at a time.
  std::lock_guard lock(mu_);
  Result<std::unique_ptr<sql::Tx>> tx = d_.meta_db->Begin(ctx, sql::TxMode::kImmediate);
  if (!tx.ok()) return Status::Of(kErrImportNotStored, tx.status().Wrap("begin tx").message());
  // `tx`, `s` and `run` are declared in the order they depend on each other and so are destroyed
  // in reverse: the Run refers to the stores, and these are bound to the transaction.
  const ImportStores s(sql::BindToTx(**tx));
  Result<std::vector<MetaTableSummary>> tables =
      s.meta.ListTablesForDataSource(ctx, data_source_id);
  if (!tables.ok()) return Status::Of(kErrTableListFailed, tables.status().message());
  Run run(ctx, s, std::string(data_source_id), std::move(*tables), d_);
  if (doc.tables) {
    // Returns nothing: what goes wrong in a table ends up as a warning, so the loop reaches every
    // table and the commit below keeps what worked.
    for (const DocumentTable& t : *doc.tables) run.ImportTable(t);
  }
  // A caller gone mid-way turned the remaining steps into failures; storing
  // the steps before them would leave an import nobody asked to keep.
  if (ctx.Done()) {
    return Status::Of(kErrImportNotStored, "the request ended before the import was stored");
  }
  if (Status st = (*tx)->Commit(); !st.ok()) {
    return Status::Of(kErrImportNotStored, st.Wrap("commit").message());
  }
  // Taken only after the commit, so counts are reported only for an import that was stored.
  return run.TakeResult();
}

}  // namespace oxvane::schemadoc
