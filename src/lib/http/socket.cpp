#include "lib/http/socket.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace oxvane::http {
namespace {

Status Errno(std::string_view op) { return Errorf("{}: {}", op, std::strerror(errno)); }

}  // namespace

Result<size_t> Socket::Read(char* buf, size_t n, std::optional<Clock::time_point> deadline) {
  while (true) {
    if (deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now());
      // Round up so that a deadline a few microseconds away is not a busy loop.
      int ms =
          left.count() <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left.count() + 1, 1 << 30));
      pollfd p{fd_, POLLIN, 0};
      int r = ::poll(&p, 1, ms);
      if (r < 0) {
        if (errno == EINTR) continue;
        return Errno("poll");
      }
      if (r == 0) return Status::Of(kErrTimeout);
    }
    ssize_t got = ::recv(fd_, buf, n, 0);
    if (got >= 0) return static_cast<size_t>(got);
    if (errno == EINTR) continue;
    // The receive timeout of ReadWithin ran out on a read that waits forever.
    if (!deadline && (errno == EAGAIN || errno == EWOULDBLOCK)) continue;
    return Errno("read");
  }
}

Result<size_t> Socket::ReadWithin(char* buf, size_t n, std::chrono::milliseconds wait) {
  const Clock::time_point deadline = Clock::now() + wait;
  if (wait.count() <= 0) return Read(buf, n, deadline);
  if (wait != receive_timeout_) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(wait.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((wait.count() % 1000) * 1000);
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return Read(buf, n, deadline);
    }
    receive_timeout_ = wait;
  }
  ssize_t got = ::recv(fd_, buf, n, 0);
  if (got >= 0) return static_cast<size_t>(got);
  if (errno == EAGAIN || errno == EWOULDBLOCK) return Status::Of(kErrTimeout);
  // A signal cut the wait short: wait out the rest as Read does.
  if (errno == EINTR) return Read(buf, n, deadline);
  return Errno("read");
}

Status Socket::Write(std::string_view a, std::string_view b) {
  iovec iov[2] = {{const_cast<char*>(a.data()), a.size()}, {const_cast<char*>(b.data()), b.size()}};
  int first = 0;
  int count = 2;
  while (first < count) {
    if (iov[first].iov_len == 0) {
      ++first;
      continue;
    }
    msghdr msg{};
    msg.msg_iov = iov + first;
    msg.msg_iovlen = static_cast<size_t>(count - first);
    ssize_t sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (sent < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Errno("write");
      // The peer's window is full: wait for room, but not forever.
      pollfd p{fd_, POLLOUT, 0};
      int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(write_timeout_.count(), 1 << 30)));
      if (r < 0 && errno != EINTR) return Errno("poll");
      if (r == 0) return Status::Of(kErrTimeout).Wrap("write");
      continue;
    }
    size_t left = static_cast<size_t>(sent);
    while (first < count && left >= iov[first].iov_len) {
      left -= iov[first].iov_len;
      ++first;
    }
    if (first < count) {
      iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
      iov[first].iov_len -= left;
    }
  }
  return Status();
}

void Socket::CloseWrite() { ::shutdown(fd_, SHUT_WR); }

}  // namespace oxvane::http
