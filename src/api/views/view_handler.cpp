/*
 * Turns JSON requests about saved views into checked store calls and JSON answers. Write bodies
 * pass through ReadViewBody, which keeps absent fields apart from given ones; then Check gathers
 * the table's columns and the optional link definitions, modules and templates, and returns the
 * settings to store. Create fills absent fields with empty values, while Update fills them from
 * the stored view inside a write turn. Stored views leave through ViewAnswer::Of. Failures travel
 * back as the Status that wire::Fail builds from an error code and a cause.
 */
#include "api/views/view_handler.h"

#include <optional>

#include "lib/base/strings.h"
#include "metastore/view_pruning.h"
#include "metastore/write_turn.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// The fields of a view body, each present only when the body gives a non-null
// value. Page size is kept raw: create and update read it differently.
struct ViewBody {
  std::optional<std::string> name, view_type;
  std::optional<int64_t> position;
  std::optional<query::FilterNode> filters;
  std::optional<std::vector<query::SortSpec>> sorts;
  std::optional<std::vector<std::string>> group_by;
  // Points into the BodyFields that ReadViewBody was given, so those must outlive this struct. A
  // JSON null gives a pointer to a null value, not nullptr; Update relies on that to tell clearing
  // the page size from leaving it alone.
  const json::Value* page_size = nullptr;  // into the body; absent: nullptr
  std::optional<std::map<std::string, std::string>> summaries, module_config;
  std::optional<std::vector<metastore::ViewColumn>> columns;
};

// Mismatch("sorts", "an array") reads "json: cannot read sorts: expected an array". It carries no
// answer code; the handlers add one through wire::Fail.
Status Mismatch(std::string_view key, std::string_view want) {
  return Status::Error(fmt::format("json: cannot read {}: expected {}", key, want));
}

