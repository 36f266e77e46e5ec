#include "api/datasources/sql_rows.h"

#include <variant>

#include "lib/base/time.h"

namespace oxvane::handlers {

namespace {

// Stops QueryEach once the row after the cap was seen.
const ErrorKind kEnoughRows{"enough rows"};

}  // namespace

json::Value SqlValueToJSON(const sql::Value& v) {
  return std::visit(
      [](const auto& x) -> json::Value {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, sql::Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, SystemTime>) {
          return json::Value(FormatRFC3339Nano(x));
        } else if constexpr (std::is_same_v<T, std::string>) {
          return json::Value(x);
        } else {
          return json::Value(x);
        }
      },
      v);
}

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
                         o[columns[i]] = SqlValueToJSON(row[i]);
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
