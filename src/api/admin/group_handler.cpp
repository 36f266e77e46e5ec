/*
 * Answers the requests that list, create, rename and delete groups and that read or replace their
 * members and table overrides. Reads and CreateGroup use the handler's own repositories. The other
 * changes begin a write turn, bind the repositories they need to it, look the group up through the
 * bound one, write, and commit before they reply. Those with a body also look the group up and
 * read the body before the turn. The helpers that look up a group, a name or members take the
 * repository as an argument, so the same code runs inside and outside a turn.
 */
#include "api/admin/group_handler.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "api/admin/table_permissions.h"
#include "api/auth/user_answer.h"
#include "auth/context.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/write_turn.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "wire/json_body.h"
#include "wire/object_version.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

struct GroupAnswer {
  std::string id;
  std::string name;
  std::string created_at;
  std::string updated_at;
  int64_t member_count = 0;
  int64_t version = 1;

  // The member count is not taken from the group itself, so the caller supplies it: the listing
  // has it in its summary, a new group passes 0, and a rename counts the member rows.
  static GroupAnswer Of(const metastore::Group& g, int64_t member_count) {
    return {g.id, g.name, g.created_at, g.updated_at, member_count, g.version};
  }
};
BOOST_DESCRIBE_STRUCT(GroupAnswer, (), (id, name, created_at, updated_at, member_count, version))

struct GroupsAnswer {
  std::vector<GroupAnswer> groups;
};
BOOST_DESCRIBE_STRUCT(GroupsAnswer, (), (groups))

// The member list with the version of the group it belongs to, which a
// replacement of the list names.
struct MembersAnswer {
  std::vector<UserAnswer> members;
  int64_t version = 1;
};
BOOST_DESCRIBE_STRUCT(MembersAnswer, (), (members, version))

// The audit details of a changed group override, keys in this order.
struct GroupPermissionDetails {
  // Both views only borrow their text, so a value of this type must be written out while the group
  // and the permission string still exist. The details callback below does so within one
  // expression.
  std::string_view group_id;
  std::string_view permission;
};
BOOST_DESCRIBE_STRUCT(GroupPermissionDetails, (), (group_id, permission))

// The `name` of a create or rename body: 400 `invalid_body`, 400
// `missing_field` for an empty name.
Result<std::string> ReadGroupName(const wire::BodyFields& body) {
  std::string name;
  // The body is asked for errors after Get, so a problem met while reading this field is answered
  // too, and before an empty name is reported as missing.
  body.Get("name", &name);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));
  return name;
}

}  // namespace

GroupHandler::GroupHandler(Deps deps) : d_(std::move(deps)) {}

// Tells a lookup that failed from one that found nothing, since the two get different answers.
// Called with a plain repository it is only an early check, as the group may change or go
// afterwards; what a write relies on must come from a call with the repository bound to the turn.
Result<metastore::Group> GroupHandler::RequireGroup(const http::Request& req,
                                                    metastore::GroupRepo& groups) {
  auto group = groups.GetByID(req.ctx, req.Param("id"));
  if (!group.ok()) return wire::Fail(wire::kLookupFailed, group.status());
  if (!group->has_value()) return wire::Fail(wire::kNotFound, "group not found");
  // The first star opens the Result, the second the optional; both were checked above.
  return std::move(**group);
}

// Reports the name as taken whichever group holds it, even the one being renamed. Renaming "Sales"
// to "Sales" would find the group itself and be refused, so UpdateGroup skips the call when the
// name stays.
Status GroupHandler::CheckNameFree(const Context& ctx, metastore::GroupRepo& groups,
                                   std::string_view name) {
  auto existing = groups.GetByName(ctx, name);
  if (!existing.ok()) return wire::Fail(wire::kLookupFailed, existing.status());
  if (existing->has_value()) {
    return wire::Fail(wire::kAlreadyExists, "a group with this name already exists");
  }
  return Status();
}

Status GroupHandler::ListGroups(http::Request& req, http::ResponseWriter& w) {
  auto groups = d_.groups.ListAll(req.ctx);
  if (!groups.ok()) return wire::Fail(wire::kListFailed, groups.status());
  GroupsAnswer out;
  for (const metastore::GroupSummary& g : *groups) {
    out.groups.push_back(GroupAnswer::Of(g, g.member_count));
  }
  return wire::Reply(w, 200, out);
}

