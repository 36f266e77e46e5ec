#include "remote/proxy.h"

#include <array>

#include "lib/base/strings.h"

namespace oxvane::remote {
namespace {

constexpr std::array<std::string_view, 8> kLocalOnly = {
    "/api/v1/auth/login",        "/api/v1/auth/logout", "/api/v1/auth/me", "/api/v1/auth/setup",
    "/api/v1/auth/setup-status", "/api/v1/auth/tokens", "/api/v1/remote/", "/api/v1/version",
};

bool Matches(std::string_view path, std::string_view entry) {
  if (path == entry) return true;
  if (entry.ends_with('/')) return path.starts_with(entry);
  return path.size() > entry.size() && path.starts_with(entry) && path[entry.size()] == '/';
}

}  // namespace

bool Proxied(std::string_view path, std::string_view user_id) {
  if (!path.starts_with("/api/v1/")) return false;
  for (std::string_view entry : kLocalOnly) {
    if (Matches(path, entry)) return false;
  }
  if (user_id.empty()) return true;
  const std::string own = "/api/v1/auth/users/" + std::string(user_id);
  return path != own && path != own + "/password";
}

std::optional<Proxy::Selection> Proxy::Active(const http::Request& req) const {
  if (d_.headless != nullptr && d_.headless->Active()) return std::nullopt;
  std::optional<std::string> id = req.Cookie(kSelectionCookie);
  if (!id || id->empty()) return std::nullopt;
  if (!d_.session_user) return std::nullopt;
  std::optional<metastore::User> user = d_.session_user(req);
  if (!user || user->role != metastore::kRoleAdmin) return std::nullopt;
  auto rc = d_.connections.Get(req.ctx, *id);
  if (!rc.ok() || !rc->has_value()) return std::nullopt;
  return Selection{std::move(**rc), std::move(*user)};
}

}  // namespace oxvane::remote
