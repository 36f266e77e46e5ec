#pragma once

// The counters of auto-number columns, one per column.
//
// Fields marked "joined" are filled by the listings from the columns the
// definition names and are ignored by every write. Lists come in no defined
// order unless stated. Updates of a definition that does not exist fail with
// kErrColumnNotFound (unwrapped); other failures are wrapped with a prefix
// naming the step. Holds only the shared database handle: safe for concurrent
// use.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"

namespace oxvane::metastore {

// The insert of AutoNumberDefRepo::Create, on the caller's connection or
// transaction.
Status InsertAutoNumberDef(sql::Executor& ex, const Context& ctx, std::string_view id,
                           std::string_view column_id, int64_t next_value,
                           std::string_view created_at);

class AutoNumberDefRepo {
 public:
  explicit AutoNumberDefRepo(std::shared_ptr<sql::Db> db) : db_(std::move(db)) {}
  Status Create(const Context& ctx, std::string_view id, std::string_view column_id,
                int64_t next_value, std::string_view created_at) const;
  // Returns the column's next number and raises the counter by one, in one
  // statement, so concurrent claims never share a number. A column without a
  // counter gives kErrColumnNotFound.
  Result<int64_t> ClaimNext(const Context& ctx, std::string_view column_id) const;

 private:
  std::shared_ptr<sql::Db> db_;
};

}  // namespace oxvane::metastore
