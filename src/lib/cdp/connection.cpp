/*
 * Runs a headless Chromium and exchanges JSON messages with it over two pipes. Launch makes the
 * profile directory and the pipes, has the Spawner thread fork, starts a reader thread and waits
 * for a first reply. The reader cuts the incoming bytes at NUL, and Dispatch files replies by ID
 * and events by session under mu_. Wait and WaitUntil take them out on the calling thread. When
 * the pipe ends, closed_ is set and the waiting threads are woken.
 */
#include "lib/cdp/connection.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <future>
#include <utility>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lib/base/strings.h"

namespace oxvane::cdp {
namespace {

// Everything the child needs, prepared before fork: after it only
// async-signal-safe calls are made.
struct SpawnJob {
  std::string file;  // resolved path, or the name for execvp
  bool search_path = false;
  std::vector<std::string> argv;
  std::optional<Account> run_as;
  std::vector<std::string> env;  // with run_as: the whole environment
  int child_in = -1;             // becomes the browser's fd 3
  int child_out = -1;            // becomes the browser's fd 4
  int devnull = -1;
};

// Builds the null-terminated array that exec takes: two texts give three pointers. They point into
// `texts`, which must outlive the array unchanged.
std::vector<char*> Pointers(const std::vector<std::string>& texts) {
  std::vector<char*> out;
  out.reserve(texts.size() + 1);
  for (const std::string& t : texts) out.push_back(const_cast<char*>(t.c_str()));
  out.push_back(nullptr);
  return out;
}

pid_t ForkExec(const SpawnJob& job) {
  std::vector<char*> argv = Pointers(job.argv);
  std::vector<char*> envp = Pointers(job.env);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Child. The credentials go first: changing them clears the parent-death
  // signal. Raw calls: the C library's wrappers would try to reach threads
  // this copy of the process does not have.
  if (job.run_as) {
    // Groups, then gid, then uid: once the uid is dropped, the process no longer has the right to
    // change the other two.
    if (::syscall(SYS_setgroups, 0, nullptr) != 0 ||
        ::syscall(SYS_setresgid, job.run_as->gid, job.run_as->gid, job.run_as->gid) != 0 ||
        ::syscall(SYS_setresuid, job.run_as->uid, job.run_as->uid, job.run_as->uid) != 0) {
      ::_exit(126);
    }
  }
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  // The parent may have ended before prctl took effect, and then no signal would ever come. A
  // changed parent ID shows this.
  if (::getppid() != parent) ::_exit(127);
  ::setpgid(0, 0);
  // Moves both pipe ends to 10 or above before fds 0 to 4 are overwritten. Were child_out fd 3,
  // for example, dup2(in, 3) would destroy it before it was copied to 4.
  int in = ::fcntl(job.child_in, F_DUPFD, 10);
  int out = ::fcntl(job.child_out, F_DUPFD, 10);
  if (in < 0 || out < 0) ::_exit(127);
  if (::dup2(job.devnull, 0) < 0 || ::dup2(job.devnull, 1) < 0 || ::dup2(job.devnull, 2) < 0 ||
      ::dup2(in, 3) < 0 || ::dup2(out, 4) < 0) {
    ::_exit(127);
  }
  char** env = job.run_as ? envp.data() : environ;
  if (job.search_path) {
    ::execvpe(job.file.c_str(), argv.data(), env);
  } else {
    ::execve(job.file.c_str(), argv.data(), env);
  }
  ::_exit(127);
}

// The environment of a browser that runs as another account.
std::vector<std::string> BrowserEnvironment(const std::string& home) {
  std::vector<std::string> env = {"HOME=" + home, "XDG_CONFIG_HOME=" + home,
                                  "XDG_CACHE_HOME=" + home, "XDG_DATA_HOME=" + home};
  for (const char* name : {"PATH", "LANG", "LC_ALL", "LANGUAGE", "TZ"}) {
    if (const char* v = ::getenv(name); v != nullptr) env.push_back(std::string(name) + "=" + v);
  }
  return env;
}

// The one thread that forks browsers. It never ends, so the parent-death
// signal of a browser fires only when this process ends.
class Spawner {
 public:
  // Allocated and never deleted, so the detached thread still has its mutex and queue while static
  // objects are destroyed at exit.
  static Spawner& Get() {
    static Spawner* s = new Spawner();
    return *s;
  }

