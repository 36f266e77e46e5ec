#include "metastore/group_repo.h"

#include <unordered_set>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

Group ScanGroup(const sql::Row& row) {
  return Group{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]), sql::AsText(row[3])};
}

Result<std::optional<Group>> QueryGroup(sql::Db& db, const Context& ctx, std::string_view where,
                                        std::string_view arg, std::string_view prefix) {
  std::string q =
      fmt::format("SELECT id, name, created_at, updated_at FROM groups WHERE {}", where);
  return FindRow<Group>(db, ctx, q, {sql::Text(arg)}, 4, prefix, ScanGroup);
}

// Both override tables share one shape: (id, <owner>_id, meta_table_id,
// permission, created_at, updated_at) with a unique (<owner>_id, meta_table_id).
struct OverrideTable {
  std::string_view table;
  std::string_view owner_column;
};
constexpr OverrideTable kUserOverrides{"table_permissions", "user_id"};
constexpr OverrideTable kGroupOverrides{"group_table_permissions", "group_id"};

template <typename T>
T ScanOverride(const sql::Row& row) {
  return T{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
           sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5])};
}

// The overrides of one owner; `and_table` narrows them to one table.
std::string OverrideSelect(const OverrideTable& t, bool and_table) {
  return fmt::format(
      "SELECT id, {0}, meta_table_id, permission, created_at, updated_at FROM {1} WHERE {0} = ?{2}",
      t.owner_column, t.table, and_table ? " AND meta_table_id = ?" : "");
}

template <typename T>
Result<std::optional<T>> GetOverride(sql::Db& db, const Context& ctx, const OverrideTable& t,
                                     std::string_view owner_id, std::string_view table_id,
                                     std::string_view prefix) {
  return FindRow<T>(db, ctx, OverrideSelect(t, true), {sql::Text(owner_id), sql::Text(table_id)}, 6,
                    prefix, ScanOverride<T>);
}

template <typename T>
Result<std::vector<T>> ListOverrides(sql::Db& db, const Context& ctx, const OverrideTable& t,
                                     std::string_view owner_id, std::string_view list_prefix,
                                     std::string_view scan_prefix) {
  return ListRows<T>(db, ctx, OverrideSelect(t, false), {sql::Text(owner_id)}, 6, list_prefix,
                     scan_prefix, ScanOverride<T>);
}

Status SetOverride(sql::Db& db, const Context& ctx, const OverrideTable& t, std::string_view id,
                   std::string_view owner_id, std::string_view table_id,
                   std::string_view permission, std::string_view at, std::string_view prefix) {
  std::string q = fmt::format(
      "INSERT INTO {1} (id, {0}, meta_table_id, permission, created_at, updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?) "
      "ON CONFLICT ({0}, meta_table_id) DO UPDATE SET "
      "permission = excluded.permission, updated_at = excluded.updated_at",
      t.owner_column, t.table);
  return db
      .Exec(ctx, q,
            {sql::Text(id), sql::Text(owner_id), sql::Text(table_id), sql::Text(permission),
             sql::Text(at), sql::Text(at)})
      .Wrap(prefix);
}

Status DeleteOverride(sql::Db& db, const Context& ctx, const OverrideTable& t,
                      std::string_view owner_id, std::string_view table_id,
                      std::string_view prefix) {
  std::string q =
      fmt::format("DELETE FROM {} WHERE {} = ? AND meta_table_id = ?", t.table, t.owner_column);
  return db.Exec(ctx, q, {sql::Text(owner_id), sql::Text(table_id)}).Wrap(prefix);
}

Status DeleteAllOverrides(sql::Db& db, const Context& ctx, const OverrideTable& t,
                          std::string_view owner_id, std::string_view prefix) {
  std::string q = fmt::format("DELETE FROM {} WHERE {} = ?", t.table, t.owner_column);
  return db.Exec(ctx, q, {sql::Text(owner_id)}).Wrap(prefix);
}

std::string ScanText(const sql::Row& row) { return sql::AsText(row[0]); }

}  // namespace

// ---- GroupRepo ----

Status GroupRepo::Create(const Context& ctx, std::string_view id, std::string_view name,
                         std::string_view created_at, std::string_view updated_at) {
  return db_
      ->Exec(ctx, "INSERT INTO groups (id, name, created_at, updated_at) VALUES (?, ?, ?, ?)",
             {sql::Text(id), sql::Text(name), sql::Text(created_at), sql::Text(updated_at)})
      .Wrap("insert group");
}

Result<std::optional<Group>> GroupRepo::GetByID(const Context& ctx, std::string_view id) {
  return QueryGroup(*db_, ctx, "id = ?", id, "get group by id");
}

Result<std::optional<Group>> GroupRepo::GetByName(const Context& ctx, std::string_view name) {
  return QueryGroup(*db_, ctx, "name = ?", name, "get group by name");
}

