#include "lib/router/router.h"

#include <algorithm>

#include <boost/container/small_vector.hpp>

namespace oxvane::router {

struct Router::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> statics;
  std::unique_ptr<Node> param;
  std::unique_ptr<Node> catch_all;
  std::map<std::string, Endpoint, std::less<>> endpoints;  // by method
};

namespace {

// "/a/b" -> ["a", "b"]; "/" -> [""]; "/a/" -> ["a", ""].
template <typename Out>
void SplitSegments(std::string_view path, Out* out) {
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/') {
      out->push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
}

std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  SplitSegments(path, &out);
  return out;
}

bool IsParam(std::string_view seg) {
  return seg.size() >= 2 && seg.front() == '{' && seg.back() == '}';
}

http::Handler Wrap(http::Handler h, const Guards& guards) {
  for (auto it = guards.rbegin(); it != guards.rend(); ++it) h = (*it)(std::move(h));
  return h;
}

void WriteMethodNotAllowed(http::ResponseWriter& w, const std::vector<std::string>& allowed) {
  for (const auto& m : allowed) w.Header().Add("Allow", m);
  w.WriteHeader(405);
}

}  // namespace

// The segments of a path as sent and each decoded once: a route's static
// segments and parameters see the decoded text, so an encoded "/" stays inside
// its segment; a catch-all takes the rest as sent, so a mounted router splits
// it the same way. A segment that does not decode (the connection refuses
// such targets before they get here) is taken as it stands.
struct Router::PathSegments {
  SegmentViews raw;
  // Each segment decoded; a segment without an escape is its raw text.
  SegmentViews decoded;
  // The decoded texts of the segments with an escape, which `decoded` views.
  boost::container::small_vector<std::string, 2> owned;

  explicit PathSegments(std::string_view path) {
    SplitSegments(path, &raw);
    size_t escaped = 0;
    for (std::string_view seg : raw) escaped += seg.find('%') != std::string_view::npos ? 1 : 0;
    owned.reserve(escaped);  // `decoded` views into it: no reallocation after this
    for (std::string_view seg : raw) {
      if (seg.find('%') == std::string_view::npos) {
        decoded.push_back(seg);
        continue;
      }
      owned.push_back(http::PathUnescape(seg).value_or(std::string(seg)));
      decoded.push_back(owned.back());
    }
  }
};

bool IsKnownMethod(std::string_view method) {
  return std::find(kMethods.begin(), kMethods.end(), method) != kMethods.end();
}

Router::Router()
    : root_(std::make_unique<Node>()),
      not_found_(std::make_shared<std::shared_ptr<http::Handler>>()) {}

Router::~Router() = default;

void Router::Use(http::Middleware guard) { use_.push_back(std::move(guard)); }

void Router::Handle(std::string_view method, std::string_view pattern, http::Handler handler,
                    Guards guards) {
  Endpoint e;
  e.handler = Wrap(std::move(handler), guards);
  Insert(method, pattern, std::move(e));
}

void Router::Insert(std::string_view method, std::string_view pattern, Endpoint endpoint) {
  Node* n = root_.get();
  for (std::string_view seg : Segments(pattern)) {
    if (seg == "*") {
      if (!n->catch_all) n->catch_all = std::make_unique<Node>();
      n = n->catch_all.get();
      endpoint.param_names.emplace_back("*");
      break;
    }
    if (IsParam(seg)) {
      if (!n->param) n->param = std::make_unique<Node>();
      n = n->param.get();
      endpoint.param_names.emplace_back(seg.substr(1, seg.size() - 2));
      continue;
    }
    auto it = n->statics.find(seg);
    if (it == n->statics.end()) {
      it = n->statics.emplace(std::string(seg), std::make_unique<Node>()).first;
    }
    n = it->second.get();
  }
  if (method == "*") {
    for (std::string_view m : kMethods) n->endpoints[std::string(m)] = endpoint;
  } else {
    n->endpoints[std::string(method)] = std::move(endpoint);
  }
}

