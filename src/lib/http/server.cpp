#include "lib/http/server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <malloc.h>

#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_map>
#include <vector>

#include "lib/base/log.h"
#include "lib/http/connection.h"

namespace oxvane::http {
namespace {

std::string FormatAddr(const sockaddr_storage& ss) {
  char host[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    return fmt::format("{}:{}", host, ntohs(a->sin_port));
  }
  if (ss.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      // An IPv4 client of a dual-stack listener reads as plain IPv4.
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], host, sizeof host);
      return fmt::format("{}:{}", host, ntohs(a->sin6_port));
    }
    inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    return fmt::format("[{}]:{}", host, ntohs(a->sin6_port));
  }
  return "unknown:0";
}

int BoundPort(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET) return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
}

bool TemporaryAcceptError(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// What a connection over the cap is told, written without waiting: the socket
// buffer of a fresh connection always has room for it.
constexpr std::string_view kBusyAnswer =
    "HTTP/1.1 503 Service Unavailable\r\nContent-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 31\r\nRetry-After: 1\r\nConnection: close\r\n\r\n"
    "503 Service Unavailable: busy\r\n";

void AnswerBusy(int fd) {
  // Whatever the client sent already is read first, so that closing the socket
  // sends a plain end of stream, not a reset that could destroy the answer.
  char scratch[4096];
  for (int i = 0; i < 16 && ::recv(fd, scratch, sizeof scratch, MSG_DONTWAIT) > 0; ++i) {
  }
  (void)::send(fd, kBusyAnswer.data(), kBusyAnswer.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
}

// glibc keeps the heap pages that a burst of connection threads used; handing
// them back costs a walk over the arenas, so it is done at most this often.
constexpr auto kMinTrimInterval = std::chrono::milliseconds(200);

}  // namespace

struct Server::State {
  // Set by the constructor, before any thread shares the state, and only read
  // afterwards: no lock.
  Handler handler;
  ServerOptions options;
  std::mutex mu;
  std::condition_variable done;  // a connection thread ended; waited on with mu
  int listen_fd = -1;            // guarded by mu once Serve runs
  int port = 0;                  // guarded by mu
  bool closed = false;           // guarded by mu
  // Read by the connections without a lock; set under mu with `closed`.
  std::atomic<bool> draining{false};
  // Open connection sockets and what their threads share with the server;
  // guarded by mu.
  std::unordered_map<int, std::shared_ptr<ConnControl>> conns;
  size_t active = 0;  // running connection threads; guarded by mu
  // Running connections per peer IP, and the last acceptance's number;
  // guarded by mu.
  std::unordered_map<std::string, size_t> per_address;
  uint64_t accepted = 0;
  // Requests in flight per forwarded address, behind a trusted proxy.
  std::unique_ptr<AddressSlots> request_slots;
  // Connection threads not yet joined, and the IDs of those of them that have
  // reached their last statement (always registered: a thread starts under mu). A thread is joined
  // rather than left detached so that its end (the libraries' per-thread state freed at thread
  // exit) is complete before the server is gone. All three guarded by mu.
  std::unordered_map<uint64_t, std::thread> threads;
  std::vector<uint64_t> exited;
  uint64_t next_thread = 0;
  // Most connections at once since memory was last handed back, and when;
  // guarded by mu.
  size_t peak = 0;
  std::chrono::steady_clock::time_point trimmed_at{};
  // Connection threads past the end of their connection that have not yet
  // reported their end (in `exited`), and how many of them wait in
  // WaitForEndingThreads; both guarded by mu.
  size_t ending = 0;
  size_t waiting_to_trim = 0;

  // The most connections one peer address may hold.
  size_t AddressCap() const {
    // Behind a trusted proxy every client comes from the proxy's address:
    // its connections are held to the server's cap alone, and the cap per
    // address applies to the requests of each forwarded address.
    if (options.client_address_from_proxy || options.max_connections_per_address == 0) {
      return options.max_connections;
    }
    return options.max_connections_per_address;
  }

  // Running connections of `address`; looks without adding an entry.
  size_t HeldLocked(const std::string& address) const {
    auto it = per_address.find(address);
    return it == per_address.end() ? 0 : it->second;
  }

  // Closes one connection that waits idle between requests: the oldest of
  // `address`, or, without one, the oldest of the address that holds the
  // most connections. False when none does.
  bool ReclaimIdleLocked(const std::string* address) {
    // Linear scans: they run only while an address or the server is at its cap.
    for (int tries = 0; tries < 8; ++tries) {
      int chosen_fd = -1;
      ConnControl* chosen = nullptr;
      size_t chosen_held = 0;
      for (const auto& [fd, control] : conns) {
        if (!control->idle.load() || (address != nullptr && control->address != *address)) {
          continue;
        }
        const size_t held = HeldLocked(control->address);
        if (chosen == nullptr || held > chosen_held ||
            (held == chosen_held && control->accepted < chosen->accepted)) {
          chosen_fd = fd;
          chosen = control.get();
          chosen_held = held;
        }
      }
      if (chosen == nullptr) return false;
      // A connection whose next request came in meanwhile is not idle any more.
      if (chosen->idle.exchange(false)) {
        ::shutdown(chosen_fd, SHUT_RDWR);
        return true;
      }
    }
    return false;
  }

  void ForgetLocked(int fd, const std::string& address) {
    conns.erase(fd);
    if (auto it = per_address.find(address); it != per_address.end() && --it->second == 0) {
      per_address.erase(it);
    }
    --active;
  }

  // Ends every connection now, and the work of its handler.
  void CutOffLocked() {
    for (const auto& [fd, control] : conns) {
      control->ctx.Cancel();
      ::shutdown(fd, SHUT_RDWR);
    }
  }

  // Called with mu held as a connection ends. Zero when freed memory should be
  // handed back now (the connections of a burst are, mostly, gone); a positive
  // wait when the last connection ended too soon after the previous trim, after
  // which the caller asks again; nullopt when there is nothing to do.
  std::optional<std::chrono::steady_clock::duration> TrimDueLocked() {
    if (!options.release_memory_after_bursts || closed) return std::nullopt;
    if (peak == 0) return std::nullopt;  // nothing ran since the last trim
    if (!(active == 0 || (peak >= 8 && active * 4 <= peak))) return std::nullopt;
    auto now = std::chrono::steady_clock::now();
    if (auto since = now - trimmed_at; since < kMinTrimInterval) {
      // A partial trim may wait for the next connection to end; the end of
      // the burst has no later event to wait for.
      if (active == 0) return kMinTrimInterval - since;
      return std::nullopt;
    }
    trimmed_at = now;
    peak = active;
    return std::chrono::steady_clock::duration::zero();
  }

  void ReleaseMemory() {
    if (options.release_memory) {
      options.release_memory();
    } else {
      malloc_trim(0);
    }
  }

  // Moves the threads that have ended out of `threads`, for joining without mu.
  std::vector<std::thread> TakeExitedLocked() {
    std::vector<std::thread> ended;
    for (uint64_t id : exited) {
      auto it = threads.find(id);
      if (it == threads.end()) continue;  // detached by the server's end
      ended.push_back(std::move(it->second));
      threads.erase(it);
    }
    exited.clear();
    return ended;
  }

  void JoinExited() {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu);
      ended = TakeExitedLocked();
    }
    for (std::thread& t : ended) t.join();
  }

  // Before a trim: the threads of the connections that have ended free their
  // own state as they exit (a script context, a thread's small-block cache),
  // and a trim that came before that could not hand it back. Waits until every
  // other ending thread has reported its end, then joins the ended ones. Those
  // that wait here themselves are not waited for, nor anyone longer than a
  // couple of seconds.
  void WaitForEndingThreads() {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu);
      ++waiting_to_trim;
      done.wait_for(lock, std::chrono::seconds(2),
                    [&] { return closed || ending <= waiting_to_trim; });
      --waiting_to_trim;
      ended = TakeExitedLocked();
    }
    // A thread joined by one of these (each joins those that ended before it)
    // has ended once they have.
    for (std::thread& t : ended) t.join();
  }

  // The tail of every connection thread, after its socket is closed.
  void MaybeReleaseMemory(std::optional<std::chrono::steady_clock::duration> due) {
    if (due && *due > std::chrono::steady_clock::duration::zero()) {
      std::this_thread::sleep_for(*due);
      std::lock_guard lock(mu);
      due = TrimDueLocked();
      // Once is enough: a trim that ran meanwhile left nothing to do (peak 0).
      if (due && *due > std::chrono::steady_clock::duration::zero()) due.reset();
    }
    if (!due) return;
    WaitForEndingThreads();
    ReleaseMemory();
  }
};

