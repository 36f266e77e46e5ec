#pragma once

// The one service through which documents are made: it checks that a
// template belongs to the table asked for and that the caller may read that
// table, fetches the record with its computed columns, fills the template and
// renders the file. It also answers, for endpoint modules, whether a bearer
// token or a session cookie would sign a caller in.
//
// Built once at start and shared by the template endpoints and the endpoint
// modules; every method runs on the caller's thread and may run concurrently.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/renderer.h"
#include "documents/row_fetcher.h"
#include "documents/store.h"
#include "headless/state.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/api_token_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/session_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/user_repo.h"
#include "security/settings.h"

namespace oxvane::documents {

inline const ErrorKind kErrPermissionDenied{"permission denied: insufficient table permission"};
inline const ErrorKind kErrTemplateNotFound{"template not found"};

class Host {
 public:
  struct Deps {
    const Store& templates;
    const RowFetcher& rows;
    Renderer& renderer;
    metastore::ApiTokenRepo& tokens;
    metastore::SessionRepo& sessions;
    metastore::UserRepo& users;
    metastore::TablePermissionRepo& table_permissions;
    metastore::GroupTablePermissionRepo& group_table_permissions;
    // Null: never headless, no master token.
    const headless::State* headless = nullptr;
    // The live settings (maximum API-token age); null: the defaults.
    const security::Store* security = nullptr;
  };

  explicit Host(Deps deps) : d_(std::move(deps)) {}

  const Store& templates() const { return d_.templates; }

  // The store's templates of `table_id` (exact match), by ID.
  Result<std::vector<Template>> ListTemplatesForTable(std::string_view table_id) const;
  // Get of the store.
  Result<std::optional<Template>> GetTemplateMeta(std::string_view template_id) const;

  // The file of one record through one template. `caller` is the signed-in
  // user, null for none. Errors, in the order checked: "lookup template: ...",
  // kErrTemplateNotFound, "template does not belong to table <quoted id>", for a
  // private template kErrPermissionDenied (without a caller: "...: authentication
  // required for a private template") or "resolve permission: ...", "read
  // template content: ...", "fetch record: <FetchRow's error>" (kErrRecordNotFound
  // stays recognisable), RenderHTML's and RenderToFile's errors unchanged
  // (kErrBrowserNotFound, kErrUnsupportedFormat among them).
  Result<RenderedFile> RenderDocument(const Context& ctx, const metastore::User* caller,
                                      std::string_view template_id, std::string_view table_id,
                                      std::string_view row_id, std::string_view format) const;

  // Whether `token` signs a caller in: the master token, or an API token that
  // has not expired and whose user still exists. Every failure is false; the
  // token's last use is not written.
  bool ValidateBearerToken(const Context& ctx, std::string_view token) const;
  // Whether the first "oxvane_session" cookie of a Cookie header value names a
  // live session whose user still exists; never while headless.
  bool ValidateSessionCookie(const Context& ctx, std::string_view cookie_header) const;

 private:
  Deps d_;
};

}  // namespace oxvane::documents
