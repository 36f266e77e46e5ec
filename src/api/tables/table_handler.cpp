/*
 * Answers requests that read one registered table and requests that change its stored settings.
 * Each handler first loads the table or column named by the path, then either returns a failure
 * status or writes one reply. Get and the setters work through the metadata repositories, while
 * GetSchema and DistinctColumnValues also connect to the database that holds the table. Nothing is
 * kept between requests except the dependencies in d_.
 */
#include "api/tables/table_handler.h"

#include <map>
#include <vector>

#include "api/tables/column_answer.h"
#include "api/tables/table_request_steps.h"
#include "auth/context.h"
#include "introspect/introspect.h"
#include "metastore/common.h"
#include "query/read_statements.h"
#include "schema/read_only_schema.h"
#include "schema/ui_type.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// DistinctColumnValues asks the database for one row more than this, 51, so that a 51st row
// reveals a longer list without a separate count.
constexpr uint64_t kDistinctValuesShown = 50;

struct TableAnswer {
  std::string id;
  std::string data_source_id;
  std::string schema_name;
  std::string table_name;
  std::string pk_origin;
  std::optional<std::string> last_synced_at;
  std::vector<ColumnAnswer> columns;
  // Stays empty when the request context carries no permission level for the table.
  std::string effective_permission;
};
// Boost.Describe reports only the members listed here, so a field added to the struct has to be
// added to this list too.
BOOST_DESCRIBE_STRUCT(TableAnswer, (),
                      (id, data_source_id, schema_name, table_name, pk_origin, last_synced_at,
                       columns, effective_permission))

struct SchemaAnswer {
  std::string ddl;
};
BOOST_DESCRIBE_STRUCT(SchemaAnswer, (), (ddl))

struct DistinctValuesAnswer {
  std::vector<std::string> values;
  bool truncated = false;
};
BOOST_DESCRIBE_STRUCT(DistinctValuesAnswer, (), (values, truncated))

// The computed-column definitions of one table, by column ID.
struct Definitions {
  std::map<std::string, std::string> expressions;
  // Holds the table at the other end of the link, not the table the column itself belongs to.
  std::map<std::string, std::string> link_targets;
  std::map<std::string, metastore::AttachmentDef> attachments;
  std::map<std::string, metastore::ChildRecordsDef> child_records;
  std::map<std::string, metastore::LookupDef> lookups;
  std::map<std::string, metastore::RollupDef> rollups;
};

// Looks the column's ID up in each map and copies what it finds. The maps decide, not the field
// kind, so a column without a definition leaves the answer as ToColumnAnswer built it.
void AddDefinitionKeys(const Definitions& defs, const metastore::MetaColumn& c, ColumnAnswer& o) {
  if (auto it = defs.expressions.find(c.id); it != defs.expressions.end()) {
    o.expression = it->second;
  }
  if (auto it = defs.link_targets.find(c.id); it != defs.link_targets.end()) {
    o.links_target_table_id = it->second;
  }
  if (auto it = defs.attachments.find(c.id); it != defs.attachments.end()) {
    o.attachment_max_file_size_bytes = it->second.max_file_size_bytes;
    o.attachment_allowed_mime_types = it->second.allowed_mime_types;
  }
  if (auto it = defs.child_records.find(c.id); it != defs.child_records.end()) {
    o.child_records_target_table_id = it->second.child_fk_meta_table_id;
    o.child_records_child_fk_column_id = it->second.child_fk_meta_column_id;
    std::vector<ChildColumnAnswer> shown;
    for (const metastore::ChildRecordsDefColumn& sc : it->second.columns) {
      shown.push_back({sc.target_meta_column_id, sc.target_column_name});
    }
    // Assigned even when the definition names no columns, so such a column carries an empty list
    // here.
    o.child_records_columns = std::move(shown);
  }
  if (auto it = defs.lookups.find(c.id); it != defs.lookups.end()) {
    o.lookup_fk_column_id = it->second.fk_meta_column_id;
    o.lookup_target_column_id = it->second.target_meta_column_id;
  }
  if (auto it = defs.rollups.find(c.id); it != defs.rollups.end()) {
    o.rollup_child_fk_column_id = it->second.child_fk_meta_column_id;
    o.rollup_target_column_id = it->second.target_meta_column_id;
    o.rollup_aggregate_fn = it->second.aggregate_fn;
    o.rollup_child_table_id = it->second.child_fk_meta_table_id;
  }
}

}  // namespace

