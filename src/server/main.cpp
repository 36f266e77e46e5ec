// The entry point: command line, configuration, metadata database, then either
// the one maintenance action or the server.

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "auth/password.h"
#include "browser/browser.h"
#include "config/config.h"
#include "lib/base/context.h"
#include "lib/base/log.h"
#include "lib/http/server.h"
#include "lib/js/js.h"
#include "lib/mozjs/engine.h"
#include "metastore/admin_ui_settings_repo.h"
#include "metastore/db.h"
#include "server/build_router.h"
#include "server/flags.h"
#include "server/services.h"
#include "version/version.h"

namespace oxvane::server {
namespace {

void WriteStderr(std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(STDERR_FILENO, s.data(), s.size());
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// The listener's port: decimal 0 to 65535.
Result<int> ParsePort(std::string_view port) {
  int n = -1;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 0 || n > 65535) {
    return Errorf("listen tcp :{}: invalid port", port);
  }
  return n;
}

int EnableAdmin(const std::shared_ptr<sql::Db>& db, const config::ServerConfig& cfg) {
  metastore::AdminUISettingsRepo repo(db);
  Status s = repo.SetAdminDisabled(Context::Background(), false);
  if (!s.ok()) log::Fatalf("enable admin UI: {}", s);
  log::Printf("admin UI switched back on -- start Oxvane normally now");
  if (cfg.headless) {
    log::Printf(
        "note: HEADLESS is still set in the environment and keeps the admin UI off until removed");
  }
  db->Close();
  return 0;
}

// How long SIGTERM or SIGINT lets the running requests finish before they are
// cut off.
constexpr auto kShutdownGrace = std::chrono::seconds(10);

// SIGTERM and SIGINT write their number here; a thread of ours reads it, since
// almost nothing may be done inside a signal handler.
int g_signal_pipe[2] = {-1, -1};

extern "C" void OnStopSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  (void)!::write(g_signal_pipe[1], &b, 1);
  errno = saved;
}

// Routes SIGTERM and SIGINT to a thread that drains `server`. The thread ends
// after the drain, or when the pipe is closed.
std::thread WatchStopSignals(http::Server& server) {
  if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) log::Fatalf("signal pipe: {}", std::strerror(errno));
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  return std::thread([&server] {
    unsigned char sig = 0;
    ssize_t n;
    while ((n = ::read(g_signal_pipe[0], &sig, 1)) < 0 && errno == EINTR) {
    }
    if (n != 1) return;
    log::Printf("{} received: no new connections, finishing running requests (at most {}s)",
                sig == SIGINT ? "SIGINT" : "SIGTERM", kShutdownGrace.count());
    server.Drain(kShutdownGrace);
  });
}

// Serves until a stop signal has drained the server (then returns) or the
// listener fails (then the process ends with status 1).
void Serve(const http::Handler& handler, const config::ServerConfig& cfg) {
  Result<int> port = ParsePort(cfg.port);
  if (!port.ok()) log::FatalLine(port.status().message());
  http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(15);
  options.idle_timeout = std::chrono::seconds(120);
  options.body_read_timeout = std::chrono::seconds(30);
  options.body_timeout = std::chrono::minutes(10);
  options.write_timeout = std::chrono::seconds(30);
  options.max_header_bytes = 1 << 20;
  options.max_connections = static_cast<size_t>(cfg.max_connections);
  options.max_connections_per_address = static_cast<size_t>(cfg.max_connections_per_address);
  options.client_address_from_proxy = cfg.trust_proxy_headers;
  // A body must keep coming at 1 KiB/s over every 20 s the server waits for
  // it, besides bringing a byte every 30 s: a client that dribbles bytes
  // cannot hold a connection for the ten minutes of the whole body's limit.
  options.min_body_rate = 1024;
  options.body_rate_window = std::chrono::seconds(20);
  // The trim runs on the last thread of a burst: its script context would
  // otherwise pin its pages until that thread ends, just after the trim.
  options.release_memory = [] {
    js::ReleaseThreadContext();
    malloc_trim(0);
  };
  http::Server server(handler, options);
  Status s = server.Listen("", *port);
  if (!s.ok()) log::FatalLine(s.message());
  // What only some requests need is made while the server already answers:
  // the first script or module, or sign-in for an unknown e-mail, waits for
  // what is left of it.
  mozjs::StartEngine();
  auth::PrepareDecoyHash();
  std::thread watcher = WatchStopSignals(server);
  s = server.Serve();
  if (!s.Is(http::kErrServerClosed)) log::FatalLine(s.message());
  watcher.join();
}

int Main(int argc, char** argv) {
  // Whatever umask the process was started with, nothing it creates (the
  // metadata database with its password hashes and sealed secrets, users'
  // database files, attachments, script copies) is readable by other
  // accounts; the group may read what is not created owner-only.
  ::umask(027);
  // glibc gives each thread that allocates its own heap arena (up to eight per
  // core), and an arena rarely returns its pages: with a thread per
  // connection, a burst of connections would leave its peak size resident for
  // good. A few shared arenas (each thread keeps its small-block cache) bound
  // that; the server trims them after bursts. Fewer than eight make threads
  // queue on the arena locks under load (a record-list request then spends
  // about a tenth more CPU), for a few MB less after the burst.
  mallopt(M_ARENA_MAX, 8);
  // Large blocks (a formula sort's records, in their arena; big answers)
  // come and go with single requests: mapped of their own, they go back to
  // the system when freed. glibc would otherwise raise this threshold to the
  // largest block freed so far and serve such blocks from the arenas, where
  // the pages of a peak stay resident once a longer-lived block lands above
  // them.
  mallopt(M_MMAP_THRESHOLD, 256 << 10);
  std::vector<std::string_view> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  FlagParse flags = ParseFlags(args);
  if (!flags.run) {
    WriteStderr(flags.output);
    return flags.exit_status;
  }

  config::ServerConfig cfg = config::Load();

  Result<std::shared_ptr<sql::Db>> opened = metastore::Open(cfg.meta_db_path);
  if (!opened.ok()) log::Fatalf("open meta db: {}", opened.status());
  std::shared_ptr<sql::Db> db = std::move(opened).value();
  if (Status s = metastore::Migrate(*db); !s.ok()) log::Fatalf("migrate meta db: {}", s);
  log::Printf("meta db ready at {}", cfg.meta_db_path);

  if (flags.command_line.enable_admin) return EnableAdmin(db, cfg);

  // Every failing step of the build ends the start here, with its own line.
  Result<std::unique_ptr<Services>> services = BuildServices(db, cfg);
  if (!services.ok()) log::FatalLine(services.status().message());
  BuiltRouter built = BuildRouter(std::move(services).value(), cfg);
  std::string address = "http://localhost:" + cfg.port;
  log::Printf("Oxvane {} ready -- open {} in your browser", version::kVersion, address);
  if (cfg.open_browser) {
    if (Status s = browser::Open(address); !s.ok()) {
      log::Printf("could not auto-open browser (this is fine on a headless server): {}", s);
    }
  }
  Serve(built.handler, cfg);
  built.cleanup();
  db->Close();
  log::Printf("stopped");
  return 0;
}

}  // namespace
}  // namespace oxvane::server

int main(int argc, char** argv) { return oxvane::server::Main(argc, argv); }
