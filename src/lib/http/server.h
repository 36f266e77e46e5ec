#pragma once

// The HTTP/1.1 server: one listener, one thread per connection, handlers called
// synchronously on the connection's thread.
//
// Limits per connection: the request line and headers must arrive within
// `read_header_timeout` of the start of the request (else the connection is
// closed without an answer); a keep-alive connection waiting for its next
// request is closed after `idle_timeout`; a header block larger than
// `max_header_bytes` is answered 431 and the connection closed. Bodies and
// answers have no time limit. A request that cannot be parsed is answered 400
// and the connection closed. An exception thrown by a handler is logged and
// answered 500 when nothing was sent yet; otherwise the connection is dropped.

#include <chrono>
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
  size_t max_header_bytes = 1 << 20;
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
  // Stops accepting and closes every open connection. Thread-safe; idempotent.
  void Shutdown();

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace oxvane::http
