/*
 * Stores saved views as rows of meta_views and reads them back, keeping filters, sorts, grouping,
 * summaries, the column list and module settings as JSON text. Writes pass through one encoder,
 * and reads through one row scanner that relies on the column order of the shared SELECT. Create
 * and Update turn a unique violation into a duplicate-name error, which the creation of a table's
 * default view uses to move on to another name. Changes that match no row are reported as a
 * missing view.
 */
#include "metastore/view_repo.h"

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"
#include "metastore/stored_json.h"

namespace oxvane::metastore {
namespace {

// ScanView reads these columns by position, so adding or moving one means changing its indices and
// kViewWidth as well. The trailing space lets callers append a WHERE clause directly.
constexpr std::string_view kViewSelect =
    "SELECT id, meta_table_id, name, view_type, is_default, position, filters, sorts, "
    "group_by, page_size, summaries, columns, module_config, created_at, updated_at "
    "FROM meta_views ";
// Must equal the number of columns in kViewSelect, since ScanView reads up to r[14].
constexpr size_t kViewWidth = 15;

// The six JSON texts of a view, in column order.
struct EncodedView {
  std::string filters, sorts, group_by, summaries, columns, module_config;
};

// Absent lists are encoded as if they were empty, so the difference between the two is not stored.
// An absent column list, for example, is written as "[]" and comes back as a present list with no
// entries.
EncodedView Encode(const View& v) {
  EncodedView e;
  e.filters = v.filters.MarshalJSON();
  e.sorts = json::Write(query::SortsToJson(v.sorts.value_or(std::vector<query::SortSpec>{})));
  e.group_by = EncodeStringList(v.group_by.value_or(std::vector<std::string>{}));
  e.summaries = EncodeStringMap(v.summaries.value_or(std::map<std::string, std::string>{}));
  json::Array cols;
  if (v.columns) {
    for (const ViewColumn& c : *v.columns) {
      cols.emplace_back(json::Object{{"ColumnID", c.column_id}, {"Visible", c.visible}});
    }
  }
  e.columns = json::Write(cols);
  e.module_config = EncodeStringMap(v.module_config.value_or(std::map<std::string, std::string>{}));
  return e;
}

// JSON null means that no sorts are set and gives an empty optional; any other value is left to
// SortsFromJson to accept or refuse.
Result<std::optional<std::vector<query::SortSpec>>> DecodeSorts(std::string_view text) {
  OX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (v.is_null()) return std::optional<std::vector<query::SortSpec>>();
  OX_ASSIGN_OR_RETURN(auto sorts, query::SortsFromJson(v));
  return std::optional<std::vector<query::SortSpec>>(std::move(sorts));
}

// JSON null gives an absent list, while "[]" gives a present but empty one. A null element becomes
// a default ViewColumn and keeps its place in the list; an element of any other non-object kind
// fails the whole decode.
Result<std::optional<std::vector<ViewColumn>>> DecodeColumns(std::string_view text) {
  OX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (v.is_null()) return std::optional<std::vector<ViewColumn>>();
  if (!v.is_array()) return Status::Error("cannot read a view's columns from a non-array");
  std::vector<ViewColumn> out;
  for (const json::Value& e : v.get_array()) {
    ViewColumn c;
    if (!e.is_null()) {
      if (!e.is_object()) return Status::Error("cannot read a view column from a non-object");
      OX_RETURN_IF_ERROR(ReadStringMember(e.get_object(), "ColumnID", &c.column_id));
      OX_RETURN_IF_ERROR(ReadBoolMember(e.get_object(), "Visible", &c.visible));
    }
    out.push_back(std::move(c));
  }
  return std::optional<std::vector<ViewColumn>>(std::move(out));
}

// Decodes into `out`, wrapping a failure as "unmarshal <name>: ...".
template <typename T, typename Decode>
Status DecodeInto(std::string_view name, const sql::Value& text, Decode decode, T* out) {
  // The target is assigned only after a successful decode, so a failure leaves it as it was.
  auto r = decode(sql::AsText(text));
  if (!r.ok()) return r.status().Wrap(fmt::format("unmarshal {}", name));
  *out = std::move(r).value();
  return Status();
}

// Indices follow kViewSelect and not the order of the lines here: page_size, at 9, sits between
// the JSON columns. The first JSON text that cannot be decoded fails the whole view, and the error
// names its column.
Result<View> ScanView(const sql::Row& r) {
  View v;
  v.id = sql::AsText(r[0]);
  v.meta_table_id = sql::AsText(r[1]);
  v.name = sql::AsText(r[2]);
  v.view_type = sql::AsText(r[3]);
  v.is_default = sql::AsBool(r[4]);
  v.position = sql::AsInt(r[5]);
  v.page_size = sql::AsOptInt(r[9]);
  v.created_at = sql::AsText(r[13]);
  v.updated_at = sql::AsText(r[14]);
  // NULL in a JSON column cannot be decoded, like an empty text.
  OX_RETURN_IF_ERROR(DecodeInto("filters", r[6], query::FilterNode::UnmarshalJSON, &v.filters));
  OX_RETURN_IF_ERROR(DecodeInto("sorts", r[7], DecodeSorts, &v.sorts));
  OX_RETURN_IF_ERROR(DecodeInto("group_by", r[8], DecodeStringList, &v.group_by));
  OX_RETURN_IF_ERROR(DecodeInto("summaries", r[10], DecodeStringMap, &v.summaries));
  OX_RETURN_IF_ERROR(DecodeInto("columns", r[11], DecodeColumns, &v.columns));
  OX_RETURN_IF_ERROR(DecodeInto("module_config", r[12], DecodeStringMap, &v.module_config));
  return v;
}

Status CheckViewType(std::string_view type) {
  if (!ValidViewTypes().contains(type)) return Errorf("unsupported view type {}", Quote(type));
  return Status();
}

}  // namespace

// Built on the first call and shared afterwards. The views in the set point at string literals, so
// they stay valid for the whole run.
const std::set<std::string_view>& ValidViewTypes() {
  static const std::set<std::string_view> kTypes = {"grid",     "cms",  "kanban", "documents",
                                                    "calendar", "wiki", "gantt"};
  return kTypes;
}

Result<std::vector<View>> ViewRepo::ListForTable(const Context& ctx,
                                                 std::string_view table_id) const {
  // Views with the same position are ordered by creation time.
  return ListRows<View>(
      *db_, ctx,
      fmt::format("{}WHERE meta_table_id = ? ORDER BY position, created_at", kViewSelect),
      {sql::Text(table_id)}, kViewWidth, "list views", "scan view", ScanView);
}

Result<View> ViewRepo::Get(const Context& ctx, std::string_view id) const {
  auto rs = db_->Query(ctx, fmt::format("{}WHERE id = ?", kViewSelect), {sql::Text(id)});
  if (!rs.ok()) return rs.Wrap("get view");
  // An unknown ID has its own error kind, so callers can tell it from a failed query, which is
  // wrapped as "get view".
  if (rs->rows.empty()) return Status::Of(kErrViewNotFound);
  // Has to come before ScanView, which indexes the row without checking its length.
  OX_RETURN_IF_ERROR_WRAP(CheckRowWidth(rs->columns, kViewWidth), "get view");
  OX_ASSIGN_OR_RETURN_WRAP(View v, ScanView(rs->rows[0]), "get view");
  return v;
}

// Works on its own copy, fills in a missing ID and type, and returns the completed view, so
// callers should go on with the result and not with what they passed in. Timestamps set by the
// caller are overwritten.
Result<View> ViewRepo::Create(const Context& ctx, View view) const {
  if (view.id.empty()) view.id = NewUUID();
  if (view.view_type.empty()) view.view_type = "grid";
  OX_RETURN_IF_ERROR(CheckViewType(view.view_type));
  view.created_at = NowText();
  // Copied instead of reading the clock again, so a new view has equal timestamps.
  view.updated_at = view.created_at;
  const EncodedView e = Encode(view);
  auto res = db_->Exec(
      ctx,
      "INSERT INTO meta_views (id, meta_table_id, name, view_type, is_default, position, "
      "filters, sorts, group_by, page_size, summaries, columns, module_config, created_at, "
      "updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      {sql::Text(view.id), sql::Text(view.meta_table_id), sql::Text(view.name),
       sql::Text(view.view_type), BoolToInt(view.is_default), view.position, e.filters, e.sorts,
       e.group_by, sql::Opt(view.page_size), e.summaries, e.columns, e.module_config,
       sql::Text(view.created_at), sql::Text(view.updated_at)});
  if (!res.ok()) {
    // EnsureDefault depends on this error kind to decide that another attempt is worthwhile.
    if (IsUniqueViolation(res.status())) return Status::Of(kErrDuplicateViewName);
    return res.Wrap("insert view");
  }
  return view;
}