  pid_t Spawn(const SpawnJob& job) {
    // Capturing `job` by reference works because result.get() below blocks until ForkExec has
    // returned in the parent.
    std::packaged_task<pid_t()> task([&job] { return ForkExec(job); });
    std::future<pid_t> result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.push_back(std::move(task));
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      for (;;) {
        std::packaged_task<pid_t()> task;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [this] { return !jobs_.empty(); });
          task = std::move(jobs_.front());
          jobs_.pop_front();
        }
        // Runs with mu_ released, so other callers can queue jobs during a fork. The packaged_task
        // hands the pid, or an exception, to the waiting Spawn.
        task();
      }
    }).detach();
  }

  std::mutex mu_;
  std::condition_variable cv_;                    // waited on with mu_
  std::deque<std::packaged_task<pid_t()>> jobs_;  // guarded by mu_
};

// write may take only part of the data: if 60 of 100 bytes go out, the loop continues with the
// other 40. On false, part of the data may already be written.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Waits up to `limit` for the process to end; true when it was reaped.
bool WaitExit(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

}  // namespace

std::optional<Account> UnprivilegedAccount() {
  if (::geteuid() != 0) return std::nullopt;
  struct passwd pw;
  struct passwd* found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwnam_r("nobody", &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) {
    return std::nullopt;
  }
  // An entry named nobody with uid 0 would leave the browser running as root.
  if (found->pw_uid == 0) return std::nullopt;
  return Account{found->pw_uid, found->pw_gid};
}

std::optional<std::string> FindExecutable(std::string_view name) {
  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (::access(path.c_str(), X_OK) == 0) return path;
    return std::nullopt;
  }
  const char* path = ::getenv("PATH");
  if (path == nullptr || name.empty()) return std::nullopt;
  for (const std::string& dir : Split(path, ':')) {
    if (dir.empty()) continue;
    std::string candidate = dir + "/" + std::string(name);
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

Result<std::unique_ptr<Connection>> Connection::Launch(const LaunchOptions& options) {
  if (options.executable.empty()) return Errorf("launch browser: no executable given");
  // Another account may not reach into this process's TMPDIR; /tmp is open to
  // every account, and the browser's own temporary files go there as well.
  const std::filesystem::path base =
      options.run_as ? std::filesystem::path("/tmp") : std::filesystem::temp_directory_path();
  std::string tmpl = (base / "oxvane-chromium-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    return Errorf("launch browser: create profile directory: {}", std::strerror(errno));
  }
  // From here on `c` owns the directory: a return with an error destroys `c`, which removes it.
  // While pid_ is still -1 the destructor signals no process.
  std::unique_ptr<Connection> c(new Connection());
  c->profile_dir_ = tmpl;
  if (options.run_as && ::chown(tmpl.c_str(), options.run_as->uid, options.run_as->gid) != 0) {
    return Errorf("launch browser: hand the profile directory to uid {}: {}", options.run_as->uid,
                  std::strerror(errno));
  }

  int in[2], out[2];
  if (::pipe2(in, O_CLOEXEC) != 0) return Errorf("launch browser: pipe: {}", std::strerror(errno));
  if (::pipe2(out, O_CLOEXEC) != 0) {
    ::close(in[0]);
    ::close(in[1]);
    return Errorf("launch browser: pipe: {}", std::strerror(errno));
  }
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);

  SpawnJob job;
  job.file = options.executable;
  if (options.executable.find('/') == std::string::npos) {
    if (std::optional<std::string> found = FindExecutable(options.executable)) {
      job.file = *found;
    } else {
      job.search_path = true;
    }
  }
  job.argv.push_back(job.file);
  for (const std::string& a : options.args) job.argv.push_back(a);
  job.argv.push_back("--remote-debugging-pipe");
  job.argv.push_back("--user-data-dir=" + tmpl);
  job.argv.push_back("about:blank");
  job.run_as = options.run_as;
  if (job.run_as) job.env = BrowserEnvironment(tmpl);
  job.child_in = in[0];
  job.child_out = out[1];
  job.devnull = devnull;

  // Returns once the fork is done. The child then has its own copies of in[0] and out[1], so the
  // parent closes its own: with out[1] still open here, the reader would not see end of file when
  // the browser dies.
  pid_t pid = Spawner::Get().Spawn(job);
  int fork_errno = errno;
  ::close(in[0]);
  ::close(out[1]);
  if (devnull >= 0) ::close(devnull);
  if (pid < 0) {
    ::close(in[1]);
    ::close(out[0]);
    return Errorf("launch browser: fork: {}", std::strerror(fork_errno));
  }
  c->pid_ = pid;
  c->to_browser_ = in[1];
  c->from_browser_ = out[0];
  // A browser that dies must not kill us through a write to its closed pipe.
  ::signal(SIGPIPE, SIG_IGN);
  c->reader_ = std::thread([conn = c.get()] { conn->ReadLoop(); });

  Context ctx = Context::Background().WithTimeout(options.start_timeout);
  // A failed exec shows up here: the child exits, its pipe ends close, ReadLoop marks the
  // connection closed and Call returns kErrBrowserClosed without using up the timeout. On an error
  // `c` is destroyed.
  Result<boost::json::object> version = c->Call(ctx, "Browser.getVersion");
  if (!version.ok()) {
    return version.status().Wrap(fmt::format("launch browser {}", Quote(options.executable)));
  }
  return c;
}

