// Start-up time: from spawning the server to its first 200 answer to GET
// /healthz, on a fresh working directory (no env file, no metadata database:
// it generates a key, creates the database and applies every migration) and
// on an existing one (a restart after a clean stop). Each fresh round uses a
// new directory; the existing-directory rounds reuse one that a first start
// prepared, stopping the server with SIGTERM between rounds.
//
// Usage: startup_bench [rounds [binary...]]   (default 20 rounds of the built
// server). Given several binaries, their rounds are interleaved, so that they
// meet the same machine load, and each is reported.
// Goal: median under 150 ms fresh and under 60 ms on an existing directory.

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "testing/temp_dir.h"

namespace {

using oxvane::e2e::milliseconds;
using Clock = std::chrono::steady_clock;

bool Healthy(int port) {
  try {
    return oxvane::e2e::HttpRequest(port, "GET", "/healthz").status == 200;
  } catch (const std::runtime_error&) {
    return false;
  }
}

// Milliseconds from spawn to the first healthy answer; the server is stopped
// cleanly afterwards.
double OneRound(const std::string& binary, const std::string& dir) {
  int port = oxvane::e2e::FreePort();
  oxvane::e2e::ProcessOptions options{
      binary, {}, {"PORT=" + std::to_string(port), "HOME=" + dir, "PATH=/usr/bin:/bin"}, dir};
  auto start = Clock::now();
  oxvane::e2e::Process server(options);
  while (!Healthy(port)) {
    if (Clock::now() - start > std::chrono::seconds(30)) {
      std::fprintf(stderr, "server did not answer:\n%s\n", server.output().c_str());
      std::exit(1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  auto elapsed = Clock::now() - start;
  ::kill(server.pid(), SIGTERM);
  (void)server.Wait(milliseconds(10000));
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

void Report(const std::string& binary, const char* what, int rounds, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<size_t>(p * (ms.size() - 1))]; };
  std::printf(
      "%s: startup to healthy, %s (%d rounds): min %.1f ms, median %.1f ms, p90 %.1f ms, max "
      "%.1f ms\n",
      binary.c_str(), what, rounds, ms.front(), pct(0.5), pct(0.9), ms.back());
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;
  std::vector<std::string> binaries(argv + std::min(argc, 2), argv + argc);
  if (binaries.empty()) binaries.push_back(OXVANE_BINARY);
  const size_t n = binaries.size();
  std::vector<std::vector<double>> fresh(n), again(n);
  std::vector<std::unique_ptr<oxvane::testing::TempDir>> existing;
  for (size_t b = 0; b < n; ++b) {
    oxvane::testing::TempDir warm;  // the page cache
    OneRound(binaries[b], warm.path());
    existing.push_back(std::make_unique<oxvane::testing::TempDir>());
    OneRound(binaries[b], existing[b]->path());
  }
  for (int i = 0; i < rounds; ++i) {
    for (size_t b = 0; b < n; ++b) {
      oxvane::testing::TempDir dir;
      fresh[b].push_back(OneRound(binaries[b], dir.path()));
      again[b].push_back(OneRound(binaries[b], existing[b]->path()));
    }
  }
  for (size_t b = 0; b < n; ++b) {
    Report(binaries[b], "fresh directory", rounds, fresh[b]);
    Report(binaries[b], "existing directory", rounds, again[b]);
  }
  return 0;
}
