// The server run: start-up log, the metadata database, the listener and the
// health answer.

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "e2e/harness.h"

namespace oxvane::e2e {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

class StartupTest : public ServerTest {
 protected:
  // A raw connection to the server that has sent `bytes`; -1 on failure.
  int ConnectAndSend(std::string_view bytes) const {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) {
      if (fd >= 0) ::close(fd);
      return -1;
    }
    return fd;
  }

  std::string ReadyLine() const {
    return "Oxvane 1.2.1 ready -- open http://localhost:" + std::to_string(port_) +
           " in your browser";
  }
};

TEST_F(StartupTest, FreshStartMigratesServesHealthAndRestartsCleanly) {
  auto server = StartServer();
  auto lines = LogLines(server->output());
  EXPECT_THAT(lines, Contains("meta db ready at ./data/oxvane.db"));
  EXPECT_THAT(lines, Contains(ReadyLine()));
  EXPECT_THAT(Query("SELECT version, dirty FROM schema_migrations"), ElementsAre("39|0"));
  EXPECT_EQ(Mode(".env"), 0600u);

  HttpAnswer ok = HttpRequest(port_, "GET", "/healthz");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(ok.Header("Content-Type"), "application/json");
  EXPECT_EQ(ok.Header("X-Content-Type-Options"), "nosniff");  // the outer chain ran
  for (const char* method : {"POST", "HEAD", "DELETE"}) {
    HttpAnswer bad = HttpRequest(port_, method, "/healthz");
    EXPECT_EQ(bad.status, 405) << method;
    EXPECT_EQ(bad.Header("Allow"), "GET") << method;
  }
  EXPECT_EQ(HttpRequest(port_, "GET", "/healthz?probe=1").status, 200);

  std::string schema_before = Query("SELECT group_concat(name) FROM sqlite_master")[0];
  server.reset();  // ended from outside, as in production

  std::string env_before = ReadFile(".env");
  port_ = FreePort();
  server = StartServer();
  EXPECT_THAT(server->output(), ::testing::Not(HasSubstr("APP_ENCRYPTION_KEY")));
  EXPECT_EQ(ReadFile(".env"), env_before);
  EXPECT_THAT(Query("SELECT version, dirty FROM schema_migrations"), ElementsAre("39|0"));
  EXPECT_EQ(Query("SELECT group_concat(name) FROM sqlite_master")[0], schema_before);
  EXPECT_EQ(HttpRequest(port_, "GET", "/healthz").status, 200);
}

TEST_F(StartupTest, StopSignalsDrainCleanUpAndExitZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    port_ = FreePort();
    auto server = StartServer();
    EXPECT_EQ(HttpRequest(port_, "GET", "/healthz").status, 200);
    // An idle keep-alive connection does not hold the shutdown up.
    int idle = ConnectAndSend("GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n");
    ASSERT_GE(idle, 0);
    char buf[4096];
    ASSERT_GT(::read(idle, buf, sizeof buf), 0);

    ASSERT_EQ(::kill(server->pid(), sig), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(server->Wait(milliseconds(8000)), 0) << server->output();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
    ::close(idle);
    auto lines = LogLines(server->output());
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), "stopped");
    EXPECT_THAT(server->output(),
                HasSubstr(sig == SIGTERM ? "SIGTERM received" : "SIGINT received"));
    // The clean-up ran: the write-ahead log was folded into the database.
    EXPECT_FALSE(Exists("data/oxvane.db-wal"));
    EXPECT_THAT(Query("SELECT version, dirty FROM schema_migrations"), ElementsAre("39|0"));
  }
}