Connection::~Connection() {
  if (pid_ > 0) {
    if (alive()) (void)Post("Browser.close", {});
    if (!WaitExit(pid_, std::chrono::seconds(2))) {
      ::kill(-pid_, SIGKILL);
      ::kill(pid_, SIGKILL);
      WaitExit(pid_, std::chrono::seconds(5));
    }
    // Renderers and zygotes may outlive the browser process for a moment.
    ::kill(-pid_, SIGKILL);
  }
  // The reader returns when the browser's end of the other pipe is closed. from_browser_ is closed
  // only after the join, since the reader might otherwise read from an fd number that was already
  // reused.
  if (to_browser_ >= 0) ::close(to_browser_);
  if (reader_.joinable()) reader_.join();
  if (from_browser_ >= 0) ::close(from_browser_);
  if (!profile_dir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(profile_dir_, ec);
  }
}

void Connection::ReadLoop() {
  std::string buf;
  char chunk[65536];
  for (;;) {
    ssize_t n = ::read(from_browser_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    // End of file or a read error. An unfinished message left in `buf` is dropped; the complete
    // ones were dispatched before MarkClosed runs.
    if (n <= 0) break;
    // Only new bytes are searched for NUL. Example: the buffer holds the 7 bytes {"id":1 and a
    // chunk brings }, NUL and {. The search starts at 7 and finds 8, bytes 0 to 7 are dispatched,
    // and the erase leaves the last { for the next read.
    size_t scanned = buf.size();
    buf.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    for (size_t nul = buf.find('\0', scanned); nul != std::string::npos;
         nul = buf.find('\0', start)) {
      Dispatch(std::string_view(buf).substr(start, nul - start));
      start = nul + 1;
    }
    buf.erase(0, start);
  }
  MarkClosed();
}

void Connection::Dispatch(std::string_view message) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(message, ec);
  if (ec || !v.is_object()) return;
  boost::json::object& o = v.as_object();
  std::lock_guard lock(mu_);
  if (const boost::json::value* id = o.if_contains("id"); id != nullptr && id->is_int64()) {
    auto w = waiting_.find(id->as_int64());
    // Nobody waits for this ID: the command came from Post, or its Wait gave up. Dropping the
    // reply keeps replies_ from growing.
    if (w == waiting_.end()) return;
    Reply r;
    if (const boost::json::value* err = o.if_contains("error"); err != nullptr) {
      r.ok = false;
      std::string text;
      if (err->is_object()) {
        if (const auto* m = err->as_object().if_contains("message"); m && m->is_string()) {
          text = std::string(m->as_string());
        }
      }
      // Gives for example "Page.navigate: Invalid url"; an error without a message text is shown
      // as its JSON.
      r.error = w->second + ": " + (text.empty() ? boost::json::serialize(*err) : text);
    } else if (boost::json::value* res = o.if_contains("result"); res && res->is_object()) {
      r.result = std::move(res->as_object());
    }
    waiting_.erase(w);
    replies_[id->as_int64()] = std::move(r);
    cv_.notify_all();
    return;
  }
  const boost::json::value* method = o.if_contains("method");
  if (method == nullptr || !method->is_string()) return;
  std::string session;
  if (const auto* s = o.if_contains("sessionId"); s && s->is_string()) {
    session = std::string(s->as_string());
  }
  auto q = events_.find(session);
  if (q == events_.end()) return;
  Event ev{std::string(method->as_string()), {}};
  if (boost::json::value* p = o.if_contains("params"); p && p->is_object()) {
    ev.params = std::move(p->as_object());
  }
  q->second.push_back(std::move(ev));
  cv_.notify_all();
}

void Connection::MarkClosed() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

bool Connection::alive() const {
  std::lock_guard lock(mu_);
  return !closed_;
}

