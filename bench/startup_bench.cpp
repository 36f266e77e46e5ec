// Start-up time: from spawning the server on a fresh working directory (no env
// file, no metadata database) to its port accepting connections. Each round
// uses a new directory, so every round generates a key, creates the database
// and applies every migration.
//
// Usage: startup_bench [rounds]   (default 20)

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/process.h"
#include "testing/temp_dir.h"

namespace {

using oxvane::e2e::milliseconds;
using Clock = std::chrono::steady_clock;

double OneRound() {
  oxvane::testing::TempDir dir;
  int port = oxvane::e2e::FreePort();
  oxvane::e2e::ProcessOptions options{
      OXVANE_BINARY,
      {},
      {"PORT=" + std::to_string(port), "HOME=" + dir.path(), "PATH=/usr/bin:/bin"},
      dir.path()};
  auto start = Clock::now();
  oxvane::e2e::Process server(options);
  if (!oxvane::e2e::WaitForPort(port, milliseconds(30000))) {
    std::fprintf(stderr, "server did not listen:\n%s\n", server.output().c_str());
    std::exit(1);
  }
  auto elapsed = Clock::now() - start;
  return std::chrono::duration<double, std::milli>(elapsed).count();
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;
  OneRound();  // warm the page cache
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) ms.push_back(OneRound());
  std::sort(ms.begin(), ms.end());
  auto pct = [&](double p) { return ms[static_cast<size_t>(p * (ms.size() - 1))]; };
  std::printf(
      "startup to listening, fresh database (%d rounds): min %.1f ms, median %.1f ms, p90 %.1f "
      "ms, max %.1f ms\n",
      rounds, ms.front(), pct(0.5), pct(0.9), ms.back());
  return 0;
}
