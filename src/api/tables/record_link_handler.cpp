#include "api/tables/record_link_handler.h"

#include <utility>

#include <fmt/format.h>

#include "api/tables/editable_table_gate.h"
#include "auth/context.h"
#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/effective_permission.h"
#include "metastore/permission_level.h"
#include "query/write_statements.h"
#include "records/rows.h"
#include "records/write_values.h"
#include "schema/ui_type.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

using records::EditableTable;

inline const ErrorKind kErrNoTargetPermission{"no read permission on link target table"};

// A links column with its definition, seen from the column's own side.
struct LinkColumn {
  metastore::LinkDef def;
  std::string own_column;    // junction column holding the own record's key
  std::string other_column;  // junction column holding the linked record's key
  metastore::MetaTable junction;
};

Result<LinkColumn> ResolveLinkColumn(const Context& ctx, const metastore::MetaRepo& meta,
                                     const metastore::LinkDefRepo& links, std::string_view table_id,
                                     std::string_view column_id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaColumn> col, meta.GetColumn(ctx, column_id),
                           "lookup column");
  if (!col || col->meta_table_id != table_id || col->field_kind != metastore::FieldKind::kLinks) {
    return Status::Error("column not found on this table, or not a links column");
  }
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::LinkDef> def,
                           links.FindByColumnID(ctx, column_id), "lookup link def");
  if (!def) return Status::Error("no link definition for this column");
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::MetaTable> junction,
                           meta.GetTable(ctx, def->junction_meta_table_id),
                           "lookup junction table");
  if (!junction) return Status::Error("junction table no longer exists");
  LinkColumn out{std::move(*def), "", "", std::move(*junction)};
  if (column_id == out.def.meta_column_a_id) {
    out.own_column = out.def.junction_column_a_name;
    out.other_column = out.def.junction_column_b_name;
  } else {
    out.own_column = out.def.junction_column_b_name;
    out.other_column = out.def.junction_column_a_name;
  }
  return out;
}

Status LinkTargetPermissionError(const Status& error) {
  if (error.Is(kErrNoTargetPermission)) {
    return wire::Fail(wire::kNotFound, "table not found");
  }
  return wire::Fail(wire::kPermissionLookupFailed, error);
}

// Steps shared by both routes: the own table, the links column, read
// permission on the other side.
Result<std::pair<EditableTable, LinkColumn>> PrepareLink(const RecordLinkHandler::Deps& d,
                                                         http::Request& req) {
  const Context& ctx = req.ctx;
  auto t = d.store.Editable(ctx, req.Param("tableId"));
  if (!t.ok()) return EditableTableError(t.status());
  const std::string column_id = req.Param("columnId");
  auto link = ResolveLinkColumn(ctx, d.meta_repo, d.link_defs, t->table.id, column_id);
  if (!link.ok()) return wire::Fail(wire::kInvalidField, link.status());
  const std::string& target_table = column_id == link->def.meta_column_a_id
                                        ? link->def.meta_table_b_id
                                        : link->def.meta_table_a_id;
  const metastore::User* user = auth::UserFromContext(req);
  Status perm;
  if (user == nullptr) {
    perm = Status::Of(kErrNoTargetPermission);
  } else {
    auto level = metastore::EffectivePermission(ctx, d.table_permissions, d.group_table_permissions,
                                                *user, target_table);
    if (!level.ok()) {
      perm = level.status().Wrap("lookup target table permission");
    } else if (!metastore::PermissionAtLeast(*level, metastore::PermissionLevel::kRead)) {
      perm = Status::Of(kErrNoTargetPermission);
    }
  }
  if (!perm.ok()) return LinkTargetPermissionError(perm);
  return std::make_pair(std::move(*t), std::move(*link));
}

// True when the junction has a column `id` besides the two key columns that
// takes a UUID (a uuid or text column, long text too: SQLite's TEXT) and that
// nothing fills: each new row needs a fresh ID there.
bool NeedsOwnID(const std::vector<metastore::MetaColumn>& junction_columns,
                const LinkColumn& link) {
  if (link.own_column == "id" || link.other_column == "id") return false;
  for (const auto& c : junction_columns) {
    if (c.column_name != "id" || !c.IsRealColumn()) continue;
    const schema::UIType type = c.ui_type.type();
    return !c.default_value.has_value() &&
           (type == schema::UIType::kUUID || type == schema::UIType::kText ||
            type == schema::UIType::kLongText);
  }
  return false;
}