Status Connection::Write(std::string_view method, int64_t id, boost::json::object params,
                         std::string_view session) {
  boost::json::object msg;
  msg["id"] = id;
  msg["method"] = method;
  msg["params"] = std::move(params);
  if (!session.empty()) msg["sessionId"] = session;
  // JSON writes a NUL inside a string as an escape, so the byte added below appears only at the
  // end. The text is built before write_mu_ is taken.
  std::string text = boost::json::serialize(msg);
  text.push_back('\0');
  std::lock_guard lock(write_mu_);
  if (!WriteAll(to_browser_, text)) return Status::Of(kErrBrowserClosed);
  return Status();
}

Result<int64_t> Connection::Send(std::string_view method, boost::json::object params,
                                 std::string_view session) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Status::Of(kErrBrowserClosed);
    id = next_id_++;
    // Registered before the write: a fast reply would otherwise find no entry in waiting_ and be
    // dropped.
    waiting_[id] = std::string(method);
  }
  // mu_ is free during the write. A full pipe blocks the write until the browser reads, and if the
  // browser is itself blocked on its output, the reader needs mu_ to dispatch and drain it.
  if (Status st = Write(method, id, std::move(params), session); !st.ok()) {
    std::lock_guard lock(mu_);
    waiting_.erase(id);
    return st;
  }
  return id;
}

Status Connection::Post(std::string_view method, boost::json::object params,
                        std::string_view session) {
  int64_t id;
  {
    std::lock_guard lock(mu_);
    if (closed_) return Status::Of(kErrBrowserClosed);
    id = next_id_++;
  }
  return Write(method, id, std::move(params), session);
}

Result<boost::json::object> Connection::Wait(const Context& ctx, int64_t id,
                                             std::string_view session,
                                             const std::function<void(Event&)>& on_event) {
  std::unique_lock lock(mu_);
  for (;;) {
    // Looked at first, so a reply that came in before the pipe closed or the context ended is
    // still returned. An ID can be collected once.
    if (auto r = replies_.find(id); r != replies_.end()) {
      Reply reply = std::move(r->second);
      replies_.erase(r);
      if (!reply.ok) return Status::Error(reply.error);
      return std::move(reply.result);
    }
    if (on_event) {
      auto q = events_.find(session);
      if (q != events_.end() && !q->second.empty()) {
        // Taken out of the queue before unlocking, because on_event may call back into the
        // connection, even Unsubscribe. `q` may be invalid afterwards, so the loop looks it up
        // again.
        Event ev = std::move(q->second.front());
        q->second.pop_front();
        lock.unlock();
        on_event(ev);
        lock.lock();
        continue;
      }
    }
    if (closed_) {
      waiting_.erase(id);
      return Status::Of(kErrBrowserClosed);
    }
    if (Status st = ctx.Err(); !st.ok()) {
      waiting_.erase(id);
      return st;
    }
    // Nothing here signals cv_ when the context ends, so the wait is cut into 50 ms steps to check
    // it.
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

Result<boost::json::object> Connection::Call(const Context& ctx, std::string_view method,
                                             boost::json::object params, std::string_view session,
                                             const std::function<void(Event&)>& on_event) {
  OX_ASSIGN_OR_RETURN(int64_t id, Send(method, std::move(params), session));
  return Wait(ctx, id, session, on_event);
}

Status Connection::WaitUntil(const Context& ctx, std::string_view session,
                             const std::function<void(Event&)>& on_event,
                             const std::function<bool()>& done) {
  std::unique_lock lock(mu_);
  for (;;) {
    // `done` is called with mu_ held, so it must not call methods that lock mu_, such as alive or
    // Send. It is tested first: when it holds, the call succeeds even on a closed connection.
    if (done()) return Status();
    auto q = events_.find(session);
    if (q != events_.end() && !q->second.empty()) {
      Event ev = std::move(q->second.front());
      q->second.pop_front();
      lock.unlock();
      on_event(ev);
      lock.lock();
      continue;
    }
    if (closed_) return Status::Of(kErrBrowserClosed);
    if (Status st = ctx.Err(); !st.ok()) return st;
    cv_.wait_for(lock, std::chrono::milliseconds(50));
  }
}

void Connection::Subscribe(std::string_view session) {
  std::lock_guard lock(mu_);
  // Does nothing when the session is already subscribed: its queued events stay.
  events_.try_emplace(std::string(session));
}

void Connection::ClearEvents(std::string_view session) {
  std::lock_guard lock(mu_);
  if (auto it = events_.find(session); it != events_.end()) it->second.clear();
}

void Connection::Unsubscribe(std::string_view session) {
  std::lock_guard lock(mu_);
  if (auto it = events_.find(session); it != events_.end()) events_.erase(it);
}

}  // namespace oxvane::cdp
