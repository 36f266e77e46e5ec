/*
 * Sets up the in-memory caches of metadata and gives each a function that estimates how many bytes
 * an entry takes. Those estimates are what the byte bound of a cache is measured against, so they
 * decide how many entries fit. All the caches share one versions object.
 */
#include "metastore/meta_cache.h"

#include <utility>

namespace oxvane::metastore {
namespace {

size_t UserBytes(const User& u) {
  return sizeof(User) + TextBytes(u.id) + TextBytes(u.email) + TextBytes(u.password_hash) +
         TextBytes(u.role) + TextBytes(u.created_at) + TextBytes(u.updated_at);
}

// The owner is counted only when there is one; a token without an owner is still an entry.
size_t TokenBytes(const TokenWithOwner& t) {
  const APIToken& k = t.token;
  return sizeof(TokenWithOwner) + TextBytes(k.id) + TextBytes(k.user_id) + TextBytes(k.name) +
         TextBytes(k.token_hash) + TextBytes(k.created_at) + TextBytes(k.last_used_at) +
         (t.owner ? UserBytes(*t.owner) : 0);
}

size_t SourceBytes(const DataSource& d) {
  return sizeof(DataSource) + TextBytes(d.id) + TextBytes(d.name) + TextBytes(d.db_type) +
         TextBytes(d.host) + TextBytes(d.database) + TextBytes(d.username) +
         TextBytes(d.encrypted_password) + TextBytes(d.ssl_mode) + TextBytes(d.file_path) +
         TextBytes(d.status) + TextBytes(d.last_introspected_at) + TextBytes(d.created_at) +
         TextBytes(d.updated_at);
}

size_t DecisionBytes(const PermissionLevel& level) { return sizeof(level); }

// A definition holds a few names and a little JSON; an estimate per entry
// rather than a walk through every kind's fields.
constexpr size_t kDefinitionTextBytes = 512;

// Two definitions count as the vector itself plus 2 * (sizeof(T) + 512). An empty list still
// counts as sizeof(defs).
template <typename T>
size_t DefinitionBytes(const std::vector<T>& defs) {
  return sizeof(defs) + defs.size() * (sizeof(T) + kDefinitionTextBytes);
}

}  // namespace

std::shared_ptr<MetaCache> MetaCache::For(sql::Db& db) {
  return std::make_shared<MetaCache>(MetaVersions::Of(db));
}

// The maps are built from the member and not from v, which has been moved from by then. This works
// because versions is declared first in the struct, and members are initialised in that order. The
// six definition maps share the kind kTables.
MetaCache::MetaCache(std::shared_ptr<const MetaVersions> v)
    : versions(std::move(v)),
      tokens(versions, MetaKind::kTokens, kTokenBytes, &TokenBytes),
      sources(versions, MetaKind::kSources, kSourceBytes, &SourceBytes),
      permissions(versions, MetaKind::kPermissions, kPermissionBytes, &DecisionBytes),
      lookups(versions, MetaKind::kTables, kDefinitionBytes, &DefinitionBytes<LookupDef>),
      rollups(versions, MetaKind::kTables, kDefinitionBytes, &DefinitionBytes<RollupDef>),
      formulas(versions, MetaKind::kTables, kDefinitionBytes, &DefinitionBytes<FormulaDef>),
      links(versions, MetaKind::kTables, kDefinitionBytes, &DefinitionBytes<LinkDef>),
      child_records(versions, MetaKind::kTables, kDefinitionBytes,
                    &DefinitionBytes<ChildRecordsDef>),
      attachments(versions, MetaKind::kTables, kDefinitionBytes, &DefinitionBytes<AttachmentDef>) {}

}  // namespace oxvane::metastore
