#pragma once

// Running free SQL of the editor and the SQL import: the one-statement rule,
// reading a capped number of rows, each value in the records' form
// (query::JsonValueOf: binary values as "\\x" hex text, non-finite floats as
// "NaN", "Infinity" and "-Infinity").

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/json.h"
#include "lib/sql/sql.h"

namespace oxvane::handlers {

struct SingleStatement {
  std::string sql;  // trimmed, one final ";" dropped
  bool single = false;
};

// The editor's rule: trim, drop one final ";", trim again; the text is one
// statement when no ";" is left anywhere (also inside literals or comments).
SingleStatement SplitSingleStatement(std::string_view text);

struct CappedRows {
  std::vector<std::string> columns;  // result order, duplicates kept
  std::vector<json::Value> rows;     // objects keyed by column name (the later wins)
  bool truncated = false;            // a row beyond the cap existed
};

// Runs `statement` and keeps at most `max_rows` rows; one more row is fetched
// to decide `truncated`, then reading stops. Errors: the driver's, unchanged.
Result<CappedRows> QueryRowsCapped(const Context& ctx, sql::Executor& exec,
                                   std::string_view statement, size_t max_rows);

}  // namespace oxvane::handlers