void Router::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  sub->ShareNotFound(not_found_);
  std::string base(prefix);
  while (!base.empty() && base.back() == '/') base.pop_back();
  Endpoint e;
  e.mount = sub;
  Insert("*", base.empty() ? "/" : base, e);
  Insert("*", base + "/*", e);
  children_.push_back(std::move(sub));
}

void Router::ShareNotFound(const std::shared_ptr<std::shared_ptr<http::Handler>>& slot) {
  not_found_ = slot;
  for (const auto& child : children_) child->ShareNotFound(slot);
}

void Router::NotFound(http::Handler handler) {
  *not_found_ = std::make_shared<http::Handler>(std::move(handler));
}

void Router::Group::Handle(std::string_view method, std::string_view pattern, http::Handler handler,
                           Guards guards) {
  Guards all = guards_;
  all.insert(all.end(), guards.begin(), guards.end());
  router_->Handle(method, pattern, std::move(handler), std::move(all));
}

void Router::Group::Mount(std::string_view prefix, std::shared_ptr<Router> sub) {
  // Guards of a group stand before everything mounted in it.
  for (auto it = guards_.rbegin(); it != guards_.rend(); ++it) {
    sub->use_.insert(sub->use_.begin(), *it);
  }
  router_->Mount(prefix, std::move(sub));
}

Router::Group Router::Group::With(Guards more) const {
  Guards all = guards_;
  all.insert(all.end(), more.begin(), more.end());
  return Group(router_, std::move(all));
}

bool Router::Find(const Node& node, const PathSegments& segs, size_t i, std::string_view method,
                  SegmentViews& values, Match* out, std::vector<std::string>* allowed) const {
  auto at_endpoint = [&](const Node& n) {
    if (n.endpoints.empty()) return false;
    auto it = n.endpoints.find(method);
    if (it != n.endpoints.end()) {
      out->endpoint = &it->second;
      out->values = values;
      return true;
    }
    for (const auto& [m, e] : n.endpoints) {
      if (std::find(allowed->begin(), allowed->end(), m) == allowed->end()) allowed->push_back(m);
    }
    return false;
  };

  const size_t count = segs.raw.size();
  if (i == count) {
    if (at_endpoint(node)) return true;
  } else {
    std::string_view seg = segs.decoded[i];
    auto it = node.statics.find(seg);
    if (it != node.statics.end() && Find(*it->second, segs, i + 1, method, values, out, allowed)) {
      return true;
    }
    // A parameter never matches an empty last segment.
    if (node.param && !(segs.raw[i].empty() && i + 1 == count)) {
      values.push_back(seg);
      if (Find(*node.param, segs, i + 1, method, values, out, allowed)) return true;
      values.pop_back();
    }
  }
  if (node.catch_all && i < count) {
    // The rest of the path as sent, from segment i on, joined again with "/".
    const char* begin = segs.raw[i].data();
    const char* end = segs.raw.back().data() + segs.raw.back().size();
    values.emplace_back(begin, static_cast<size_t>(end - begin));
    if (at_endpoint(*node.catch_all)) return true;
    values.pop_back();
  }
  return false;
}

