/*
 * Refuses a new column whose name is too long or already taken, and otherwise hands back the
 * listing the name was checked against, so a caller that needs the table's columns does not read
 * them again.
 */
#include "api/tables/column_name_check.h"

#include <utility>

#include "lib/base/strings.h"
#include "metastore/computed_column_repo.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

Result<std::vector<metastore::MetaColumn>> LoadColumnsAndCheckName(const http::Request& req,
                                                                   const metastore::MetaRepo& meta,
                                                                   std::string_view table_id,
                                                                   std::string_view name) {
  // The length check comes first, so an overlong name is refused without a metadata read.
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));
  auto columns = meta.ListColumnsForTable(req.ctx, table_id);
  if (!columns.ok()) {
    return wire::Fail(wire::kListColumnsFailed, "list columns: " + columns.status().message());
  }
  if (metastore::NameTaken(*columns, name)) {
    return wire::Fail(wire::kAlreadyExists, "column " + Quote(name) + " already exists");
  }
  return std::move(*columns);
}

}  // namespace oxvane::handlers
