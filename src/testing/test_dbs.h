#pragma once

// Access to the PostgreSQL and MariaDB servers that scripts/with-test-dbs.sh
// starts for a test run, and a cuttable TCP forwarder to play a dead server.
//
// A test that needs a server starts with
//
//   OX_PG_SERVER_OR_SKIP(pg);       // const PgServer& pg
//   OX_MYSQL_SERVER_OR_SKIP(my);    // const MySqlServer& my
//
// which skips the test with a clear message when the run has no such server, or
// fails it when OXVANE_REQUIRE_TEST_DBS=1 (set by the script, so `make test`
// never silently skips). The servers are shared by every test binary of the run,
// which ctest may run in parallel: tests create objects under UniqueName().

#include <atomic>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>

namespace oxvane::testing {

// From OXVANE_TEST_PG_URL ("postgres://user:password@host:port/database?...").
struct PgServer {
  std::string url;
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// From OXVANE_TEST_MYSQL_HOST, _PORT, _USER, _PASSWORD and _DATABASE.
struct MySqlServer {
  std::string host;
  int port = 0;
  std::string user;
  std::string password;
  std::string database;
};

// nullopt when the variables are absent or unreadable.
std::optional<PgServer> PgServerFromEnv();
std::optional<MySqlServer> MySqlServerFromEnv();
// OXVANE_REQUIRE_TEST_DBS=1: a missing server is a failure, not a skip.
bool TestDbsRequired();

inline constexpr const char* kNoPgServer =
    "no PostgreSQL test server: OXVANE_TEST_PG_URL is not set (run the tests through "
    "scripts/with-test-dbs.sh, as `make test` does)";
inline constexpr const char* kNoMySqlServer =
    "no MariaDB test server: OXVANE_TEST_MYSQL_* are not set (run the tests through "
    "scripts/with-test-dbs.sh, as `make test` does)";

// A lower-case identifier unique across processes and calls:
// prefix_<pid>_<counter>_<random>.
std::string UniqueName(std::string_view prefix);

// Forwards connections from 127.0.0.1:port() to a target server. Cut() closes
// every forwarded connection and closes new ones at once, as a killed server
// would; Restore() forwards again. Thread-safe.
class TcpProxy {
 public:
  TcpProxy(std::string target_host, int target_port);
  ~TcpProxy();
  TcpProxy(const TcpProxy&) = delete;
  TcpProxy& operator=(const TcpProxy&) = delete;

  int port() const { return port_; }
  void Cut();
  void Restore();
  // Connections accepted while forwarding.
  int forwarded() const { return forwarded_.load(); }

 private:
  void Run();
  void Wake();

  std::string target_host_;
  int target_port_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<bool> cut_{false};
  std::atomic<bool> cut_pending_{false};
  std::atomic<bool> stop_{false};
  std::atomic<int> forwarded_{0};
  std::thread thread_;
};

}  // namespace oxvane::testing

#define OX_TEST_SERVER_OR_SKIP_IMPL(var, type, getter, message)  \
  const auto var##_from_env = ::oxvane::testing::getter();       \
  if (!var##_from_env) {                                         \
    if (::oxvane::testing::TestDbsRequired()) FAIL() << message; \
    GTEST_SKIP() << message;                                     \
  }                                                              \
  const ::oxvane::testing::type& var = *var##_from_env

#define OX_PG_SERVER_OR_SKIP(var) \
  OX_TEST_SERVER_OR_SKIP_IMPL(var, PgServer, PgServerFromEnv, ::oxvane::testing::kNoPgServer)
#define OX_MYSQL_SERVER_OR_SKIP(var)                                \
  OX_TEST_SERVER_OR_SKIP_IMPL(var, MySqlServer, MySqlServerFromEnv, \
                              ::oxvane::testing::kNoMySqlServer)
