#pragma once

// The demo workspace: `Run` builds it through the system's own API, section by
// section, idempotently, printing its report as it goes. Its caller is the
// first-run installer, which passes a HandlerClient over the API handler and a
// temporary administrator token.

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "demo/client.h"
#include "demo/report.h"
#include "demo/seeder.h"
#include "lib/base/context.h"
#include "lib/base/status.h"
#include "lib/base/time.h"
#include "lib/httpclient/client.h"

namespace oxvane::demo {

struct Options {
  // Requests go to base_url + "/api/v1" + route; trailing "/" are removed.
  std::string base_url;
  // Sends the requests (HandlerClient in process); required.
  std::shared_ptr<httpclient::Client> http_client;
  // The bearer token of every request but the anonymous checks.
  std::string token;
  // Receives the report's printed lines as the run goes on.
  LogWriter log;
  // The instant the run day is taken from; empty: now.
  std::optional<SystemTime> now;
};

struct RunResult {
  Report report;
  // OK, or the error that aborted the run (the report then holds what was done
  // up to there).
  Status status;
};

// Runs the demo sections once. Failures other than an abort are not caught.
RunResult Run(const Context& ctx, const Options& options);

// Runs `sections` as Run runs the demo's: heading, work, and on every way out
// the elapsed time.
RunResult RunSections(const Context& ctx, const Options& options,
                      const std::vector<Section>& sections);

}  // namespace oxvane::demo
