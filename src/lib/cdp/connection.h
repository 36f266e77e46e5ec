#pragma once

// One headless Chromium process driven over its DevTools pipe: commands go in
// on the browser's fd 3, replies and events come back on its fd 4, each message
// JSON ended by a NUL byte. Sessions are flat (every page command carries its
// "sessionId").
//
// The browser runs in a process group of its own, with a fresh profile
// directory, and is killed with this process: it is started by one long-lived
// spawner thread that sets PR_SET_PDEATHSIG (the signal follows the thread that
// forked, so a request thread that ends must not be its parent). Destroying
// the connection closes the browser, kills what is left of its group and
// removes the profile. It may run as another account (LaunchOptions::run_as).
//
// Thread-safety: Send, Post and Wait may be called from any number of threads.

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/status.h"

namespace oxvane::cdp {

// The browser went away (crashed, killed, closed its pipe).
inline const ErrorKind kErrBrowserClosed{"browser connection closed"};

// An account a browser runs as.
struct Account {
  uid_t uid = 0;
  gid_t gid = 0;
};

struct LaunchOptions {
  // A path, or a bare name looked up in PATH (used as given when not found).
  std::string executable;
  // Switches; --remote-debugging-pipe, --user-data-dir and the start page are added.
  std::vector<std::string> args;
  // Until the browser answers its first command.
  std::chrono::milliseconds start_timeout{std::chrono::seconds(30)};
  // When set (this process must be root), the browser runs as this account
  // with no supplementary groups, owns its profile directory (in /tmp, which
  // is also its home), and gets only PATH, LANG, LC_ALL, LANGUAGE and TZ of
  // this process's environment: none of the server's secrets.
  std::optional<Account> run_as;
};

// The account a browser runs as when this process is root: "nobody" (nullopt
// when there is no such account); nullopt when this process is not root.
std::optional<Account> UnprivilegedAccount();

// A path naming an executable file as it is, a bare name through PATH;
// nullopt when neither names one.
std::optional<std::string> FindExecutable(std::string_view name);

struct Event {
  std::string method;
  boost::json::object params;
};

class Connection {
 public:
  // Starts the browser and waits until it answers Browser.getVersion.
  static Result<std::unique_ptr<Connection>> Launch(const LaunchOptions& options);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Sends a command whose reply Wait will collect; returns its ID.
  Result<int64_t> Send(std::string_view method, boost::json::object params,
                       std::string_view session = {});
  // Sends a command whose reply is not wanted.
  Status Post(std::string_view method, boost::json::object params, std::string_view session = {});
  // The reply's "result" for `id`; the browser's error as "<method>: <message>".
  // While waiting, events of `session` are handed to `on_event` on this thread
  // (never while a lock is held), so a reply that depends on them can arrive.
  Result<boost::json::object> Wait(const Context& ctx, int64_t id, std::string_view session = {},
                                   const std::function<void(Event&)>& on_event = {});
  // Hands events of `session` to `on_event` until `done()` holds (checked
  // after each event), the context ends or the browser goes away.
  Status WaitUntil(const Context& ctx, std::string_view session,
                   const std::function<void(Event&)>& on_event, const std::function<bool()>& done);
  // Send, then Wait.
  Result<boost::json::object> Call(const Context& ctx, std::string_view method,
                                   boost::json::object params = {}, std::string_view session = {},
                                   const std::function<void(Event&)>& on_event = {});

  // Events of a session are kept only while it is subscribed.
  void Subscribe(std::string_view session);
  void Unsubscribe(std::string_view session);
  // Drops the events of `session` received so far.
  void ClearEvents(std::string_view session);

  bool alive() const;
  pid_t pid() const { return pid_; }

 private:
  Connection() = default;
  void ReadLoop();
  void Dispatch(std::string_view message);
  void MarkClosed();
  Status Write(std::string_view method, int64_t id, boost::json::object params,
               std::string_view session);

  // Set by Launch before the reader starts and released by the destructor
  // after it ended: no lock. The pipe to the browser is written under
  // write_mu_; only the reader reads from_browser_.
  pid_t pid_ = -1;
  int to_browser_ = -1;
  int from_browser_ = -1;
  std::string profile_dir_;
  std::thread reader_;

  std::mutex write_mu_;  // one message at a time on to_browser_
  mutable std::mutex mu_;
  std::condition_variable cv_;              // waited on with mu_
  bool closed_ = false;                     // guarded by mu_
  int64_t next_id_ = 1;                     // guarded by mu_
  std::map<int64_t, std::string> waiting_;  // guarded by mu_; ID -> method, for error texts
  struct Reply {
    bool ok = true;
    boost::json::object result;
    std::string error;
  };
  std::map<int64_t, Reply> replies_;                              // guarded by mu_
  std::map<std::string, std::deque<Event>, std::less<>> events_;  // guarded by mu_
};

}  // namespace oxvane::cdp
