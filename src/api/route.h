#pragma once

// How a handler method becomes a route. A method returns Status: it writes its
// own success answer and returns OK, or returns a catalogue error (wire::Fail)
// that the route writes through wire::WriteFailure. A method that needs the
// signed-in caller takes it as a third parameter; the route passes the user
// that RequireAuth attached, or answers 401 `not_authenticated` without one.
//
//   Status Me(http::Request& req, http::ResponseWriter& w, const metastore::User& caller);
//   router.Handle("GET", "/auth/me", handlers::Route(session, &SessionHandler::Me));

#include "auth/context.h"
#include "lib/base/status.h"
#include "lib/http/http.h"
#include "metastore/user_repo.h"
#include "wire/write.h"

namespace oxvane::handlers {

template <typename H>
using Method = Status (H::*)(http::Request&, http::ResponseWriter&);
template <typename H>
using CallerMethod = Status (H::*)(http::Request&, http::ResponseWriter&, const metastore::User&);

// Runs one method of `h` for a request, writing the answer of a failure.
template <typename H>
void RunRoute(H& h, Method<H> fn, http::Request& req, http::ResponseWriter& w) {
  wire::WriteFailure(w, (h.*fn)(req, w));
}
template <typename H>
void RunRoute(H& h, CallerMethod<H> fn, http::Request& req, http::ResponseWriter& w) {
  Result<const metastore::User*> caller = auth::Caller(req);
  if (!caller.ok()) return wire::WriteFailure(w, caller.status());
  wire::WriteFailure(w, (h.*fn)(req, w, **caller));
}

// The route of method `fn` of the borrowed `h`, which must outlive it.
template <typename H, typename Fn>
http::Handler Route(H& h, Fn fn) {
  return [&h, fn](http::Request& req, http::ResponseWriter& w) { RunRoute(h, fn, req, w); };
}

}  // namespace oxvane::handlers
