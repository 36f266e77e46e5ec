// POST /tables/{tableId}/columns/auto-number of TableHandler: a real column of
// the user table whose value the system assigns to each record created
// through the API, counting from the rows already present.

#include <string>
#include <vector>

#include "api/tables/table_handler.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "metastore/common.h"
#include "schema/ddl.h"
#include "tables/auto_number.h"
#include "tables/native_type.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

// The column stays a plain physical column until its rows are numbered and
// its counter exists; only then does its field kind make record creation
// claim numbers, so no record is ever refused for a missing counter and no
// number handed out collides with one the backfill gives.
Status TableHandler::AddAutoNumberColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, MaxBodyBytes()));
  std::string name;
  body.Get("name", &name);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> existing,
                      LoadColumnsAndCheckName(req, table.id, name));
  Result<metastore::MetaColumn> pk = metastore::SinglePrimaryKeyColumn(existing);
  if (!pk.ok()) {
    return wire::Fail(wire::kInvalidField,
                      "this table needs exactly one primary key column to support auto-number "
                      "fields");
  }
  OX_ASSIGN_OR_RETURN(Connection conn, Connect(req, table, 500));
  Result<std::string> ddl = schema::BuildAddColumn(
      conn.dialect.name, conn.dialect.quote_ident, table.schema_name, table.table_name, name,
      metastore::kFieldKindAutoNumber, tables::NativeTypeResolver(d_.modules));
  if (!ddl.ok()) return wire::Fail(wire::kInvalidField, ddl.status());
  if (auto r = conn.pool->Exec(req.ctx, *ddl, {}); !r.ok()) {
    return wire::Fail(wire::kAddColumnFailed, r.status());
  }
  OX_RETURN_IF_ERROR(
      AuditAndResync(req, conn, table, "add_column", name, *ddl, "column was added"));
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, table.id);
  if (!columns.ok()) return wire::Fail(wire::kListColumnsFailed, columns.status());
  const metastore::MetaColumn* found = nullptr;
  for (const metastore::MetaColumn& c : *columns) {
    if (c.column_name == name) {
      found = &c;
      break;
    }
  }
  if (found == nullptr) {
    return wire::Fail(wire::kInconsistentState, "column vanished immediately after being added");
  }
  metastore::MetaColumn column = *found;
  Result<int64_t> next =
      tables::BackfillAutoNumberColumn(req.ctx, *conn.pool, conn.dialect, table.schema_name,
                                       table.table_name, column.column_name, pk->column_name);
  if (!next.ok()) return wire::Fail(wire::kBackfillFailed, next.status());
  if (Status st =
          d_.column_writes.EnableAutoNumber(req.ctx, NewUUID(), column.id, *next, NowText());
      !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  column.field_kind = std::string(metastore::kFieldKindAutoNumber);
  return wire::Reply(w, 201, ToColumnAnswer(column));
}

}  // namespace oxvane::handlers
