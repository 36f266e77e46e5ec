#include "api/admin/user_admin_handler.h"

#include <array>
#include <string>
#include <utility>
#include <vector>

#include "api/admin/table_permissions.h"
#include "api/auth/session_cookie.h"
#include "api/auth/user_answer.h"
#include "auth/context.h"
#include "auth/password.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/write_turn.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/object_version.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

constexpr std::string_view kInvalidRole = "role must be one of: admin, viewer";
constexpr std::string_view kEmailTaken = "a user with this email already exists";

struct UsersAnswer {
  std::vector<UserAnswer> users;
};
BOOST_DESCRIBE_STRUCT(UsersAnswer, (), (users))

struct UserGroupAnswer {
  std::string id;
  std::string name;
};
BOOST_DESCRIBE_STRUCT(UserGroupAnswer, (), (id, name))

struct UserGroupsAnswer {
  std::vector<UserGroupAnswer> groups;
};
BOOST_DESCRIBE_STRUCT(UserGroupsAnswer, (), (groups))

// The audit details of a changed user override, keys in this order.
struct UserPermissionDetails {
  std::string_view permission;
  std::string_view user_id;
};
BOOST_DESCRIBE_STRUCT(UserPermissionDetails, (), (permission, user_id))

// Whether a failure of the atomic user deletion happened while removing the
// user's sessions, tokens, overrides or memberships (rather than the user row).
bool IsCleanupFailure(const Status& st) {
  static constexpr std::array<std::string_view, 4> kCleanupSteps = {
      "delete sessions for user: ", "delete api tokens for user: ",
      "delete table permissions for user: ", "delete group memberships for user: "};
  for (std::string_view step : kCleanupSteps) {
    if (StartsWith(st.message(), step)) return true;
  }
  return false;
}

Status UserNotFound() { return wire::Fail(wire::kNotFound, "user not found"); }

// A new sign-in address: no blanks around it and no control characters (a
// pasted " admin@example.com" would sign in under a look-alike of another
// account), and one "@" with text on both sides. Anything finer is the mail
// system's business.
Status CheckEmailForm(std::string_view email) {
  if (TrimSpace(email) != email) {
    return wire::Fail(wire::kInvalidField, "email must not begin or end with blanks");
  }
  for (unsigned char c : email) {
    if (c < 0x20 || c == 0x7f) {
      return wire::Fail(wire::kInvalidField, "email must not contain control characters");
    }
  }
  const size_t at = email.find('@');
  if (at == std::string_view::npos || at == 0 || at + 1 == email.size() ||
      email.find('@', at + 1) != std::string_view::npos) {
    return wire::Fail(wire::kInvalidField, "email must contain one \"@\" with text on both sides");
  }
  return Status();
}

// 409 when a user holds `email` in any letter case: addresses that differ
// only so would read as one account to people.
Status CheckEmailFree(const Context& ctx, metastore::UserRepo& users, std::string_view email) {
  Result<std::optional<metastore::User>> holder = users.FindEmailHolder(ctx, email, {});
  if (!holder.ok()) return wire::Fail(wire::kLookupFailed, holder.status());
  if (holder->has_value()) return wire::Fail(wire::kAlreadyExists, std::string(kEmailTaken));
  return Status();
}

}  // namespace

UserAdminHandler::UserAdminHandler(Deps deps) : d_(std::move(deps)) {}

Result<metastore::User> UserAdminHandler::LoadPathUser(const http::Request& req,
                                                       metastore::UserRepo& users) {
  Result<std::optional<metastore::User>> user = users.GetByID(req.ctx, req.Param("id"));
  if (!user.ok()) return wire::Fail(wire::kLookupFailed, user.status());
  if (!user->has_value()) return UserNotFound();
  return std::move(**user);
}

Status UserAdminHandler::ListUsers(http::Request& req, http::ResponseWriter& w) {
  Result<std::vector<metastore::User>> users = d_.users.ListAll(req.ctx);
  if (!users.ok()) return wire::Fail(wire::kListFailed, users.status());
  UsersAnswer out;
  for (const metastore::User& u : *users) out.users.push_back(UserAnswer::Of(u));
  return wire::Reply(w, 200, out);
}

