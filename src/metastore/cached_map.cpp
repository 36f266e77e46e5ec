/*
 * Reduces the commit counters of several metadata tables to one number per kind of metadata, which
 * a cache compares to tell whether its values are still current. Of obtains the change log of a
 * database, the constructor looks up the counters once, and Current sums them on each call.
 */
#include "metastore/cached_map.h"

namespace oxvane::metastore {
namespace {

// The metadata tables each kind is read from. A table named here that no
// migration made yet simply never changes.
constexpr std::string_view kTokenTables[] = {"api_tokens", "users"};
constexpr std::string_view kTableTables[] = {
    "meta_tables",     "meta_columns",     "lookup_defs",        "rollup_defs",
    "formula_defs",    "link_defs",        "child_records_defs", "child_records_def_columns",
    "attachment_defs", "auto_number_defs", "meta_indexes"};
constexpr std::string_view kSourceTables[] = {"data_sources"};
// "users" is also in kTokenTables, so one commit there moves both versions.
constexpr std::string_view kPermissionTables[] = {"table_permissions", "group_table_permissions",
                                                  "user_groups", "groups", "users"};

}  // namespace

std::shared_ptr<const MetaVersions> MetaVersions::Of(sql::Db& db) {
  std::shared_ptr<sql::SqliteChangeLog> log = sql::SqliteChangeLog::Of(db);
  if (!log) return nullptr;
  return std::make_shared<const MetaVersions>(std::move(log));
}

MetaVersions::MetaVersions(std::shared_ptr<sql::SqliteChangeLog> log) : log_(std::move(log)) {
  auto add = [&](MetaKind kind, std::span<const std::string_view> tables) {
    auto& counters = counters_[static_cast<size_t>(kind)];
    // Part of every kind, so growth of the unnamed counter outdates all four at once.
    counters.push_back(&log_->Unnamed());
    for (std::string_view t : tables) counters.push_back(&log_->Table(t));
  };
  add(MetaKind::kTokens, kTokenTables);
  add(MetaKind::kTables, kTableTables);
  add(MetaKind::kSources, kSourceTables);
  add(MetaKind::kPermissions, kPermissionTables);
}

uint64_t MetaVersions::Current(MetaKind kind) const {
  uint64_t sum = 0;
  for (const auto* c : counters_[static_cast<size_t>(kind)]) {
    // Counters only grow, so no change can cancel another in the sum.
    sum += c->load(std::memory_order_acquire);
  }
  return sum;
}

}  // namespace oxvane::metastore
