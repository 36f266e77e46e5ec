#include "api/datasources/sql_rows.h"

#include "query/json_value.h"

namespace oxvane::handlers {

namespace {

// Stops QueryEach once the row after the cap was seen.
const ErrorKind kEnoughRows{"enough rows"};

}  // namespace

Result<CappedRows> QueryRowsCapped(const Context& ctx, sql::Executor& exec,
                                   std::string_view statement, size_t max_rows) {
  CappedRows out;
  bool have_columns = false;
  Status s =
      exec.QueryEach(ctx, statement, {},
                     [&](const std::vector<std::string>& columns, const sql::Row& row) -> Status {
                       if (!have_columns) {
                         out.columns = columns;
                         have_columns = true;
                       }
                       if (out.rows.size() >= max_rows) {
                         out.truncated = true;
                         return Status::Of(kEnoughRows);
                       }
                       json::Object o;
                       for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
                         o[columns[i]] = query::JsonValueOf(row[i]);
                       }
                       out.rows.emplace_back(std::move(o));
                       return Status();
                     });
  if (!s.ok() && !s.Is(kEnoughRows)) return s;
  if (!have_columns) {
    // Streaming hands out column names with the rows only; a read without
    // rows is cheap to run once more for them.
    OX_ASSIGN_OR_RETURN(sql::ResultSet rs, exec.Query(ctx, statement));
    out.columns = std::move(rs.columns);
  }
  return out;
}

}  // namespace oxvane::handlers