Status GroupHandler::CreateGroup(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  OX_ASSIGN_OR_RETURN(std::string name, ReadGroupName(body));
  OX_RETURN_IF_ERROR(CheckNameFree(req.ctx, d_.groups, name));
  metastore::Group group{.id = NewUUID(), .name = name, .created_at = NowText(), .updated_at = {}};
  // Copied rather than read from the clock again, so a new group has exactly equal times.
  group.updated_at = group.created_at;
  if (Status st =
          d_.groups.Create(req.ctx, group.id, group.name, group.created_at, group.updated_at);
      !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  // The row is not read back, so this is the version a Group object starts with.
  wire::SetETag(w, group.version);
  return wire::Reply(w, 201, GroupAnswer::Of(group, 0));
}

Status GroupHandler::UpdateGroup(http::Request& req, http::ResponseWriter& w) {
  // Answers for a missing group before the body is read. The group itself is dropped, because it
  // is looked up again inside the turn.
  OX_RETURN_IF_ERROR(RequireGroup(req, d_.groups).status());
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  OX_ASSIGN_OR_RETURN(std::string name, ReadGroupName(body));
  // The version check, the name check and the write see one state of the
  // group; the body was read before, so no slow client holds the lock.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.groups);
  if (!turn.ok()) return wire::Fail(wire::kUpdateFailed, turn.status());
  // From here on, reads and writes must go through this bound repository; d_.groups would step
  // outside the turn.
  metastore::GroupRepo groups = turn->Bind(d_.groups);
  OX_ASSIGN_OR_RETURN(metastore::Group group, RequireGroup(req, groups));
  // Compares with the version just read in the turn, and before the first write, so a client that
  // worked from an older state changes nothing.
  OX_RETURN_IF_ERROR(wire::CheckVersion(req, body, group.version));
  // Keeping the current name needs no check and still renews updated_at.
  if (name != group.name) OX_RETURN_IF_ERROR(CheckNameFree(req.ctx, groups, name));
  if (Status st = groups.Update(req.ctx, group.id, name, NowText()); !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  // The stored row is read back for the answer, because the local group still holds the old name,
  // time and version.
  auto updated = groups.GetByID(req.ctx, group.id);
  if (!updated.ok() || !updated->has_value()) {
    return wire::Fail(wire::kRefetchFailed, "group was updated but could not be re-read");
  }
  auto members = groups.ListMembers(req.ctx, group.id);
  if (!members.ok()) return wire::Fail(wire::kLookupFailed, members.status());
  // Commit comes before the ETag and the reply, so a client is never told of a rename that failed
  // to commit.
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kUpdateFailed, st);
  wire::SetETag(w, (*updated)->version);
  return wire::Reply(w, 200, GroupAnswer::Of(**updated, static_cast<int64_t>(members->size())));
}

Status GroupHandler::DeleteGroup(http::Request& req, http::ResponseWriter& w) {
  // The group, its overrides and its memberships go in one turn: a member or
  // an override saved meanwhile is saved before and goes with it, or finds the
  // group gone, and never outlives it to decide a user's access.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.groups);
  if (!turn.ok()) return wire::Fail(wire::kDeleteFailed, turn.status());
  metastore::GroupRepo groups = turn->Bind(d_.groups);
  metastore::GroupTablePermissionRepo overrides = turn->Bind(d_.group_table_permissions);
  OX_ASSIGN_OR_RETURN(metastore::Group group, RequireGroup(req, groups));
  // Overrides and memberships go first and the group row last. A failure at any step returns
  // before Commit.
  if (Status st = overrides.DeleteAllForGroup(req.ctx, group.id); !st.ok()) {
    return wire::Fail(wire::kCleanupFailed, st);
  }
  if (Status st = groups.RemoveAllMembers(req.ctx, group.id); !st.ok()) {
    return wire::Fail(wire::kCleanupFailed, st);
  }
  if (Status st = groups.Delete(req.ctx, group.id); !st.ok()) {
    return wire::Fail(wire::kDeleteFailed, st);
  }
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kDeleteFailed, st);
  return wire::Reply(w, 200, wire::OKAnswer{});
}

// Pairs a member list with the group row the caller passes in and does not read that row again.
// After a change the caller must therefore pass a freshly read group, or the answer would carry
// the version from before the change.
Result<GroupHandler::MembersOf> GroupHandler::ReadMembers(const Context& ctx,
                                                          metastore::GroupRepo& groups,
                                                          const metastore::Group& group) {
  auto members = groups.ListMembers(ctx, group.id);
  if (!members.ok()) return wire::Fail(wire::kListFailed, members.status());
  MembersOf out{.group = group, .members = std::move(*members)};
  return out;
}

// Sends the same version in the ETag header and in the body, and both must stay equal:
// CheckVersion is handed the request as well as the body when the list is replaced.
Status GroupHandler::WriteMembers(http::ResponseWriter& w, const MembersOf& read) {
  MembersAnswer out;
  for (const metastore::User& u : read.members) out.members.push_back(UserAnswer::Of(u));
  out.version = read.group.version;
  wire::SetETag(w, out.version);
  return wire::Reply(w, 200, out);
}

Status GroupHandler::ListMembers(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::Group group, RequireGroup(req, d_.groups));
  OX_ASSIGN_OR_RETURN(MembersOf read, ReadMembers(req.ctx, d_.groups, group));
  return WriteMembers(w, read);
}

