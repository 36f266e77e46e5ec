/*
 * Starts a desktop opener as a child process and returns at once, leaving a background thread to
 * collect its exit status.
 */
#include "browser/browser.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

extern char** environ;

namespace oxvane::browser {

Status OpenWith(const std::string& program, const std::string& url) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The opener must not read the server's standard input.
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  // argv takes pointers to mutable characters, so the const arguments are copied.
  std::string prog = program;
  std::string arg = url;
  char* argv[] = {prog.data(), arg.data(), nullptr};
  pid_t pid = 0;
  // The error comes back as the return value, not through errno.
  int rc = posix_spawnp(&pid, prog.c_str(), &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return Status::Error(fmt::format("exec: {}: {}", program, std::strerror(rc)));
  // Captures pid by value, since the thread outlives this call.
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return Status();
}

Status Open(const std::string& url) { return OpenWith("xdg-open", url); }

}  // namespace oxvane::browser