// `value` for the junction's column `name`, compared and stored as a key of
// that column's type is (records::KeyField): the digits of an integer column's
// value become the integer, and other text there is refused where the database
// would read it as some number and so reach another record's link.
Result<sql::Value> JunctionValue(const query::Dialect& d,
                                 const std::vector<metastore::MetaColumn>& junction_columns,
                                 std::string_view name, sql::Value value) {
  for (const auto& c : junction_columns) {
    if (c.column_name != name || !c.IsRealColumn()) continue;
    OX_ASSIGN_OR_RETURN(query::FieldValue f, records::KeyField(d, c, std::move(value)));
    return std::move(f.value);
  }
  return value;
}

// The junction row of a link: its two values, as JunctionValue takes them,
// and the junction's columns.
struct LinkRow {
  sql::Value own, other;
  std::vector<metastore::MetaColumn> junction_columns;
};

Result<LinkRow> ReadLinkRow(const Context& ctx, metastore::MetaRepo& meta, const query::Dialect& d,
                            const LinkColumn& link, sql::Value own, sql::Value other) {
  auto columns = meta.ListColumnsForTable(ctx, link.junction.id);
  if (!columns.ok()) return wire::Fail(wire::kListColumnsFailed, columns.status());
  auto mine = JunctionValue(d, *columns, link.own_column, std::move(own));
  if (!mine.ok()) return wire::Fail(wire::kInvalidField, mine.status());
  auto theirs = JunctionValue(d, *columns, link.other_column, std::move(other));
  if (!theirs.ok()) return wire::Fail(wire::kInvalidField, theirs.status());
  return LinkRow{std::move(*mine), std::move(*theirs), std::move(*columns)};
}

}  // namespace

RecordLinkHandler::RecordLinkHandler(Deps deps) : d_(std::move(deps)) {}

Status RecordLinkHandler::AddLink(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(auto prepared, PrepareLink(d_, req));
  auto& [t, link] = prepared;
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  const json::Value* target = body.Find("target_id");
  if (target == nullptr || target->is_null()) {
    return wire::Fail(wire::kMissingField, "target_id is required");
  }
  OX_ASSIGN_OR_RETURN(
      LinkRow row, ReadLinkRow(req.ctx, d_.meta_repo, t.dialect, link, std::string(req.Param("pk")),
                               records::WriteValueOf(*target)));
  std::vector<query::FieldValue> fields{
      {link.own_column, std::move(row.own)},
      {link.other_column, std::move(row.other)},
  };
  // A junction this system made has a text `id` key of its own; an existing
  // one is often keyed by the pair alone, or fills its `id` itself.
  if (NeedsOwnID(row.junction_columns, link)) fields.insert(fields.begin(), {"id", NewUUID()});
  query::Statement stmt = query::BuildInsertRecord(t.dialect, link.junction.schema_name,
                                                   link.junction.table_name, fields);
  Status st;
  if (t.dialect.supports_returning) {
    st = records::QueryRows(req.ctx, *t.pool, stmt).status();
  } else {
    st = t.pool->Exec(req.ctx, stmt.sql, stmt.args).status();
  }
  if (!st.ok()) return wire::FailWrite(wire::kLinkFailed, st);
  w.WriteHeader(204);
  return Status();
}

Status RecordLinkHandler::RemoveLink(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(auto prepared, PrepareLink(d_, req));
  auto& [t, link] = prepared;
  OX_ASSIGN_OR_RETURN(
      LinkRow row, ReadLinkRow(req.ctx, d_.meta_repo, t.dialect, link, std::string(req.Param("pk")),
                               std::string(req.Param("targetId"))));
  query::Statement stmt =
      query::BuildDeleteLinkRow(t.dialect, link.junction.schema_name, link.junction.table_name,
                                link.own_column, row.own, link.other_column, row.other);
  auto res = t.pool->Exec(req.ctx, stmt.sql, stmt.args);
  if (!res.ok()) return wire::FailWrite(wire::kUnlinkFailed, res.status());
  if (res->rows_affected == 0) return wire::Fail(wire::kNotFound, "link not found");
  w.WriteHeader(204);
  return Status();
}

}  // namespace oxvane::handlers