std::vector<std::string> Router::Routes() const {
  std::vector<std::string> out;
  std::vector<const Router*> mounted;
  // `path` holds the segments so far, a parameter as "{}" until the
  // endpoint's names fill it in.
  auto walk = [&](auto&& self, const Node& node, std::vector<std::string>& path) -> void {
    for (const auto& [method, e] : node.endpoints) {
      if (e.mount) {
        if (std::find(mounted.begin(), mounted.end(), e.mount.get()) != mounted.end()) continue;
        mounted.push_back(e.mount.get());
        std::string prefix;
        for (const std::string& seg : path) {
          if (seg != "*" && !seg.empty()) prefix += "/" + seg;
        }
        for (const std::string& r : e.mount->Routes()) {
          size_t space = r.find(' ');
          std::string rest = r.substr(space + 1);
          out.push_back(r.substr(0, space) + " " + prefix + (rest == "/" ? "" : rest));
        }
        continue;
      }
      std::string pattern;
      size_t k = 0;
      for (const std::string& seg : path) {
        pattern += '/';
        pattern += seg == "{}" ? "{" + e.param_names[k++] + "}" : seg;
      }
      out.push_back(method + " " + (pattern.empty() ? "/" : pattern));
    }
    for (const auto& [seg, child] : node.statics) {
      path.push_back(seg);
      self(self, *child, path);
      path.pop_back();
    }
    if (node.param) {
      path.emplace_back("{}");
      self(self, *node.param, path);
      path.pop_back();
    }
    if (node.catch_all) {
      path.emplace_back("*");
      self(self, *node.catch_all, path);
      path.pop_back();
    }
  };
  std::vector<std::string> path;
  walk(walk, *root_, path);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

void Router::Serve(http::Request& req, http::ResponseWriter& w) {
  if (!IsKnownMethod(req.method)) {
    w.WriteHeader(405);
    return;
  }
  if (!req.raw_path.empty()) {
    Enter(req, w, req.raw_path);
    return;
  }
  Enter(req, w, RoutingPath(req));
}

http::Handler Router::AsHandler() {
  return [this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); };
}

void Router::Enter(http::Request& req, http::ResponseWriter& w, std::string_view path) {
  if (use_.empty()) {
    Resolve(req, w, path);
    return;
  }
  // A guard may change the request (its path too) before it passes it on, so
  // the chain resolves a copy of the path it was given.
  http::Handler inner = [this, path = std::string(path)](
                            http::Request& r, http::ResponseWriter& rw) { Resolve(r, rw, path); };
  Wrap(std::move(inner), use_)(req, w);
}

void Router::Resolve(http::Request& req, http::ResponseWriter& w, std::string_view path) {
  if (path.empty()) path = "/";
  const PathSegments segs(path);
  SegmentViews values;
  std::vector<std::string> allowed;
  Match match;
  if (!Find(*root_, segs, 0, req.method, values, &match, &allowed)) {
    if (!allowed.empty()) {
      WriteMethodNotAllowed(w, allowed);
    } else {
      ServeNotFound(req, w);
    }
    return;
  }
  const Endpoint& e = *match.endpoint;
  if (e.mount) {
    // Only the mount's own parameters are recorded; the rest travels on as path.
    size_t named = e.param_names.size();
    std::string_view rest = "/";
    std::string joined;
    if (named > 0 && e.param_names.back() == "*") {
      // The rest is the tail of `path` from the "/" before it; built only when
      // no such "/" stands there.
      std::string_view tail = match.values.back();
      if (tail.data() > path.data() && tail.data()[-1] == '/') {
        rest = std::string_view(tail.data() - 1, tail.size() + 1);
      } else {
        joined = "/" + std::string(tail);
        rest = joined;
      }
      --named;
    }
    for (size_t k = 0; k < named; ++k) req.params[e.param_names[k]] = std::string(match.values[k]);
    e.mount->Enter(req, w, rest);
    return;
  }
  for (size_t k = 0; k < e.param_names.size(); ++k) {
    std::string_view value = match.values[k];
    // The catch-all's rest was taken as sent; it is decoded once here.
    req.params[e.param_names[k]] = e.param_names[k] == "*"
                                       ? http::PathUnescape(value).value_or(std::string(value))
                                       : std::string(value);
  }
  e.handler(req, w);
}

void Router::ServeNotFound(http::Request& req, http::ResponseWriter& w) {
  std::shared_ptr<http::Handler> h = *not_found_;
  if (h) {
    (*h)(req, w);
    return;
  }
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(404);
  w.Write("404 page not found\n");
}

std::string RoutingPath(const http::Request& req) {
  if (!req.raw_path.empty()) return req.raw_path;
  // A request built in code may carry only the decoded path.
  if (req.path.empty()) return "/";
  return http::PathEscape(req.path);
}

}  // namespace oxvane::router