Server::Server(Handler handler, ServerOptions options) : state_(std::make_shared<State>()) {
  state_->handler = std::move(handler);
  state_->options = options;
  if (options.client_address_from_proxy && options.max_connections_per_address > 0) {
    state_->request_slots = std::make_unique<AddressSlots>(options.max_connections_per_address);
  }
}

Server::~Server() {
  Shutdown();
  std::unique_lock lock(state_->mu);
  // Threads keep the state alive on their own; waiting only keeps a handler
  // from outliving the server in the common case.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  state_->done.wait_until(lock, deadline, [&] {
    return state_->active == 0 && state_->exited.size() == state_->threads.size();
  });
  if (state_->listen_fd >= 0) {
    ::close(state_->listen_fd);
    state_->listen_fd = -1;
  }
  lock.unlock();
  state_->JoinExited();
  // A handler stuck past the wait keeps its thread; it holds the state itself.
  lock.lock();
  for (auto& [id, t] : state_->threads) t.detach();
  state_->threads.clear();
}

Status Server::Listen(std::string host, int port) {
  std::string where = fmt::format("listen tcp {}:{}", host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  int rc = getaddrinfo(host.empty() ? nullptr : host.c_str(), service.c_str(), &hints, &res);
  if (rc != 0) return Errorf("{}: lookup {}: {}", where, host, gai_strerror(rc));
  std::unique_ptr<addrinfo, decltype(&freeaddrinfo)> guard(res, &freeaddrinfo);

  // All interfaces: prefer one dual-stack IPv6 socket, as common servers do.
  std::vector<addrinfo*> candidates;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    if (host.empty() && ai->ai_family == AF_INET6)
      candidates.insert(candidates.begin(), ai);
    else
      candidates.push_back(ai);
  }
  Status last = Errorf("{}: no usable address", where);
  for (addrinfo* ai : candidates) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      last = Errorf("{}: socket: {}", where, std::strerror(errno));
      continue;
    }
    int one = 1;
    int zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      last = Errorf("{}: bind: {}", where, std::strerror(errno));
      ::close(fd);
      continue;
    }
    if (::listen(fd, SOMAXCONN) != 0) {
      last = Errorf("{}: listen: {}", where, std::strerror(errno));
      ::close(fd);
      continue;
    }
    std::lock_guard lock(state_->mu);
    if (state_->listen_fd >= 0) ::close(state_->listen_fd);
    state_->listen_fd = fd;
    state_->port = BoundPort(fd);
    return Status();
  }
  return last;
}