Status GroupHandler::SetMembers(http::Request& req, http::ResponseWriter& w) {
  OX_RETURN_IF_ERROR(RequireGroup(req, d_.groups).status());
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  std::vector<std::string> user_ids;
  body.Get("user_ids", &user_ids);
  if (!body.ok()) return wire::InvalidBody();
  // The list replaces the whole membership: the version it was made from is
  // checked against the group as it is when the list is written.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.groups);
  if (!turn.ok()) return wire::Fail(wire::kSetFailed, turn.status());
  metastore::GroupRepo groups = turn->Bind(d_.groups);
  OX_ASSIGN_OR_RETURN(metastore::Group group, RequireGroup(req, groups));
  // Must precede the write below, since the list replaces all members: a list made from an old
  // version would drop whoever was added since.
  OX_RETURN_IF_ERROR(wire::CheckVersion(req, body, group.version));

  // Every ID is checked before anything changes; the first offender answers.
  for (const std::string& id : user_ids) {
    auto user = d_.users.GetByID(req.ctx, id);
    if (!user.ok()) return wire::Fail(wire::kLookupFailed, user.status());
    if (!user->has_value()) return wire::Fail(wire::kInvalidField, "unknown user: " + Quote(id));
    // Looks at the user as stored now. One admin in the list refuses the whole list, even if every
    // other ID is fine.
    if (metastore::IsAdmin(**user)) {
      return wire::Fail(wire::kInvalidField, "admins cannot be added to a group");
    }
  }
  if (Status st = groups.SetMembers(req.ctx, group.id, user_ids, NowText()); !st.ok()) {
    return wire::Fail(wire::kSetFailed, st);
  }
  // The group read earlier has the version from before the write, so it is read again for the
  // version that the answer gives out.
  OX_ASSIGN_OR_RETURN(metastore::Group after, RequireGroup(req, groups));
  // Read before Commit, while still in the turn, so the answer shows the list this request wrote
  // and not one that a later request put in its place.
  OX_ASSIGN_OR_RETURN(MembersOf read, ReadMembers(req.ctx, groups, after));
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kSetFailed, st);
  return WriteMembers(w, read);
}

Status GroupHandler::WriteTablePermissions(const Context& ctx, http::ResponseWriter& w,
                                           const metastore::Group& group) {
  // The result of the listing is passed on unchecked, so WriteOverrides also receives a failed
  // one. The repositories are the handler's own, not bound to a turn, which is why
  // SetGroupTablePermissions calls this after its Commit.
  return WriteOverrides(ctx, d_.meta_repo, w,
                        d_.group_table_permissions.ListForGroup(ctx, group.id));
}

Status GroupHandler::ListGroupTablePermissions(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::Group group, RequireGroup(req, d_.groups));
  return WriteTablePermissions(req.ctx, w, group);
}

Status GroupHandler::SetGroupTablePermissions(http::Request& req, http::ResponseWriter& w) {
  // The caller is needed for the audit entries, so a request without one ends here, before any
  // lookup.
  OX_ASSIGN_OR_RETURN(const metastore::User* caller, auth::Caller(req));
  OX_RETURN_IF_ERROR(RequireGroup(req, d_.groups).status());
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  std::optional<std::vector<PermissionEntry>> entries = ReadPermissionEntries(body);
  if (!entries) return wire::InvalidBody();
  // The group's check and the entries' writes in one turn, so that a group
  // deleted meanwhile takes them along or refuses them. The body was read
  // before, so no slow client holds the lock.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.groups);
  if (!turn.ok()) return wire::Fail(wire::kSetFailed, turn.status());
  metastore::GroupRepo groups = turn->Bind(d_.groups);
  metastore::GroupTablePermissionRepo overrides = turn->Bind(d_.group_table_permissions);
  metastore::MetaRepo meta = turn->Bind(d_.meta_repo);
  // Bound to the same turn as the overrides, so a change and its audit entry are committed
  // together.
  metastore::AuditLogRepo audit = turn->Bind(d_.audit_repo);
  OX_ASSIGN_OR_RETURN(metastore::Group group, RequireGroup(req, groups));
  // Taken once, so all entries of one request carry the same time.
  const std::string now = NowText();
  // The two callbacks capture by reference and the other fields are filled from locals of this
  // method, so the change must not be kept beyond this call.
  const OverrideChange change{
      .meta = meta,
      .audit = audit,
      .caller_id = caller->id,
      .now = now,
      .owner_id = group.id,
      .action = "set_group_table_permission",
      .target =
          [&](const metastore::MetaTable& t) {
            // For table contacts in schema public and the group Sales this gives "public.contacts
            // -> group:Sales". The name is the one read inside the turn.
            return fmt::format("{}.{} -> group:{}", t.schema_name, t.table_name, group.name);
          },
      .details =
          [&](std::string_view permission) {
            return json::Write(GroupPermissionDetails{group.id, permission});
          },
  };
  // The entries before a failing one stay applied.
  const Status applied = ApplyPermissionEntries(req.ctx, overrides, change, *entries);
  // Commits before looking at the outcome of the entries. Returning the error first would skip the
  // commit and lose the entries already applied. If the first of two entries succeeds and the
  // second fails, the first is committed and the client gets the error of the second; if the
  // commit fails as well, its error is the one answered.
  if (Status st = turn->Commit(); !st.ok()) return wire::Fail(wire::kSetFailed, st);
  OX_RETURN_IF_ERROR(applied);
  return WriteTablePermissions(req.ctx, w, group);
}

}  // namespace oxvane::handlers
