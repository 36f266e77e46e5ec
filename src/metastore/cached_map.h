#pragma once

// Metadata kept in memory between requests and never older than the last
// acknowledged change (metastore/meta_cache.h holds the caches).
//
// Every kind of metadata has a version: the sum of the commit counters
// (sql::SqliteChangeLog) of the metadata tables it is read from. Any commit
// to one of them, whatever statement made it (a repository's write, a sync,
// a migration, a raw statement), grows the version before the writer's call
// returns; a cache holds values read at one version and is emptied the first
// time a reader finds the version moved on. A reader takes the version before
// it reads, so a value read while a commit landed is never kept as newer than
// it is. Commits of other processes to the metadata file are not seen.
//
// Each cache is bounded by a byte figure (an estimate of what its values
// hold); reaching it empties the cache. Absent values are never kept, so
// guessing keys fills nothing. Thread-safe.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/stored_enum.h"
#include "lib/sql/sql.h"
#include "lib/sql/sqlite_change_log.h"
#include "schema/ui_type.h"

namespace oxvane::metastore {

enum class MetaKind {
  kTokens,       // api_tokens and their owners (users)
  kTables,       // meta_tables, meta_columns and every definition of a computed column
  kSources,      // data_sources
  kPermissions,  // table_permissions, group_table_permissions, user_groups, groups, users
};

// The versions of the kinds of one metadata database.
class MetaVersions {
 public:
  // Null when `db` is not an SQLite file (nothing is then cached).
  static std::shared_ptr<const MetaVersions> Of(sql::Db& db);

  explicit MetaVersions(std::shared_ptr<sql::SqliteChangeLog> log);

  // Grows with every commit that changed what `kind` is read from.
  uint64_t Current(MetaKind kind) const;

 private:
  std::shared_ptr<sql::SqliteChangeLog> log_;
  std::vector<const sql::SqliteChangeLog::Counter*> counters_[4];
};

// Values by text key, read at one version of one kind (see above).
template <typename V>
class CachedMap {
 public:
  using Weigh = size_t (*)(const V&);

  // `versions` null: nothing is kept, every Get loads.
  CachedMap(std::shared_ptr<const MetaVersions> versions, MetaKind kind, size_t max_bytes,
            Weigh weigh)
      : versions_(std::move(versions)), kind_(kind), max_bytes_(max_bytes), weigh_(weigh) {}

  // The value of `key`: kept, or loaded by `load` (returning
  // Result<std::optional<V>>). A null pointer when `load` finds none; load
  // errors are returned and nothing is kept.
  template <typename Load>
  Result<std::shared_ptr<const V>> Get(std::string_view key, Load&& load) const {
    const uint64_t version = versions_ ? versions_->Current(kind_) : 0;
    if (versions_) {
      std::shared_lock lock(mu_);
      if (version == version_) {
        if (auto it = values_.find(key); it != values_.end()) return it->second;
      }
    }
    Result<std::optional<V>> loaded = load();
    if (!loaded.ok()) return loaded.status();
    if (!*loaded) return std::shared_ptr<const V>();
    auto value = std::make_shared<const V>(std::move(**loaded));
    if (versions_) Keep(key, version, value);
    return value;
  }

  // Bytes the values kept now are estimated at.
  size_t Bytes() const {
    std::shared_lock lock(mu_);
    return bytes_;
  }

 private:
  void Keep(std::string_view key, uint64_t version, const std::shared_ptr<const V>& value) const {
    const size_t weight = weigh_(*value) + key.size() + kEntryBytes;
    std::unique_lock lock(mu_);
    if (version != version_) {
      // Read at an older version than the cache's, or the version moved on
      // since this read began: the value may be stale, keep nothing.
      if (version < version_ || versions_->Current(kind_) != version) return;
      values_.clear();
      bytes_ = 0;
      version_ = version;
    }
    if (weight > max_bytes_) return;
    if (bytes_ + weight > max_bytes_) {
      values_.clear();
      bytes_ = 0;
    }
    if (values_.insert_or_assign(std::string(key), value).second) bytes_ += weight;
  }

  // What a map entry costs besides its key and value.
  static constexpr size_t kEntryBytes = 96;

  std::shared_ptr<const MetaVersions> versions_;
  MetaKind kind_;
  size_t max_bytes_;
  Weigh weigh_;
  mutable std::shared_mutex mu_;
  mutable std::map<std::string, std::shared_ptr<const V>, std::less<>> values_;  // guarded by mu_
  mutable uint64_t version_ = 0;                                                 // guarded by mu_
  mutable size_t bytes_ = 0;                                                     // guarded by mu_
};

// The estimate of what a text costs in a kept value.
inline size_t TextBytes(const std::string& s) { return sizeof(std::string) + s.capacity(); }
inline size_t TextBytes(const std::optional<std::string>& s) {
  return s ? TextBytes(*s) : sizeof(s);
}
inline size_t TextBytes(const schema::ColumnUIType& t) {
  return sizeof(t) + (t.type() == schema::UIType::kOther ? t.text().size() : 0);
}
// A stored closed-vocabulary value costs its text only when it names no value.
template <typename Enum, const auto& kNames>
size_t TextBytes(const StoredEnum<Enum, kNames>& s) {
  return sizeof(s) + (s.value() ? 0 : s.text().size());
}

}  // namespace oxvane::metastore
