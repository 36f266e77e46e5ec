#pragma once

// What a request reads from the metadata store before it touches a user's
// database, kept between requests (see metastore/cached_map.h for how a kept
// value is never older than the last acknowledged change): API tokens with
// their owners by digest, data-source records by ID and permission decisions
// by user and table. A table's model is kept by records::TableModels.
//
// The repositories that read these take the cache when they are built; one
// built without it reads the store every time. Declared bounds: 4 MiB of
// tokens, 1 MiB of data sources, 2 MiB of decisions.

#include <memory>
#include <string>

#include "lib/sql/sql.h"
#include "metastore/api_token_repo.h"
#include "metastore/cached_map.h"
#include "metastore/datasource_repo.h"

namespace oxvane::metastore {

struct MetaCache {
  static constexpr size_t kTokenBytes = 4 << 20;
  static constexpr size_t kSourceBytes = 1 << 20;
  static constexpr size_t kPermissionBytes = 2 << 20;

  // The caches over `db`, the metadata database; they keep nothing when it is
  // not an SQLite file.
  static std::shared_ptr<MetaCache> For(sql::Db& db);

  explicit MetaCache(std::shared_ptr<const MetaVersions> versions);

  std::shared_ptr<const MetaVersions> versions;
  CachedMap<TokenWithOwner> tokens;
  CachedMap<DataSource> sources;
  CachedMap<std::string> permissions;  // key: user ID, "\n", table ID
};

}  // namespace oxvane::metastore