Result<std::vector<query::SortSpec>> ReadSorts(const json::Value& v) {
  if (!v.is_array()) return Mismatch("sorts", "an array");
  std::vector<query::SortSpec> out;
  for (const json::Value& e : v.get_array()) {
    // A null element goes on to BodyFields like an object; other kinds, such as a string or a
    // number, are refused here.
    if (!e.is_object() && !e.is_null()) return Mismatch("sorts", "an array of objects");
    wire::BodyFields f(e);
    query::SortSpec s;
    f.Get("col", &s.column);
    f.Get("desc", &s.desc);
    // Tested once for both fields. A missing "desc" is no error and leaves the sort ascending:
    // {"col":"n"} is answered as {"col":"n","desc":false}.
    if (!f.ok()) return Mismatch("sorts", "{\"col\": string, \"desc\": boolean}");
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<metastore::ViewColumn>> ReadColumns(const json::Value& v) {
  if (!v.is_array()) return Mismatch("columns", "an array");
  std::vector<metastore::ViewColumn> out;
  for (const json::Value& e : v.get_array()) {
    if (!e.is_object() && !e.is_null()) return Mismatch("columns", "an array of objects");
    wire::BodyFields f(e);
    metastore::ViewColumn c;
    f.Get("column_id", &c.column_id);
    f.Get("visible", &c.visible);
    // Only the shape is tested here. An id that names no column of the table passes and is refused
    // later by Check.
    if (!f.ok()) return Mismatch("columns", "{\"column_id\": string, \"visible\": boolean}");
    out.push_back(std::move(c));
  }
  return out;
}

// A body that cannot be read is the caller's malformed request, except for
// a filter operator outside the eleven: that is the view's fault, answered as
// the view checks answer theirs.
Status UnreadableBody(const Status& st) {
  if (st.Is(query::kErrUnsupportedFilterOp)) return wire::Fail(wire::kInvalidView, st);
  return wire::Fail(wire::kInvalidBody, st);
}

// Stops at the first field that cannot be read, so the error names one field even when several are
// wrong. Ranges, empty names and column references are left to the handlers.
Result<ViewBody> ReadViewBody(const wire::BodyFields& body) {
  ViewBody b;
  if (!body.Get("name", &b.name)) return Mismatch("name", "a string");
  if (!body.Get("view_type", &b.view_type)) return Mismatch("view_type", "a string");
  if (!body.Get("position", &b.position)) return Mismatch("position", "an integer");
  if (!body.Get("group_by", &b.group_by)) return Mismatch("group_by", "an array of strings");
  for (auto [key, out] :
       {std::pair{"summaries", &b.summaries}, std::pair{"module_config", &b.module_config}}) {
    // A key the body lacks must stay nullopt: an empty map in its place would make Update wipe the
    // stored settings instead of keeping them.
    if (!body.Has(key)) continue;
    std::map<std::string, std::string> m;
    if (!body.Get(key, &m)) return Mismatch(key, "an object of strings");
    *out = std::move(m);
  }
  // A null counts as absent here and for sorts and columns below, so an update with "filters":
  // null keeps the stored filter.
  if (const json::Value* v = body.Find("filters"); v != nullptr && !v->is_null()) {
    Result<query::FilterNode> f = query::FilterNode::FromJson(*v);
    if (!f.ok()) {
      // Passed on without the prefix, so the answer reads just: unsupported filter operator:
      // "Between". UnreadableBody picks this status out to answer with the invalid-view code.
      if (f.status().Is(query::kErrUnsupportedFilterOp)) return f.status();
      return f.status().Wrap("json: cannot read filters");
    }
    b.filters = std::move(*f);
  }
  if (const json::Value* v = body.Find("sorts"); v != nullptr && !v->is_null()) {
    OX_ASSIGN_OR_RETURN(b.sorts, ReadSorts(*v));
  }
  if (const json::Value* v = body.Find("columns"); v != nullptr && !v->is_null()) {
    OX_ASSIGN_OR_RETURN(b.columns, ReadColumns(*v));
  }
  // Not read yet, because a wrong type gets a different code in each handler: "page_size":"ten" is
  // an invalid body for Create and an invalid page size for Update.
  b.page_size = body.Find("page_size");
  return b;
}

// An integer or null; absent or null give nullopt.
Result<std::optional<int64_t>> ReadPageSize(const json::Value* v) {
  if (v == nullptr || v->is_null()) return std::optional<int64_t>();
  if (v->is_int64()) return std::optional<int64_t>(v->get_int64());
  return Mismatch("page_size", "an integer or null");
}

// The described member name is the JSON key of the listing, so renaming the member changes the
// answer.
struct ViewsAnswer {
  std::vector<ViewAnswer> views;
};
BOOST_DESCRIBE_STRUCT(ViewsAnswer, (), (views))

}  // namespace

// Lists and maps the stored view leaves unset become empty ones. The page size stays optional, so
// a view without one answers null.
ViewAnswer ViewAnswer::Of(const metastore::View& v) {
  ViewAnswer a;
  a.id = v.id;
  a.meta_table_id = v.meta_table_id;
  a.name = v.name;
  a.view_type = v.view_type;
  a.is_default = v.is_default;
  a.position = v.position;
  a.filters = v.filters.ToJson();
  if (v.sorts) {
    for (const query::SortSpec& s : *v.sorts) a.sorts.push_back({s.column, s.desc});
  }
  a.group_by = v.group_by.value_or(std::vector<std::string>{});
  a.page_size = v.page_size;
  a.summaries = v.summaries.value_or(std::map<std::string, std::string>{});
  if (v.columns) {
    for (const metastore::ViewColumn& c : *v.columns) a.columns.push_back({c.column_id, c.visible});
  }
  a.module_config = v.module_config.value_or(std::map<std::string, std::string>{});
  a.created_at = v.created_at;
  a.updated_at = v.updated_at;
  return a;
}

ViewHandler::ViewHandler(Deps deps) : d_(std::move(deps)) {}

// The result can differ from the input: a grid's module settings come back empty, for example.
// Callers must therefore store what this returns, not what they passed in.
Result<tables::ViewSettings> ViewHandler::Check(const Context& ctx, std::string_view table_id,
                                                const tables::ViewSettings& view) const {
  tables::ViewCheckInputs in;
  in.table_id = std::string(table_id);
  OX_ASSIGN_OR_RETURN_WRAP(in.columns, d_.meta_repo.ListColumnsForTable(ctx, table_id),
                           "list columns");
  if (d_.links != nullptr) {
    OX_ASSIGN_OR_RETURN_WRAP(in.link_defs, d_.links->ListForTable(ctx, table_id), "list link defs");
  }
  in.modules = d_.view_modules;
  if (d_.templates) {
    // Holds ctx by reference and table_id as a view, so it must not be kept beyond this call. The
    // templates are looked up only if the validation calls it.
    in.templates = [this, &ctx, table_id] { return d_.templates(ctx, table_id); };
  }
  return tables::ValidateViewSettings(view, in);
}

Status ViewHandler::List(http::Request& req, http::ResponseWriter& w) {
  auto table = d_.meta_repo.GetTable(req.ctx, req.Param("tableId"));
  if (!table.ok()) return wire::Fail(wire::kLookupFailed, table.status());
  if (!*table) return wire::Fail(wire::kNotFound, "table not found");
  // Must come before the listing, so that a default view made here is already in this answer.
  if (auto def = d_.views.EnsureDefault(req.ctx, (*table)->id); !def.ok()) {
    return wire::Fail(wire::kEnsureDefaultViewFailed, def.status());
  }
  auto views = d_.views.ListForTable(req.ctx, (*table)->id);
  if (!views.ok()) return wire::Fail(wire::kListViewsFailed, views.status());
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, (*table)->id);
  if (!columns.ok()) return wire::Fail(wire::kListColumnsFailed, columns.status());
  ViewsAnswer out;
  for (metastore::View& v : *views) {
    // Changes only the loaded copy. The stored view keeps its stale references until an update
    // saves it.
    metastore::DropGoneColumns(v, *columns);
    out.views.push_back(ViewAnswer::Of(v));
  }
  return wire::Reply(w, 200, out);
}

