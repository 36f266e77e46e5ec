#include "schemadoc/export.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lib/sql/tx_db.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "metastore/view_repo.h"
#include "tables/display_formats.h"

namespace oxvane::schemadoc {
namespace {

// The stores of one export, all on its transaction.
struct ExportStores {
  explicit ExportStores(const std::shared_ptr<sql::Db>& db)
      : meta(db), formulas(db), lookups(db), rollups(db), links(db), attachments(db), views(db) {}
  metastore::MetaRepo meta;
  metastore::FormulaDefRepo formulas;
  metastore::LookupDefRepo lookups;
  metastore::RollupDefRepo rollups;
  metastore::LinkDefRepo links;
  metastore::AttachmentDefRepo attachments;
  metastore::ViewRepo views;
};

// Gives a failed listing the kind kErrListFailed and keeps the store's text; a good result passes
// through, so the call can stand inside OX_ASSIGN_OR_RETURN.
template <typename T>
Result<T> Listed(Result<T> r) {
  if (!r.ok()) return Status::Of(kErrListFailed, r.status().message());
  return r;
}

// The definitions of one table's computed columns, by column ID.
struct Definitions {
  std::map<std::string, metastore::FormulaDef> formulas;
  std::map<std::string, metastore::LookupDef> lookups;
  std::map<std::string, metastore::RollupDef> rollups;
  std::map<std::string, metastore::LinkDef> links;  // under both sides' columns
  std::map<std::string, metastore::AttachmentDef> attachments;
};

// Moves the definitions into `out`, so `defs` must not be used afterwards. The key is copied out
// first, because the same call moves `d`. If two definitions name the same column the first one
// stays, as emplace does not replace.
template <typename Def>
void Index(std::vector<Def>& defs, std::map<std::string, Def>& out) {
  for (Def& d : defs) {
    std::string key = d.meta_column_id;
    out.emplace(std::move(key), std::move(d));
  }
}

// Loads all definitions of the table with one listing per kind, so the columns need no query of
// their own. A listing that fails ends the whole export.
Result<Definitions> LoadDefinitions(const Context& ctx, const ExportStores& s,
                                    const std::string& table_id) {
  Definitions defs;
  OX_ASSIGN_OR_RETURN(auto formulas, Listed(s.formulas.ListForTable(ctx, table_id)));
  Index(formulas, defs.formulas);
  OX_ASSIGN_OR_RETURN(auto lookups, Listed(s.lookups.ListForTable(ctx, table_id)));
  Index(lookups, defs.lookups);
  OX_ASSIGN_OR_RETURN(auto rollups, Listed(s.rollups.ListForTable(ctx, table_id)));
  Index(rollups, defs.rollups);
  OX_ASSIGN_OR_RETURN(auto links, Listed(s.links.ListForTable(ctx, table_id)));
  // The table may hold either side of a link, and a link of the table with itself has both sides
  // here. Filing a copy under both column IDs lets a column find its link whichever side it is.
  for (const metastore::LinkDef& l : links) {
    defs.links[l.meta_column_a_id] = l;
    defs.links[l.meta_column_b_id] = l;
  }
  OX_ASSIGN_OR_RETURN(auto attachments, Listed(s.attachments.ListForTable(ctx, table_id)));
  Index(attachments, defs.attachments);
  return defs;
}

// Reads tables by ID for the names a definition points at; a table that
// cannot be read has no names (its keys are left out).
class TableNames {
 public:
  // Keeps references only: the context and the repository must outlive this object.
  TableNames(const Context& ctx, const metastore::MetaRepo& meta) : ctx_(ctx), meta_(meta) {}
  const metastore::MetaTable* Find(const std::string& id) {
    auto it = cache_.find(id);
    if (it == cache_.end()) {
      // A failed read is cached as nullopt just like a missing table, so it is not tried again in
      // this export. The pointer returned stays valid while more tables are added, since std::map
      // does not move its elements.
      Result<std::optional<metastore::MetaTable>> t = meta_.GetTable(ctx_, id);
      it = cache_.emplace(id, t.ok() ? std::move(*t) : std::nullopt).first;
    }
    return it->second ? &*it->second : nullptr;
  }

