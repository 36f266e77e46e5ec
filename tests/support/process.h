#pragma once

// Running the built server binary from tests and benchmarks: a child process
// with its own working directory and environment, whose standard error is
// captured.

#include <sys/types.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace oxvane::e2e {

using std::chrono::milliseconds;

struct ProcessOptions {
  std::string binary;
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // "NAME=value"; nothing else is inherited
  std::string cwd;
};

// A running child. The destructor kills (SIGKILL) and reaps it if it still runs.
// Not thread-safe.
class Process {
 public:
  // Throws std::runtime_error when the binary cannot be started.
  explicit Process(const ProcessOptions& options);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Reads standard error until it contains `needle`, the child closes it, or
  // `timeout` passes; true when found.
  bool WaitForOutput(std::string_view needle, milliseconds timeout);
  // Waits for the child to exit (killing it after `timeout`) and returns its
  // exit status, or 128 + signal number when a signal ended it.
  int Wait(milliseconds timeout);
  void Kill();

  pid_t pid() const { return pid_; }
  // Standard error read so far.
  const std::string& output() const { return output_; }

 private:
  // Reads what is available within `timeout`; false at end of file.
  bool ReadSome(milliseconds timeout);

  pid_t pid_ = -1;
  int stderr_fd_ = -1;
  bool reaped_ = false;
  int status_ = -1;
  std::string output_;
};

struct RunResult {
  int exit_status;
  std::string output;  // standard error
};

// Runs the child to its end (at most `timeout`, then it is killed).
RunResult RunProcess(const ProcessOptions& options, milliseconds timeout = milliseconds(20000));

// The log lines of `output` without their "YYYY/MM/DD HH:MM:SS " prefix; lines
// without that prefix are kept as they are.
std::vector<std::string> LogLines(std::string_view output);

// A TCP port that was free a moment ago.
int FreePort();

// Tries to connect to 127.0.0.1:`port` until it works or `timeout` passes.
bool WaitForPort(int port, milliseconds timeout);

struct HttpAnswer {
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // First value of header `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

// One HTTP/1.1 request with "Connection: close" to 127.0.0.1:`port`. Throws
// std::runtime_error on connection failure or an unreadable answer.
HttpAnswer HttpRequest(int port, std::string_view method, std::string_view target);

}  // namespace oxvane::e2e
