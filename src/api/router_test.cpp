// The route table over the real guards, handlers and a migrated metadata file:
// who gets through where, 404 versus 405, and the headless answers.

#include "api/router.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "api/own_handlers.h"
#include "auth/token.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/http/testing.h"
#include "lib/json/json.h"
#include "metastore/test_meta_db.h"

namespace oxvane::api {
namespace {

using ::testing::UnorderedElementsAreArray;

// Who sends a request.
enum class Who { kAnon, kViewer, kAdmin, kBadToken };

// What an answer is, beyond its status.
inline constexpr std::string_view kPlain404 = "<plain 404>";
inline constexpr std::string_view kNotice = "<headless notice>";
inline constexpr std::string_view kIndex = "<index page>";

struct Case {
  std::string method;
  std::string target;
  Who who;
  int status;
  // The JSON error code, one of the markers above, or "" for a JSON success
  // answer of the handler.
  std::string_view kind;
  std::vector<std::string> allow = {};
  std::string body = {};
};

std::string Describe(const Case& c) {
  static const char* kWho[] = {"anonymous", "viewer", "admin", "bad token"};
  return c.method + " " + c.target + " as " + kWho[static_cast<int>(c.who)];
}

class RouterTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    r_ = std::make_unique<Repos>(db_);
    Repos& r = *r_;
    settings_ = std::make_unique<security::Store>(security::Defaults(10, std::chrono::minutes(5)));
    headless_ = headless::New(false, "", false);
    session_ = std::make_unique<handlers::SessionHandler>(
        handlers::SessionHandler::Deps{settings_.get(), r.users, r.sessions, r.tokens, false});
    users_ = std::make_unique<handlers::UserAdminHandler>(handlers::UserAdminHandler::Deps{
        settings_.get(), r.users, r.table_perms, r.groups, r.meta, r.audit});
    setup_ = std::make_unique<handlers::SetupHandler>(
        handlers::SetupHandler::Deps{settings_.get(), r.users, r.sessions, false, &installer_});
    audit_handler_ =
        std::make_unique<handlers::AuditLogHandler>(handlers::AuditLogHandler::Deps{r.audit});
    group_handler_ = std::make_unique<handlers::GroupHandler>(
        handlers::GroupHandler::Deps{r.groups, r.group_perms, r.users, r.meta, r.audit});
    pools_ = std::make_unique<datasource::Manager>(std::chrono::seconds(10));
    data_source_handler_ =
        std::make_unique<handlers::DataSourceHandler>(handlers::DataSourceHandler::Deps{
            .ds_repo = r.data_sources,
            .meta_repo = r.meta,
            .audit_repo = r.audit,
            .link_defs = r.link_defs,
            .table_permissions = r.table_perms,
            .group_table_permissions = r.group_perms,
            .manager = *pools_,
            .enc_key = std::string(32, 'k'),
            .sqlite_data_dir = dir_.File("sqlite"),
            .meta_db_path = dir_.File("meta.db"),
            .env_file_path = dir_.File(".env"),
            .security = settings_.get(),
        });
    project_handler_ = std::make_unique<handlers::ProjectSettingsHandler>(
        handlers::ProjectSettingsHandler::Deps{r.project});
    system_handler_ = std::make_unique<handlers::SystemHandler>(
        handlers::SystemHandler::Deps{*headless_, r.admin_ui, r.tokens, "1.2.1"});
    security_handler_ = std::make_unique<handlers::SecuritySettingsHandler>(
        handlers::SecuritySettingsHandler::Deps{*settings_, r.security, *settings_->Get()});
    guards_ = std::make_unique<auth::Middleware>(
        auth::NewMiddleware(r.sessions, r.tokens, r.users, r.table_perms, r.group_perms, r.meta,
                            headless_.get(), settings_.get()));
    limiter_ = std::make_unique<auth::IPRateLimiter>(
        auth::NewIPRateLimiter(10, std::chrono::minutes(5), false));
    limiter_->SetConfig(auth::RateLimitConfigFromSettings(settings_.get()));
    record_handler_ = std::make_unique<handlers::RecordHandler>(handlers::RecordHandler::Deps{
        .meta_repo = r.meta,
        .views = r.views,
        .ds_repo = r.data_sources,
        .link_defs = r.link_defs,
        .auto_numbers = r.auto_numbers,
        .table_permissions = r.table_perms,
        .group_table_permissions = r.group_perms,
        .manager = *pools_,
        .enc_key = std::string(32, 'k'),
        .computed = nullptr,
        .events = nullptr,
        .security = settings_.get(),
    });
    webhook_rule_ = std::make_unique<webhook::TargetRule>(nullptr);
    webhook_handler_ = std::make_unique<handlers::WebhookHandler>(handlers::WebhookHandler::Deps{
        .ds_repo = r.data_sources,
        .meta_repo = r.meta,
        .webhooks = r.webhooks,
        .rule = *webhook_rule_,
        .enc_key = std::string(32, 'k'),
    });
    router_ = NewRouter(RouterDeps{
        .data_sources = *data_source_handler_,
        .webhooks = *webhook_handler_,
        .records = *record_handler_,
        .session = *session_,
        .users = *users_,
        .setup = *setup_,
        .audit_log = *audit_handler_,
        .groups = *group_handler_,
        .project_settings = *project_handler_,
        .system = *system_handler_,
        .security_settings = *security_handler_,
        .settings = settings_.get(),
        .headless = headless_.get(),
        .guards = *guards_,
        .limiter = *limiter_,
        .version = "1.2.1",
    });
    viewer_ = AddUser("viewer@example.com", "viewer");
    admin_ = AddUser("admin@example.com", "admin");
    viewer_token_ = TokenFor(viewer_);
    admin_token_ = TokenFor(admin_);
  }

