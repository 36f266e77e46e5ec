// Feeds arbitrary bytes to the SQL statement splitter of each dialect. The
// first byte picks the dialect and a chunk size; splitting in chunks must give
// the statements of splitting at once, and no statement may be empty or
// carry surrounding white space.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "lib/base/strings.h"
#include "sqlimport/sqlimport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxvane;
  if (size == 0) return 0;
  const sql::DbType dbs[4] = {sql::DbType::kMySQL, sql::DbType::kPostgres, sql::DbType::kSQLite,
                              sql::DbType::kMariaDB};
  const sql::DbType db = dbs[data[0] % 4];
  size_t step = 1 + (data[0] >> 2) % 9;
  std::string_view script(reinterpret_cast<const char*>(data) + 1, size - 1);

  auto whole = sqlimport::SplitStatements(script, db);
  std::vector<sqlimport::Statement> streamed;
  sqlimport::Splitter s(db, [&](sqlimport::Statement&& st) { streamed.push_back(std::move(st)); });
  for (size_t i = 0; i < script.size(); i += step) s.Feed(script.substr(i, step));
  s.Finish();
  if (whole.size() != streamed.size()) abort();
  for (size_t i = 0; i < whole.size(); ++i) {
    const auto& st = whole[i];
    if (st.sql != streamed[i].sql || st.kind != streamed[i].kind) abort();
    if (st.sql.empty() || TrimSpace(st.sql).size() != st.sql.size()) abort();
    if (sqlimport::Classify(st.sql).kind != st.kind) abort();
    std::string p = sqlimport::PreviewText(st.sql, 200);
    if (IsValidUTF8(st.sql) && !IsValidUTF8(p)) abort();
  }
  return 0;
}
