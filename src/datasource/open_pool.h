#pragma once

// The pool of a stored data source, for every caller that reaches a user
// database from its metadata record (record routes, scripts, documents).

#include <memory>
#include <string_view>

#include "datasource/manager.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "metastore/datasource_repo.h"

namespace oxvane::datasource {

// The pool of `ds`, opened with its decrypted password on first use; the
// caller borrows it and never closes it. Errors: "decrypt password: ...",
// "connect: ..." (the kind sql::kErrConnFailed survives the wrapping).
Result<std::shared_ptr<sql::Db>> OpenPool(const Context& ctx, Manager& manager,
                                          std::string_view enc_key,
                                          const metastore::DataSource& ds);

}  // namespace oxvane::datasource
