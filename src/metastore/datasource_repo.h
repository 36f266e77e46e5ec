#pragma once

// Connection records of user databases.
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
#include "lib/base/stored_enum.h"
#include "lib/sql/db_type.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

struct MetaCache;

inline const ErrorKind kErrDataSourceNotFound{"data source not found"};

// A data source's kind of database as stored: the type, or the stored text
// that names none (the pool manager refuses to open such a source, naming it).
using StoredDbType = StoredEnum<sql::DbType, sql::kDbTypeNames>;

struct DataSource {
  std::string id;
  std::string name;
  StoredDbType db_type;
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

// The schema a new table of `ds` goes to when none is named: "public" on
// PostgreSQL, the database on MySQL and MariaDB, "main" on SQLite; empty for
// an unknown type.
std::string DefaultSchema(const DataSource& ds);

class DataSourceRepo {
 public:
  // With `cache`, Get answers from memory what it read since the last change
  // of data sources.
  explicit DataSourceRepo(std::shared_ptr<sql::Db> db, std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}

  // Writes every column but last_introspected_at, which stays NULL.
  Status Create(const Context& ctx, const DataSource& ds);
  // A stored NULL in a column other than last_introspected_at fails the read.
  Result<std::optional<DataSource>> Get(const Context& ctx, std::string_view id);
  // The same, null for none; with the cache, the kept record itself, shared
  // (it is never changed: a change of data sources makes the next call read
  // afresh).
  Result<std::shared_ptr<const DataSource>> Find(const Context& ctx, std::string_view id);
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
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
