/*
 * Carries out the group administration requests on top of five repositories, with no transaction
 * spanning them. ReadGroupName, CheckNameFree and RequireGroup share one contract: on failure they
 * have already written the error answer and the caller just returns. Changes to members or
 * permissions finish by reading the store again through the code of the matching GET, so the
 * client sees what is stored rather than what it sent. Since earlier writes stay when a later one
 * fails, the order of the calls matters.
 */
#include "api/handlers/group_handler.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/handlers/auth_handler.h"
#include "api/handlers/table_permission_entries.h"
#include "auth/context.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/json/json.h"
#include "security/settings.h"

namespace oxvane::handlers {
namespace {

// Bodies are capped by the request's own limit (set by the body-limit
// middleware), else by the default body size.
size_t BodyCap(const http::Request& req) {
  return req.body_limit().value_or(security::Settings{}.MaxBodyBytes());
}

// The count is a separate argument because a plain Group does not supply one: ListGroups takes it
// from the summary, CreateGroup passes 0 and UpdateGroup counts the members.
json::Object GroupResponse(const metastore::Group& g, int64_t member_count) {
  json::Object o;
  o["id"] = g.id;
  o["name"] = g.name;
  o["created_at"] = g.created_at;
  o["updated_at"] = g.updated_at;
  o["member_count"] = member_count;
  return o;
}

// The `name` of a create or rename body; writes the error answer and returns
// nullopt when the body does not decode or the name is empty.
std::optional<std::string> ReadGroupName(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, BodyCap(req));
  if (!body) return std::nullopt;
  std::string name;
  body->Get("name", &name);
  if (!body->ok()) {
    httpx::WriteInvalidBody(w);
    return std::nullopt;
  }
  // Only the empty string is refused. The name is passed on as sent, without trimming, so "ops"
  // and " ops" are different names.
  if (name.empty()) {
    httpx::WriteError(w, 400, "missing_field", "name is required");
    return std::nullopt;
  }
  return name;
}

// Whether another group holds `name`; writes the error answer and returns
// false when the name is taken or cannot be checked.
bool CheckNameFree(metastore::GroupRepo& groups, http::Request& req, http::ResponseWriter& w,
                   std::string_view name) {
  // The group's own row would count as a match too, which is why UpdateGroup calls this only when
  // the name really changes.
  auto existing = groups.GetByName(req.ctx, name);
  if (!existing.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", existing.status().message());
    return false;
  }
  // The outer result tells whether the store answered, the inner optional whether a group was
  // found; the outer one must be tested first.
  if (existing->has_value()) {
    httpx::WriteError(w, 409, "already_exists", "a group with this name already exists");
    return false;
  }
  return true;
}

}  // namespace

GroupHandler::GroupHandler(metastore::GroupRepo& groups,
                           metastore::GroupTablePermissionRepo& group_table_permissions,
                           metastore::UserRepo& users, metastore::MetaRepo& meta_repo,
                           metastore::AuditLogRepo& audit_repo)
    : groups_(groups),
      group_table_permissions_(group_table_permissions),
      users_(users),
      meta_repo_(meta_repo),
      audit_repo_(audit_repo) {}

// The handlers for a single group start here. An empty result means the answer is written: 500 if
// the store failed, 404 if it has no such group.
std::optional<metastore::Group> GroupHandler::RequireGroup(http::Request& req,
                                                           http::ResponseWriter& w) {
  auto group = groups_.GetByID(req.ctx, req.Param("id"));
  if (!group.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", group.status().message());
    return std::nullopt;
  }
  if (!group->has_value()) {
    httpx::WriteError(w, 404, "not_found", "group not found");
    return std::nullopt;
  }
  return std::move(*group);
}

void GroupHandler::ListGroups(http::Request& req, http::ResponseWriter& w) {
  auto groups = groups_.ListAll(req.ctx);
  if (!groups.ok()) return httpx::WriteError(w, 500, "list_failed", groups.status().message());
  json::Array out;
  // A summary can stand in for the Group parameter, and its count is passed beside it.
  for (const metastore::GroupSummary& g : *groups) out.push_back(GroupResponse(g, g.member_count));
  httpx::WriteJSON(w, 200, json::Object{{"groups", std::move(out)}});
}

