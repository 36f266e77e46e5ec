#pragma once

// Per-user SQL snippets of a data source.
//
// The repository stores and returns what it is given: callers validate the
// input, choose IDs and times and encrypt every secret before calling. Each
// operation is one statement. Thread-safe: only the shared handle is held.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

inline const ErrorKind kErrSqlSnippetNotFound{"sql snippet not found"};

// Private to its owner: every read and change names the owner's user ID, and a
// snippet of another user behaves as a missing one.
struct SqlSnippet {
  std::string id;
  std::string data_source_id;
  std::string user_id;
  std::string name;
  std::string sql;
  std::string created_at;
  std::string updated_at;
};

class SqlSnippetRepo {
 public:
  explicit SqlSnippetRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const SqlSnippet& s);
  Result<std::optional<SqlSnippet>> Get(const Context& ctx, std::string_view id,
                                        std::string_view user_id);
  // The owner's snippets of one data source, most recently changed first.
  Result<std::vector<SqlSnippet>> List(const Context& ctx, std::string_view data_source_id,
                                       std::string_view user_id);
  // kErrSqlSnippetNotFound when the owner has no snippet with the ID.
  Status Update(const Context& ctx, std::string_view id, std::string_view user_id,
                std::string_view name, std::string_view sql_text, std::string_view updated_at);
  Status Delete(const Context& ctx, std::string_view id, std::string_view user_id);

 private:
  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