// The first failing check decides the code: body, name, ranges, settings, view type, and last the
// store's own refusal.
Status ViewHandler::Create(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields fields,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  Result<ViewBody> body = ReadViewBody(fields);
  // Folds both reading errors into one status. An unreadable body makes page_size fail too, so
  // past the test below *body holds a value.
  Result<std::optional<int64_t>> page_size =
      body.ok() ? ReadPageSize(body->page_size) : Result<std::optional<int64_t>>(body.status());
  if (!page_size.ok()) {
    return UnreadableBody(page_size.status());
  }
  // A missing, a null and an empty name are refused alike.
  if (body->name.value_or("").empty()) {
    return wire::Fail(wire::kInvalidName, "name is required");
  }
  OX_RETURN_IF_ERROR(wire::CheckLength("name", *body->name));
  if (Status st = tables::CheckViewRanges(body->position, *page_size); !st.ok()) {
    return wire::Fail(wire::kInvalidField, st);
  }
  const std::string table_id = req.Param("tableId");
  // Absent fields become empty values, since there is no stored view to fall back on. An absent
  // type stays "" through the check and becomes "grid" below.
  tables::ViewSettings given{
      .view_type = body->view_type.value_or(""),
      .filters = body->filters.value_or(query::FilterNode{}),
      .sorts = body->sorts.value_or(std::vector<query::SortSpec>{}),
      .group_by = body->group_by.value_or(std::vector<std::string>{}),
      .summaries = body->summaries.value_or(std::map<std::string, std::string>{}),
      .columns = body->columns.value_or(std::vector<metastore::ViewColumn>{}),
      .module_config = body->module_config.value_or(std::map<std::string, std::string>{}),
  };
  Result<tables::ViewSettings> checked = Check(req.ctx, table_id, given);
  if (!checked.ok()) return wire::Fail(wire::kInvalidView, checked.status());
  metastore::View view;
  view.meta_table_id = table_id;
  view.name = *body->name;
  view.view_type = checked->view_type.empty() ? std::string("grid") : checked->view_type;
  view.position = body->position.value_or(0);
  view.page_size = *page_size;
  view.filters = std::move(checked->filters);
  view.sorts = std::move(checked->sorts);
  view.group_by = std::move(checked->group_by);
  view.summaries = std::move(checked->summaries);
  view.columns = std::move(checked->columns);
  view.module_config = std::move(checked->module_config);
  // The one refusal of the store that is the caller's: checked here, so that
  // any failure of the store itself is the server's (500, or the storage
  // codes).
  if (!metastore::ValidViewTypes().contains(view.view_type)) {
    return wire::Fail(wire::kCreateViewFailed, 400,
                      "unsupported view type " + Quote(view.view_type));
  }
  Result<metastore::View> created = d_.views.Create(req.ctx, std::move(view));
  if (!created.ok()) {
    // The name clash is learnt from the store's refusal; no lookup precedes the insert.
    if (created.status().Is(metastore::kErrDuplicateViewName)) {
      return wire::Fail(wire::kDuplicateName, created.status());
    }
    return wire::Fail(wire::kCreateViewFailed, created.status());
  }
  return wire::Reply(w, 201, ViewAnswer::Of(*created));
}

// Takes the repository as an argument because Update reads the view twice: first through the
// shared one, then through the one bound to its write turn.
Result<metastore::View> ViewHandler::PathView(const http::Request& req,
                                              const metastore::ViewRepo& views) const {
  Result<metastore::View> stored = views.Get(req.ctx, req.Param("viewId"));
  if (!stored.ok()) {
    if (stored.status().Is(metastore::kErrViewNotFound)) {
      return wire::Fail(wire::kNotFound, "view not found");
    }
    return wire::Fail(wire::kLookupFailed, stored.status());
  }
  return stored;
}