// Writes every column it names, so the caller must pass a complete view: a list left absent is
// stored as empty and does not keep its old value. The owning table and is_default are not
// touched, and updated_at comes from the clock and not from the view.
Status ViewRepo::Update(const Context& ctx, const View& view) const {
  if (!view.view_type.empty()) OX_RETURN_IF_ERROR(CheckViewType(view.view_type));
  const EncodedView e = Encode(view);
  auto res = db_->Exec(ctx,
                       "UPDATE meta_views SET name = ?, view_type = ?, position = ?, filters = ?, "
                       "sorts = ?, group_by = ?, page_size = ?, summaries = ?, columns = ?, "
                       "module_config = ?, updated_at = ? WHERE id = ?",
                       {sql::Text(view.name), sql::Text(view.view_type), view.position, e.filters,
                        e.sorts, e.group_by, sql::Opt(view.page_size), e.summaries, e.columns,
                        e.module_config, NowText(), sql::Text(view.id)});
  if (!res.ok()) {
    if (IsUniqueViolation(res.status())) return Status::Of(kErrDuplicateViewName);
    return res.Wrap("update view");
  }
  return CheckAffected(*res, kErrViewNotFound);
}

// A default view is excluded by the condition, so trying to delete one affects no row and gives
// the same not-found error as an unknown ID.
Status ViewRepo::Delete(const Context& ctx, std::string_view id) const {
  auto res =
      db_->Exec(ctx, "DELETE FROM meta_views WHERE id = ? AND is_default = 0", {sql::Text(id)});
  if (!res.ok()) return res.Wrap("delete view");
  return CheckAffected(*res, kErrViewNotFound);
}