 private:
  const Context& ctx_;
  const metastore::MetaRepo& meta_;
  std::map<std::string, std::optional<metastore::MetaTable>> cache_;
};

void AddDefinitionKeys(const Definitions& defs, const metastore::MetaColumn& c, TableNames& names,
                       DocumentColumn& out) {
  const std::optional<metastore::FieldKind>& kind = c.field_kind.value();
  if (!kind) return;
  switch (*kind) {
    case metastore::FieldKind::kFormula:
      if (auto it = defs.formulas.find(c.id); it != defs.formulas.end()) {
        out.expression = it->second.expression;
      }
      break;
    case metastore::FieldKind::kLookup:
      if (auto it = defs.lookups.find(c.id); it != defs.lookups.end()) {
        out.lookup_fk_column_name = it->second.fk_column_name;
        out.lookup_target_column_name = it->second.target_column_name;
      }
      break;
    case metastore::FieldKind::kRollup:
      if (auto it = defs.rollups.find(c.id); it != defs.rollups.end()) {
        const metastore::RollupDef& r = it->second;
        // Only the two names of the child table depend on this read; the other rollup keys are
        // written even when it gives nothing.
        if (const metastore::MetaTable* child = names.Find(r.child_fk_meta_table_id)) {
          out.rollup_child_schema_name = child->schema_name;
          out.rollup_child_table_name = child->table_name;
        }
        out.rollup_child_fk_column_name = r.child_fk_column_name;
        out.rollup_target_column_name = r.target_column_name;
        out.rollup_aggregate_fn = r.aggregate_fn;
      }
      break;
    case metastore::FieldKind::kLinks:
      if (auto it = defs.links.find(c.id); it != defs.links.end()) {
        const metastore::LinkDef& l = it->second;
        const bool side_a = l.meta_column_a_id == c.id;
        // Side B gives false, which is left out of the JSON. The reader takes the missing key as
        // false again, so the side survives the trip.
        out.links_is_side_a = side_a;
        // The target is the table at the other end: side A points at table B and its column, side
        // B at table A. For a link of a table with itself both IDs are the same.
        if (const metastore::MetaTable* target =
                names.Find(side_a ? l.meta_table_b_id : l.meta_table_a_id)) {
          out.links_target_schema_name = target->schema_name;
          out.links_target_table_name = target->table_name;
        }
        out.links_reverse_column_name = side_a ? l.column_b_name : l.column_a_name;
        if (const metastore::MetaTable* junction = names.Find(l.junction_meta_table_id)) {
          out.links_junction_schema_name = junction->schema_name;
          out.links_junction_table_name = junction->table_name;
        }
        // The junction columns are not swapped for side B: a stays a and b stays b, whichever side
        // is written.
        out.links_junction_column_a_name = l.junction_column_a_name;
        out.links_junction_column_b_name = l.junction_column_b_name;
      }
      break;
    case metastore::FieldKind::kAttachment:
      if (auto it = defs.attachments.find(c.id); it != defs.attachments.end()) {
        out.attachment_max_file_size_bytes = it->second.max_file_size_bytes;
        out.attachment_allowed_mime_types = it->second.allowed_mime_types;
      }
      break;
    case metastore::FieldKind::kPhysical:
    case metastore::FieldKind::kAutoNumber:
    case metastore::FieldKind::kChildRecords:
      break;
  }
}

DocumentColumn ToDocumentColumn(const metastore::MetaColumn& c) {
  DocumentColumn out;
  out.name = c.column_name;
  out.field_kind = std::string(c.field_kind.text());
  out.display_name = c.display_name.value_or("");
  out.is_display_column = c.is_display_column;
  out.display_format = c.display_format;
  if (!c.format_config.empty()) {
    // A column without a stored format is treated as "plain" here, because the config text is
    // built for a given format.
    out.format_config = json::RawText{tables::FormatConfigJSON(
        c.display_format.empty() ? "plain" : c.display_format, c.format_config)};
  }
  return out;
}

DocumentView ToDocumentView(const metastore::View& v,
                            const std::map<std::string, std::string>& names_by_id) {
  DocumentView out;
  out.name = v.name;
  out.view_type = v.view_type;
  out.is_default = v.is_default;
  out.position = v.position;
  out.filters = v.filters.ToJson();
  if (v.sorts) {
    for (const query::SortSpec& s : *v.sorts) out.sorts.value.push_back({s.column, s.desc});
  }
  // An unset list and an empty one come out alike, as a key left out.
  out.group_by = v.group_by.value_or(std::vector<std::string>{});
  out.page_size = v.page_size;
  out.summaries = v.summaries.value_or(std::map<std::string, std::string>{});
  if (v.columns) {
    for (const metastore::ViewColumn& c : *v.columns) {
      // A column removed since the view was saved has no name to carry.
      if (auto it = names_by_id.find(c.column_id); it != names_by_id.end()) {
        out.columns.value.push_back({it->second, c.visible});
      }
    }
  }
  if (v.module_config) {
    // Values the map does not know, such as "true", are handed back unchanged by
    // MapModuleConfigColumns, so settings that are no column references need no special case. The
    // map has no transparent comparator, hence the string built from `id`.
    const ReferenceLookup by_id = [&](std::string_view id) -> std::optional<std::string> {
      auto it = names_by_id.find(std::string(id));
      if (it == names_by_id.end()) return std::nullopt;
      return it->second;
    };
    for (const auto& [key, value] : *v.module_config) {
      out.module_config.value[key] = MapModuleConfigColumns(value, by_id);
    }
  }
  return out;
}

// Returns nullopt for a table that is to be passed over and an error for one that ends the export.
Result<std::optional<DocumentTable>> ExportTable(const Context& ctx, const ExportStores& s,
                                                 TableNames& names, const std::string& table_id) {
  Result<std::optional<metastore::MetaTable>> table = s.meta.GetTable(ctx, table_id);
  if (!table.ok()) return Status::Of(kErrTableReadFailed, table.status().message());
  // Listed a moment ago in the same transaction, so only a store fault gets here.
  if (!*table) return std::optional<DocumentTable>();
  Result<std::vector<metastore::MetaColumn>> columns = s.meta.ListColumnsForTable(ctx, table_id);
  if (!columns.ok()) return Status::Of(kErrColumnListFailed, columns.status().message());
  OX_ASSIGN_OR_RETURN(Definitions defs, LoadDefinitions(ctx, s, table_id));

  DocumentTable out;
  out.schema_name = (*table)->schema_name;
  out.table_name = (*table)->table_name;
  // Filled for every column before the first view is converted; a column missing here would be
  // dropped from the views' column lists.
  std::map<std::string, std::string> names_by_id;
  for (const metastore::MetaColumn& c : *columns) {
    names_by_id[c.id] = c.column_name;
    DocumentColumn dc = ToDocumentColumn(c);
    AddDefinitionKeys(defs, c, names, dc);
    out.columns.push_back(std::move(dc));
  }
  OX_ASSIGN_OR_RETURN(std::vector<metastore::View> views,
                      Listed(s.views.ListForTable(ctx, table_id)));
  for (const metastore::View& v : views) out.views.value.push_back(ToDocumentView(v, names_by_id));
  return std::optional<DocumentTable>(std::move(out));
}

}  // namespace

Result<Document> Exporter::Export(const Context& ctx, std::string_view data_source_id) const {
  // The export only reads, so it asks for the deferred mode; the import asks for kImmediate.
  Result<std::unique_ptr<sql::Tx>> tx = meta_db_->Begin(ctx, sql::TxMode::kDeferred);
  if (!tx.ok()) return Status::Of(kErrListFailed, tx.status().Wrap("begin tx").message());
  // Declared after `tx`, so the stores bound to the transaction are destroyed before it.
  const ExportStores s(sql::BindToTx(**tx));
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaTableSummary> listed,
                      Listed(s.meta.ListTablesForDataSource(ctx, data_source_id)));
  Document doc;
  TableNames names(ctx, s.meta);
  for (const metastore::MetaTableSummary& t : listed) {
    OX_ASSIGN_OR_RETURN(std::optional<DocumentTable> table, ExportTable(ctx, s, names, t.id));
    if (!table) continue;
    // Set only when the first table is kept, so the list also stays null when all listed tables
    // were passed over.
    if (!doc.tables) doc.tables.emplace();
    doc.tables->push_back(std::move(*table));
  }
  // Nothing was written; ending the read is all that is left.
  (void)(*tx)->Rollback();
  return doc;
}

}  // namespace oxvane::schemadoc