Status UserAdminHandler::CreateUser(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string email, password, role_text;
  body.Get("email", &email);
  body.Get("password", &password);
  body.Get("role", &role_text);
  if (!body.ok()) return wire::InvalidBody();
  if (email.empty() || password.empty()) {
    return wire::Fail(wire::kMissingField, "email and password are required");
  }
  OX_RETURN_IF_ERROR(wire::CheckLength("email", email, wire::kMaxEmailChars));
  OX_RETURN_IF_ERROR(CheckEmailForm(email));
  std::optional<metastore::Role> role = metastore::ParseRole(role_text);
  if (!role) return wire::Fail(wire::kInvalidField, std::string(kInvalidRole));
  OX_RETURN_IF_ERROR(CheckPassword(d_.security, password));

  OX_RETURN_IF_ERROR(CheckEmailFree(req.ctx, d_.users, email));
  Result<std::string> hash = auth::HashPassword(password);
  if (!hash.ok()) return wire::Fail(wire::kHashFailed, hash.status());

  std::string now = NowText();
  metastore::User user{NewUUID(), email, std::move(*hash), *role, now, now};
  // The check above answers at once; this one holds against a concurrent creation.
  if (Status st = d_.users.CreateUnlessEmailTaken(req.ctx, user); !st.ok()) {
    if (st.Is(metastore::kErrEmailTaken)) {
      return wire::Fail(wire::kAlreadyExists, std::string(kEmailTaken));
    }
    return wire::Fail(wire::kCreateFailed, st);
  }
  wire::SetETag(w, user.version);
  return wire::Reply(w, 201, UserAnswer::Of(user));
}

Status UserAdminHandler::UpdateUser(http::Request& req, http::ResponseWriter& w,
                                    const metastore::User& caller) {
  OX_RETURN_IF_ERROR(LoadPathUser(req, d_.users).status());
  const bool caller_is_admin = metastore::IsAdmin(caller);
  if (caller.id != req.Param("id") && !caller_is_admin) {
    return wire::Fail(wire::kForbidden, "you can only edit your own account");
  }

  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string email, role_text;
  body.Get("email", &email);
  body.Get("role", &role_text);
  if (!body.ok()) return wire::InvalidBody();
  if (email.empty()) return wire::Fail(wire::kMissingField, "email is required");
  // A role the body leaves out is the stored one: read, checked and written
  // in one turn, so a role changed meanwhile is kept, not set back, and the
  // version check below sees the user the write replaces.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, d_.users);
  if (!turn.ok()) return wire::Fail(wire::kUpdateFailed, turn.status());
  metastore::UserRepo users = turn->Bind(d_.users);
  OX_ASSIGN_OR_RETURN(metastore::User target, LoadPathUser(req, users));
  // The body sends the e-mail and the role back whole: a copy read before
  // another change of either is refused, not stored over it.
  OX_RETURN_IF_ERROR(wire::CheckVersion(req, body, target.version));
  // Only a new address is measured: a role change keeps working for an
  // account stored before addresses were capped or checked.
  if (email != target.email) {
    OX_RETURN_IF_ERROR(wire::CheckLength("email", email, wire::kMaxEmailChars));
    OX_RETURN_IF_ERROR(CheckEmailForm(email));
  }

  metastore::StoredRole new_role = target.role;
  if (!role_text.empty() && role_text != target.role.text()) {
    if (!caller_is_admin) return wire::Fail(wire::kForbidden, "only admins can change roles");
    std::optional<metastore::Role> role = metastore::ParseRole(role_text);
    if (!role) return wire::Fail(wire::kInvalidField, std::string(kInvalidRole));
    new_role = *role;
  }

  // The write refuses to demote the last administrator and to take an address
  // another user holds in any letter case (the user's own in other case is no
  // conflict); inside the turn its checks see the state it writes over.
  Status st = users.UpdateUnlessLastAdmin(req.ctx, target.id, email, new_role, NowText());
  if (st.Is(metastore::kErrLastAdmin)) {
    return wire::Fail(wire::kLastAdmin, "cannot demote the last remaining admin");
  }
  if (st.Is(metastore::kErrEmailTaken)) {
    return wire::Fail(wire::kAlreadyExists, std::string(kEmailTaken));
  }
  if (!st.ok()) return wire::Fail(wire::kUpdateFailed, st);

  Result<std::optional<metastore::User>> updated = users.GetByID(req.ctx, target.id);
  if (!updated.ok() || !updated->has_value()) {
    return wire::Fail(wire::kRefetchFailed, "user was updated but could not be re-read");
  }
  if (Status done = turn->Commit(); !done.ok()) return wire::Fail(wire::kUpdateFailed, done);
  wire::SetETag(w, (*updated)->version);
  return wire::Reply(w, 200, UserAnswer::Of(**updated));
}

Status UserAdminHandler::DeleteUser(http::Request& req, http::ResponseWriter& w,
                                    const metastore::User& caller) {
  if (req.Param("id") == caller.id) {
    return wire::Fail(wire::kCannotDeleteSelf, "you cannot delete your own account");
  }
  OX_ASSIGN_OR_RETURN(metastore::User target, LoadPathUser(req, d_.users));
  if (metastore::IsAdmin(target)) {
    Result<int64_t> admins = d_.users.CountAdmins(req.ctx);
    if (!admins.ok()) return wire::Fail(wire::kCountFailed, admins.status());
    if (*admins <= 1) {
      return wire::Fail(wire::kLastAdmin, "cannot delete the last remaining admin");
    }
  }

  // Sessions, tokens, overrides, memberships and the user row go together in
  // one immediate transaction that re-checks the administrator count, so a
  // failure leaves the account whole and concurrent deletions of the last two
  // administrators cannot both pass.
  Status st = d_.users.DeleteUnlessLastAdmin(req.ctx, target.id);
  if (st.Is(metastore::kErrLastAdmin)) {
    return wire::Fail(wire::kLastAdmin, "cannot delete the last remaining admin");
  }
  if (st.Is(metastore::kErrUserNotFound)) return UserNotFound();
  if (!st.ok()) {
    return wire::Fail(IsCleanupFailure(st) ? wire::kCleanupFailed : wire::kDeleteFailed, st);
  }
  return wire::Reply(w, 200, wire::OKAnswer{});
}

