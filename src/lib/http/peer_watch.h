#pragma once

// Cancels a request's context when its client goes away while the handler
// runs (the peer closed or reset the connection), so that long work such as a
// database statement stops instead of running for nobody. One process-wide
// thread polls the watched sockets for a hang-up; it starts with the first
// watch. Safe for concurrent use.

#include <memory>

#include "lib/base/context.h"

namespace oxvane::http {

class PeerWatch {
 public:
  static PeerWatch& Instance();

  // Watches `fd` until the guard is destroyed; `ctx` is cancelled when the
  // peer hangs up first. The fd must stay open while the guard lives.
  class Guard {
   public:
    Guard(Guard&&) = default;
    Guard& operator=(Guard&&) = delete;
    ~Guard();

   private:
    friend class PeerWatch;
    struct Entry;
    Guard(PeerWatch* watch, std::shared_ptr<Entry> entry)
        : watch_(watch), entry_(std::move(entry)) {}
    PeerWatch* watch_;
    std::shared_ptr<Entry> entry_;
  };
  Guard Watch(int fd, const Context& ctx);

 private:
  PeerWatch() = default;
  struct State;
  void Remove(const std::shared_ptr<Guard::Entry>& e);
  State& state();
};

}  // namespace oxvane::http
