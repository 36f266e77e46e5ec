// The entry point: command line, configuration, metadata database, then either
// the one maintenance action or the server.

#include <unistd.h>

#include <charconv>
#include <string>
#include <string_view>
#include <vector>

#include "browser/browser.h"
#include "config/config.h"
#include "lib/base/context.h"
#include "lib/base/log.h"
#include "lib/http/server.h"
#include "metastore/db.h"
#include "metastore/settings_repo.h"
#include "server/build_router.h"
#include "server/flags.h"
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

[[noreturn]] void Serve(const http::Handler& handler, const config::ServerConfig& cfg) {
  Result<int> port = ParsePort(cfg.port);
  if (!port.ok()) log::FatalLine(port.status().message());
  http::ServerOptions options;
  options.read_header_timeout = std::chrono::seconds(15);
  options.idle_timeout = std::chrono::seconds(120);
  options.max_header_bytes = 1 << 20;
  http::Server server(handler, options);
  Status s = server.Listen("", *port);
  if (s.ok()) s = server.Serve();
  // The listener only ever ends with an error; the process ends with it at once.
  log::FatalLine(s.message());
}

int Main(int argc, char** argv) {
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

  BuiltRouter built = BuildRouter(db, cfg);
  std::string address = "http://localhost:" + cfg.port;
  log::Printf("Oxvane {} ready -- open {} in your browser", version::kVersion, address);
  if (cfg.open_browser) {
    if (Status s = browser::Open(address); !s.ok()) {
      log::Printf("could not auto-open browser (this is fine on a headless server): {}", s);
    }
  }
  Serve(built.handler, cfg);
}

}  // namespace
}  // namespace oxvane::server

int main(int argc, char** argv) { return oxvane::server::Main(argc, argv); }