int Server::port() const {
  std::lock_guard lock(state_->mu);
  return state_->port;
}

Status Server::Serve() {
  int listen_fd;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return Status::Of(kErrServerClosed);
    if (state_->listen_fd < 0) return Status::Error("http: Serve called before Listen");
    listen_fd = state_->listen_fd;
  }
  auto backoff = std::chrono::milliseconds(5);
  while (true) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listen_fd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      {
        std::lock_guard lock(state_->mu);
        if (state_->closed) return Status::Of(kErrServerClosed);
      }
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      if (TemporaryAcceptError(err)) {
        log::Printf("http: Accept error: {}; retrying in {}ms", std::strerror(err),
                    backoff.count());
        std::this_thread::sleep_for(backoff);
        backoff = std::min(backoff * 2, std::chrono::milliseconds(1000));
        continue;
      }
      return Errorf("accept tcp: {}", std::strerror(err));
    }
    backoff = std::chrono::milliseconds(5);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    std::string remote = FormatAddr(peer);
    auto control = std::make_shared<ConnControl>();
    control->draining = &state_->draining;
    control->address = std::string(HostOfAddress(remote));
    control->request_slots = state_->request_slots.get();
    {
      std::lock_guard lock(state_->mu);
      if (state_->closed) {
        ::close(fd);
        return Status::Of(kErrServerClosed);
      }
      // Over a cap, an idle keep-alive connection gives way: one of the same
      // address, else one of the busiest address. The thread count overshoots
      // the cap only until its thread has seen the close.
      const bool address_full = state_->HeldLocked(control->address) >= state_->AddressCap();
      const bool server_full = state_->active >= state_->options.max_connections;
      if ((address_full && !state_->ReclaimIdleLocked(&control->address)) ||
          (!address_full && server_full && !state_->ReclaimIdleLocked(nullptr))) {
        AnswerBusy(fd);
        ::close(fd);
        continue;
      }
      control->accepted = ++state_->accepted;
      state_->conns.emplace(fd, control);
      ++state_->per_address[control->address];
      ++state_->active;
      state_->peak = std::max(state_->peak, state_->active);
    }
    try {
      std::lock_guard registering(state_->mu);
      const uint64_t id = ++state_->next_thread;
      // Started under the lock, so the thread's end (which takes it) always
      // finds itself registered.
      std::thread t([state = state_, fd, control, id, remote = std::move(remote)]() mutable {
        ServeConnection(fd, std::move(remote), state->handler, state->options, *control);
        std::optional<std::chrono::steady_clock::duration> trim_due;
        {
          std::lock_guard lock(state->mu);
          state->ForgetLocked(fd, control->address);
          ::close(fd);  // under the lock: Shutdown never sees a reused number
          ++state->ending;
          trim_due = state->TrimDueLocked();
          state->done.notify_all();
        }
        state->MaybeReleaseMemory(trim_due);
        // Each ending thread joins those that ended before it, so at most one
        // ended thread waits to be joined when the server goes quiet.
        std::vector<std::thread> ended;
        {
          std::lock_guard lock(state->mu);
          ended = state->TakeExitedLocked();
          state->exited.push_back(id);
          --state->ending;
          state->done.notify_all();
        }
        for (std::thread& t : ended) t.join();
      });
      state_->threads.emplace(id, std::move(t));
    } catch (const std::system_error& e) {
      log::Printf("http: cannot start a connection thread: {}", e.what());
      std::lock_guard lock(state_->mu);
      state_->ForgetLocked(fd, control->address);
      ::close(fd);
    }
  }
}

void Server::Shutdown() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  state_->draining = true;
  // shutdown() (not close) wakes threads blocked on these sockets without
  // letting the descriptor numbers be reused under them.
  if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
  state_->CutOffLocked();
}

void Server::Drain(std::chrono::milliseconds grace) {
  std::unique_lock lock(state_->mu);
  state_->closed = true;
  // Raised before the idle flags are read: a connection that turns idle later
  // sees it and closes by itself.
  state_->draining = true;
  if (state_->listen_fd >= 0) ::shutdown(state_->listen_fd, SHUT_RDWR);
  for (auto& [fd, control] : state_->conns) {
    if (control->idle.exchange(false)) ::shutdown(fd, SHUT_RDWR);
  }
  state_->done.wait_for(lock, grace, [&] { return state_->active == 0; });
  state_->CutOffLocked();
  // Cut-off threads end within moments; their handlers see failing writes.
  state_->done.wait_for(lock, std::chrono::seconds(2), [&] { return state_->active == 0; });
}

}  // namespace oxvane::http