  metastore::User AddUser(std::string email, std::string role) {
    metastore::User u{NewUUID(),       std::move(email), "not-a-bcrypt-hash",
                      std::move(role), NowText(),        NowText()};
    OX_EXPECT_OK(r_->users.Create(ctx_, u));
    return u;
  }

  std::string TokenFor(const metastore::User& user) {
    std::string token = metastore::Must(auth::GenerateToken());
    OX_EXPECT_OK(r_->tokens.Create(
        ctx_, metastore::APIToken{NewUUID(), user.id, "test", auth::HashToken(token), NowText(),
                                  std::nullopt}));
    return token;
  }

  http::ResponseRecorder Serve(std::string method, std::string target, Who who,
                               std::string body = {}) {
    http::Headers headers;
    if (who == Who::kViewer) headers.Add("Authorization", "Bearer " + viewer_token_);
    if (who == Who::kAdmin) headers.Add("Authorization", "Bearer " + admin_token_);
    if (who == Who::kBadToken) headers.Add("Authorization", "Bearer not-a-token");
    http::Request req = http::MakeRequest(method, target, std::move(body), std::move(headers));
    http::ResponseRecorder rec;
    router_(req, rec);
    return rec;
  }

  void Check(const Case& c) {
    SCOPED_TRACE(Describe(c));
    http::ResponseRecorder rec = Serve(c.method, c.target, c.who, c.body);
    EXPECT_EQ(rec.code(), c.status) << rec.body();
    if (c.kind == kPlain404) {
      EXPECT_EQ(rec.body(), "404 page not found\n");
    } else if (c.kind == kNotice) {
      EXPECT_EQ(rec.body(), kHeadlessNotice);
      EXPECT_EQ(rec.headers().Get("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(rec.headers().Get("X-Content-Type-Options"), "nosniff");
    } else if (c.kind == kIndex) {
      EXPECT_THAT(rec.body(), ::testing::HasSubstr("<html"));
    } else if (c.status == 405) {
      EXPECT_EQ(rec.body(), "");
    } else {
      Result<json::Value> v = json::Parse(rec.body());
      ASSERT_TRUE(v.ok()) << rec.body();
      EXPECT_EQ(ErrorCode(*v), c.kind) << rec.body();
    }
    if (c.status == 405) {
      EXPECT_THAT(rec.headers().Values("Allow"), UnorderedElementsAreArray(c.allow));
    }
  }

  static std::string ErrorCode(const json::Value& v) {
    const json::Value* e = v.is_object() ? v.get_object().if_contains("error") : nullptr;
    if (e == nullptr || !e->is_object()) return "";
    const json::Value* code = e->get_object().if_contains("code");
    return code != nullptr && code->is_string() ? std::string(code->get_string()) : "";
  }

  std::string Version(Who who) {
    http::ResponseRecorder rec = Serve("GET", "/api/v1/version", who);
    EXPECT_EQ(rec.code(), 200);
    Result<json::Value> v = json::Parse(rec.body());
    if (!v.ok() || !v->is_object() || !v->get_object().contains("version")) return "<missing>";
    return std::string(v->get_object().at("version").get_string());
  }

  // The repositories over the test's database, which SetUp opens.
  struct Repos {
    explicit Repos(const std::shared_ptr<sql::Db>& db)
        : users(db),
          sessions(db),
          tokens(db),
          table_perms(db),
          groups(db),
          group_perms(db),
          meta(db),
          audit(db),
          data_sources(db),
          link_defs(db),
          views(db),
          auto_numbers(db),
          project(db),
          security(db),
          admin_ui(db),
          webhooks(db) {}
    metastore::UserRepo users;
    metastore::SessionRepo sessions;
    metastore::ApiTokenRepo tokens;
    metastore::TablePermissionRepo table_perms;
    metastore::GroupRepo groups;
    metastore::GroupTablePermissionRepo group_perms;
    metastore::MetaRepo meta;
    metastore::AuditLogRepo audit;
    metastore::DataSourceRepo data_sources;
    metastore::LinkDefRepo link_defs;
    metastore::ViewRepo views;
    metastore::AutoNumberDefRepo auto_numbers;
    metastore::ProjectSettingsRepo project;
    metastore::SecuritySettingsRepo security;
    metastore::AdminUISettingsRepo admin_ui;
    metastore::WebhookRepo webhooks;
  };
  std::unique_ptr<Repos> r_;
  handlers::NoInstaller installer_;
  std::unique_ptr<security::Store> settings_;
  std::shared_ptr<headless::State> headless_;
  std::unique_ptr<handlers::SessionHandler> session_;
  std::unique_ptr<handlers::UserAdminHandler> users_;
  std::unique_ptr<handlers::SetupHandler> setup_;
  std::unique_ptr<handlers::AuditLogHandler> audit_handler_;
  std::unique_ptr<handlers::GroupHandler> group_handler_;
  std::unique_ptr<datasource::Manager> pools_;
  std::unique_ptr<handlers::DataSourceHandler> data_source_handler_;
  std::unique_ptr<handlers::RecordHandler> record_handler_;
  std::unique_ptr<webhook::TargetRule> webhook_rule_;
  std::unique_ptr<handlers::WebhookHandler> webhook_handler_;
  std::unique_ptr<handlers::ProjectSettingsHandler> project_handler_;
  std::unique_ptr<handlers::SystemHandler> system_handler_;
  std::unique_ptr<handlers::SecuritySettingsHandler> security_handler_;
  std::unique_ptr<auth::Middleware> guards_;
  std::unique_ptr<auth::IPRateLimiter> limiter_;
  http::Handler router_;
  metastore::User viewer_;
  metastore::User admin_;
  std::string viewer_token_;
  std::string admin_token_;
};

TEST_F(RouterTest, GuardsOfEachRouteFamily) {
  const std::string me = "/api/v1/auth/users/" + viewer_.id;
  const std::vector<Case> cases = {
      // Public routes: the handler answers whoever asks.
      {"GET", "/api/v1/auth/setup-status", Who::kAnon, 200, ""},
      {"GET", "/api/v1/auth/password-policy", Who::kAnon, 200, ""},
      {"GET", "/api/v1/project-settings", Who::kAnon, 200, ""},
      {"POST", "/api/v1/auth/login", Who::kAnon, 400, "invalid_body"},
      // Signed-in routes.
      {"GET", "/api/v1/auth/me", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/auth/me", Who::kBadToken, 401, "invalid_token"},
      {"GET", "/api/v1/auth/me", Who::kViewer, 200, ""},
      {"GET", "/api/v1/auth/tokens", Who::kViewer, 200, ""},
      {"POST", "/api/v1/auth/logout", Who::kAnon, 401, "not_authenticated"},
      {"PATCH", me, Who::kAnon, 401, "not_authenticated"},
      {"PATCH", me, Who::kViewer, 400, "invalid_body"},  // its own account: the handler runs
      {"POST", me + "/password", Who::kAnon, 401, "not_authenticated"},
      // Administrator routes of the signed-in group.
      {"GET", "/api/v1/auth/users", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/auth/users", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/auth/users", Who::kAdmin, 200, ""},
      {"GET", me + "/table-permissions", Who::kViewer, 403, "forbidden"},
      {"GET", me + "/table-permissions", Who::kAdmin, 200, ""},
      {"DELETE", me, Who::kViewer, 403, "forbidden"},
      {"PUT", "/api/v1/project-settings", Who::kAnon, 401, "not_authenticated"},
      {"PUT", "/api/v1/project-settings", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/security-settings", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/security-settings", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/system", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/system", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/system", Who::kAdmin, 200, ""},
      // Data sources: signed-in callers list, administrators change. The
      // administrator guard stands on routes, not on the mount.
      {"GET", "/api/v1/datasources", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources", Who::kViewer, 200, ""},
      {"GET", "/api/v1/datasources/", Who::kViewer, 200, ""},
      {"GET", "/api/v1/datasources/x/tables", Who::kViewer, 404, "not_found"},
      {"POST", "/api/v1/datasources", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/datasources", Who::kAdmin, 400, "invalid_body"},
      {"POST", "/api/v1/datasources/x/sync", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/datasources/x/download", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/datasources/x/webhooks", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources/x/webhooks", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/datasources/x/webhooks", Who::kAdmin, 200, ""},
      {"POST", "/api/v1/datasources/x/webhooks", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/datasources/x/webhooks", Who::kAdmin, 404, "not_found"},
      {"PATCH", "/api/v1/datasources/x/webhooks/w", Who::kViewer, 403, "forbidden"},
      {"PATCH", "/api/v1/datasources/x/webhooks/w", Who::kAdmin, 404, "not_found"},
      {"DELETE", "/api/v1/datasources/x/webhooks/w", Who::kAnon, 401, "not_authenticated"},
      {"DELETE", "/api/v1/datasources/x/webhooks/w", Who::kAdmin, 404, "not_found"},
      {"GET", "/api/v1/datasources/x/webhooks/w", Who::kAdmin, 405, "", {"PATCH", "DELETE"}},
      {"GET", "/api/v1/datasources/x/unknown", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources/x/unknown", Who::kViewer, 404, kPlain404},
      // A static segment and a parameter at the same place serve different
      // methods: "sqlite" is a data-source ID for DELETE.
      {"DELETE", "/api/v1/datasources/sqlite", Who::kAdmin, 404, "not_found"},
      {"DELETE", "/api/v1/datasources/sqlite", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/datasources/sqlite", Who::kAdmin, 405, "", {"POST", "DELETE"}},
      {"GET", "/api/v1/datasources/sqlite", Who::kAnon, 401, "not_authenticated"},
      // Records: the table guards stand on each route. Reads take read
      // permission or a public-read table; writes a signed-in writer.
      {"GET", "/api/v1/tables/x/records", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/tables/x/records", Who::kBadToken, 401, "not_authenticated"},
      {"GET", "/api/v1/tables/x/records", Who::kViewer, 404, "not_found"},
      {"GET", "/api/v1/tables/x/records/export", Who::kViewer, 404, "not_found"},
      {"GET", "/api/v1/tables/x/records/1", Who::kAdmin, 404, "not_found"},
      {"POST", "/api/v1/tables/x/records", Who::kAnon, 401, "not_authenticated"},
      {"POST", "/api/v1/tables/x/records", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/tables/x/records", Who::kAdmin, 404, "not_found"},
      {"PATCH", "/api/v1/tables/x/records/1", Who::kViewer, 403, "forbidden"},
      {"DELETE", "/api/v1/tables/x/records/1", Who::kViewer, 403, "forbidden"},
      {"POST", "/api/v1/tables/x/records/1/links/c", Who::kViewer, 403, "forbidden"},
      {"DELETE", "/api/v1/tables/x/records/1/links/c/2", Who::kAdmin, 404, "not_found"},
      {"PUT", "/api/v1/tables/x/records/1", Who::kAdmin, 405, "", {"GET", "PATCH", "DELETE"}},
      {"GET", "/api/v1/tables/x/nothing", Who::kAnon, 404, kPlain404},
      // Subtrees with the administrator guard on the mount.
      {"GET", "/api/v1/audit-log", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/audit-log", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/audit-log", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/audit-log/", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/groups", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/groups", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/groups", Who::kAdmin, 200, ""},
      {"GET", "/api/v1/groups/x/members", Who::kAdmin, 404, "not_found"},
      // Mount guards answer unknown paths and wrong methods too.
      {"GET", "/api/v1/groups/x/y", Who::kAnon, 401, "not_authenticated"},
      {"GET", "/api/v1/groups/x/y", Who::kViewer, 403, "forbidden"},
      {"GET", "/api/v1/groups/x/y", Who::kAdmin, 404, kPlain404},
      {"OPTIONS", "/api/v1/groups", Who::kAnon, 401, "not_authenticated"},
      {"OPTIONS", "/api/v1/groups", Who::kAdmin, 405, "", {"GET", "POST"}},
      {"DELETE", "/api/v1/audit-log", Who::kViewer, 403, "forbidden"},
      {"DELETE", "/api/v1/audit-log", Who::kAdmin, 405, "", {"GET"}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(RouterTest, UnknownPathsAndWrongMethods) {
  const std::vector<Case> cases = {
      // Route guards do not run for a wrong method or an unknown path.
      {"PUT", "/api/v1/auth/me", Who::kAnon, 405, "", {"GET"}},
      {"OPTIONS", "/api/v1/auth/me", Who::kAnon, 405, "", {"GET"}},
      {"QUERY", "/api/v1/auth/me", Who::kAnon, 405, "", {"GET"}},
      {"DELETE", "/api/v1/auth/tokens", Who::kAnon, 405, "", {"GET", "POST"}},
      {"DELETE", "/api/v1/project-settings", Who::kAnon, 405, "", {"GET", "PUT"}},
      {"FETCH", "/api/v1/auth/me", Who::kAdmin, 405, "", {}},
      {"GET", "/api/v1/auth/unknown", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1/auth/me/", Who::kViewer, 404, kPlain404},
      {"DELETE", "/api/v1/auth/tokens/", Who::kViewer, 404, kPlain404},
      {"GET", "/api/v1/tables/x/unknown", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1/scripts", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1", Who::kAnon, 404, kPlain404},
      {"GET", "/api/v1/", Who::kAnon, 404, kPlain404},
      {"GET", "/api", Who::kAnon, 200, kIndex},
      {"GET", "/", Who::kAnon, 200, kIndex},
      {"GET", "/some/page", Who::kAnon, 200, kIndex},
      // The health probe.
      {"GET", "/healthz", Who::kAnon, 200, ""},
      {"POST", "/healthz", Who::kAnon, 405, "", {"GET"}},
      {"HEAD", "/healthz", Who::kAnon, 405, "", {"GET"}},
      // An encoded slash stays inside its parameter; an empty segment matches a
      // parameter with an empty value. Both reach the handler, which knows no
      // such group.
      {"GET", "/api/v1/groups/a%2Fb/members", Who::kAdmin, 404, "not_found"},
      {"GET", "/api/v1/groups//members", Who::kAdmin, 404, "not_found"},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(RouterTest, HeadlessInstance) {
  headless_->SetRuntimeDisabled(true);
  const std::vector<Case> cases = {
      {"GET", "/", Who::kAnon, 404, kNotice},
      {"GET", "/api/v1/auth/unknown", Who::kAnon, 404, kNotice},
      {"GET", "/healthz", Who::kAnon, 200, ""},
      {"GET", "/api/v1/version", Who::kAnon, 200, ""},
      {"GET", "/api/v1/auth/password-policy", Who::kAnon, 200, ""},
      {"GET", "/api/v1/project-settings", Who::kAnon, 200, ""},
      {"POST", "/api/v1/auth/login", Who::kAnon, 404, "headless"},
      {"GET", "/api/v1/auth/setup-status", Who::kAnon, 404, "headless"},
      {"POST", "/api/v1/auth/setup", Who::kAnon, 404, "headless"},
      // RequireAuth stands before the headless guard on sign-out.
      {"POST", "/api/v1/auth/logout", Who::kAnon, 401, "not_authenticated"},
      {"POST", "/api/v1/auth/logout", Who::kViewer, 404, "headless"},
      // API tokens keep working.
      {"GET", "/api/v1/auth/me", Who::kViewer, 200, ""},
      {"GET", "/api/v1/groups", Who::kAdmin, 200, ""},
  };
  for (const Case& c : cases) Check(c);

  headless_->SetRuntimeDisabled(false);
  Check({"GET", "/", Who::kAnon, 200, kIndex});
  Check({"POST", "/api/v1/auth/logout", Who::kViewer, 200, ""});
}

TEST_F(RouterTest, VersionFollowsExposeVersionOrAnAttachedCaller) {
  EXPECT_EQ(Version(Who::kAnon), "");
  EXPECT_EQ(Version(Who::kBadToken), "");
  EXPECT_EQ(Version(Who::kViewer), "1.2.1");

  security::Settings s = *settings_->Get();
  s.expose_version = true;
  settings_->Set(s);
  EXPECT_EQ(Version(Who::kAnon), "1.2.1");
  EXPECT_EQ(Version(Who::kBadToken), "1.2.1");
}

TEST_F(RouterTest, SignInAndSetupShareTheLoginLimiter) {
  security::Settings s = *settings_->Get();
  s.login_rate_limit = 2;
  s.login_count_failures_only = false;
  settings_->Set(s);
  Check({"POST", "/api/v1/auth/login", Who::kAnon, 400, "invalid_body"});
  Check({"POST", "/api/v1/auth/setup", Who::kAnon, 400, "invalid_body"});
  Check({"POST", "/api/v1/auth/login", Who::kAnon, 429, "rate_limited"});
  // Other routes are not counted.
  Check({"GET", "/api/v1/auth/setup-status", Who::kAnon, 200, ""});
}

}  // namespace
}  // namespace oxvane::api
