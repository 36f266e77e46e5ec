#pragma once

// Stored scripts and how they run: the cache of compiled programs, one run with
// its host objects and time limit, record hooks on a bounded worker pool, the
// runs of custom endpoints, and test runs.
//
// One Registry, built at start and shared by every request thread. Runs happen
// on the caller's thread (endpoints, test runs) or on a hook worker; each gets a
// fresh global and a context whose deadline is the time limit, so database work
// a script starts stops with it.
//
// Hooks: RecordEvents::Fire copies the event into a queue of at most
// kHookQueueSize events, served by kHookWorkers threads, one event at a time
// per worker with its bound scripts strictly in order; an event that finds the
// queue full is dropped with a log line, so a burst of writes never blocks the
// writer or grows memory without bound. Destruction stops the workers after
// the hook run in progress.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/js/js.h"
#include "metastore/custom_endpoint_repo.h"
#include "metastore/hook_binding_repo.h"
#include "metastore/script_repo.h"
#include "metastore/user_repo.h"
#include "records/seams.h"
#include "scripting/table_access.h"

namespace oxvane::scripting {

inline const ErrorKind kErrScriptTimeout{"script execution timed out"};

inline constexpr int kHookWorkers = 4;
inline constexpr size_t kHookQueueSize = 1024;
inline constexpr std::chrono::milliseconds kDefaultTimeout{3000};

// The fixed administrator of test runs: role "admin", every other field empty.
const metastore::User& ScriptAdminUser();

// The `response` object's state after a run.
struct ScriptResponse {
  int64_t status_code = 200;
  boost::json::value body;
  bool as_json = false;
  std::vector<std::pair<std::string, std::string>> headers;  // ascending names
  bool written = false;                                      // json or send was called
};

// What one run gave.
struct RunOutcome {
  // kErrScriptTimeout, "compile script: ...", "run script: ...".
  Status error;
  // The failure of a host function that ended the run uncaught.
  std::optional<Status> host_failure;
  // exportReturnValue: the result as plain data, when there is one.
  std::optional<boost::json::value> result;
  ScriptResponse response;
};

// The answer of a test run.
struct TestRunResult {
  std::optional<std::vector<std::string>> logs;  // nullopt: compile failure
  std::optional<boost::json::value> return_value;
  std::optional<ScriptResponse> response;  // when json or send was called
  std::string error;
};

struct RunEnv;  // scripting/host_objects.h

class Registry : public records::RecordEvents {
 public:
  struct Deps {
    metastore::ScriptRepo& scripts;
    metastore::HookBindingRepo& hooks;
    TableAccess& table;
    std::chrono::milliseconds timeout = kDefaultTimeout;  // zero or less: the default
  };

  explicit Registry(Deps deps);
  ~Registry() override;
  Registry(const Registry&) = delete;
  Registry& operator=(const Registry&) = delete;

  // Runs the script of custom endpoint `ep` for one request, compiled once per
  // script version: `request` is the script's `request` object, `user` the
  // acting user (null: nobody), the log lines go under the script's name.
  RunOutcome RunForRequest(const Context& ctx, const metastore::CustomEndpointWithScript& ep,
                           const boost::json::value& request, const metastore::User* user);

  // Runs `code` at once, uncached, as the test run of the administration
  // endpoints: logs collected, acting as ScriptAdminUser under `ctx`.
  TestRunResult RunAdHoc(const Context& ctx, std::string_view code);

  // Queues the hooks of a record event and returns at once.
  void Fire(std::string_view data_source_id, std::string_view event,
            const boost::json::value& record, const records::EventTable& table,
            const metastore::User* user) override;

  // Drops the compiled programs of a script (after its deletion).
  void Forget(std::string_view script_id);

  // Blocks until every queued hook event has been run (tests, shutdown).
  void WaitForHooks();

  // How long a run may take.
  std::chrono::milliseconds timeout() const { return timeout_; }

 private:
  struct HookEvent {
    std::string table_id, schema_name, table_name;
    std::string event;
    boost::json::value record;
    std::optional<metastore::User> user;
  };
  struct CacheEntry {
    std::string updated_at;
    size_t source_hash = 0;
    std::string source;
    std::shared_ptr<const js::Program> program;
  };

  Result<std::shared_ptr<const js::Program>> CompileCached(std::string_view script_id,
                                                           std::string_view updated_at,
                                                           std::string_view code);
  RunOutcome Execute(const js::Program& program, RunEnv& env);
  RunOutcome RunStored(std::string_view script_id, std::string_view updated_at,
                       std::string_view code, RunEnv& env);
  void RunHooks(const HookEvent& ev);
  void HookWorker();

  Deps d_;
  std::chrono::milliseconds timeout_;

  std::mutex cache_mu_;
  std::map<std::string, CacheEntry, std::less<>> cache_;  // by script ID; guarded by cache_mu_

  std::mutex hook_mu_;
  std::condition_variable hook_cv_;
  std::condition_variable hook_idle_cv_;
  std::deque<HookEvent> hook_queue_;  // guarded by hook_mu_
  int hooks_running_ = 0;             // guarded by hook_mu_
  bool stopping_ = false;             // guarded by hook_mu_
  // Started by the constructor and joined by the destructor, on the owning
  // thread only.
  std::vector<std::thread> workers_;
};

}  // namespace oxvane::scripting
