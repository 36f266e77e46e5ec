#pragma once

#include <string_view>

#include "lib/base/context.h"
#include "lib/base/status.h"
#include "metastore/user_repo.h"

namespace oxvane::auth {

// Creates the first administrator from ADMIN_EMAIL and ADMIN_PASSWORD at start.
// With users present nothing happens; with none and both values set the
// administrator is created and "bootstrap admin created: <email>" logged; with
// none and either value empty a warning is logged and nobody is created. The
// password policy of the sign-up endpoints does not apply here.
// Errors: "count users: ...", "hash admin password: ...",
// "create bootstrap admin: ...".
Status BootstrapAdmin(const Context& ctx, metastore::UserRepo& users, std::string_view email,
                      std::string_view password);

}  // namespace oxvane::auth