Result<std::vector<GroupSummary>> GroupRepo::ListAll(const Context& ctx) {
  return ListRows<GroupSummary>(*db_, ctx,
                                "SELECT g.id, g.name, g.created_at, g.updated_at, COUNT(ug.id) "
                                "FROM groups g LEFT JOIN user_groups ug ON ug.group_id = g.id "
                                "GROUP BY g.id, g.name, g.created_at, g.updated_at "
                                "ORDER BY g.created_at DESC",
                                {}, 5, "list groups", "scan group summary",
                                [](const sql::Row& row) {
                                  GroupSummary s;
                                  static_cast<Group&>(s) = ScanGroup(row);
                                  s.member_count = sql::AsInt(row[4]);
                                  return s;
                                });
}

Status GroupRepo::Update(const Context& ctx, std::string_view id, std::string_view name,
                         std::string_view updated_at) {
  return ExecByKey(*db_, ctx, "UPDATE groups SET name = ?, updated_at = ? WHERE id = ?",
                   {sql::Text(name), sql::Text(updated_at), sql::Text(id)}, "update group",
                   kErrGroupNotFound);
}

Status GroupRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM groups WHERE id = ?", {sql::Text(id)}, "delete group",
                   kErrGroupNotFound);
}

Result<std::vector<User>> GroupRepo::ListMembers(const Context& ctx, std::string_view group_id) {
  return ListRows<User>(
      *db_, ctx,
      "SELECT u.id, u.email, u.password_hash, u.role, u.created_at, u.updated_at "
      "FROM user_groups ug JOIN users u ON u.id = ug.user_id "
      "WHERE ug.group_id = ? ORDER BY u.email ASC",
      {sql::Text(group_id)}, 6, "list group members", "scan group member", [](const sql::Row& row) {
        return User{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]),
                    sql::AsText(row[3]), sql::AsText(row[4]), sql::AsText(row[5])};
      });
}

Status GroupRepo::SetMembers(const Context& ctx, std::string_view group_id,
                             const std::vector<std::string>& user_ids,
                             std::string_view created_at) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR_WRAP(
      tx->Exec(ctx, "DELETE FROM user_groups WHERE group_id = ?", {sql::Text(group_id)}).status(),
      "clear group members");
  for (const std::string& user_id : user_ids) {
    OX_RETURN_IF_ERROR_WRAP(
        tx->Exec(ctx,
                 "INSERT INTO user_groups (id, user_id, group_id, created_at) "
                 "VALUES (?, ?, ?, ?)",
                 {NewUUID(), user_id, sql::Text(group_id), sql::Text(created_at)})
            .status(),
        "add group member");
  }
  return tx->Commit();
}

Status GroupRepo::RemoveAllMembers(const Context& ctx, std::string_view group_id) {
  return db_->Exec(ctx, "DELETE FROM user_groups WHERE group_id = ?", {sql::Text(group_id)})
      .Wrap("remove all group members");
}

Status GroupRepo::DeleteAllForUser(const Context& ctx, std::string_view user_id) {
  return db_->Exec(ctx, "DELETE FROM user_groups WHERE user_id = ?", {sql::Text(user_id)})
      .Wrap("delete group memberships for user");
}

Result<std::vector<Group>> GroupRepo::ListGroupsForUser(const Context& ctx,
                                                        std::string_view user_id) {
  return ListRows<Group>(*db_, ctx,
                         "SELECT g.id, g.name, g.created_at, g.updated_at "
                         "FROM user_groups ug JOIN groups g ON g.id = ug.group_id "
                         "WHERE ug.user_id = ? ORDER BY g.name ASC",
                         {sql::Text(user_id)}, 4, "list groups for user", "scan group", ScanGroup);
}

// ---- GroupTablePermissionRepo ----

Result<std::optional<GroupTablePermission>> GroupTablePermissionRepo::Get(
    const Context& ctx, std::string_view group_id, std::string_view table_id) {
  return GetOverride<GroupTablePermission>(*db_, ctx, kGroupOverrides, group_id, table_id,
                                           "get group table permission");
}

Result<std::vector<GroupTablePermission>> GroupTablePermissionRepo::ListForGroup(
    const Context& ctx, std::string_view group_id) {
  return ListOverrides<GroupTablePermission>(*db_, ctx, kGroupOverrides, group_id,
                                             "list group table permissions",
                                             "scan group table permission");
}

Status GroupTablePermissionRepo::Set(const Context& ctx, std::string_view id,
                                     std::string_view group_id, std::string_view table_id,
                                     std::string_view permission, std::string_view at) {
  return SetOverride(*db_, ctx, kGroupOverrides, id, group_id, table_id, permission, at,
                     "set group table permission");
}

Status GroupTablePermissionRepo::Delete(const Context& ctx, std::string_view group_id,
                                        std::string_view table_id) {
  return DeleteOverride(*db_, ctx, kGroupOverrides, group_id, table_id,
                        "delete group table permission");
}

