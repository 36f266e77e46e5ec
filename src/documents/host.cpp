/*
 * Rendering runs as a chain in which the first failing step ends the call: the template's metadata
 * is looked up, its table and the caller's permission are checked, and only then are content,
 * record and HTML produced and handed to the renderer. A refused caller therefore causes no read
 * of the record. The two sign-in checks stand apart from that chain; both look up the hash of the
 * presented secret and then require that the owning user still exists, turning lookup errors into
 * false.
 */
#include "documents/host.h"

#include <chrono>
#include <set>

#include "auth/middleware.h"
#include "auth/read_access.h"
#include "auth/token.h"
#include "documents/template_html.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/http/http.h"
#include "metastore/common.h"
#include "metastore/effective_permission.h"
#include "security/middleware.h"

namespace oxvane::documents {

Result<std::vector<Template>> Host::ListTemplatesForTable(std::string_view table_id) const {
  OX_ASSIGN_OR_RETURN(std::vector<Template> all, d_.templates.List());
  std::vector<Template> out;
  for (Template& t : all) {
    // Moving is fine because `all` is a local copy that is dropped on return; the order of the
    // store's list is kept.
    if (t.table_id == table_id) out.push_back(std::move(t));
  }
  return out;
}

Result<std::optional<Template>> Host::GetTemplateMeta(std::string_view template_id) const {
  return d_.templates.Get(template_id);
}

Result<RenderedFile> Host::RenderDocument(const Context& ctx, const metastore::User* caller,
                                          std::string_view template_id, std::string_view table_id,
                                          std::string_view row_id, std::string_view format) const {
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<Template> tpl, d_.templates.Get(template_id),
                           "lookup template");
  if (!tpl) return Status::Of(kErrTemplateNotFound);
  // This must come before the permission check, which asks about table_id alone. Otherwise a
  // private template of one table could be rendered by naming another table the caller may read.
  if (tpl->table_id != table_id) {
    return Errorf("template does not belong to table {}", Quote(table_id));
  }
  // A public template skips the permission lookup altogether, even for a signed-in caller without
  // rights on the table.
  if (!tpl->is_public) {
    if (caller == nullptr) {
      return Status::Of(kErrPermissionDenied,
                        std::string(kErrPermissionDenied.text()) +
                            ": authentication required for a private template");
    }
    OX_ASSIGN_OR_RETURN_WRAP(
        metastore::PermissionLevel level,
        metastore::EffectivePermission(ctx, d_.table_permissions, d_.group_table_permissions,
                                       *caller, table_id),
        "resolve permission");
    if (!metastore::PermissionAtLeast(level, metastore::PermissionLevel::kRead)) {
      return Status::Of(kErrPermissionDenied);
    }
  }
  OX_ASSIGN_OR_RETURN_WRAP(std::string content, d_.templates.GetContent(tpl->id),
                           "read template content");
  // Values of other tables shown beside the record follow the caller's
  // permissions there; an anonymous reader of a public template sees those of
  // public-read tables only.
  auth::CallerReadAccess access(
      d_.table_permissions, d_.group_table_permissions, d_.rows.meta_repo(),
      caller != nullptr ? std::make_shared<const metastore::User>(*caller) : nullptr);
  // The record's own table was settled above, by the public flag or by the read level, so that
  // outcome is entered here instead of being derived from the caller's own permissions.
  access.Decided(table_id, true);
  OX_ASSIGN_OR_RETURN_WRAP(FetchedRow row, d_.rows.FetchRow(ctx, table_id, row_id, access),
                           "fetch record");
  // Keyed by effective name, not by column ID; RenderHTML receives the set together with the
  // record.
  std::set<std::string, std::less<>> markdown;
  for (const auto& c : row.columns) {
    if (c.display_format == "markdown") markdown.insert(c.EffectiveName());
  }
  OX_ASSIGN_OR_RETURN(std::string html, RenderHTML(content, row.record, markdown));
  return d_.renderer.RenderToFile(ctx, html, format);
}

bool Host::ValidateBearerToken(const Context& ctx, std::string_view token) const {
  if (token.empty()) return false;
  // Compared before hashing, so the master token needs no stored API token and no user.
  if (headless::IsMasterToken(d_.headless, token)) return true;
  Result<std::optional<metastore::APIToken>> found =
      d_.tokens.GetByTokenHash(ctx, auth::HashToken(token));
  if (!found.ok() || !*found) return false;
  if (auth::TokenExpired(d_.security, **found, std::chrono::system_clock::now())) return false;
  // A token outliving its user signs nobody in.
  Result<std::optional<metastore::User>> user = d_.users.GetByID(ctx, (*found)->user_id);
  return user.ok() && user->has_value();
}

bool Host::ValidateSessionCookie(const Context& ctx, std::string_view cookie_header) const {
  if (cookie_header.empty()) return false;
  if (headless::Active(d_.headless)) return false;
  // A throwaway request lets the HTTP library split the header, so cookies are parsed here by the
  // same code as on a real request.
  http::Request probe;
  probe.headers.Add("Cookie", std::string(cookie_header));
  std::optional<std::string> cookie = probe.Cookie(security::kSessionCookieName);
  if (!cookie || cookie->empty()) return false;
  // Expiry rests on this lookup, which is given the current UTC time; nothing below compares
  // times.
  Result<std::optional<metastore::Session>> session = d_.sessions.GetByTokenHash(
      ctx, auth::HashToken(*cookie), FormatTimeUTC(std::chrono::system_clock::now()));
  if (!session.ok() || !*session) return false;
  Result<std::optional<metastore::User>> user = d_.users.GetByID(ctx, (*session)->user_id);
  return user.ok() && user->has_value();
}

}  // namespace oxvane::documents
