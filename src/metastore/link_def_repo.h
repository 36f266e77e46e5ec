#pragma once

// The definitions of links columns: one row per link, serving the links column
// on each side.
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

// A many-to-many link through a junction table; serves the links column on
// each side.
struct LinkDef {
  std::string id{};
  std::string meta_table_a_id{};
  std::string meta_column_a_id{};
  std::string column_a_name{};  // joined
  std::string meta_table_b_id{};
  std::string meta_column_b_id{};
  std::string column_b_name{};  // joined
  std::string junction_meta_table_id{};
  std::string junction_column_a_name{};
  std::string junction_column_b_name{};
};

// The insert of LinkDefRepo::Create, on the caller's connection or
// transaction.
Status InsertLinkDef(sql::Executor& ex, const Context& ctx, const LinkDef& def);

class LinkDefRepo {
 public:
  // With `cache`, ListForTable answers from memory what it read since the
  // last change of the catalogue or its definitions.
  explicit LinkDefRepo(std::shared_ptr<sql::Db> db, std::shared_ptr<MetaCache> cache = nullptr)
      : db_(std::move(db)), cache_(std::move(cache)) {}
  Status Create(const Context& ctx, const LinkDef& def) const;
  // Links with the table on either side; a link of a table with itself once.
  Result<std::vector<LinkDef>> ListForTable(const Context& ctx, std::string_view table_id) const;
  // The link whose side A or side B column is the given column, or none.
  Result<std::optional<LinkDef>> FindByColumnID(const Context& ctx,
                                                std::string_view column_id) const;
  // Every table that serves as the junction table of some link.
  Result<std::set<std::string>> ListJunctionTableIDs(const Context& ctx) const;
  // The links whose junction table is the given table.
  Result<std::vector<LinkDef>> ListForJunctionTable(const Context& ctx,
                                                    std::string_view table_id) const;
  // No matching row is no failure.
  Status Delete(const Context& ctx, std::string_view id) const;

 private:
  // ListForTable without the cache.
  Result<std::vector<LinkDef>> ReadForTable(const Context& ctx, std::string_view table_id) const;

  std::shared_ptr<sql::Db> db_;
  std::shared_ptr<MetaCache> cache_;
};

}  // namespace oxvane::metastore