void GroupHandler::CreateGroup(http::Request& req, http::ResponseWriter& w) {
  std::optional<std::string> name = ReadGroupName(req, w);
  // The order of the two tests matters: name may be dereferenced only once it is known to be set.
  // Either failure has already written its answer.
  if (!name || !CheckNameFree(groups_, req, w, *name)) return;
  metastore::Group group{.id = NewUUID(), .name = *name, .created_at = NowText(), .updated_at = {}};
  // Copying the first timestamp keeps both equal; a second NowText call could return a later time.
  group.updated_at = group.created_at;
  if (Status st = groups_.Create(req.ctx, group.id, group.name, group.created_at, group.updated_at);
      !st.ok()) {
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  httpx::WriteJSON(w, 201, GroupResponse(group, 0));
}

// The group is resolved before the body is read, so an unknown id gives 404 even with a malformed
// body. The rename itself is complete before the two reads that build the answer, so a 500 from
// those reads does not mean that the old name is still in place.
void GroupHandler::UpdateGroup(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::Group> group = RequireGroup(req, w);
  if (!group) return;
  std::optional<std::string> name = ReadGroupName(req, w);
  if (!name) return;
  // Keeping the current name needs no check and still renews updated_at.
  if (*name != group->name && !CheckNameFree(groups_, req, w, *name)) return;
  if (Status st = groups_.Update(req.ctx, group->id, *name, NowText()); !st.ok()) {
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  // Reads the row again so the answer carries the stored updated_at instead of a value assembled
  // here. A group that has vanished in the meantime is reported like a store failure.
  auto updated = groups_.GetByID(req.ctx, group->id);
  if (!updated.ok() || !updated->has_value()) {
    return httpx::WriteError(w, 500, "refetch_failed",
                             "group was updated but could not be re-read");
  }
  // The full member list is loaded just for its size.
  auto members = groups_.ListMembers(req.ctx, group->id);
  if (!members.ok()) return httpx::WriteError(w, 500, "lookup_failed", members.status().message());
  httpx::WriteJSON(w, 200, GroupResponse(**updated, static_cast<int64_t>(members->size())));
}

// The group row goes last on purpose. If an earlier step fails, the group can still be found and
// the same request can be repeated; were the row removed first, RequireGroup would answer 404 and
// the leftover overrides and memberships would be out of this route's reach.
void GroupHandler::DeleteGroup(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::Group> group = RequireGroup(req, w);
  if (!group) return;
  if (Status st = group_table_permissions_.DeleteAllForGroup(req.ctx, group->id); !st.ok()) {
    return httpx::WriteError(w, 500, "cleanup_failed", st.message());
  }
  if (Status st = groups_.RemoveAllMembers(req.ctx, group->id); !st.ok()) {
    return httpx::WriteError(w, 500, "cleanup_failed", st.message());
  }
  if (Status st = groups_.Delete(req.ctx, group->id); !st.ok()) {
    return httpx::WriteError(w, 500, "delete_failed", st.message());
  }
  httpx::WriteJSON(w, 200, OKStatusBody());
}

// Takes a group that is already resolved, so it neither looks it up again nor handles a missing
// one.
void GroupHandler::WriteMembers(http::Request& req, http::ResponseWriter& w,
                                const metastore::Group& group) {
  auto members = groups_.ListMembers(req.ctx, group.id);
  if (!members.ok()) return httpx::WriteError(w, 500, "list_failed", members.status().message());
  json::Array out;
  for (const metastore::User& u : *members) out.push_back(ToUserResponse(u));
  httpx::WriteJSON(w, 200, json::Object{{"members", std::move(out)}});
}

void GroupHandler::ListMembers(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::Group> group = RequireGroup(req, w);
  if (group) WriteMembers(req, w, *group);
}

// The list replaces the membership rather than adding to it: for a group holding a and b, sending
// b and c leaves b and c.
void GroupHandler::SetMembers(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::Group> group = RequireGroup(req, w);
  if (!group) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, BodyCap(req));
  if (!body) return;
  std::vector<std::string> user_ids;
  body->Get("user_ids", &user_ids);
  if (!body->ok()) return httpx::WriteInvalidBody(w);

  // Every ID is checked before anything changes; the first offender answers.
  for (const std::string& id : user_ids) {
    auto user = users_.GetByID(req.ctx, id);
    if (!user.ok()) return httpx::WriteError(w, 500, "lookup_failed", user.status().message());
    // The answer quotes the offending id, so the client can tell which entry of a long list was
    // refused.
    if (!user->has_value()) {
      return httpx::WriteError(w, 400, "invalid_field", "unknown user: " + Quote(id));
    }
    // An admin's view in ListTables does not depend on permission lookups, so a group's overrides
    // would change nothing there.
    if (metastore::IsAdmin(**user)) {
      return httpx::WriteError(w, 400, "invalid_field", "admins cannot be added to a group");
    }
  }
  // An empty list passes the loop without a check and empties the group. A repeated id is checked
  // each time and handed on as sent.
  if (Status st = groups_.SetMembers(req.ctx, group->id, user_ids, NowText()); !st.ok()) {
    return httpx::WriteError(w, 500, "set_failed", st.message());
  }
  // This resolves the group a second time, so a group deleted in the meantime answers 404 here
  // although the new list was accepted.
  ListMembers(req, w);
}

// Overrides store only the table id, so each one costs a catalogue lookup for the schema and table
// name. Overrides of vanished tables are skipped, which means the answer can be shorter than the
// stored list, while a failed lookup ends the request.
void GroupHandler::WriteTablePermissions(http::Request& req, http::ResponseWriter& w,
                                         const metastore::Group& group) {
  auto overrides = group_table_permissions_.ListForGroup(req.ctx, group.id);
  if (!overrides.ok()) {
    return httpx::WriteError(w, 500, "list_failed", overrides.status().message());
  }
  json::Array out;
  for (const metastore::GroupTablePermission& p : *overrides) {
    auto table = meta_repo_.GetTable(req.ctx, p.meta_table_id);
    if (!table.ok()) return httpx::WriteError(w, 500, "lookup_failed", table.status().message());
    if (!table->has_value()) continue;  // the table has left the catalogue
    json::Object o;
    o["meta_table_id"] = p.meta_table_id;
    o["schema_name"] = (*table)->schema_name;
    o["table_name"] = (*table)->table_name;
    o["permission"] = p.permission;
    out.push_back(std::move(o));
  }
  httpx::WriteJSON(w, 200, json::Object{{"permissions", std::move(out)}});
}

void GroupHandler::ListGroupTablePermissions(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::Group> group = RequireGroup(req, w);
  if (group) WriteTablePermissions(req, w, *group);
}

void GroupHandler::SetGroupTablePermissions(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  std::optional<metastore::Group> group = RequireGroup(req, w);
  if (!group) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, BodyCap(req));
  if (!body) return;
  std::optional<std::vector<PermissionEntry>> entries = ReadPermissionEntries(*body);
  if (!entries) return httpx::WriteInvalidBody(w);
  // One timestamp is taken for the whole request, so its overrides and audit entries share the
  // same time and can be recognised as one change.
  const std::string now = NowText();

  // Entries apply one by one: a failing entry stops the request and leaves the
  // ones before it applied and audited.
  for (const PermissionEntry& e : *entries) {
    // CheckPermissionEntry writes the answer itself when it refuses an entry. The table it returns
    // also supplies the names for the audit entry.
    std::optional<metastore::MetaTable> table = CheckPermissionEntry(req.ctx, meta_repo_, e, w);
    if (!table) return;
    // Read inside the loop so that a repeated table sees the effect of the earlier entry. With no
    // override stored, "none" followed by "inherit" for one table first writes a row, then deletes
    // it, and leaves two audit entries.
    auto current = group_table_permissions_.Get(req.ctx, group->id, e.meta_table_id);
    if (!current.ok()) {
      return httpx::WriteError(w, 500, "lookup_failed", current.status().message());
    }
    // A missing row is treated as "inherit", so both cases can be compared with the requested
    // level as plain strings.
    std::string current_level =
        current->has_value() ? (*current)->permission : std::string(kInheritPermission);
    // An entry that changes nothing is neither written nor audited, so sending an unchanged list
    // again adds no noise to the log.
    if (e.permission == current_level) continue;

    // "inherit" is not stored as a level; the row is deleted instead, which is the state the
    // comparison above reads back as "inherit".
    if (e.permission == kInheritPermission) {
      if (Status st = group_table_permissions_.Delete(req.ctx, group->id, e.meta_table_id);
          !st.ok()) {
        return httpx::WriteError(w, 500, "delete_failed", st.message());
      }
    } else if (Status st = group_table_permissions_.Set(req.ctx, NewUUID(), group->id,
                                                        e.meta_table_id, e.permission, now);
               !st.ok()) {
      return httpx::WriteError(w, 500, "set_failed", st.message());
    }

    // The target is meant for reading, for example "public.orders -> group:Sales". It holds the
    // group's name at this moment, while the details keep the id, which still identifies the group
    // after a rename.
    const metastore::MetaTable& t = *table;
    metastore::AuditLogEntry entry{
        .id = NewUUID(),
        .data_source_id = t.data_source_id,
        .user_id = caller != nullptr ? caller->id : std::string(),
        .action = "set_group_table_permission",
        .target = fmt::format("{}.{} -> group:{}", t.schema_name, t.table_name, group->name),
        .details = json::Write(json::Object{{"group_id", group->id}, {"permission", e.permission}}),
        .created_at = now,
    };
    // Unlike in the SQL editor, a failed audit record ends the request. The override just written
    // stays, and the entries after it are not applied.
    if (Status st = audit_repo_.Record(req.ctx, entry); !st.ok()) {
      return httpx::WriteError(w, 500, "audit_log_failed", st.message());
    }
  }
  // Answers with all overrides of the group, not only those named in the request.
  WriteTablePermissions(req, w, *group);
}

}  // namespace oxvane::handlers
