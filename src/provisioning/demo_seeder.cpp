/*
 * Runs the demo seeder against an API handler inside the same process and turns its run result
 * into the DemoOutcome the caller works with.
 */
#include "demo/demo.h"
#include "provisioning/installer.h"

namespace oxvane::provisioning {
namespace {

// The host of the in-process requests; the transport never resolves it.
constexpr std::string_view kInProcessBase = "http://oxvane.in-process";

}  // namespace

DemoOutcome RunDemoSeeder(const Context& ctx, http::Handler api, const std::string& token,
                          std::string* report) {
  demo::Options options;
  options.base_url = std::string(kInProcessBase);
  options.http_client = demo::HandlerClient(std::move(api));
  options.token = token;
  // Log text is appended through the caller's pointer, so `report` must point to a string that
  // outlives the run.
  options.log = [report](std::string_view text) { report->append(text); };
  demo::RunResult run = demo::Run(ctx, options);
  DemoOutcome out;
  out.status = run.status;
  out.created = run.report.Created();
  out.problems = run.report.problems();
  out.elapsed = std::chrono::round<std::chrono::milliseconds>(run.report.elapsed());
  return out;
}

}  // namespace oxvane::provisioning
