#pragma once

// The HTTP/1.1 server: one listener, one thread per connection, handlers called
// synchronously on the connection's thread.
//
// Every wait on a client is bounded, so no client can hold a thread for long:
// - the request line and headers must arrive within `read_header_timeout` of
//   the start of the request (else the connection is closed without an
//   answer); a keep-alive connection waiting for its next request is closed
//   after `idle_timeout`;
// - a body read fails when no byte arrives for `body_read_timeout`, when
//   fewer than `min_body_rate` bytes per second arrive over a window of
//   `body_rate_window` spent waiting for them (a client that dribbles a byte
//   now and then), and when the body is not complete `body_timeout` after its
//   header (this includes a client that sent "Expect: 100-continue" and then
//   nothing);
// - a write fails when the client takes no byte for `write_timeout` (a client
//   that pipelines requests and never reads its answers), ending the
//   connection.
// A header block larger than `max_header_bytes`, or one field too large to
// hold, is answered 431 and the connection closed. A request that cannot be
// parsed is answered 400 and the connection closed. An exception thrown by a
// handler is logged and answered 500 when nothing was sent yet; otherwise the
// connection is dropped.
//
// At most `max_connections` connections are served at once, and at most
// `max_connections_per_address` of them from one client address, so that one
// client cannot keep everybody else out. A connection beyond the cap of its
// address takes the place of one of that address that sits idle between
// keep-alive requests (the oldest); beyond the server's cap, of an idle one of
// the address that holds the most connections (its oldest). When none can
// give way it is answered 503 at once and closed, so the server stays
// responsive instead of queueing threads.
//
// Behind a trusted proxy (`client_address_from_proxy`) every connection
// comes from the proxy, whose address is held only to `max_connections`; the
// per-address cap then counts the requests in flight by the address the
// proxy's X-Forwarded-For gives (http::ClientAddress), and a request beyond
// it is answered 503 and its connection closed.
//
// When the last of a burst of connections ends, the server hands freed heap
// memory back to the system (`release_memory_after_bursts`), so that the
// resident size after load returns close to what it was before. Trims are at
// least 200 ms apart; a burst that ends sooner after the previous trim is
// trimmed once that time has passed, so the end of a burst is never missed.
// A trim first waits (a couple of seconds at most) for the threads of the
// connections that have ended, so that what they free as they exit is handed
// back with the rest.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "lib/base/status.h"
#include "lib/http/http.h"

namespace oxvane::http {

// Serve() returns this after Shutdown().
inline const ErrorKind kErrServerClosed{"http: Server closed"};

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout = std::chrono::seconds(15);
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(120);
  std::chrono::milliseconds body_read_timeout = std::chrono::seconds(30);
  std::chrono::milliseconds body_timeout = std::chrono::minutes(10);
  std::chrono::milliseconds write_timeout = std::chrono::seconds(30);
  size_t max_header_bytes = 1 << 20;
  size_t max_connections = 4096;
  // 0: no cap per address.
  size_t max_connections_per_address = 256;
  bool client_address_from_proxy = false;
  // 0: no minimum rate.
  size_t min_body_rate = 0;  // bytes per second
  std::chrono::milliseconds body_rate_window = std::chrono::seconds(20);
  bool release_memory_after_bursts = true;
  // What hands the memory back; empty means glibc's malloc_trim(0). Called on
  // a connection thread that has finished, once the other ended ones are gone,
  // possibly just after the server has ended, so it must stay callable until
  // the server's threads are gone. The calling thread's own per-thread state
  // is still there: freeing it is the function's part.
  std::function<void()> release_memory;
};

class Server {
 public:
  explicit Server(Handler handler, ServerOptions options = {});
  // Shuts down and waits (a few seconds at most) for connection threads to end.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens the listening socket. `host` "" means all interfaces; `port` 0 picks
  // a free port (see port()). Fails like "listen tcp :8080: bind: Address
  // already in use".
  Status Listen(std::string host, int port);
  // The bound port (after Listen).
  int port() const;
  // Accepts connections until the listener fails or Shutdown() is called
  // (then kErrServerClosed). Call once, after Listen.
  Status Serve();
  // Stops accepting and closes every open connection at once. Thread-safe;
  // idempotent.
  void Shutdown();
  // Stops accepting, closes idle connections, lets the requests being served
  // finish (each connection closes after its current answer) and waits up to
  // `grace` for them; whatever still runs then is cut off as by Shutdown().
  // Returns once every connection has ended or `grace` has passed.
  void Drain(std::chrono::milliseconds grace);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace oxvane::http
