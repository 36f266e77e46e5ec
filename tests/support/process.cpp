#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace oxvane::e2e {
namespace {

using Clock = std::chrono::steady_clock;

std::runtime_error SysError(const std::string& what) {
  return std::runtime_error(what + ": " + std::strerror(errno));
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

int ExitStatus(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

bool LooksLikeTimestamp(std::string_view l) {
  if (l.size() < 20) return false;
  static constexpr std::string_view kShape = "dddd/dd/dd dd:dd:dd ";
  for (size_t i = 0; i < kShape.size(); ++i) {
    bool digit = l[i] >= '0' && l[i] <= '9';
    if (kShape[i] == 'd' ? !digit : l[i] != kShape[i]) return false;
  }
  return true;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw SysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

Process::Process(const ProcessOptions& options) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw SysError("pipe");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDERR_FILENO);
  if (!options.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  std::vector<std::string> argv_s{options.binary};
  argv_s.insert(argv_s.end(), options.args.begin(), options.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_s = options.env;
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  int rc = posix_spawn(&pid_, options.binary.c_str(), &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (rc != 0) {
    ::close(pipe_fds[0]);
    errno = rc;
    throw SysError("spawn " + options.binary);
  }
  stderr_fd_ = pipe_fds[0];
}

Process::~Process() {
  Kill();
  Wait(milliseconds(5000));
  if (stderr_fd_ >= 0) ::close(stderr_fd_);
}

bool Process::ReadSome(milliseconds timeout) {
  if (stderr_fd_ < 0) return false;
  pollfd p{stderr_fd_, POLLIN, 0};
  int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
  if (n <= 0) return true;
  char buf[4096];
  ssize_t got = ::read(stderr_fd_, buf, sizeof buf);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    ::close(stderr_fd_);
    stderr_fd_ = -1;
    return false;
  }
  output_.append(buf, static_cast<size_t>(got));
  return true;
}

bool Process::WaitForOutput(std::string_view needle, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (output_.find(needle) == std::string::npos) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    if (!ReadSome(left)) return output_.find(needle) != std::string::npos;
  }
  return true;
}

int Process::Wait(milliseconds timeout) {
  if (reaped_) return ExitStatus(status_);
  auto deadline = Clock::now() + timeout;
  while (true) {
    // Keep draining standard error so the child never blocks on a full pipe.
    ReadSome(milliseconds(5));
    pid_t r = ::waitpid(pid_, &status_, WNOHANG);
    if (r == pid_) break;
    if (r < 0 && errno != EINTR) throw SysError("waitpid");
    if (Clock::now() >= deadline) {
      Kill();
      deadline = Clock::now() + milliseconds(5000);
    }
  }
  reaped_ = true;
  while (ReadSome(milliseconds(100))) {
  }
  return ExitStatus(status_);
}

void Process::Kill() {
  if (!reaped_ && pid_ > 0) ::kill(pid_, SIGKILL);
}

RunResult RunProcess(const ProcessOptions& options, milliseconds timeout) {
  Process p(options);
  int status = p.Wait(timeout);
  return RunResult{status, p.output()};
}

std::vector<std::string> LogLines(std::string_view output) {
  std::vector<std::string> lines;
  while (!output.empty()) {
    size_t nl = output.find('\n');
    std::string_view line = output.substr(0, nl);
    output = nl == std::string_view::npos ? std::string_view() : output.substr(nl + 1);
    if (LooksLikeTimestamp(line)) line.remove_prefix(20);
    lines.emplace_back(line);
  }
  return lines;
}

int FreePort() {
  Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw SysError("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    throw SysError("bind");
  }
  socklen_t len = sizeof addr;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw SysError("getsockname");
  }
  return ntohs(addr.sin_port);
}

bool WaitForPort(int port, milliseconds timeout) {
  auto deadline = Clock::now() + timeout;
  while (Clock::now() < deadline) {
    int fd = ConnectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return false;
}

std::string HttpAnswer::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (IEquals(k, name)) return v;
  }
  return "";
}

HttpAnswer HttpRequest(int port, std::string_view method, std::string_view target) {
  Fd fd(ConnectLoopback(port));
  if (fd.get() < 0) throw SysError("connect to port " + std::to_string(port));
  std::string req = std::string(method) + " " + std::string(target) +
                    " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  if (::send(fd.get(), req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    throw SysError("send");
  }
  std::string raw;
  char buf[4096];
  while (true) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw SysError("recv");
    if (n == 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  size_t head_end = raw.find("\r\n\r\n");
  if (raw.rfind("HTTP/1.1 ", 0) != 0 || head_end == std::string::npos) {
    throw std::runtime_error("malformed answer: " + raw);
  }
  HttpAnswer a;
  a.status = std::stoi(raw.substr(9, 3));
  size_t pos = raw.find("\r\n") + 2;
  while (pos < head_end) {
    size_t eol = raw.find("\r\n", pos);
    std::string line = raw.substr(pos, eol - pos);
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      a.headers.emplace_back(line.substr(0, colon), v == std::string::npos ? "" : line.substr(v));
    }
    pos = eol + 2;
  }
  a.body = raw.substr(head_end + 4);
  if (IEquals(a.Header("Transfer-Encoding"), "chunked")) {
    std::string decoded;
    size_t p = 0;
    while (p < a.body.size()) {
      size_t eol = a.body.find("\r\n", p);
      if (eol == std::string::npos) break;
      size_t n = std::stoul(a.body.substr(p, eol - p), nullptr, 16);
      if (n == 0) break;
      decoded += a.body.substr(eol + 2, n);
      p = eol + 2 + n + 2;
    }
    a.body = decoded;
  }
  return a;
}

}  // namespace oxvane::e2e
