// Fuzzes route resolution: the first input line is the method, the rest the
// request target. Resolution must never crash, and any answer must be one of the
// routes' own, a 405 or the not-found handler's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "lib/http/testing.h"
#include "lib/router/router.h"

namespace {

using oxvane::http::Handler;
using oxvane::http::Request;
using oxvane::http::ResponseWriter;
using oxvane::router::Router;

// Whether the target being resolved carries an encoded slash: only then may a
// captured value hold one.
bool g_encoded_slash = false;

Handler Answer(int status) {
  return [status](Request& req, ResponseWriter& w) {
    // Segments are split before they are decoded, so a captured value (the
    // catch-all aside) holds a slash only where the client sent one as %2F.
    for (const auto& [name, value] : req.params) {
      if (name != "*" && !g_encoded_slash && value.find('/') != std::string::npos) std::abort();
    }
    w.WriteHeader(status);
  };
}

Router& TheRouter() {
  static const std::unique_ptr<Router> top = [] {
    auto r = std::make_unique<Router>();
    auto api = std::make_shared<Router>();
    api->Handle("GET", "/auth/me", Answer(201));
    api->Handle("DELETE", "/auth/tokens/{id}", Answer(202));
    api->HandleAny("/scripts/*", Answer(203));
    auto tables = std::make_shared<Router>();
    tables->Handle("GET", "/{tableId}/records/export", Answer(204));
    tables->Handle("GET", "/{tableId}/records/{pk}", Answer(206));
    tables->Handle("PATCH", "/{tableId}/records/{pk}", Answer(207));
    tables->Handle("POST", "/{tableId}/columns/formula", Answer(208));
    tables->Handle("DELETE", "/{tableId}/columns/{columnId}", Answer(209));
    tables->Handle("GET", "/{tableId}/records/{pk}/attachments/{columnId}/{fileId}", Answer(210));
    api->Mount("/tables", tables);
    auto groups = std::make_shared<Router>();
    groups->Handle("GET", "/", Answer(211));
    groups->Handle("PUT", "/{id}/members", Answer(212));
    api->Mount("/groups", groups);
    r->Handle("GET", "/healthz", Answer(213));
    r->Mount("/api/v1", api);
    r->NotFound(Answer(404));
    return r;
  }();
  return *top;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string method(in.substr(0, nl));
  std::string target(in.substr(nl + 1));
  if (target.empty() || target.front() != '/') return 0;
  g_encoded_slash = false;
  for (size_t i = 0; i + 2 < target.size(); ++i) {
    if (target[i] == '%' && target[i + 1] == '2' && (target[i + 2] | 0x20) == 'f') {
      g_encoded_slash = true;
    }
  }
  Request req = oxvane::http::MakeRequest(method, target);
  oxvane::http::ResponseRecorder rec;
  TheRouter().Serve(req, rec);
  int s = rec.code();
  if (s != 404 && s != 405 && (s < 201 || s > 213)) std::abort();
  return 0;
}
