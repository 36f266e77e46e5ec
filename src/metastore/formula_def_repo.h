#pragma once

// The definitions of formula columns: the expression and the columns it names,
// keyed by the column's ID.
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

struct MetaCache;

struct FormulaDef {
  std::string id{};
  std::string meta_column_id{};
  std::string column_name{};  // joined
  std::string expression{};
  std::vector<std::string> referenced_meta_column_ids{};
};

// The insert of FormulaDefRepo::Create, on the caller's connection or
// transaction.
Status InsertFormulaDef(sql::Executor& ex, const Context& ctx, const FormulaDef& def);

class FormulaDefRepo {
 public:
  // With `cache`, ListForTable answers from memory what it read since the
  // last change of the catalogue or its definitions.
  explicit FormulaDefRepo(std::shared_ptr<sql::Db> db, std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  Status Create(const Context& ctx, const FormulaDef& def) const;
  Status UpdateExpression(const Context& ctx, std::string_view column_id,
                          std::string_view expression,
                          std::span<const std::string> referenced_column_ids) const;
  Result<std::vector<FormulaDef>> ListForTable(const Context& ctx, std::string_view table_id) const;

 private:
  // ListForTable without the cache.
  Result<std::vector<FormulaDef>> ReadForTable(const Context& ctx, std::string_view table_id) const;

  std::shared_ptr<sql::Db> db_;
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
