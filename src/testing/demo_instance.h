#pragma once

// Test support: a fresh instance built by the composition root over a
// migrated metadata file, with an administrator and an API token, on which
// demo sections run in process exactly as the installer runs them, and a few
// ways of looking at the instance from outside the run.

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token.h"
#include "demo/demo.h"
#include "demo/report.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/api_token_repo.h"
#include "metastore/user_repo.h"
#include "server/build_router.h"
#include "testing/meta_db.h"
#include "testing/server_config.h"

namespace oxvane::demo {

// One line of the run's log as the report prints it under a section heading.
inline std::string ReportLine(std::string_view kind, std::string_view status,
                              std::string_view name) {
  return "  " + PadRight(kind, 16) + " " + PadRight(status, 12) + " " + std::string(name) + "\n";
}

class DemoInstanceTest : public metastore::MigratedDbTest {
 protected:
  static constexpr std::string_view kBaseURL = "http://oxvane.internal";

  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    config::ServerConfig cfg = testing::ServerConfigIn(dir_);
    cfg.install_manual = false;
    Configure(cfg);
    sqlite_dir_ = cfg.sqlite_data_dir;

    metastore::User admin{NewUUID(), "admin@example.com", "x", metastore::Role::kAdmin, NowText(),
                          NowText()};
    OX_ASSERT_OK(metastore::UserRepo(db_).Create(ctx_, admin));
    Result<std::string> token = auth::GenerateToken();
    ASSERT_TRUE(token.ok()) << token.status().message();
    token_ = *token;
    OX_ASSERT_OK(metastore::ApiTokenRepo(db_).Create(
        ctx_, metastore::APIToken{NewUUID(), admin.id, "demo test", auth::HashToken(token_),
                                  NowText(), std::nullopt}));
    // The start-up lines (no modules, no bootstrap admin) say nothing here.
    ::testing::internal::CaptureStderr();
    built_ = metastore::Must(server::BuildServer(db_, cfg));
    (void)::testing::internal::GetCapturedStderr();
    http_ = HandlerClient(built_.handler);
  }

  // Changes the instance's configuration before it is built.
  virtual void Configure(config::ServerConfig& cfg) { (void)cfg; }

  void TearDown() override {
    if (built_.cleanup) built_.cleanup();
  }

  // The options of a run whose day is the UTC date of `now`, its lines
  // appended to `log` (null: dropped).
  Options OptionsAt(SystemTime now, std::string* log) const {
    Options o;
    o.base_url = std::string(kBaseURL);
    o.http_client = http_;
    o.token = token_;
    o.now = now;
    if (log != nullptr) o.log = [log](std::string_view s) { log->append(s); };
    return o;
  }

  // The demo's sections from the first up to and including `last`.
  static std::vector<Section> SectionsThrough(std::string_view last) {
    std::vector<Section> out;
    for (Section& s : DemoSections()) {
      const bool stop = s.heading == last;
      out.push_back(std::move(s));
      if (stop) break;
    }
    return out;
  }

  RunResult RunThrough(std::string_view last, SystemTime now, std::string* log = nullptr) const {
    return RunSections(ctx_, OptionsAt(now, log), SectionsThrough(last));
  }

  // A client for looking at the instance as the administrator, outside the
  // run; its failed calls throw AbortError, which fails the test.
  Client ApiClient() const { return Client(ctx_, kBaseURL, token_, *http_); }
  json::Value Api(std::string_view method, std::string_view route,
                  const json::Value* body = nullptr) const {
    return ApiClient().Call(method, route, body);
  }

  std::string DemoSourceId() const {
    for (const json::Object& d : ApiClient().ListOf("/datasources", "datasources")) {
      if (Str(d, "name") == "Demo") return Str(d, "id");
    }
    return "";
  }
  // The tables of the data source "Demo": name -> table ID.
  std::map<std::string, std::string> TableIds() const {
    std::map<std::string, std::string> ids;
    const std::string ds = DemoSourceId();
    if (ds.empty()) return ids;
    for (const json::Object& t : ApiClient().ListOf("/datasources/" + ds + "/tables", "tables")) {
      ids[Str(t, "table_name")] = Str(t, "id");
    }
    return ids;
  }
  std::string ColumnId(const std::string& table_id, std::string_view name) const {
    const json::Value t = Api("GET", "/tables/" + table_id);
    for (const json::Value& c : t.at("columns").as_array()) {
      if (Str(c, "name") == name) return Str(c, "id");
    }
    return "";
  }

  // The lines of `log` that report objects with `status`.
  static std::vector<std::string> LinesWith(const std::string& log, std::string_view status) {
    std::vector<std::string> out;
    for (const std::string& line : Split(log, '\n')) {
      if (line.find(" " + std::string(status) + " ") != std::string::npos) out.push_back(line);
    }
    return out;
  }

  std::string token_;
  std::string sqlite_dir_;
  server::BuiltRouter built_;
  std::shared_ptr<httpclient::Client> http_;
};

}  // namespace oxvane::demo
