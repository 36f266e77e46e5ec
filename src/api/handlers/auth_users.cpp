// User administration: accounts, roles, passwords, group listing and per-table
// permission overrides. The rules that protect the instance's own
// administration live here: at least one administrator always remains, nobody
// deletes their own account, only administrators change roles.

#include <array>
#include <utility>
#include <vector>

#include "api/handlers/auth_handler.h"
#include "api/handlers/table_permission_entries.h"
#include "auth/context.h"
#include "auth/password.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"

namespace oxvane::handlers {
namespace {

// Roles compare as exact text, so a different letter case or a trailing space fails. An empty role
// fails as well: CreateUser has no default role and answers 400, while UpdateUser tests for an
// empty role first and takes it as "no change".
bool ValidRole(std::string_view role) {
  return role == metastore::kRoleAdmin || role == metastore::kRoleViewer;
}

// Used by the path lookup, the override target check and the deletion that finds the row already
// gone, so a missing user gets the same answer wherever it is noticed.
void WriteUserNotFound(http::ResponseWriter& w) {
  httpx::WriteError(w, 404, "not_found", "user not found");
}

// Answers for the handlers that need the caller's identity, either to compare it with the target
// user or to name the actor in the audit log.
void WriteNotSignedIn(http::ResponseWriter& w) {
  httpx::WriteError(w, 401, "not_authenticated", "login required");
}

// Whether a failure of the atomic user deletion happened while removing the
// user's sessions, tokens, overrides or memberships (rather than the user row).
bool IsCleanupFailure(const Status& st) {
  // These texts must equal the prefixes the user store puts on its errors, including the colon and
  // space. If the store's wording changes without this list, the failure is still reported, but as
  // delete_failed instead of cleanup_failed.
  static constexpr std::array<std::string_view, 4> kCleanupSteps = {
      "delete sessions for user: ", "delete api tokens for user: ",
      "delete table permissions for user: ", "delete group memberships for user: "};
  for (std::string_view step : kCleanupSteps) {
    // The match is on the start of the message: "delete sessions for user: timeout" counts as
    // cleanup, while the same words further into a message do not.
    if (StartsWith(st.message(), step)) return true;
  }
  return false;
}

}  // namespace

// Looks up the user named by the {id} path parameter. On nullopt the error response has already
// been written, so a handler must return without writing another one.
std::optional<metastore::User> AuthHandler::LoadPathUser(http::Request& req,
                                                         http::ResponseWriter& w) {
  Result<std::optional<metastore::User>> user = users_.GetByID(req.ctx, req.Param("id"));
  if (!user.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", user.status().message());
    return std::nullopt;
  }
  if (!user->has_value()) WriteUserNotFound(w);
  // For an unknown id this moves out an empty optional, so both the 404 and the 500 case reach the
  // handler as nullopt.
  return std::move(*user);
}

void AuthHandler::ListUsers(http::Request& req, http::ResponseWriter& w) {
  Result<std::vector<metastore::User>> users = users_.ListAll(req.ctx);
  if (!users.ok()) return httpx::WriteError(w, 500, "list_failed", users.status().message());
  json::Array list;
  // Each user passes through ToUserResponse, the same conversion the create and update answers
  // use, so the three endpoints agree on the shape of a user.
  for (const metastore::User& u : *users) list.push_back(ToUserResponse(u));
  json::Object out;
  out["users"] = std::move(list);
  httpx::WriteJSON(w, 200, out);
}

// Checks run from the body's shape through the fields, role and password rules to the email
// lookup, and each refusal returns at once. Nothing is stored until all of them have passed.
void AuthHandler::CreateUser(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string email, password, role;
  body->Get("email", &email);
  body->Get("password", &password);
  body->Get("role", &role);
  // The result of the three reads is asked for once, after the last of them. A field that is
  // absent stays empty and is caught by the next check as missing_field.
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (email.empty() || password.empty()) {
    return httpx::WriteError(w, 400, "missing_field", "email and password are required");
  }
  if (!ValidRole(role)) {
    return httpx::WriteError(w, 400, "invalid_field", "role must be one of: admin, viewer");
  }
  // CheckPassword receives the writer and answers a refused password itself, so the handler just
  // returns.
  if (!CheckPassword(w, password)) return;

  Result<std::optional<metastore::User>> existing = users_.GetByEmail(req.ctx, email);
  if (!existing.ok()) {
    return httpx::WriteError(w, 500, "lookup_failed", existing.status().message());
  }
  if (existing->has_value()) {
    return httpx::WriteError(w, 409, "already_exists", "a user with this email already exists");
  }
  // Hashing waits until the checks above have passed, so a refused request does not pay for it.
  // From here on the plain password is not used again.
  Result<std::string> hash = auth::HashPassword(password);
  if (!hash.ok()) return httpx::WriteError(w, 500, "hash_failed", hash.status().message());

  std::string now = NowText();
  // The initialiser is positional and must follow the field order of metastore::User. One clock
  // reading fills both time fields, so they are equal on a new account.
  metastore::User user{NewUUID(), email, std::move(*hash), role, now, now};
  if (Status st = users_.Create(req.ctx, user); !st.ok()) {
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  httpx::WriteJSON(w, 201, ToUserResponse(user));
}

// Users may edit their own account and administrators may edit any. The new email and role are
// worked out first and then written together in one call, after which the row is read again for
// the answer.
void AuthHandler::UpdateUser(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  if (caller == nullptr) return WriteNotSignedIn(w);
  std::optional<metastore::User> target = LoadPathUser(req, w);
  if (!target) return;
  // Decided once, because it governs both the access test below and the later question of whether
  // the role may change.
  const bool caller_is_admin = metastore::IsAdmin(*caller);
  if (caller->id != target->id && !caller_is_admin) {
    return httpx::WriteError(w, 403, "forbidden", "you can only edit your own account");
  }

  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string email, role;
  body->Get("email", &email);
  body->Get("role", &role);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  // The email is required even when just the role is to change; a client sends the present one
  // back to keep it.
  if (email.empty()) return httpx::WriteError(w, 400, "missing_field", "email is required");

  // Starts from the stored role so that a request without a role, or with the same one, writes
  // back what was there.
  std::string new_role = target->role;
  // A viewer who sends "viewer" along with a new email skips this block and succeeds; the same
  // viewer sending "admin" enters it and gets 403.
  if (!role.empty() && role != target->role) {
    if (!caller_is_admin) {
      return httpx::WriteError(w, 403, "forbidden", "only admins can change roles");
    }
    if (!ValidRole(role)) {
      return httpx::WriteError(w, 400, "invalid_field", "role must be one of: admin, viewer");
    }
    // At this point the role is valid and differs from the stored one, so for an administrator the
    // change can only be a demotion.
    if (metastore::IsAdmin(*target)) {
      Result<int64_t> admins = users_.CountAdmins(req.ctx);
      if (!admins.ok()) return httpx::WriteError(w, 500, "count_failed", admins.status().message());
      // With a count of 1 the target is the sole administrator and the answer is 409; with 2 one
      // remains after the demotion and the request goes on.
      if (*admins < 2) {
        return httpx::WriteError(w, 409, "last_admin", "cannot demote the last remaining admin");
      }
    }
    new_role = role;
  }

  // An unchanged email must skip the lookup: GetByEmail would find the target's own row and the
  // request would fail with 409.
  if (email != target->email) {
    Result<std::optional<metastore::User>> taken = users_.GetByEmail(req.ctx, email);
    if (!taken.ok()) return httpx::WriteError(w, 500, "lookup_failed", taken.status().message());
    if (taken->has_value()) {
      return httpx::WriteError(w, 409, "already_exists", "a user with this email already exists");
    }
  }

  // The count above is only a fast answer: the write re-checks it inside one
  // immediate transaction, so two concurrent demotions of the last two
  // administrators cannot both pass.
  Status st = users_.UpdateUnlessLastAdmin(req.ctx, target->id, email, new_role, NowText());
  // Reached when the count changed after the early check. It gives the same code and text as that
  // check, so a client need not tell the two apart.
  if (st.Is(metastore::kErrLastAdmin)) {
    return httpx::WriteError(w, 409, "last_admin", "cannot demote the last remaining admin");
  }
  if (!st.ok()) return httpx::WriteError(w, 500, "update_failed", st.message());

  // The answer is built from the stored row and not from the request. If this read fails the
  // update still stands, which the error text says.
  Result<std::optional<metastore::User>> updated = users_.GetByID(req.ctx, target->id);
  if (!updated.ok() || !updated->has_value()) {
    return httpx::WriteError(w, 500, "refetch_failed", "user was updated but could not be re-read");
  }
  httpx::WriteJSON(w, 200, ToUserResponse(**updated));
}

// Refuses self-deletion, then an unknown user, then the last administrator, before the store
// removes the account in one step.
void AuthHandler::DeleteUser(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  if (caller == nullptr) return WriteNotSignedIn(w);
  // Compares the raw path parameter with the caller's id, so this refusal needs no database access
  // and comes before the existence check.
  if (req.Param("id") == caller->id) {
    return httpx::WriteError(w, 409, "cannot_delete_self", "you cannot delete your own account");
  }
  std::optional<metastore::User> target = LoadPathUser(req, w);
  if (!target) return;
  // Viewers do not affect the administrator count, so the query is skipped for them.
  if (metastore::IsAdmin(*target)) {
    Result<int64_t> admins = users_.CountAdmins(req.ctx);
    if (!admins.ok()) return httpx::WriteError(w, 500, "count_failed", admins.status().message());
    if (*admins <= 1) {
      return httpx::WriteError(w, 409, "last_admin", "cannot delete the last remaining admin");
    }
  }

  // Sessions, tokens, overrides, memberships and the user row go together in
  // one immediate transaction that re-checks the administrator count, so a
  // failure leaves the account whole and concurrent deletions of the last two
  // administrators cannot both pass.
  Status st = users_.DeleteUnlessLastAdmin(req.ctx, target->id);
  if (st.Is(metastore::kErrLastAdmin)) {
    return httpx::WriteError(w, 409, "last_admin", "cannot delete the last remaining admin");
  }
  // The user was there when LoadPathUser ran, so this means another request deleted it in between;
  // the answer is the 404 a later request would get.
  if (st.Is(metastore::kErrUserNotFound)) return WriteUserNotFound(w);
  if (!st.ok()) {
    // The code tells the client which stage failed. In both cases the transaction has left the
    // account in place.
    return httpx::WriteError(w, 500, IsCleanupFailure(st) ? "cleanup_failed" : "delete_failed",
                             st.message());
  }
  httpx::WriteJSON(w, 200, OKStatusBody());
}

// Serves both a user changing their own password and an administrator resetting someone else's;
// the self flag decides which proof is required.
void AuthHandler::ChangePassword(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  if (caller == nullptr) return WriteNotSignedIn(w);
  std::optional<metastore::User> target = LoadPathUser(req, w);
  if (!target) return;
  // This depends on identity and not on role: an administrator changing their own password must
  // still give the current one.
  const bool self = caller->id == target->id;
  if (!self && !metastore::IsAdmin(*caller)) {
    return httpx::WriteError(w, 403, "forbidden", "you can only change your own password");
  }

  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::string current_password, new_password;
  body->Get("current_password", &current_password);
  body->Get("new_password", &new_password);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (new_password.empty()) {
    return httpx::WriteError(w, 400, "missing_field", "new_password is required");
  }
  // The new password is judged before the current one is verified, so a request that fails both
  // gets the answer about the new password.
  if (!CheckPassword(w, new_password)) return;
  // Only someone acting on their own account proves the current password; an
  // administrator resetting another user's password has none to give.
  if (self && !auth::VerifyPassword(target->password_hash, current_password)) {
    return httpx::WriteError(w, 401, "invalid_credentials", "current password is incorrect");
  }

  Result<std::string> hash = auth::HashPassword(new_password);
  if (!hash.ok()) return httpx::WriteError(w, 500, "hash_failed", hash.status().message());
  if (Status st = users_.UpdatePassword(req.ctx, target->id, *hash, NowText()); !st.ok()) {
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  httpx::WriteJSON(w, 200, OKStatusBody());
}

// Answers with the id and name of each group the user belongs to. A user without groups gets an
// empty array, while an unknown user gets 404.
void AuthHandler::ListUserGroups(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::User> user = LoadPathUser(req, w);
  if (!user) return;
  Result<std::vector<metastore::Group>> groups = groups_.ListGroupsForUser(req.ctx, user->id);
  if (!groups.ok()) return httpx::WriteError(w, 500, "list_failed", groups.status().message());
  json::Array list;
  for (const metastore::Group& g : *groups) {
    json::Object o;
    o["id"] = g.id;
    o["name"] = g.name;
    list.push_back(std::move(o));
  }
  json::Object out;
  out["groups"] = std::move(list);
  httpx::WriteJSON(w, 200, out);
}

// Gate for both override endpoints: returns a user who may hold overrides, or nullopt once the
// error response is written. It takes the context and id separately instead of the request that
// LoadPathUser reads.
std::optional<metastore::User> AuthHandler::CheckTablePermissionTarget(http::ResponseWriter& w,
                                                                       const Context& ctx,
                                                                       std::string_view user_id) {
  Result<std::optional<metastore::User>> user = users_.GetByID(ctx, user_id);
  if (!user.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", user.status().message());
    return std::nullopt;
  }
  if (!user->has_value()) {
    WriteUserNotFound(w);
    return std::nullopt;
  }
  // The role is tested on reading as well as on writing, so listing an administrator's overrides
  // also answers 400 and not an empty list.
  if (metastore::IsAdmin(**user)) {
    httpx::WriteError(w, 400, "not_applicable",
                      "admins bypass table permissions entirely and can't be given an override");
    return std::nullopt;
  }
  return std::move(*user);
}

// Joins the user's overrides with the catalogue to add schema and table names, at one table lookup
// per override. The response is written after the loop, so a lookup that fails midway sends an
// error and no partial list.
void AuthHandler::WriteTablePermissions(http::ResponseWriter& w, const Context& ctx,
                                        const metastore::User& user) {
  Result<std::vector<metastore::TablePermission>> overrides =
      table_permissions_.ListForUser(ctx, user.id);
  if (!overrides.ok()) {
    return httpx::WriteError(w, 500, "list_failed", overrides.status().message());
  }
  json::Array list;
  for (const metastore::TablePermission& p : *overrides) {
    Result<std::optional<metastore::MetaTable>> table = meta_repo_.GetTable(ctx, p.meta_table_id);
    if (!table.ok()) return httpx::WriteError(w, 500, "lookup_failed", table.status().message());
    if (!table->has_value()) continue;  // the table left the catalogue
    json::Object o;
    o["meta_table_id"] = p.meta_table_id;
    o["schema_name"] = (*table)->schema_name;
    o["table_name"] = (*table)->table_name;
    o["permission"] = p.permission;
    list.push_back(std::move(o));
  }
  json::Object out;
  out["permissions"] = std::move(list);
  httpx::WriteJSON(w, 200, out);
}

void AuthHandler::ListTablePermissions(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::User> user = CheckTablePermissionTarget(w, req.ctx, req.Param("id"));
  if (!user) return;
  WriteTablePermissions(w, req.ctx, *user);
}

// Brings each listed table to the requested level and answers with the resulting overrides. Tables
// that the request does not mention keep theirs.
void AuthHandler::SetTablePermissions(http::Request& req, http::ResponseWriter& w) {
  const metastore::User* caller = auth::UserFromContext(req);
  if (caller == nullptr) return WriteNotSignedIn(w);
  std::optional<metastore::User> user = CheckTablePermissionTarget(w, req.ctx, req.Param("id"));
  if (!user) return;
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  std::optional<std::vector<PermissionEntry>> entries = ReadPermissionEntries(*body);
  if (!entries) return httpx::WriteInvalidBody(w);
  // One timestamp serves the whole request, so the overrides and audit records it writes carry the
  // same time.
  const std::string now = NowText();

  // Entries apply one at a time: a failing entry stops the request and leaves
  // the entries before it applied.
  for (const PermissionEntry& e : *entries) {
    // CheckPermissionEntry has written the response when it returns nothing. The table it returns
    // supplies the data source and names for the audit record.
    std::optional<metastore::MetaTable> table = CheckPermissionEntry(req.ctx, meta_repo_, e, w);
    if (!table) return;
    Result<std::optional<metastore::TablePermission>> current =
        table_permissions_.Get(req.ctx, user->id, e.meta_table_id);
    if (!current.ok()) {
      return httpx::WriteError(w, 500, "lookup_failed", current.status().message());
    }
    // Inheriting is stored as the absence of a row, so no row reads as kInheritPermission. The
    // view may point into current, which must stay alive while it is used.
    std::string_view current_level =
        current->has_value() ? std::string_view((*current)->permission) : kInheritPermission;
    // An entry that changes nothing is skipped before the write and the audit log. Asking for
    // inherit where no override exists ends here, and so does sending the same request twice.
    if (e.permission == current_level) continue;

    // Going back to inherit removes the row; any other level is stored through Set, with a fresh
    // id passed on each call.
    if (e.permission == kInheritPermission) {
      if (Status st = table_permissions_.Delete(req.ctx, user->id, e.meta_table_id); !st.ok()) {
        return httpx::WriteError(w, 500, "delete_failed", st.message());
      }
    } else if (Status st = table_permissions_.Set(req.ctx, NewUUID(), user->id, e.meta_table_id,
                                                  e.permission, now);
               !st.ok()) {
      return httpx::WriteError(w, 500, "set_failed", st.message());
    }

    json::Object details;
    details["permission"] = e.permission;
    details["user_id"] = user->id;
    // The actor is the caller, while the affected user appears in the details and the target text.
    // The initialiser is positional and must follow the field order of AuditLogEntry.
    metastore::AuditLogEntry entry{
        NewUUID(),
        table->data_source_id,
        caller->id,
        "set_table_permission",
        fmt::format("{}.{} -> {}", table->schema_name, table->table_name, user->email),
        json::Write(details),
        now};
    // The record comes after the write it describes, so an entry that could not be applied leaves
    // no audit trace.
    if (Status st = audit_repo_.Record(req.ctx, entry); !st.ok()) {
      return httpx::WriteError(w, 500, "audit_log_failed", st.message());
    }
  }
  // Reads the overrides back from the store, so the answer shows what is saved, including
  // overrides this request left alone.
  WriteTablePermissions(w, req.ctx, *user);
}

}  // namespace oxvane::handlers
