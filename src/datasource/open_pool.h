#pragma once

// The steps from a data source's ID to its pool, for every caller that reaches
// a user database from its metadata record. Sources bundles them with the
// dialect; the two stay here for the callers that have no Sources at hand.

#include <memory>
#include <string_view>

#include "datasource/manager.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/datasource_repo.h"

namespace oxvane::datasource {

// The data source `id` (never null; as the repository keeps it, shared). A
// missing record is metastore::kErrDataSourceNotFound (unwrapped, "data source
// not found"); a store failure "lookup data source: ...".
Result<std::shared_ptr<const metastore::DataSource>> LoadDataSource(const Context& ctx,
                                                                    metastore::DataSourceRepo& repo,
                                                                    std::string_view id);

// What identifies the stored settings of `ds` under `enc_key`: every field a
// pool is opened from, the sealed password as stored, and a digest of the key.
// Equal texts decrypt to the same settings, so a pool opened from one serves
// the other; the text holds no secret in the clear.
std::string StoredSettings(const metastore::DataSource& ds, std::string_view enc_key);

// The pool of `ds`, opened with its decrypted password on first use; the
// caller borrows it and never closes it. While the manager holds an open pool
// opened from the same stored settings, that pool is returned without
// decrypting; a record whose settings changed since gets a new pool. Errors:
// "decrypt password: ...", "connect: ..." (the kind sql::kErrConnFailed
// survives the wrapping).
Result<std::shared_ptr<sql::Db>> OpenPool(const Context& ctx, Manager& manager,
                                          std::string_view enc_key,
                                          const metastore::DataSource& ds);

}  // namespace oxvane::datasource