TableHandler::TableHandler(Deps deps) : d_(std::move(deps)) {}

// Fetches the columns and the six kinds of definition with one call per kind, indexes the
// definitions by column ID, and joins them in memory. All lists must load before the answer is
// built, so a failed one ends the request instead of producing columns that lack their definition
// keys.
Status TableHandler::Get(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  // Shared by the seven list calls below, so a failure in any of them is reported under the same
  // code.
  auto fail = [](const Status& st) { return wire::Fail(wire::kListColumnsFailed, st); };
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, table.id);
  if (!columns.ok()) return fail(columns.status());
  auto formulas = d_.formulas.ListForTable(req.ctx, table.id);
  if (!formulas.ok()) return fail(formulas.status());
  auto links = d_.links.ListForTable(req.ctx, table.id);
  if (!links.ok()) return fail(links.status());
  auto attachments = d_.attachments.ListForTable(req.ctx, table.id);
  if (!attachments.ok()) return fail(attachments.status());
  auto children = d_.child_records.ListForTable(req.ctx, table.id);
  if (!children.ok()) return fail(children.status());
  auto lookups = d_.lookups.ListForTable(req.ctx, table.id);
  if (!lookups.ok()) return fail(lookups.status());
  auto rollups = d_.rollups.ListForTable(req.ctx, table.id);
  if (!rollups.ok()) return fail(rollups.status());

  Definitions defs;
  for (auto& f : *formulas) defs.expressions[f.meta_column_id] = f.expression;
  // A link is entered from both ends, each column pointing at the opposite table: with column c1
  // in table t1 and c2 in t2, c1 maps to t2 and c2 to t1. Only this table's columns are looked up
  // later, so the far end's entry is normally unused, but a table linked to itself needs both.
  for (auto& l : *links) {
    defs.link_targets[l.meta_column_a_id] = l.meta_table_b_id;
    defs.link_targets[l.meta_column_b_id] = l.meta_table_a_id;
  }
  for (auto& a : *attachments) defs.attachments[a.meta_column_id] = a;
  for (auto& c : *children) defs.child_records[c.meta_column_id] = c;
  for (auto& l : *lookups) defs.lookups[l.meta_column_id] = l;
  for (auto& r : *rollups) defs.rollups[r.meta_column_id] = r;

  TableAnswer answer{.id = table.id,
                     .data_source_id = table.data_source_id,
                     .schema_name = table.schema_name,
                     .table_name = table.table_name,
                     .pk_origin = table.pk_origin,
                     .last_synced_at = table.last_synced_at,
                     .columns = {},
                     .effective_permission = {}};
  if (std::optional<metastore::PermissionLevel> level = auth::TablePermissionFromContext(req)) {
    answer.effective_permission = ToString(*level);
  }
  // The answer keeps the order in which ListColumnsForTable returned the columns.
  for (const metastore::MetaColumn& c : *columns) {
    ColumnAnswer o = ToColumnAnswer(c);
    AddDefinitionKeys(defs, c, o);
    answer.columns.push_back(std::move(o));
  }
  return wire::Reply(w, 200, answer);
}

