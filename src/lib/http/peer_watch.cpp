#include "lib/http/peer_watch.h"

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace oxvane::http {

namespace {
// How soon a newly watched socket is looked at; hang-ups of sockets already
// watched are seen at once.
constexpr int kPollMillis = 100;
}  // namespace

// Made whole before it is shared and never changed: no lock (cancelling the
// context is thread-safe).
struct PeerWatch::Guard::Entry {
  int fd;
  Context ctx;
};

struct PeerWatch::State {
  std::mutex mu;
  std::vector<std::shared_ptr<Guard::Entry>> entries;  // guarded by mu
  bool started = false;                                // guarded by mu
};

PeerWatch& PeerWatch::Instance() {
  static PeerWatch* watch = new PeerWatch();  // never destroyed: its thread may run to the end
  return *watch;
}

PeerWatch::State& PeerWatch::state() {
  static State* s = new State();
  return *s;
}

PeerWatch::Guard PeerWatch::Watch(int fd, const Context& ctx) {
  auto e = std::make_shared<Guard::Entry>(Guard::Entry{fd, ctx});
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.entries.push_back(e);
  if (!s.started) {
    s.started = true;
    std::thread([&s] {
      std::vector<std::shared_ptr<Guard::Entry>> watched;
      std::vector<pollfd> fds;
      for (;;) {
        {
          std::lock_guard<std::mutex> l(s.mu);
          watched = s.entries;
        }
        if (watched.empty()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(kPollMillis));
          continue;
        }
        fds.assign(watched.size(), pollfd{});
        for (size_t i = 0; i < watched.size(); ++i) {
          // No read interest: pending request bytes must not wake the poll.
          fds[i].fd = watched[i]->fd;
          fds[i].events = POLLRDHUP;
        }
        int n = ::poll(fds.data(), fds.size(), kPollMillis);
        if (n <= 0) continue;
        std::lock_guard<std::mutex> l(s.mu);
        for (size_t i = 0; i < watched.size(); ++i) {
          if ((fds[i].revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0) continue;
          // Only while still watched: the fd may belong to a new connection by now.
          if (std::find(s.entries.begin(), s.entries.end(), watched[i]) != s.entries.end()) {
            watched[i]->ctx.Cancel();
            s.entries.erase(std::find(s.entries.begin(), s.entries.end(), watched[i]));
          }
        }
      }
    }).detach();
  }
  return Guard(this, std::move(e));
}

void PeerWatch::Remove(const std::shared_ptr<Guard::Entry>& e) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = std::find(s.entries.begin(), s.entries.end(), e);
  if (it != s.entries.end()) s.entries.erase(it);
}

PeerWatch::Guard::~Guard() {
  if (entry_) watch_->Remove(entry_);
}

}  // namespace oxvane::http
