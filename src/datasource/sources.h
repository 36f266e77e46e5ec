#pragma once

// Reaching a user database from the metadata store: the record of a data
// source, its pool (opened with the decrypted password on first use) and the
// SQL dialect of its type. Every route, script and background task that reads
// or writes a user database starts here.

#include <memory>
#include <string>
#include <string_view>

#include "datasource/manager.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/datasource_repo.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"

namespace oxvane::datasource {

// A catalogue table whose data source record is gone.
inline const ErrorKind kErrTableSourceMissing{"table references a missing data source"};

// The step at which loading or opening a data source failed. The causes keep
// their own kinds (a storage failure stays one), so callers choose their
// answer by the step and still see the cause.
enum class OpenStep {
  kLookup,   // the metadata store could not answer
  kMissing,  // no such record (metastore::kErrDataSourceNotFound or kErrTableSourceMissing)
  kPool,     // decrypting the password or connecting
  kDialect,  // a stored type without a dialect
};

// The step of a failed LoadDataSource (open_pool.h): kMissing or kLookup.
OpenStep LoadFailureStep(const Status& st);

// An opened data source. The pool is borrowed from the manager: never close it.
struct OpenedSource {
  // The record as the repository keeps it (never null): shared, not copied.
  std::shared_ptr<const metastore::DataSource> ds;
  std::shared_ptr<sql::Db> pool;
  query::Dialect dialect;
};

// Stateless over the references it holds (they must outlive it); safe from
// any thread. Each call below sets `*failed` (when given) on failure only.
class Sources {
 public:
  struct Deps {
    metastore::DataSourceRepo& data_sources;
    Manager& manager;
    std::string enc_key;  // the 32-byte instance key
  };

  explicit Sources(Deps deps);

  // The record `id`. Errors: metastore::kErrDataSourceNotFound ("data source
  // not found", kMissing); "lookup data source: ..." (kLookup).
  Result<metastore::DataSource> Load(const Context& ctx, std::string_view id,
                                     OpenStep* failed = nullptr) const;
  // The pool of a loaded record. Errors: "decrypt password: ...", "connect:
  // ..." (the kind sql::kErrConnFailed survives the wrapping).
  Result<std::shared_ptr<sql::Db>> Pool(const Context& ctx, const metastore::DataSource& ds) const;
  // Pool and dialect of a loaded record: kPool, then kDialect ("unknown
  // db_type ...").
  Result<OpenedSource> Open(const Context& ctx, metastore::DataSource ds,
                            OpenStep* failed = nullptr) const;
  Result<OpenedSource> Open(const Context& ctx, std::shared_ptr<const metastore::DataSource> ds,
                            OpenStep* failed = nullptr) const;
  // The data source `id`, opened: the errors of Load, then of Open.
  Result<OpenedSource> Open(const Context& ctx, std::string_view id,
                            OpenStep* failed = nullptr) const;
  // The data source of a catalogue table, opened. A missing record is
  // kErrTableSourceMissing; otherwise the errors of Open.
  Result<OpenedSource> OpenForTable(const Context& ctx, const metastore::MetaTable& table,
                                    OpenStep* failed = nullptr) const;

 private:
  Result<std::shared_ptr<const metastore::DataSource>> LoadShared(const Context& ctx,
                                                                  std::string_view id,
                                                                  OpenStep* failed) const;

  Deps d_;
};

}  // namespace oxvane::datasource