Status ViewHandler::Update(http::Request& req, http::ResponseWriter& w) {
  // Answers an unknown view before the body is read. The view itself is discarded, as it may
  // change before the turn begins.
  OX_RETURN_IF_ERROR(PathView(req, d_.views).status());
  OX_ASSIGN_OR_RETURN(wire::BodyFields fields,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  Result<ViewBody> body = ReadViewBody(fields);
  if (!body.ok()) return UnreadableBody(body.status());
  // The read, the merge and the write in one turn: a concurrent update of
  // other fields is read here, not overwritten by a stale copy. The body was
  // read before, so no slow client holds the lock.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.views);
  if (!turn.ok()) return wire::Fail(wire::kUpdateViewFailed, turn.status());
  // From here on the view must be read and written through this bound repository; d_.views is not
  // part of the turn.
  const metastore::ViewRepo views = turn->Bind(d_.views);
  // The view can have been deleted since the first read, so this one can still answer 404.
  OX_ASSIGN_OR_RETURN(metastore::View v, PathView(req, views));
  // What the stored view names of columns that are gone is dropped, so the
  // save stores it clean; what the body names is checked as given.
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, v.meta_table_id);
  if (!columns.ok()) return wire::Fail(wire::kListColumnsFailed, columns.status());
  metastore::DropGoneColumns(v, *columns);
  // A field the body gives replaces the stored one entirely, even when empty: "sorts": [] clears
  // the sorts, while null or no key keeps them.
  tables::ViewSettings merged{
      .view_type = body->view_type.value_or(v.view_type),
      .filters = body->filters.value_or(v.filters),
      .sorts = body->sorts.value_or(v.sorts.value_or(std::vector<query::SortSpec>{})),
      .group_by = body->group_by.value_or(v.group_by.value_or(std::vector<std::string>{})),
      .summaries =
          body->summaries.value_or(v.summaries.value_or(std::map<std::string, std::string>{})),
      .columns = body->columns.value_or(v.columns.value_or(std::vector<metastore::ViewColumn>{})),
      .module_config = body->module_config.value_or(
          v.module_config.value_or(std::map<std::string, std::string>{})),
  };
  // Checks the merged view, so a body that changes only the type also has the stored module
  // settings checked against the new type.
  Result<tables::ViewSettings> checked = Check(req.ctx, v.meta_table_id, merged);
  if (!checked.ok()) return wire::Fail(wire::kInvalidView, checked.status());
  if (body->name) {
    if (body->name->empty()) {
      return wire::Fail(wire::kInvalidName, "name must not be empty");
    }
    OX_RETURN_IF_ERROR(wire::CheckLength("name", *body->name));
    v.name = *body->name;
  }
  if (body->position) v.position = *body->position;
  if (body->view_type) {
    if (!metastore::ValidViewTypes().contains(*body->view_type)) {
      return wire::Fail(wire::kInvalidViewType, "unsupported view type " + Quote(*body->view_type));
    }
    v.view_type = *body->view_type;
  }
  // No key leaves the page size alone, null removes it and an integer replaces it.
  if (body->page_size != nullptr) {
    Result<std::optional<int64_t>> page_size = ReadPageSize(body->page_size);
    if (!page_size.ok()) {
      return wire::Fail(wire::kInvalidPageSize, page_size.status());
    }
    v.page_size = *page_size;
  }
  // Only values from this body are range-checked; a field it does not give goes in as nullopt.
  if (Status st =
          tables::CheckViewRanges(body->position, body->page_size ? v.page_size : std::nullopt);
      !st.ok()) {
    return wire::Fail(wire::kInvalidField, st);
  }
  v.filters = std::move(checked->filters);
  v.sorts = std::move(checked->sorts);
  v.group_by = std::move(checked->group_by);
  v.summaries = std::move(checked->summaries);
  v.columns = std::move(checked->columns);
  v.module_config = std::move(checked->module_config);
  if (Status st = views.Update(req.ctx, v); !st.ok()) {
    if (st.Is(metastore::kErrDuplicateViewName)) {
      return wire::Fail(wire::kDuplicateName, st);
    }
    return wire::Fail(wire::kUpdateViewFailed, st);
  }
  // Read inside the turn, so the answer shows this update's result and not a later one's.
  Result<metastore::View> again = views.Get(req.ctx, v.id);
  if (!again.ok()) return wire::Fail(wire::kLookupFailed, again.status());
  // The 200 is sent only after the commit succeeds; each earlier return leaves the turn
  // uncommitted.
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kUpdateViewFailed, st);
  return wire::Reply(w, 200, ViewAnswer::Of(*again));
}

Status ViewHandler::Delete(http::Request& req, http::ResponseWriter& w) {
  Result<metastore::View> stored = PathView(req, d_.views);
  OX_RETURN_IF_ERROR(stored.status());
  // Needs the stored view, which is why the delete reads it first; an unknown id has already been
  // answered with 404.
  if (stored->is_default) {
    return wire::Fail(wire::kDefaultView, "the default view cannot be deleted");
  }
  if (Status st = d_.views.Delete(req.ctx, stored->id); !st.ok()) {
    return wire::Fail(wire::kDeleteViewFailed, st);
  }
  return wire::NoContent(w);
}

}  // namespace oxvane::handlers