// Describes the table as its database reports it now, not as the stored column metadata has it, so
// the result can differ from Get after a change made outside. The four introspection reads must
// all succeed before any text is built, so a partial schema is never returned.
Status TableHandler::GetSchema(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadTableSource(req, d_.sources, table));
  Result<std::shared_ptr<sql::Db>> pool = d_.sources.Pool(req.ctx, ds);
  if (!pool.ok()) return wire::Fail(wire::kConnectionFailed, pool.status());
  // Not Sources::Open: a type without an introspector is refused here first,
  // at 400 and in the introspector's words.
  auto intro = introspect::New(ds.db_type.text(), *pool);
  if (!intro.ok()) return wire::Fail(wire::kUnsupportedDBType, 400, intro.status());
  // Only the dialect's quote_ident is used here, to quote identifiers in the generated text.
  Result<query::Dialect> dialect = query::DialectFor(ds.db_type.text());
  if (!dialect.ok()) return wire::Fail(wire::kUnsupportedDBType, 400, dialect.status());
  // This reference borrows the object held by intro, which therefore has to stay alive until the
  // last read.
  introspect::Introspector& in = **intro;
  auto fail = [](const Status& st) { return wire::Fail(wire::kIntrospectionFailed, st); };
  auto columns = in.ListColumns(req.ctx, table.schema_name, table.table_name);
  if (!columns.ok()) return fail(columns.status());
  auto pk = in.ListPrimaryKey(req.ctx, table.schema_name, table.table_name);
  if (!pk.ok()) return fail(pk.status());
  auto fks = in.ListForeignKeys(req.ctx, table.schema_name, table.table_name);
  if (!fks.ok()) return fail(fks.status());
  auto indexes = in.ListIndexes(req.ctx, table.schema_name, table.table_name);
  if (!indexes.ok()) return fail(indexes.status());

  std::vector<schema::ColumnInfo> cols;
  for (const auto& c : *columns) {
    cols.push_back({.name = c.name,
                    .data_type = c.data_type,
                    .is_nullable = c.is_nullable,
                    .ordinal_position = static_cast<int>(c.ordinal_position),
                    .default_value = c.default_value});
  }
  std::vector<schema::ForeignKeyInfo> keys;
  for (const auto& f : *fks) {
    // Initialised by position, so the order must follow the members of ForeignKeyInfo, unlike the
    // columns above, which name their fields.
    keys.push_back({f.column_name, f.ref_schema, f.ref_table, f.ref_column_name});
  }
  std::vector<schema::IndexInfo> idx;
  for (const auto& i : *indexes) idx.push_back({i.name, i.columns, i.is_unique});
  return wire::Reply(
      w, 200,
      SchemaAnswer{schema::BuildReadOnlySchema(dialect->quote_ident, table.schema_name,
                                               table.table_name, cols, *pk, keys, idx)});
}

// Checks the column before it connects, so an unsuitable one is refused without touching the
// table's database. The values come from a single limited query.
Status TableHandler::DistinctColumnValues(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, d_.meta_repo, "column not found on this table"));
  const schema::UIType ui_type = column.ui_type.type();
  // Both halves must hold: the column is physical, and its UI type is text or long text. A
  // physical column with another UI type fails the second half.
  if (column.field_kind != metastore::FieldKind::kPhysical ||
      (ui_type != schema::UIType::kText && ui_type != schema::UIType::kLongText)) {
    return wire::Fail(wire::kInvalidField, "distinct values only apply to physical text columns");
  }
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource conn, ConnectTable(req, d_.sources, table));
  query::Statement stmt =
      query::BuildDistinctValues(conn.dialect, table.schema_name, table.table_name,
                                 column.column_name, kDistinctValuesShown + 1);
  Result<sql::ResultSet> rs = conn.pool->Query(req.ctx, stmt.sql, stmt.args);
  if (!rs.ok()) return wire::Fail(wire::kQueryFailed, rs.status());
  // Starting at the column count marks the column as not found. If no result column matches the
  // name exactly, the loop below does not run and no index goes out of range.
  size_t at = rs->columns.size();
  for (size_t i = 0; i < rs->columns.size(); ++i) {
    if (rs->columns[i] == column.column_name) {
      at = i;
      break;
    }
  }
  DistinctValuesAnswer answer;
  // Drops the extra row: 51 fetched rows give 50 to show, while 12 give 12.
  const size_t shown = std::min<size_t>(rs->rows.size(), kDistinctValuesShown);
  for (size_t i = 0; i < shown && at < rs->columns.size(); ++i) {
    const sql::Value& v = rs->rows[i][at];
    // A value held as anything but std::string is skipped, so fewer values than rows can be
    // returned.
    if (const std::string* text = std::get_if<std::string>(&v)) answer.values.push_back(*text);
  }
  // Counts fetched rows, not kept values: 50 rows give false and 51 give true, even if some were
  // skipped above.
  answer.truncated = rs->rows.size() > kDistinctValuesShown;
  return wire::Reply(w, 200, answer);
}

