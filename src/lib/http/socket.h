#pragma once

// I/O on a connected TCP socket with deadline-bounded reads. Internal to the
// server.

#include <chrono>
#include <optional>
#include <string_view>

#include "lib/base/result.h"

namespace oxvane::http {

inline const ErrorKind kErrTimeout{"i/o timeout"};

class Socket {
 public:
  using Clock = std::chrono::steady_clock;

  // Does not take ownership: whoever accepted the descriptor closes it. A write
  // that cannot pass a single byte on for `write_timeout` fails with kErrTimeout,
  // so a peer that stops reading cannot hold the writer.
  Socket(int fd, std::chrono::milliseconds write_timeout)
      : fd_(fd), write_timeout_(write_timeout) {}
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;

  int fd() const { return fd_; }

  // Reads up to `n` bytes; 0 means the peer closed its side. Fails with
  // kErrTimeout when nothing arrived before `deadline` (none: wait forever).
  Result<size_t> Read(char* buf, size_t n, std::optional<Clock::time_point> deadline);
  // Read with the deadline `wait` from now, in one system call instead of a
  // poll and a read: the wait is the socket's receive timeout, set again only
  // when it changes. For the wait between keep-alive requests, which every
  // request of a connection pays and which is always the same length.
  Result<size_t> ReadWithin(char* buf, size_t n, std::chrono::milliseconds wait);
  // Writes all of `a` then `b` (one system call when possible). Never raises
  // SIGPIPE; a failure means the connection is gone or stalled.
  Status Write(std::string_view a, std::string_view b = {});
  // Sends FIN; reads still work.
  void CloseWrite();

 private:
  int fd_;
  std::chrono::milliseconds write_timeout_;
  // The receive timeout set on the socket; zero: none (a read blocks until
  // data comes).
  std::chrono::milliseconds receive_timeout_{0};
};

}  // namespace oxvane::http