TEST_F(StartupTest, MaxConnectionsCapsTheListener) {
  SetEnv("MAX_CONNECTIONS", "1");
  auto server = StartServer();
  // A connection closed by its client (the start-up probe's) counts until the
  // server has seen the close.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // One client stalled in its header holds the only place.
  int stalled = ConnectAndSend("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  ASSERT_GE(stalled, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  char byte;
  ASSERT_LT(::recv(stalled, &byte, 1, MSG_DONTWAIT), 0);  // it was let in
  HttpAnswer busy = HttpRequest(port_, "GET", "/healthz");
  EXPECT_EQ(busy.status, 503);
  ::close(stalled);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(HttpRequest(port_, "GET", "/healthz").status, 200);
}

TEST_F(StartupTest, DirtyDatabaseRefusesToStartAndIsLeftAsItWas) {
  ASSERT_EQ(RunToExit({"-enable-admin"}).exit_status, 0);
  // As if migration 35 had failed half-way.
  Query("UPDATE schema_migrations SET version = 34, dirty = 1");
  std::string schema_before = Query("SELECT group_concat(name) FROM sqlite_master")[0];

  RunResult r = RunToExit();
  EXPECT_EQ(r.exit_status, 1);
  auto lines = LogLines(r.output);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.back(),
            "migrate meta db: run migrations: Dirty database version 34. Fix and force version.");
  EXPECT_THAT(r.output, ::testing::Not(HasSubstr(" ready -- open ")));
  EXPECT_THAT(Query("SELECT version, dirty FROM schema_migrations"), ElementsAre("34|1"));
  EXPECT_EQ(Query("SELECT group_concat(name) FROM sqlite_master")[0], schema_before);
}

TEST_F(StartupTest, PortInUseEndsTheProcessAfterTheReadyLine) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  RunResult r = RunToExit();
  ::close(fd);
  EXPECT_EQ(r.exit_status, 1);
  auto lines = LogLines(r.output);
  ASSERT_GE(lines.size(), 2u) << r.output;
  EXPECT_EQ(lines[lines.size() - 2], ReadyLine());
  EXPECT_THAT(lines.back(), HasSubstr(":" + std::to_string(port_)));
  EXPECT_THAT(lines.back(), HasSubstr("ddress already in use"));
}

TEST_F(StartupTest, StoredAdminSwitchOrHeadlessVariableIsAnnounced) {
  const std::string headless_line =
      "headless mode: admin UI is switched off, only the API (API tokens) is available";
  ASSERT_EQ(RunToExit({"-enable-admin"}).exit_status, 0);
  {
    auto server = StartServer();
    EXPECT_THAT(LogLines(server->output()), ::testing::Not(Contains(headless_line)));
  }
  Query("INSERT OR REPLACE INTO admin_ui_settings (id, admin_disabled) VALUES (1, 1)");
  {
    port_ = FreePort();
    auto server = StartServer();
    EXPECT_THAT(LogLines(server->output()), Contains(headless_line));
    EXPECT_EQ(HttpRequest(port_, "GET", "/healthz").status, 200);
  }
  Query("DELETE FROM admin_ui_settings");
  SetEnv("HEADLESS", "1");
  port_ = FreePort();
  auto server = StartServer();
  EXPECT_THAT(LogLines(server->output()), Contains(headless_line));
}

TEST_F(StartupTest, UnusableStoredSecuritySettingsWarnAndTheDefaultsApply) {
  ASSERT_EQ(RunToExit({"-enable-admin"}).exit_status, 0);
  Query("INSERT INTO security_settings (id, settings) VALUES (1, '{\"max_body_mb\":0}')");
  auto server = StartServer();
  EXPECT_THAT(server->output(), HasSubstr("WARNING: stored security settings unusable ("));
  EXPECT_THAT(server->output(), HasSubstr("max_body_mb must be between 1 and 1024"));
  EXPECT_EQ(HttpRequest(port_, "GET", "/healthz").status, 200);
}

TEST_F(StartupTest, AFailingBuildStepEndsTheProcessWithItsOwnLine) {
  WriteFile("plain-file", "x");
  struct Case {
    std::string variable;
    std::string value;
    std::string line;  // the start of the last line
  };
  const std::vector<Case> cases = {
      {"MODULES_DIR", "plain-file", "load field-type modules: read modules dir "},
      {"VIEW_MODULES_DIR", "plain-file", "load view modules: read view modules dir "},
      {"ENDPOINT_MODULES_DIR", "plain-file", "load endpoint modules: read modules dir "},
      {"ATTACHMENT_STORAGE_DIR", "plain-file/a", "open attachment storage: create storage root: "},
      {"DOCUMENT_TEMPLATES_DIR", "plain-file/t", "create document templates directory: "},
      {"SCRIPTS_DIR", "plain-file/s", "create scripts directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    SetEnv(c.variable, c.value);
    RunResult r = RunToExit();
    SetEnv(c.variable, "");
    EXPECT_EQ(r.exit_status, 1);
    auto lines = LogLines(r.output);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines.back(), ::testing::StartsWith(c.line));
    EXPECT_THAT(r.output, ::testing::Not(HasSubstr(" ready -- open ")));
  }
}

}  // namespace
}  // namespace oxvane::e2e