Status TableHandler::SetPublicRead(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  bool public_read = false;
  body.Get("public_read", &public_read);
  // Tested after the field is read and before it is used, so a body that reports a problem changes
  // nothing.
  if (!body.ok()) return wire::InvalidBody();
  if (Status st = d_.meta_repo.SetTablePublicRead(req.ctx, table.id, public_read); !st.ok()) {
    return wire::Fail(wire::kSetPublicReadFailed, st);
  }
  return wire::NoContent(w);
}

// Passes the repository either a column ID or no value at all; an empty string still counts as a
// given ID. The table ID goes with it, and a column the repository cannot find is answered as not
// found.
Status TableHandler::SetDisplayColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::optional<std::string> column_id;
  body.Get("column_id", &column_id);
  if (!body.ok()) return wire::InvalidBody();
  // A view into column_id, which must outlive the repository call.
  std::optional<std::string_view> id;
  if (column_id) id = *column_id;
  if (Status st = d_.meta_repo.SetDisplayColumn(req.ctx, table.id, id); !st.ok()) {
    if (st.Is(metastore::kErrColumnNotFound)) {
      return wire::Fail(wire::kNotFound, "column not found on this table");
    }
    return wire::Fail(wire::kSetDisplayColumnFailed, st);
  }
  return wire::NoContent(w);
}

// Sends the IDs to the repository in the order received, together with the table ID. One unknown
// column fails the request with a message about the list, since the caller named several.
Status TableHandler::SetColumnOrder(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::vector<std::string> ids;
  body.Get("column_ids", &ids);
  if (!body.ok()) return wire::InvalidBody();
  if (Status st = d_.meta_repo.SetColumnOrder(req.ctx, table.id, ids); !st.ok()) {
    if (st.Is(metastore::kErrColumnNotFound)) {
      return wire::Fail(wire::kNotFound, "one of the columns doesn't belong to this table");
    }
    return wire::Fail(wire::kSetColumnOrderFailed, st);
  }
  return wire::NoContent(w);
}

// Changes the stored display name only; no connection to the table's own database is opened. A
// missing name is passed on as no value, distinct from an empty string.
Status TableHandler::SetColumnDisplayName(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, d_.meta_repo, "column not found on this table"));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::optional<std::string> name;
  body.Get("display_name", &name);
  if (!body.ok()) return wire::InvalidBody();
  // The length check applies only to a name that was given, and runs before the repository is
  // called.
  if (name) OX_RETURN_IF_ERROR(wire::CheckLength("display_name", *name));
  std::optional<std::string_view> given;
  if (name) given = *name;
  if (Status st = d_.meta_repo.SetColumnDisplayName(req.ctx, column.id, given); !st.ok()) {
    if (st.Is(metastore::kErrDuplicateColumnName)) {
      return wire::Fail(wire::kDuplicateName,
                        "another column in this table already uses that name");
    }
    // The column was found at the start, but it can be removed before this write runs, so the case
    // is answered here again.
    if (st.Is(metastore::kErrColumnNotFound)) {
      return wire::Fail(wire::kNotFound, "column not found on this table");
    }
    return wire::Fail(wire::kSetDisplayNameFailed, st);
  }
  return wire::NoContent(w);
}

}  // namespace oxvane::handlers
