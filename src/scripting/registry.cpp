/*
 * Compiles and runs scripts for endpoint requests, test runs and record hooks, all of which end in
 * Execute with a RunEnv that says what the script sees. Stored scripts come through RunStored and
 * the program cache; test code is compiled afresh. Fire only queues an event, and worker threads
 * take it from there, look up its bindings and run them in turn. The cache is guarded by
 * `cache_mu_`; the queue, the running count and the stop flag by `hook_mu_`.
 */
#include "scripting/registry.h"

#include <functional>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/js/convert.h"
#include "lib/json/json.h"
#include "scripting/host_objects.h"

namespace oxvane::scripting {

using boost::json::value;

const metastore::User& ScriptAdminUser() {
  // Built on the first call and not deleted, so the reference stays valid while other threads shut
  // down.
  static const metastore::User* admin = [] {
    auto* u = new metastore::User();
    u->role = metastore::Role::kAdmin;
    return u;
  }();
  return *admin;
}

Registry::Registry(Deps deps)
    : d_(std::move(deps)), timeout_(d_.timeout.count() > 0 ? d_.timeout : kDefaultTimeout) {
  // Threads start in the body, after the member initializers, because HookWorker uses the members
  // at once.
  for (int i = 0; i < kHookWorkers; ++i) workers_.emplace_back([this] { HookWorker(); });
}

Registry::~Registry() {
  {
    std::lock_guard lock(hook_mu_);
    // Set under the lock so that a worker between testing its condition and falling asleep cannot
    // miss the wake-up. Events still queued are not run; join waits for hooks already running.
    stopping_ = true;
  }
  hook_cv_.notify_all();
  for (auto& t : workers_) t.join();
}

Result<std::shared_ptr<const js::Program>> Registry::CompileCached(std::string_view script_id,
                                                                   std::string_view updated_at,
                                                                   std::string_view code) {
  // Held through the compilation: one script version is compiled once even
  // when many requests ask for it at the same moment.
  std::lock_guard lock(cache_mu_);
  // Compared before the source as a cheap test; the full comparison after it rules out a hash
  // collision.
  const size_t hash = std::hash<std::string_view>{}(code);
  auto it = cache_.find(script_id);
  // The source takes part in the key: two saves within one second share
  // their update time but not their code.
  if (it != cache_.end() && it->second.updated_at == updated_at && it->second.source_hash == hash &&
      it->second.source == code) {
    return it->second.program;
  }
  std::string text;
  text.reserve(code.size() + 32);
  // The function wrapper makes a top-level `return` legal. The line break before the closing brace
  // keeps a final "//" comment in the code from swallowing it.
  text.append("(function(){").append(code).append("\n})();");
  Result<std::shared_ptr<const js::Program>> program = js::Compile(script_id, text);
  // Failures are not cached: the next call compiles again, and an entry for an earlier version
  // stays in place.
  if (!program.ok()) return program.status().Wrap("compile script");
  // One entry per script: a new version replaces the one it supersedes.
  CacheEntry& e = cache_[std::string(script_id)];
  e = CacheEntry{std::string(updated_at), hash, std::string(code), *program};
  return e.program;
}

void Registry::Forget(std::string_view script_id) {
  std::lock_guard lock(cache_mu_);
  auto it = cache_.find(script_id);
  // Runs in progress are unaffected, since RunStored holds its own shared pointer to the program.
  if (it != cache_.end()) cache_.erase(it);
}

// Runs one program in `env` and sorts the end into response, result, error and host failure. It
// overwrites `env.table` and narrows `env.ctx` to the time limit, so callers prepare a fresh
// RunEnv for each run.
RunOutcome Registry::Execute(const js::Program& program, RunEnv& env) {
  RunOutcome out;
  env.table = &d_.table;
  // Database work of host calls ends with the run.
  env.ctx = env.ctx.WithTimeout(timeout_);
  // The result callback returns nothing, so a failed conversion is kept here and turned into the
  // run's error afterwards.
  Status conversion;
  Status st = js::Run(js::RunSpec{
      .program = &program,
      .limit = timeout_,
      .data = &env,
      .setup = [&](JSContext* cx,
                   JS::HandleObject global) { return InstallGlobals(cx, global, env); },
      .on_result =
          [&](JSContext* cx, JS::HandleValue rv) {
            // Read before the early returns below, so that a script which returns nothing still
            // delivers its response.
            out.response = ReadResponse(cx, env);
            // The response object itself, undefined and null are no result.
            if (rv.isNullOrUndefined()) return;
            if (rv.isObject() && &rv.toObject() == env.Response()) return;
            Result<value> plain = js::ToPlain(cx, rv);
            if (!plain.ok()) {
              conversion = plain.status();
            } else if (!plain->is_null()) {
              out.result = std::move(*plain);
            }
          },
      .on_exception =
          [&](JSContext* cx, JS::HandleValue thrown) {
            out.host_failure = HostFailureOf(cx, thrown, env);
          },
  });
  // An error of the run itself takes precedence over one from converting its result.
  if (st.ok() && !conversion.ok()) st = conversion.Wrap("result");
  if (!st.ok()) {
    // At the time limit the interrupt and the deadline of the host calls'
    // database work race: a query cut off by the deadline may end the run
    // first, with its error uncaught. Either way the run ran out of time.
    const bool timed_out = st.Is(js::kErrTimedOut) || env.ctx.Err().Is(kErrDeadlineExceeded);
    out.error = timed_out ? Status::Of(kErrScriptTimeout) : st.Wrap("run script");
    // A host failure describes the outcome only when its exception ended the run; one recorded
    // before a timeout or another kind of end is dropped.
    if (timed_out || !st.Is(js::kErrUncaught)) out.host_failure.reset();
    out.result.reset();
  }
  return out;
}

RunOutcome Registry::RunStored(std::string_view script_id, std::string_view updated_at,
                               std::string_view code, RunEnv& env) {
  Result<std::shared_ptr<const js::Program>> program = CompileCached(script_id, updated_at, code);
  if (!program.ok()) {
    RunOutcome out;
    out.error = program.status();
    return out;
  }
  // The local shared pointer keeps the program alive through the run, even if another thread
  // replaces or forgets the cache entry.
  return Execute(**program, env);
}

TestRunResult Registry::RunAdHoc(const Context& ctx, std::string_view code) {
  TestRunResult r;
  std::string text;
  text.append("(function(){").append(code).append("\n})();");
  Result<std::shared_ptr<const js::Program>> program = js::Compile("test-run", text);
  if (!program.ok()) {
    r.error = program.status().message();
    return r;
  }
  // Sample globals, built once and shared by later test runs. Both `request` and `event` are
  // supplied, so code written for an endpoint or for a hook finds its global.
  static const value kRequest = {{"method", "GET"},
                                 {"path", "/"},
                                 {"params", value(boost::json::object())},
                                 {"query", value(boost::json::object())},
                                 {"headers", value(boost::json::object())},
                                 {"body", nullptr}};
  static const value kEvent = {{"name", "record.created"},
                               {"table", {{"id", ""}, {"schema_name", ""}, {"table_name", ""}}},
                               {"record", value(boost::json::object())}};
  std::vector<std::string> logs;
  RunEnv env;
  env.ctx = ctx;
  env.user = &ScriptAdminUser();
  env.test_logs = &logs;
  env.request = &kRequest;
  env.event = &kEvent;
  env.with_response = true;
  RunOutcome out = Execute(**program, env);
  // Moved out before the error check, so a failed test run still shows the lines it logged.
  r.logs = std::move(logs);
  if (!out.error.ok()) {
    r.error = out.error.message();
    return r;
  }
  r.return_value = std::move(out.result);
  // An untouched response is left out, which tells it apart from one the script sent.
  if (out.response.written) r.response = std::move(out.response);
  return r;
}

RunOutcome Registry::RunForRequest(const Context& ctx,
                                   const metastore::CustomEndpointWithScript& ep,
                                   const value& request, const metastore::User* user) {
  RunEnv env;
  env.ctx = ctx;
  env.user = user;
  env.script_name = ep.script_name;
  env.request = &request;
  env.with_response = true;
  return RunStored(ep.script_id, ep.script_updated_at, ep.script_code, env);
}

void Registry::Fire(std::string_view, std::string_view event, const value& record,
                    const records::EventTable& table, const metastore::User* user) {
  // The entry owns copies of everything, including the user, because a worker reads it after the
  // caller's arguments may be gone. A null record becomes an empty object, so scripts can read its
  // properties.
  HookEvent ev{std::string(table.id),
               std::string(table.schema_name),
               std::string(table.table_name),
               std::string(event),
               record.is_null() ? value(boost::json::object()) : record,
               user != nullptr ? std::optional<metastore::User>(*user) : std::nullopt};
  {
    std::lock_guard lock(hook_mu_);
    if (stopping_) return;
    // A full queue drops the new event instead of making the caller wait for running hooks.
    if (hook_queue_.size() >= kHookQueueSize) {
      log::Printf("scripting: hook queue full ({} events), {} on table {} dropped", kHookQueueSize,
                  event, table.id);
      return;
    }
    hook_queue_.push_back(std::move(ev));
  }
  hook_cv_.notify_one();
}

void Registry::HookWorker() {
  for (;;) {
    HookEvent ev;
    {
      std::unique_lock lock(hook_mu_);
      hook_cv_.wait(lock, [&] { return stopping_ || !hook_queue_.empty(); });
      // Stopping wins over queued work, so shutdown does not drain the queue.
      if (stopping_) return;
      ev = std::move(hook_queue_.front());
      hook_queue_.pop_front();
      // Counted under the same lock as the pop; otherwise WaitForHooks could see an empty queue
      // and no running hooks while this event was still to be run.
      ++hooks_running_;
    }
    // Runs without the lock, so that Fire and the other workers can go on meanwhile.
    RunHooks(ev);
    {
      std::lock_guard lock(hook_mu_);
      --hooks_running_;
    }
    hook_idle_cv_.notify_all();
  }
}

void Registry::WaitForHooks() {
  std::unique_lock lock(hook_mu_);
  // Woken after each finished event; the condition decides whether any work is left.
  hook_idle_cv_.wait(lock,
                     [&] { return stopping_ || (hook_queue_.empty() && hooks_running_ == 0); });
}

void Registry::RunHooks(const HookEvent& ev) {
  // Not tied to the request that caused the event, which may be over by now. Execute adds the time
  // limit to each run's copy, so every hook gets the full time.
  const Context ctx = Context::Background();
  // Looked up when the event is processed, not when it was fired, so binding changes made in
  // between apply.
  Result<std::vector<metastore::HookBindingWithScript>> bindings =
      d_.hooks.ListForEvent(ctx, ev.event, ev.table_id);
  if (!bindings.ok()) {
    log::Printf("scripting: list hook bindings for {} on table {}: {}", ev.event, ev.table_id,
                bindings.status());
    return;
  }
  for (const auto& b : *bindings) {
    if (!b.script_enabled) continue;
    // Each hook gets its own copy of the record: what one changes reaches no
    // other hook.
    const value event = {
        {"name", ev.event},
        {"table",
         {{"id", ev.table_id}, {"schema_name", ev.schema_name}, {"table_name", ev.table_name}}},
        {"record", ev.record}};
    RunEnv env;
    env.ctx = ctx;
    // Points into `ev`, which outlives the loop.
    env.user = ev.user ? &*ev.user : nullptr;
    env.script_name = b.script_name;
    env.event = &event;
    RunOutcome out = RunStored(b.script_id, b.script_updated_at, b.script_code, env);
    // A failure is logged and the loop goes on, so one broken hook does not stop those after it.
    if (!out.error.ok()) {
      log::Printf("scripting: hook {} ({}) on {}: {}", Quote(b.script_name), b.script_id, ev.event,
                  out.error.message());
    }
  }
}

}  // namespace oxvane::scripting
