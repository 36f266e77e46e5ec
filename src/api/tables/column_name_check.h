#pragma once

// The name check every endpoint that adds a column to a table runs first.

#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/meta_repo.h"

namespace oxvane::handlers {

// The table's columns for a new column `name`: 400 `invalid_field` for a name
// longer than wire::kMaxNameChars, 409 `already_exists` when a column answers
// to the name (as its column name or its effective name), 500
// `list_columns_failed` when the listing fails.
Result<std::vector<metastore::MetaColumn>> LoadColumnsAndCheckName(const http::Request& req,
                                                                   const metastore::MetaRepo& meta,
                                                                   std::string_view table_id,
                                                                   std::string_view name);

}  // namespace oxvane::handlers
