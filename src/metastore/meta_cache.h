#pragma once

// What a request reads from the metadata store before it touches a user's
// database, kept between requests (see metastore/cached_map.h for how a kept
// value is never older than the last acknowledged change): API tokens with
// their owners by digest, data-source records by ID, permission decisions by
// user and table, and a table's definitions of computed columns by table ID.
// A table's model is kept by records::TableModels.
//
// The repositories that read these take the cache when they are built; one
// built without it reads the store every time. Declared bounds: 4 MiB of
// tokens, 1 MiB of data sources, 2 MiB of decisions, 2 MiB of each of the six
// kinds of definition.

#include <memory>
#include <string>

#include "lib/sql/sql.h"
#include "metastore/api_token_repo.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/cached_map.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/datasource_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/permission_level.h"
#include "metastore/rollup_def_repo.h"

namespace oxvane::metastore {

struct MetaCache {
  static constexpr size_t kTokenBytes = 4 << 20;
  static constexpr size_t kSourceBytes = 1 << 20;
  static constexpr size_t kPermissionBytes = 2 << 20;
  static constexpr size_t kDefinitionBytes = 2 << 20;  // each kind

  // The caches over `db`, the metadata database; they keep nothing when it is
  // not an SQLite file.
  static std::shared_ptr<MetaCache> For(sql::Db& db);

  explicit MetaCache(std::shared_ptr<const MetaVersions> versions);

  std::shared_ptr<const MetaVersions> versions;
  CachedMap<TokenWithOwner> tokens;
  CachedMap<DataSource> sources;
  CachedMap<PermissionLevel> permissions;  // key: user ID, "\n", table ID
  // The definitions of one table, by its ID.
  CachedMap<std::vector<LookupDef>> lookups;
  CachedMap<std::vector<RollupDef>> rollups;
  CachedMap<std::vector<FormulaDef>> formulas;
  CachedMap<std::vector<LinkDef>> links;
  CachedMap<std::vector<ChildRecordsDef>> child_records;
  CachedMap<std::vector<AttachmentDef>> attachments;
};

// What `read` (returning Result<std::optional<T>>) finds for `key`: kept in
// `map`, or read and kept (an absent value is read again each time); `map`
// null: read.
template <typename T, typename Read>
Result<std::optional<T>> FindKept(const CachedMap<T>* map, std::string_view key, Read&& read) {
  if (map == nullptr) return read();
  OX_ASSIGN_OR_RETURN(std::shared_ptr<const T> kept, map->Get(key, read));
  if (!kept) return std::optional<T>();
  return std::optional<T>(*kept);
}

// The same as the kept value itself, shared with the cache instead of copied
// (null: none); `map` null: read into a value of its own.
template <typename T, typename Read>
Result<std::shared_ptr<const T>> FindShared(const CachedMap<T>* map, std::string_view key,
                                            Read&& read) {
  if (map != nullptr) return map->Get(key, read);
  OX_ASSIGN_OR_RETURN(std::optional<T> found, read());
  if (!found) return std::shared_ptr<const T>();
  return std::shared_ptr<const T>(std::make_shared<const T>(std::move(*found)));
}

// What `read` (returning Result<std::vector<T>>) gives for `key`: kept in
// `map`, or read and kept; `map` null: read.
template <typename T, typename Read>
Result<std::vector<T>> ListKept(const CachedMap<std::vector<T>>* map, std::string_view key,
                                Read&& read) {
  if (map == nullptr) return read();
  auto load = [&]() -> Result<std::optional<std::vector<T>>> {
    Result<std::vector<T>> list = read();
    if (!list.ok()) return list.status();
    return std::optional<std::vector<T>>(std::move(*list));
  };
  OX_ASSIGN_OR_RETURN(std::shared_ptr<const std::vector<T>> kept, map->Get(key, load));
  return *kept;
}

}  // namespace oxvane::metastore
