/*
 * Reads and writes the groups and user_groups tables with bound parameters and turns the rows into
 * Group, GroupSummary and User values. Queries that return groups share one column list and one
 * positional scanner, so these two have to change together. Most writes are a single statement on
 * the shared handle; replacing a member list takes several and therefore runs in a transaction.
 */
#include "metastore/group_repo.h"

#include <unordered_set>

#include "lib/base/random.h"
#include "metastore/common.h"
#include "metastore/repo_sql.h"

namespace oxvane::metastore {
namespace {

// The order is the index order of ScanGroup, and kGroupWidth is the number of names. Each name
// carries the alias g, so a query using the list must call the groups table g.
constexpr std::string_view kGroupColumns = "g.id, g.name, g.created_at, g.updated_at, g.version";
constexpr size_t kGroupWidth = 5;

// Reads positions 0 to 4 and ignores what follows, which lets ListAll put its count after the
// group's columns.
Group ScanGroup(const sql::Row& row) {
  return Group{sql::AsText(row[0]), sql::AsText(row[1]), sql::AsText(row[2]), sql::AsText(row[3]),
               sql::AsInt(row[4])};
}

// `where` becomes part of the SQL text right after "g.", so it must be a fixed fragment with one
// placeholder, such as "id = ?". The looked-up value goes in only as the bound `arg`. No matching
// row gives an empty optional, not an error.
Result<std::optional<Group>> QueryGroup(sql::Db& db, const Context& ctx, std::string_view where,
                                        std::string_view arg, std::string_view prefix) {
  std::string q = fmt::format("SELECT {} FROM groups g WHERE g.{}", kGroupColumns, where);
  return FindRow<Group>(db, ctx, q, {sql::Text(arg)}, kGroupWidth, prefix, ScanGroup);
}

}  // namespace

// The insert leaves out version, so a new row starts at the column's default in the schema.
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

// The LEFT JOIN keeps groups without members, and COUNT(ug.id) skips the NULL such a group gets:
// it yields 0 where COUNT(*) would yield 1. Membership rows are counted without looking at users,
// so members "u3" and a deleted "ghost" count as 2 although ListMembers returns one user.
Result<std::vector<GroupSummary>> GroupRepo::ListAll(const Context& ctx) {
  return ListRows<GroupSummary>(
      *db_, ctx,
      fmt::format("SELECT {0}, COUNT(ug.id) "
                  "FROM groups g LEFT JOIN user_groups ug ON ug.group_id = g.id "
                  "GROUP BY {0} ORDER BY g.created_at DESC",
                  kGroupColumns),
      {}, kGroupWidth + 1, "list groups", "scan group summary", [](const sql::Row& row) {
        GroupSummary s;
        static_cast<Group&>(s) = ScanGroup(row);
        s.member_count = sql::AsInt(row[kGroupWidth]);
        return s;
      });
}

// The increment happens inside the statement, so two renames at the same time both count.
Status GroupRepo::Update(const Context& ctx, std::string_view id, std::string_view name,
                         std::string_view updated_at) {
  return ExecByKey(
      *db_, ctx, "UPDATE groups SET name = ?, updated_at = ?, version = version + 1 WHERE id = ?",
      {sql::Text(name), sql::Text(updated_at), sql::Text(id)}, "update group", kErrGroupNotFound);
}

Status GroupRepo::Delete(const Context& ctx, std::string_view id) {
  return ExecByKey(*db_, ctx, "DELETE FROM groups WHERE id = ?", {sql::Text(id)}, "delete group",
                   kErrGroupNotFound);
}

Result<std::vector<User>> GroupRepo::ListMembers(const Context& ctx, std::string_view group_id) {
  return ListRows<User>(
      *db_, ctx,
      fmt::format("SELECT {} FROM user_groups ug JOIN users u ON u.id = ug.user_id "
                  "WHERE ug.group_id = ? ORDER BY u.email ASC",
                  UserColumnsOf("u")),
      {sql::Text(group_id)}, 7, "list group members", "scan group member",
      [](const sql::Row& row) { return *ScanUserAt(row, 0); });
}

// The version update runs first because it also checks the group: if it matches no row, the call
// ends before any membership is touched. Each early return leaves the transaction uncommitted.
Status GroupRepo::SetMembers(const Context& ctx, std::string_view group_id,
                             const std::vector<std::string>& user_ids,
                             std::string_view created_at) {
  OX_ASSIGN_OR_RETURN(std::unique_ptr<sql::Tx> tx, BeginTx(*db_, ctx));
  OX_RETURN_IF_ERROR(ExecByKey(*tx, ctx, "UPDATE groups SET version = version + 1 WHERE id = ?",
                               {sql::Text(group_id)}, "count group version", kErrGroupNotFound));
  // The old rows must go before the inserts, since a user who stays in the group would otherwise
  // clash with their own earlier row.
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
  // With an empty `user_ids` the loop adds nothing, and the commit leaves the group without
  // members.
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

// The inner join leaves out memberships whose group row is gone.
Result<std::vector<Group>> GroupRepo::ListGroupsForUser(const Context& ctx,
                                                        std::string_view user_id) {
  return ListRows<Group>(*db_, ctx,
                         fmt::format("SELECT {} FROM user_groups ug JOIN groups g "
                                     "ON g.id = ug.group_id WHERE ug.user_id = ? "
                                     "ORDER BY g.name ASC",
                                     kGroupColumns),
                         {sql::Text(user_id)}, kGroupWidth, "list groups for user", "scan group",
                         ScanGroup);
}

}  // namespace oxvane::metastore
