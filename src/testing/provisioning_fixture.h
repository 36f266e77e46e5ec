#pragma once

// Test support of the provisioning tests: small handbook files built by the
// real build step, and the whole API over a migrated metadata file with a
// real installer over such a handbook.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "auth/token.h"
#include "handbook/build_db.h"
#include "handbook/source.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/testing.h"
#include "metastore/manual_bootstrap_repo.h"
#include "provisioning/installer.h"
#include "testing/api_services.h"
#include "testing/meta_db.h"

namespace oxvane::provisioning {

// The bytes of a handbook file of three pages (a chapter with two pages) in
// `languages` (default: all five), built in `dir`.
inline std::string FixtureHandbook(const std::string& dir,
                                   std::vector<handbook::Language> languages = {
                                       handbook::kLanguages.begin(), handbook::kLanguages.end()}) {
  handbook::Sources s;
  s.tree = {{1, std::nullopt, 1, "start", "Start"},
            {2, 1, 1, "first", "First"},
            {3, 1, 2, "second", "Second"}};
  for (const handbook::Language& lang : languages) {
    handbook::LanguagePages pages{lang, {}};
    for (const handbook::TreeEntry& e : s.tree) {
      pages.pages.push_back({e.id, e.working_title, "Text of **" + e.slug + "**."});
    }
    s.languages.push_back(std::move(pages));
  }
  const std::string path = dir + "/fixture-" + NewUUID() + ".db";
  Status st = handbook::BuildDatabase(s, path);
  EXPECT_TRUE(st.ok()) << st.message();
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  std::filesystem::remove(path);
  return bytes.str();
}

// A view module that takes any settings.
class AnyViewModule final : public tables::ViewModule {
 public:
  Result<std::map<std::string, std::string>> ValidateConfig(
      const std::map<std::string, std::string>& settings,
      const tables::ViewColumnFacts&) const override {
    return settings;
  }
};

// A registry that knows the listed view types.
class FakeViewModules final : public tables::ViewModuleRegistry {
 public:
  explicit FakeViewModules(std::vector<std::string> types) : types_(std::move(types)) {}
  const tables::ViewModule* Lookup(std::string_view type) const override {
    for (const std::string& t : types_) {
      if (t == type) return &module_;
    }
    return nullptr;
  }

 private:
  std::vector<std::string> types_;
  AnyViewModule module_;
};

inline const std::vector<std::string> kAllSix = {"kanban", "calendar", "gantt",
                                                 "wiki",   "cms",      "documents"};

// Log lines while it lives.
class CapturedLog {
 public:
  CapturedLog() {
    log::SetSinkForTesting([this](std::string_view line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.emplace_back(line);
    });
  }
  ~CapturedLog() { log::SetSinkForTesting({}); }

  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  // The lines that start with `prefix`.
  std::vector<std::string> With(std::string_view prefix) {
    std::vector<std::string> out;
    for (const std::string& l : Lines()) {
      if (l.rfind(prefix, 0) == 0) out.push_back(l);
    }
    return out;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;  // guarded by mu_
};

// The API and a real installer over a migrated metadata file; the handbook's
// bytes are the test's to choose.
class ProvisioningTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    full_handbook_ = FixtureHandbook(dir_.path());
    marker_ = std::make_unique<metastore::ManualBootstrapRepo>(db_);
    MakeServices(full_handbook_);
  }

  // (Re)builds the services as a start would, with `handbook` as the built-in
  // handbook's bytes. The bytes must outlive the services.
  void MakeServices(std::string_view handbook, DemoSeeder seed = nullptr,
                    const tables::ViewModuleRegistry* view_modules = nullptr) {
    installer_.reset();
    api_.reset();
    api_ = std::make_unique<oxvane::testing::ApiServices>(db_, dir_);
    installer_ = std::make_unique<Installer>(Installer::Deps{
        .manual = Deps(),
        .tokens = api_->tokens,
        .view_modules = view_modules,
        .handbook = Handbook(handbook),
        .seed = std::move(seed),
    });
  }

  HandbookDeps Deps() {
    return HandbookDeps{.registrar = api_->sqlite_registrar,
                        .data_source_repo = api_->data_sources,
                        .meta = api_->meta,
                        .views = api_->views,
                        .marker = *marker_,
                        .sqlite_data_dir = dir_.File("sqlite")};
  }

  std::vector<metastore::DataSource> DataSources() {
    return metastore::Must(api_->data_sources.List(ctx_));
  }

  bool Marked() { return metastore::Must(marker_->IsProvisioned(ctx_)); }

  // A stored administrator and a bearer token of theirs.
  std::pair<metastore::User, std::string> Admin() {
    metastore::User admin{NewUUID(), "admin-" + NewUUID() + "@example.com",
                          "x",       metastore::Role::kAdmin,
                          NowText(), NowText()};
    OX_EXPECT_OK(api_->users.Create(ctx_, admin));
    std::string token = metastore::Must(auth::GenerateToken());
    OX_EXPECT_OK(api_->tokens.Create(
        ctx_, metastore::APIToken{NewUUID(), admin.id, "test", auth::HashToken(token), NowText(),
                                  std::nullopt}));
    return {admin, token};
  }

  // One request through the API router, in process.
  http::ResponseRecorder Serve(http::Handler& router, std::string method, std::string target,
                               std::string body = "", std::string bearer = "") {
    http::Request req = http::MakeRequest(method, target, body);
    if (!body.empty()) req.headers.Set("Content-Type", "application/json");
    if (!bearer.empty()) req.headers.Set("Authorization", "Bearer " + bearer);
    http::ResponseRecorder rec;
    router(req, rec);
    return rec;
  }

  std::string full_handbook_;
  std::unique_ptr<metastore::ManualBootstrapRepo> marker_;
  std::unique_ptr<oxvane::testing::ApiServices> api_;
  std::unique_ptr<Installer> installer_;
};

}  // namespace oxvane::provisioning