Status UserAdminHandler::ChangePassword(http::Request& req, http::ResponseWriter& w,
                                        const metastore::User& caller) {
  OX_ASSIGN_OR_RETURN(metastore::User target, LoadPathUser(req, d_.users));
  const bool self = caller.id == target.id;
  if (!self && !metastore::IsAdmin(caller)) {
    return wire::Fail(wire::kForbidden, "you can only change your own password");
  }

  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string current_password, new_password;
  body.Get("current_password", &current_password);
  body.Get("new_password", &new_password);
  if (!body.ok()) return wire::InvalidBody();
  if (new_password.empty()) return wire::Fail(wire::kMissingField, "new_password is required");
  OX_RETURN_IF_ERROR(CheckPassword(d_.security, new_password));
  // Only someone acting on their own account proves the current password; an
  // administrator resetting another user's password has none to give.
  if (self && !auth::VerifyPassword(target.password_hash, current_password)) {
    return wire::Fail(wire::kInvalidCredentials, "current password is incorrect");
  }

  Result<std::string> hash = auth::HashPassword(new_password);
  if (!hash.ok()) return wire::Fail(wire::kHashFailed, hash.status());
  // Whoever may have learnt the old password loses the sessions it opened: all
  // of them after a reset by an administrator, all but the caller's own after
  // a change of one's own. A reset is what an administrator does about an
  // account that may be in other hands, so it ends the user's API tokens too;
  // one's own change keeps them (the owner revokes a token on its own).
  std::string keep = self ? auth::SessionTokenHashFromContext(req) : std::string();
  if (Status st = d_.users.UpdatePasswordEndingSessions(req.ctx, target.id, *hash, NowText(), keep,
                                                        /*end_api_tokens=*/!self);
      !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  return wire::Reply(w, 200, wire::OKAnswer{});
}

Status UserAdminHandler::ListUserGroups(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::User user, LoadPathUser(req, d_.users));
  Result<std::vector<metastore::Group>> groups = d_.groups.ListGroupsForUser(req.ctx, user.id);
  if (!groups.ok()) return wire::Fail(wire::kListFailed, groups.status());
  UserGroupsAnswer out;
  for (const metastore::Group& g : *groups) out.groups.push_back({g.id, g.name});
  return wire::Reply(w, 200, out);
}

Result<metastore::User> UserAdminHandler::TablePermissionTarget(const http::Request& req) {
  OX_ASSIGN_OR_RETURN(metastore::User user, LoadPathUser(req, d_.users));
  if (metastore::IsAdmin(user)) {
    return wire::Fail(wire::kNotApplicable,
                      "admins bypass table permissions entirely and can't be given an override");
  }
  return user;
}

Status UserAdminHandler::WriteTablePermissions(http::ResponseWriter& w, const Context& ctx,
                                               const metastore::User& user) {
  return WriteOverrides(ctx, d_.meta_repo, w, d_.table_permissions.ListForUser(ctx, user.id));
}

Status UserAdminHandler::ListTablePermissions(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::User user, TablePermissionTarget(req));
  return WriteTablePermissions(w, req.ctx, user);
}

Status UserAdminHandler::SetTablePermissions(http::Request& req, http::ResponseWriter& w,
                                             const metastore::User& caller) {
  OX_ASSIGN_OR_RETURN(metastore::User user, TablePermissionTarget(req));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::optional<std::vector<PermissionEntry>> entries = ReadPermissionEntries(body);
  if (!entries) return wire::InvalidBody();
  const std::string now = NowText();
  const OverrideChange change{
      .meta = d_.meta_repo,
      .audit = d_.audit_repo,
      .caller_id = caller.id,
      .now = now,
      .owner_id = user.id,
      .action = "set_table_permission",
      .target =
          [&](const metastore::MetaTable& t) {
            return fmt::format("{}.{} -> {}", t.schema_name, t.table_name, user.email);
          },
      .details =
          [&](std::string_view permission) {
            return json::Write(UserPermissionDetails{permission, user.id});
          },
  };
  OX_RETURN_IF_ERROR(ApplyPermissionEntries(req.ctx, d_.table_permissions, change, *entries));
  return WriteTablePermissions(w, req.ctx, user);
}

}  // namespace oxvane::handlers
