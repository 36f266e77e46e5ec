#pragma once

// A database server of one test's own, started by scripts/start-pg.sh or
// scripts/start-mariadb.sh on a free port and stopped with the object: for
// tests that restart their server, which the servers every test of a run
// shares must never be. Needs OXVANE_SOURCE_DIR (set by ctest) to find the
// scripts. Header-only.

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace oxvane::testing {

class OwnDbServer {
 public:
  OwnDbServer() = default;
  ~OwnDbServer() {
    std::string ignored;
    if (!dir_.empty()) (void)Shell(script_ + " stop '" + dir_ + "' 2>&1", &ignored);
  }
  OwnDbServer(const OwnDbServer&) = delete;
  OwnDbServer& operator=(const OwnDbServer&) = delete;

  // Starts scripts/`script` ("start-pg.sh", "start-mariadb.sh"); false with
  // the reason in `why` when there is no server to start. `dir_key` is the
  // exported value that names the server's directory.
  bool Start(std::string_view script, std::string_view dir_key, std::string* why) {
    const char* source = std::getenv("OXVANE_SOURCE_DIR");
    if (source == nullptr) {
      *why = "OXVANE_SOURCE_DIR is not set: no scripts to start a server with";
      return false;
    }
    script_ = std::string(source) + "/scripts/" + std::string(script);
    std::string out;
    // The server runs as another user: not in the test's temporary directory.
    script_ = "env -u TMPDIR bash " + script_;
    if (!Shell(script_ + " " + std::to_string(FreePort()) + " 2>&1", &out)) {
      *why = out;
      return false;
    }
    Parse(out);
    dir_ = values_[std::string(dir_key)];
    if (dir_.empty()) *why = "no " + std::string(dir_key) + " in: " + out;
    return !dir_.empty();
  }
  // Restarts the server as an administrator does; false with its output.
  bool Restart(std::string* out) { return Shell(script_ + " restart '" + dir_ + "' 2>&1", out); }
  // The script's exported values (OXVANE_TEST_PG_URL, ...).
  const std::map<std::string, std::string>& values() const { return values_; }

 private:
  static int FreePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
      port = ntohs(a.sin_port);
    }
    ::close(fd);
    return port;
  }
  static bool Shell(const std::string& command, std::string* out) {
    FILE* p = ::popen(command.c_str(), "r");
    if (p == nullptr) return false;
    char buf[512];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out->append(buf, n);
    return ::pclose(p) == 0;
  }
  // The KEY=value and KEY='value' words of the export line.
  void Parse(std::string_view line) {
    size_t at = 0;
    while (at < line.size()) {
      size_t end = line.find_first_of(" \n", at);
      if (end == std::string_view::npos) end = line.size();
      std::string_view word = line.substr(at, end - at);
      at = end + 1;
      size_t eq = word.find('=');
      if (eq == std::string_view::npos) continue;
      std::string_view value = word.substr(eq + 1);
      if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') {
        value = value.substr(1, value.size() - 2);
      }
      values_[std::string(word.substr(0, eq))] = std::string(value);
    }
  }

  std::string script_;
  std::string dir_;
  std::map<std::string, std::string> values_;
};

}  // namespace oxvane::testing
