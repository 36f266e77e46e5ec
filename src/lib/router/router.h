#pragma once

// The request router: a prefix tree of path segments with per-method handlers,
// named parameters ("{tableId}"), a trailing catch-all ("*"), path-prefix mounts
// of sub-routers and groups of routes sharing guards.
//
// Resolution at each position tries a static segment first, then a parameter,
// then the catch-all; a route that matches the path but lacks the request's
// method gives way to the next alternative. A path that matches only with other
// methods answers 405 with one Allow line per method and an empty body; an
// unknown method answers 405 without Allow lines. One not-found handler serves
// every level of a mounted tree.
//
// Routes and mounts are registered once at start; afterwards resolution reads
// the finished tree only and is safe from any number of threads.

#include <array>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "lib/http/http.h"

namespace oxvane::router {

// The ten methods the router knows; any other method is refused before lookup.
inline constexpr std::array<std::string_view, 10> kMethods = {
    "CONNECT", "DELETE", "GET", "HEAD", "OPTIONS", "PATCH", "POST", "PUT", "QUERY", "TRACE"};
bool IsKnownMethod(std::string_view method);

using Guards = std::vector<http::Middleware>;

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Guards that run for every request entering this router, before its paths are
  // resolved (on a mounted router: the guards standing on the mount).
  void Use(http::Middleware guard);

  // Registers `handler` for `method` ("*" for every known method) at `pattern`,
  // with `guards` (outermost first) running after this router's group guards.
  void Handle(std::string_view method, std::string_view pattern, http::Handler handler,
              Guards guards = {});
  void HandleAny(std::string_view pattern, http::Handler handler, Guards guards = {}) {
    Handle("*", pattern, std::move(handler), std::move(guards));
  }

  // A view of this router whose routes carry `guards` before their own. Guards
  // of a group run only for requests that matched one of its routes.
  class Group {
   public:
    void Handle(std::string_view method, std::string_view pattern, http::Handler handler,
                Guards guards = {});
    void Mount(std::string_view prefix, std::shared_ptr<Router> sub);
    Group With(Guards more) const;

   private:
    friend class Router;
    Group(Router* r, Guards g) : router_(r), guards_(std::move(g)) {}
    Router* router_;
    Guards guards_;
  };
  Group With(Guards guards) { return Group(this, std::move(guards)); }

  // Mounts `sub` at `prefix` ("/groups"): every method, and the prefix with and
  // without a trailing slash, reach `sub` with the rest of the path ("/" at
  // least). `sub` shares this router's not-found handler.
  void Mount(std::string_view prefix, std::shared_ptr<Router> sub);

  // The handler for requests that match nothing, at every level of the tree.
  void NotFound(http::Handler handler);

  // Every registered route as "METHOD /pattern" (parameters as "{name}", a
  // catch-all as "*"), mounted routers' routes under their prefix, sorted.
  // For listings and checks; resolution does not use it.
  std::vector<std::string> Routes() const;

  // Resolves and serves one request.
  void Serve(http::Request& req, http::ResponseWriter& w);
  http::Handler AsHandler();

 private:
  struct Node;
  struct PathSegments;
  // Views of a path's segments, held inline for paths of usual depth.
  using SegmentViews = boost::container::small_vector<std::string_view, 12>;
  struct Endpoint {
    http::Handler handler;  // guards already applied
    std::vector<std::string> param_names;
    std::shared_ptr<Router> mount;  // set for the two routes of a mount
  };
  struct Match {
    const Endpoint* endpoint = nullptr;
    SegmentViews values;
  };

  void Insert(std::string_view method, std::string_view pattern, Endpoint endpoint);
  bool Find(const Node& node, const PathSegments& segs, size_t i, std::string_view method,
            SegmentViews& values, Match* out, std::vector<std::string>* allowed) const;
  // Runs this router's own guards, then resolves `path` (relative to the router).
  void Enter(http::Request& req, http::ResponseWriter& w, std::string_view path);
  void Resolve(http::Request& req, http::ResponseWriter& w, std::string_view path);
  void ServeNotFound(http::Request& req, http::ResponseWriter& w);
  void ShareNotFound(const std::shared_ptr<std::shared_ptr<http::Handler>>& slot);

  std::unique_ptr<Node> root_;
  Guards use_;
  // Shared by every router of one mounted tree.
  std::shared_ptr<std::shared_ptr<http::Handler>> not_found_;
  std::vector<std::shared_ptr<Router>> children_;
};

// The path the top router matches: the path as sent ("" counts as "/"). Each
// router splits it at "/" and decodes every segment once after splitting, so a
// parameter holds the decoded text of its one segment ("a%2Fb" gives "a/b", not
// two segments) and nothing is decoded twice.
std::string RoutingPath(const http::Request& req);

}  // namespace oxvane::router
