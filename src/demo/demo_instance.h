#pragma once

// Test support: a fresh instance built by the composition root over a
// migrated metadata file, with an administrator and an API token, on which
// demo sections run in process exactly as the installer runs them.

#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "auth/token.h"
#include "demo/demo.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "metastore/api_token_repo.h"
#include "metastore/test_meta_db.h"
#include "metastore/user_repo.h"
#include "server/build_router.h"

namespace oxvane::demo {

class DemoInstanceTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    config::ServerConfig cfg;
    cfg.meta_db_path = dir_.File("meta.db");
    cfg.enc_key = std::string(32, 'k');
    cfg.sqlite_data_dir = dir_.File("sqlite");
    cfg.attachment_storage_dir = dir_.File("attachments");
    cfg.scripts_dir = dir_.File("scripts");
    cfg.document_templates_dir = dir_.File("templates");
    cfg.modules_dir = dir_.File("field_types");
    cfg.view_modules_dir = dir_.File("views");
    cfg.endpoint_modules_dir = dir_.File("endpoints");
    built_ = server::BuildRouter(db_, cfg);

    const std::string user_id = NewUUID();
    OX_ASSERT_OK(metastore::UserRepo(db_).Create(
        ctx_, metastore::User{user_id, "demo-admin@example.com", "x",
                              std::string(metastore::kRoleAdmin), NowText(), NowText()}));
    Result<std::string> token = auth::GenerateToken();
    ASSERT_TRUE(token.ok()) << token.status().message();
    token_ = *token;
    OX_ASSERT_OK(metastore::ApiTokenRepo(db_).Create(
        ctx_, metastore::APIToken{NewUUID(), user_id, "demo test", auth::HashToken(token_),
                                  NowText(), std::nullopt}));
    http_ = HandlerClient(built_.handler);
  }

  void TearDown() override {
    if (built_.cleanup) built_.cleanup();
  }

  Options OptionsAt(SystemTime now, std::string* log) const {
    Options o;
    o.base_url = "http://demo.internal";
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

  RunResult RunThrough(std::string_view last, SystemTime now, std::string* log = nullptr) {
    return RunSections(ctx_, OptionsAt(now, log), SectionsThrough(last));
  }

  // A client for looking at the instance from outside the run.
  Client Api() { return Client(ctx_, "http://demo.internal", token_, *http_); }

  server::BuiltRouter built_;
  std::string token_;
  std::shared_ptr<httpclient::Client> http_;
};

}  // namespace oxvane::demo
