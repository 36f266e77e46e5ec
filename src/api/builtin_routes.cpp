/*
 * Factories here return closures that hold a raw pointer to live state and consult it on each
 * call: HeadlessGuard ends the chain by returning before `next`, NotFoundHandler picks between the
 * web handler and a fixed notice, and the JSON answers go out through wire::WriteJSON.
 */
#include "api/builtin_routes.h"

#include <utility>

#include "auth/context.h"
#include "lib/json/json.h"
#include "wire/write.h"

namespace oxvane::api {
namespace {

struct VersionAnswer {
  std::string version;
};
BOOST_DESCRIBE_STRUCT(VersionAnswer, (), (version))

}  // namespace

http::Middleware HeadlessGuard(const headless::State* state) {
  return [state](http::Handler next) -> http::Handler {
    return [state, next = std::move(next)](http::Request& req, http::ResponseWriter& w) {
      if (headless::Active(state)) {
        wire::WriteError(w, wire::kHeadless,
                         "the admin UI of this instance is switched off -- use an API token");
        return;
      }
      next(req, w);
    };
  };
}

http::Handler NotFoundHandler(const headless::State* state, http::Handler web) {
  return [state, web = std::move(web)](http::Request& req, http::ResponseWriter& w) {
    if (!headless::Active(state)) {
      web(req, w);
      return;
    }
    // A length set for some other body would not fit the notice, and headers have to be settled
    // before WriteHeader sends them.
    w.Header().Del("Content-Length");
    w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    w.Header().Set("X-Content-Type-Options", "nosniff");
    w.WriteHeader(404);
    w.Write(kHeadlessNotice);
  };
}

void Healthz(http::Request&, http::ResponseWriter& w) { wire::WriteJSON(w, 200, wire::OKAnswer{}); }

http::Handler VersionHandler(const security::Store* settings, std::string version) {
  return [settings, version = std::move(version)](http::Request& req, http::ResponseWriter& w) {
    // The setting is tested first, so the caller is looked up only while expose_version is off.
    bool show = security::CurrentSettings(settings)->expose_version ||
                auth::UserFromContext(req) != nullptr;
    wire::WriteJSON(w, 200, VersionAnswer{show ? version : std::string()});
  };
}

}  // namespace oxvane::api
