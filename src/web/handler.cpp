#include "web/handler.h"

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "web/accept_encoding.h"
#include "web/content_type.h"
#include "web/dist.h"
#include "web/serve_content.h"

namespace oxvane::web {
namespace {

constexpr std::string_view kIndexPage = "index.html";

// Whether `name` is a clean path inside the tree: "." for the root, else
// "/"-separated elements none of which is empty, "." or "..".
bool IsValidName(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  for (const std::string& element : Split(name, '/')) {
    if (element.empty() || element == "." || element == "..") return false;
  }
  return true;
}

bool IsDirectory(const embed::Tree& tree, std::string_view name) {
  return name == "." || tree.HasDir(name);
}

bool Exists(const embed::Tree& tree, std::string_view name) {
  if (!IsValidName(name)) return false;
  return IsDirectory(tree, name) || tree.Find(name) != nullptr;
}

// A redirect relative to the requested path, keeping its query string.
void LocalRedirect(const http::Request& r, http::ResponseWriter& w, std::string location) {
  if (!r.raw_query.empty()) location += "?" + r.raw_query;
  w.Header().Set("Location", std::move(location));
  w.WriteHeader(301);
}

// The build stores a compressed copy beside each text asset (".br", ".gz");
// the best one the client takes is sent in place of the file. Range requests
// get the file itself, so that byte offsets mean what the client thinks.
struct Coding {
  std::string_view name;
  std::string_view suffix;
};
constexpr Coding kCodings[] = {{"br", ".br"}, {"gzip", ".gz"}};

void ServeFile(const embed::Tree& tree, http::Request& r, http::ResponseWriter& w,
               const embed::File& file) {
  bool has_variant = false;
  const embed::File* chosen = nullptr;
  std::string_view coding;
  std::vector<std::string> accepted = r.headers.Values("Accept-Encoding");
  bool ranged = r.headers.Has("Range");
  for (const Coding& c : kCodings) {
    const embed::File* variant = tree.Find(std::string(file.path) + std::string(c.suffix));
    if (variant == nullptr) continue;
    has_variant = true;
    if (chosen == nullptr && !ranged && AcceptsEncoding(accepted, c.name)) {
      chosen = variant;
      coding = c.name;
    }
  }
  // Caches must keep the answers apart by what each client accepts.
  if (has_variant) w.Header().Set("Vary", "Accept-Encoding");
  if (chosen == nullptr) {
    ServeContent(r, w, file.path, file.data);
    return;
  }
  w.Header().Set("Content-Type", ContentTypeFor(file.path, file.data));
  w.Header().Set("Content-Encoding", std::string(coding));
  ServeContent(r, w, file.path, chosen->data);
}

// Serves the tree entry that `url_path` (a path that passed Exists, or "/")
// names, with the redirects of a static file server.
void ServeEntry(const embed::Tree& tree, std::string_view url_path, http::Request& r,
                http::ResponseWriter& w) {
  if (EndsWith(url_path, "/index.html")) {
    LocalRedirect(r, w, "./");
    return;
  }
  std::string_view name = url_path;
  if (StartsWith(name, "/")) name.remove_prefix(1);
  if (name.empty()) name = ".";

  if (IsDirectory(tree, name)) {
    if (!EndsWith(url_path, "/")) {
      size_t slash = url_path.rfind('/');
      std::string_view last =
          slash == std::string_view::npos ? url_path : url_path.substr(slash + 1);
      LocalRedirect(r, w, std::string(last) + "/");
      return;
    }
    std::string index = name == "." ? std::string(kIndexPage) : std::string(name) + "/index.html";
    const embed::File* file = tree.Find(index);
    if (file == nullptr) {
      // Directories are never listed.
      PlainError(w, 404, "404 page not found");
      return;
    }
    ServeFile(tree, r, w, *file);
    return;
  }
  const embed::File* file = tree.Find(name);
  ServeFile(tree, r, w, *file);
}

void Serve(const embed::Tree& tree, http::Request& r, http::ResponseWriter& w) {
  if (StartsWith(r.path, "/api/")) {
    PlainError(w, 404, "404 page not found");
    return;
  }
  std::string_view name = r.path;
  if (StartsWith(name, "/")) name.remove_prefix(1);
  if (name.empty()) name = ".";

  // Decided by the name asked for, so that a stale hashed asset answered by the
  // index page is cached the same way as the asset would have been.
  if (StartsWith(name, "_app/immutable/")) {
    w.Header().Set("Cache-Control", std::string(kImmutableCacheControl));
  }
  if (!Exists(tree, name)) {
    ServeEntry(tree, "/", r, w);
    return;
  }
  ServeEntry(tree, r.path, r, w);
}

}  // namespace

Result<http::Handler> NewHandler(const embed::Tree& tree) {
  if (tree.Find(kIndexPage) == nullptr) {
    return Status::Error("web: dist not embedded correctly: index.html not found in the tree");
  }
  return http::Handler([&tree](http::Request& r, http::ResponseWriter& w) { Serve(tree, r, w); });
}

http::Handler Handler() {
  Result<http::Handler> handler = NewHandler(embed::WebDist());
  if (!handler.ok()) log::FatalLine(handler.status().message());
  return std::move(handler).value();
}

}  // namespace oxvane::web
