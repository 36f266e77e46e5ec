#pragma once

// Connection records of user databases, connections to remote instances and
// per-user SQL snippets.
//
// The repositories store and return what they are given: callers validate the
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

inline const ErrorKind kErrDataSourceNotFound{"data source not found"};
inline const ErrorKind kErrSqlSnippetNotFound{"sql snippet not found"};

struct DataSource {
  std::string id;
  std::string name;
  std::string db_type;  // "postgres", "mysql", "mariadb" or "sqlite"
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string encrypted_password;  // output of Encrypt, never the clear password
  std::string ssl_mode;
  std::string file_path;  // SQLite sources
  std::string status;     // "pending", then "ready" after MarkSynced
  std::optional<std::string> last_introspected_at;
  std::string created_at;
  std::string updated_at;
};

struct RemoteConnection {
  std::string id;
  std::string name;
  std::string url;
  std::string token_encrypted;  // never returned to clients
  std::string token_prefix;     // first 8 bytes of the token in clear
  std::string created_at;
  std::string updated_at;
};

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

class DataSourceRepo {
 public:
  explicit DataSourceRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  // Writes every column but last_introspected_at, which stays NULL.
  Status Create(const Context& ctx, const DataSource& ds);
  // A stored NULL in a column other than last_introspected_at fails the read.
  Result<std::optional<DataSource>> Get(const Context& ctx, std::string_view id);
  // Newest first.
  Result<std::vector<DataSource>> List(const Context& ctx);
  // The row only (its catalogue is removed before, by the catalogue store);
  // kErrDataSourceNotFound when there is none.
  Status Delete(const Context& ctx, std::string_view id);
  // Status "ready" with the two times; an unknown ID changes nothing and is no error.
  Status MarkSynced(const Context& ctx, std::string_view id, std::string_view synced_at,
                    std::string_view updated_at);

 private:
  std::shared_ptr<sql::Db> db_;
};

class RemoteConnectionRepo {
 public:
  explicit RemoteConnectionRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}

  Status Create(const Context& ctx, const RemoteConnection& rc);
  Result<std::optional<RemoteConnection>> Get(const Context& ctx, std::string_view id);
  // By name, letters compared without regard to case.
  Result<std::vector<RemoteConnection>> List(const Context& ctx);
  // Rewrites name, URL, token and prefix and updated_at; created_at stays.
  // True when a row changed; a missing row is false, never an error.
  Result<bool> Update(const Context& ctx, const RemoteConnection& rc);
  // True when a row was deleted.
  Result<bool> Delete(const Context& ctx, std::string_view id);

 private:
  std::shared_ptr<sql::Db> db_;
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

inline DataSourceRepo NewDataSourceRepo(std::shared_ptr<sql::Db> db) {
  return DataSourceRepo(std::move(db));
}
inline RemoteConnectionRepo NewRemoteConnectionRepo(std::shared_ptr<sql::Db> db) {
  return RemoteConnectionRepo(std::move(db));
}
inline SqlSnippetRepo NewSqlSnippetRepo(std::shared_ptr<sql::Db> db) {
  return SqlSnippetRepo(std::move(db));
}

}  // namespace oxvane::metastore