Status GroupTablePermissionRepo::DeleteAllForGroup(const Context& ctx, std::string_view group_id) {
  return DeleteAllOverrides(*db_, ctx, kGroupOverrides, group_id,
                            "delete group table permissions for group");
}

Result<std::optional<std::string>> GroupTablePermissionRepo::HighestForUser(
    const Context& ctx, std::string_view user_id, std::string_view table_id) {
  OX_ASSIGN_OR_RETURN(std::vector<std::string> levels,
                      ListRows<std::string>(
                          *db_, ctx,
                          "SELECT gtp.permission FROM user_groups ug "
                          "JOIN group_table_permissions gtp ON gtp.group_id = ug.group_id "
                          "WHERE ug.user_id = ? AND gtp.meta_table_id = ?",
                          {sql::Text(user_id), sql::Text(table_id)}, 1,
                          "highest group permission for user", "scan group permission", ScanText));
  std::optional<std::string> best;
  for (std::string& level : levels) {
    // A later level replaces the candidate only when it ranks strictly higher.
    if (!best || PermissionRank(level) > PermissionRank(*best)) best = std::move(level);
  }
  return best;
}

Result<std::vector<std::string>> GroupTablePermissionRepo::DeniedForUser(const Context& ctx,
                                                                         std::string_view user_id) {
  return ListRows<std::string>(
      *db_, ctx,
      "SELECT gtp.meta_table_id FROM user_groups ug "
      "JOIN group_table_permissions gtp ON gtp.group_id = ug.group_id "
      "WHERE ug.user_id = ? GROUP BY gtp.meta_table_id "
      "HAVING MAX(CASE gtp.permission WHEN 'write' THEN 2 WHEN 'read' THEN 1 ELSE 0 END) = 0",
      {sql::Text(user_id)}, 1, "list group-denied tables for user", "scan group-denied table",
      ScanText);
}

// ---- TablePermissionRepo ----

Result<std::optional<TablePermission>> TablePermissionRepo::Get(const Context& ctx,
                                                                std::string_view user_id,
                                                                std::string_view table_id) {
  return GetOverride<TablePermission>(*db_, ctx, kUserOverrides, user_id, table_id,
                                      "get table permission");
}

Result<std::vector<TablePermission>> TablePermissionRepo::ListForUser(const Context& ctx,
                                                                      std::string_view user_id) {
  return ListOverrides<TablePermission>(*db_, ctx, kUserOverrides, user_id,
                                        "list table permissions", "scan table permission");
}

Status TablePermissionRepo::Set(const Context& ctx, std::string_view id, std::string_view user_id,
                                std::string_view table_id, std::string_view permission,
                                std::string_view at) {
  return SetOverride(*db_, ctx, kUserOverrides, id, user_id, table_id, permission, at,
                     "set table permission");
}

Status TablePermissionRepo::Delete(const Context& ctx, std::string_view user_id,
                                   std::string_view table_id) {
  return DeleteOverride(*db_, ctx, kUserOverrides, user_id, table_id, "delete table permission");
}

Status TablePermissionRepo::DeleteAllForUser(const Context& ctx, std::string_view user_id) {
  return DeleteAllOverrides(*db_, ctx, kUserOverrides, user_id,
                            "delete table permissions for user");
}

// ---- resolution ----

Result<std::string> EffectivePermission(const Context& ctx, TablePermissionRepo& user_perms,
                                        GroupTablePermissionRepo& group_perms, const User& user,
                                        std::string_view table_id) {
  if (IsAdmin(user)) return std::string(kPermissionWrite);
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<TablePermission> own,
                           user_perms.Get(ctx, user.id, table_id), "resolve effective permission");
  // The user's own override wins in both directions, whatever it says.
  if (own) return std::move(own->permission);
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<std::string> group,
                           group_perms.HighestForUser(ctx, user.id, table_id),
                           "resolve effective group permission");
  if (group) return std::move(*group);
  return std::string(kPermissionRead);
}

Result<std::vector<std::string>> DeniedTableIDsForUser(const Context& ctx,
                                                       TablePermissionRepo& user_perms,
                                                       GroupTablePermissionRepo& group_perms,
                                                       std::string_view user_id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<std::string> group_denied,
                           group_perms.DeniedForUser(ctx, user_id), "resolve group-denied tables");
  std::unordered_set<std::string> denied(group_denied.begin(), group_denied.end());
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<TablePermission> own, user_perms.ListForUser(ctx, user_id),
                           "resolve user-denied tables");
  for (const TablePermission& p : own) {
    if (p.permission == kPermissionNone) {
      denied.insert(p.meta_table_id);
    } else {
      denied.erase(p.meta_table_id);
    }
  }
  return std::vector<std::string>(denied.begin(), denied.end());
}

}  // namespace oxvane::metastore
