#include "testing/test_dbs.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <random>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

namespace oxvane::testing {
namespace {

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::optional<int> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return std::nullopt;
  return port;
}

std::string PercentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 1, 2)), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<PgServer> PgServerFromEnv() {
  PgServer pg;
  pg.url = Env("OXVANE_TEST_PG_URL");
  std::string_view rest = pg.url;
  constexpr std::string_view kScheme = "postgres://";
  if (rest.substr(0, kScheme.size()) != kScheme) return std::nullopt;
  rest.remove_prefix(kScheme.size());
  size_t at = rest.find('@');
  size_t slash = rest.find('/');
  if (at == std::string_view::npos || slash == std::string_view::npos || slash < at) {
    return std::nullopt;
  }
  std::string_view userinfo = rest.substr(0, at);
  std::string_view hostport = rest.substr(at + 1, slash - at - 1);
  std::string_view db = rest.substr(slash + 1);
  db = db.substr(0, db.find('?'));
  size_t colon = userinfo.find(':');
  pg.user = PercentDecode(userinfo.substr(0, colon));
  if (colon != std::string_view::npos) pg.password = PercentDecode(userinfo.substr(colon + 1));
  size_t pc = hostport.rfind(':');
  if (pc == std::string_view::npos) return std::nullopt;
  pg.host = std::string(hostport.substr(0, pc));
  auto port = ParsePort(hostport.substr(pc + 1));
  if (!port || pg.host.empty()) return std::nullopt;
  pg.port = *port;
  pg.database = PercentDecode(db);
  return pg;
}

std::optional<MySqlServer> MySqlServerFromEnv() {
  MySqlServer my;
  my.host = Env("OXVANE_TEST_MYSQL_HOST");
  auto port = ParsePort(Env("OXVANE_TEST_MYSQL_PORT"));
  my.user = Env("OXVANE_TEST_MYSQL_USER");
  my.password = Env("OXVANE_TEST_MYSQL_PASSWORD");
  my.database = Env("OXVANE_TEST_MYSQL_DATABASE");
  if (my.host.empty() || !port || my.user.empty() || my.database.empty()) return std::nullopt;
  my.port = *port;
  return my;
}

bool TestDbsRequired() { return Env("OXVANE_REQUIRE_TEST_DBS") == "1"; }

std::string UniqueName(std::string_view prefix) {
  static std::atomic<int> counter{0};
  static const unsigned salt = std::random_device{}();
  return fmt::format("{}_{}_{}_{:x}", prefix, ::getpid(), counter.fetch_add(1), salt & 0xffffu);
}

// ---------------------------------------------------------------------------

TcpProxy::TcpProxy(std::string target_host, int target_port)
    : target_host_(std::move(target_host)), target_port_(target_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), len) != 0 ||
      ::listen(listen_fd_, 64) != 0 ||
      ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0 ||
      ::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) {
    throw std::runtime_error("TcpProxy: cannot listen on loopback");
  }
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { Run(); });
}

TcpProxy::~TcpProxy() {
  stop_ = true;
  Wake();
  thread_.join();
  ::close(listen_fd_);
  ::close(wake_[0]);
  ::close(wake_[1]);
}

void TcpProxy::Cut() {
  cut_ = true;
  cut_pending_ = true;
  Wake();
  // Returns once the open connections are gone, so a test's next step sees them dead.
  while (cut_pending_) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void TcpProxy::Restore() { cut_ = false; }

void TcpProxy::Wake() {
  char c = 1;
  (void)!::write(wake_[1], &c, 1);
}

namespace {

int ConnectTo(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = res; a != nullptr && fd < 0; a = a->ai_next) {
    fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd >= 0 && ::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ::freeaddrinfo(res);
  return fd;
}

// Copies what `from` has to `to`; false when either side is done.
bool Pump(int from, int to) {
  char buf[16384];
  ssize_t n = ::read(from, buf, sizeof(buf));
  if (n <= 0) return false;
  for (ssize_t off = 0; off < n;) {
    ssize_t w = ::write(to, buf + off, static_cast<size_t>(n - off));
    if (w <= 0) return false;
    off += w;
  }
  return true;
}

}  // namespace

void TcpProxy::Run() {
  struct Pair {
    int client;
    int server;
  };
  std::vector<Pair> pairs;
  auto close_pair = [](const Pair& p) {
    ::close(p.client);
    ::close(p.server);
  };
  while (!stop_) {
    if (cut_pending_) {
      for (const Pair& p : pairs) close_pair(p);
      pairs.clear();
      cut_pending_ = false;
    }
    std::vector<pollfd> fds;
    fds.push_back({wake_[0], POLLIN, 0});
    fds.push_back({listen_fd_, POLLIN, 0});
    for (const Pair& p : pairs) {
      fds.push_back({p.client, POLLIN, 0});
      fds.push_back({p.server, POLLIN, 0});
    }
    if (::poll(fds.data(), fds.size(), -1) < 0) continue;
    if (fds[0].revents) {
      char drain[64];
      while (::read(wake_[0], drain, sizeof(drain)) > 0) {
      }
    }
    // Pairs accepted below were not polled this round; only the first `polled`
    // have poll results.
    const size_t polled = pairs.size();
    if (fds[1].revents & POLLIN) {
      int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) {
        int server = cut_ ? -1 : ConnectTo(target_host_, target_port_);
        if (server < 0) {
          ::close(client);
        } else {
          pairs.push_back({client, server});
          forwarded_.fetch_add(1);
        }
      }
    }
    std::vector<Pair> alive;
    for (size_t i = polled; i < pairs.size(); ++i) alive.push_back(pairs[i]);
    for (size_t i = 0; i < polled; ++i) {
      const pollfd& c = fds[2 + 2 * i];
      const pollfd& s = fds[3 + 2 * i];
      bool ok = true;
      if (c.revents) ok = Pump(pairs[i].client, pairs[i].server);
      if (ok && s.revents) ok = Pump(pairs[i].server, pairs[i].client);
      if (ok) {
        alive.push_back(pairs[i]);
      } else {
        close_pair(pairs[i]);
      }
    }
    pairs = std::move(alive);
  }
  for (const Pair& p : pairs) close_pair(p);
}

}  // namespace oxvane::testing
