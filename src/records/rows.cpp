#include "records/rows.h"

#include <algorithm>
#include <numeric>

#include "lib/json/json.h"
#include "query/json_value.h"

namespace oxvane::records {

Result<Records> QueryRows(const Context& ctx, sql::Executor& db, const query::Statement& stmt) {
  OX_ASSIGN_OR_RETURN(sql::ResultSet rs, db.Query(ctx, stmt.sql, stmt.args));
  Records out;
  out.reserve(rs.rows.size());
  for (const auto& row : rs.rows) {
    Record r;
    r.reserve(rs.columns.size());
    for (size_t i = 0; i < rs.columns.size() && i < row.size(); ++i) {
      r[rs.columns[i]] = query::JsonValueOf(row[i]);
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<Records> QueryRowsUpTo(const Context& ctx, sql::Executor& db, const query::Statement& stmt,
                              int64_t max_rows, size_t max_bytes, boost::json::storage_ptr storage,
                              size_t keys) {
  Records out;
  size_t bytes = 0;
  OX_RETURN_IF_ERROR(
      db.QueryEach(ctx, stmt.sql, stmt.args,
                   [&](const std::vector<std::string>& columns, const sql::Row& row) -> Status {
                     if (static_cast<int64_t>(out.size()) >= max_rows)
                       return Status::Of(kErrRowLimit);
                     Record r(storage);
                     r.reserve(std::max(columns.size(), keys));
                     for (size_t i = 0; i < columns.size() && i < row.size(); ++i) {
                       r[columns[i]] = query::JsonValueOf(row[i]);
                     }
                     bytes += json::ValueBytes(r, max_bytes);
                     if (bytes > max_bytes) return Status::Of(kErrByteLimit);
                     out.push_back(std::move(r));
                     return Status();
                   }));
  return out;
}

Result<int64_t> StreamRowsAsJSON(const Context& ctx, sql::Executor& db,
                                 const query::Statement& stmt,
                                 const std::vector<std::string>& names, std::string* out,
                                 size_t expected_rows) {
  // Result column indexes in the order their keys are written, and what goes
  // before each value, prepared once: the quoted key and its colon, after the
  // brace that opens the record or the comma after the value before.
  std::vector<size_t> order;
  std::vector<std::string> keys;
  int64_t n = 0;
  out->push_back('[');
  const size_t start = out->size();
  Status st = db.QueryCells(
      ctx, stmt.sql, stmt.args,
      [&](const std::vector<std::string>& columns, std::span<const sql::CellView> row) -> Status {
        if (n == 0) {
          size_t width = std::min(columns.size(), names.size());
          std::vector<size_t> idx(width);
          std::iota(idx.begin(), idx.end(), 0);
          std::stable_sort(idx.begin(), idx.end(),
                           [&](size_t a, size_t b) { return names[a] < names[b]; });
          for (size_t k = 0; k < idx.size(); ++k) {
            // Of equal names the later column wins.
            if (k + 1 < idx.size() && names[idx[k]] == names[idx[k + 1]]) continue;
            std::string key(order.empty() ? "{" : ",");
            order.push_back(idx[k]);
            json::AppendString(&key, names[idx[k]]);
            key.push_back(':');
            keys.push_back(std::move(key));
          }
        } else {
          out->push_back(',');
        }
        if (order.empty()) out->push_back('{');
        for (size_t k = 0; k < order.size(); ++k) {
          out->append(keys[k]);
          AppendRecordCell(out, row[order[k]]);
        }
        out->push_back('}');
        // Rows of one table are of much the same length; a longer one later
        // grows the text as before. Never more than kMaxReserve ahead: one
        // long first value must not book room for a thousand more.
        if (n == 0 && expected_rows > 1) {
          constexpr size_t kMaxReserve = size_t{1} << 20;
          const size_t row = out->size() - start + 1;
          out->reserve(out->size() +
                       std::min(kMaxReserve, row * (expected_rows - 1) + row / 4 + 2));
        }
        ++n;
        return Status();
      });
  OX_RETURN_IF_ERROR(st);
  out->push_back(']');
  return n;
}

}  // namespace oxvane::records
