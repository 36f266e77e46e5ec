#pragma once

// Serving one accepted connection: the request loop. Internal to the server.

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

#include "lib/base/context.h"
#include "lib/http/http.h"
#include "lib/http/server.h"

namespace oxvane::http {

// Requests in flight per client address, for the cap behind a trusted proxy.
// Thread-safe.
class AddressSlots {
 public:
  // `cap` is at least 1.
  explicit AddressSlots(size_t cap) : cap_(cap) {}
  // Takes a slot of `address`; false when it holds `cap` already.
  bool Take(const std::string& address);
  void Give(const std::string& address);

 private:
  const size_t cap_;
  std::mutex mu_;
  std::unordered_map<std::string, size_t> held_;  // guarded by mu_
};

// What the server and one connection's thread share.
struct ConnControl {
  // The peer's IP, and the connection's place in the order of acceptance.
  std::string address;
  uint64_t accepted = 0;
  // Set when requests are capped per forwarded address; owned by the server.
  AddressSlots* request_slots = nullptr;
  // Set while the connection waits for its next keep-alive request with
  // nothing received: closing it then loses nothing. Whoever closes it clears
  // the flag with exchange(false), so a connection is taken only once.
  std::atomic<bool> idle{false};
  // The server is shutting down: serve the current request, then close.
  const std::atomic<bool>* draining = nullptr;
  // Parent of every request context on the connection: cancelled when the
  // server cuts the connection off, so the work of its handler stops too.
  Context ctx = Context::Background().WithCancel();
};

// Serves requests on `fd` until the connection ends; the caller closes `fd`.
// `remote_addr` is the peer as "ip:port". Never throws.
void ServeConnection(int fd, std::string remote_addr, const Handler& handler,
                     const ServerOptions& options, ConnControl& control);

}  // namespace oxvane::http