// Having no default is a normal answer here, an empty optional. Errors are passed on without
// context because EnsureDefault adds "get default view" itself.
Result<std::optional<View>> ViewRepo::FindDefault(const Context& ctx,
                                                  std::string_view table_id) const {
  auto rs = db_->Query(
      ctx, fmt::format("{}WHERE meta_table_id = ? AND is_default = 1 LIMIT 1", kViewSelect),
      {sql::Text(table_id)});
  if (!rs.ok()) return rs.status();
  if (rs->rows.empty()) return std::optional<View>();
  OX_RETURN_IF_ERROR(CheckRowWidth(rs->columns, kViewWidth));
  OX_ASSIGN_OR_RETURN(View v, ScanView(rs->rows[0]));
  return std::optional<View>(std::move(v));
}

// Looks for the default again before each insert, so one created meanwhile by another caller is
// returned and not duplicated. If an ordinary view holds "Standard", the first insert fails, the
// second turn still finds no default, and "Standard 2" is tried. Any error other than a duplicate
// name ends the loop at once.
Result<View> ViewRepo::EnsureDefault(const Context& ctx, std::string_view table_id) const {
  // "Standard" may already name an ordinary view of the table; the default then
  // takes the first free "Standard 2", "Standard 3", ... rather than failing.
  constexpr int kNameAttempts = 100;
  for (int attempt = 1; attempt <= kNameAttempts; ++attempt) {
    OX_ASSIGN_OR_RETURN_WRAP(auto found, FindDefault(ctx, table_id), "get default view");
    if (found) return std::move(*found);
    View standard;
    standard.meta_table_id = std::string(table_id);
    standard.name = attempt == 1 ? std::string("Standard") : fmt::format("Standard {}", attempt);
    standard.view_type = "grid";
    standard.is_default = true;
    auto created = Create(ctx, std::move(standard));
    // A duplicate is either another caller's default (found on the next turn)
    // or an ordinary view holding the name.
    if (created.ok() || !created.status().Is(kErrDuplicateViewName)) return created;
  }
  // Reached only when every attempt, up to the name "Standard 100", met a duplicate.
  return Status::Of(kErrDuplicateViewName).Wrap("create default view");
}

}  // namespace oxvane::metastore
