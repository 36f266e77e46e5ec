/*
 * Tests the system handler through served requests against a test metastore and a real headless
 * state. SystemWorld wires these together and gives each scenario its own copy, so no switch or
 * dropped table leaks into another. The tests compare three views of the switch: the answer, the
 * live state and the stored flag. They cover refusals that must leave the live state alone,
 * successful switching in both directions, and parallel updates.
 */
#include "api/admin/system_handler.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "testing/handler_test_fixture.h"
#include "version/version.h"

namespace oxvane::handlers {
namespace {

using namespace admin_testing;  // NOLINT(build/namespaces)

using SystemMethod = handlers::Method<SystemHandler>;

// The handler keeps references to the state and the repositories, so it is declared last: members
// are built in order and destroyed in reverse, and the handler must not outlive what it refers to.
struct SystemWorld {
  explicit SystemWorld(bool forced = false, std::string master = {})
      : state(headless::New(forced, std::move(master), false)) {}

  TestMeta meta;
  std::shared_ptr<headless::State> state;
  SystemHandler handler{{*state, meta.admin_ui, meta.tokens, std::string(version::kVersion)}};

  Answer Do(SystemMethod fn, std::string method, std::string body = {}) {
    return Serve(handler, fn, std::move(method), "/api/v1/system", std::move(body));
  }
  Answer Put(std::string body) { return Do(&SystemHandler::Update, "PUT", body); }
  // Each call makes a fresh id and hash, so several tokens can be added to one world. A failed
  // ASSERT leaves only this function; the calling test goes on.
  void AddToken(const metastore::User& owner) {
    metastore::APIToken t{.id = NewUUID(),
                          .user_id = owner.id,
                          .name = "ci",
                          .token_hash = NewUUID(),
                          .created_at = "2026-01-01T00:00:00Z",
                          .last_used_at = std::nullopt};
    ASSERT_TRUE(meta.tokens.Create(meta.ctx(), t).ok());
  }
  // Reads the flag back from the metastore, not from the live state. A failed read marks the test
  // as failed and returns false, since ASSERT cannot be used in a function that returns a value.
  bool StoredDisabled() {
    auto d = meta.admin_ui.GetAdminDisabled(meta.ctx());
    EXPECT_TRUE(d.ok()) << d.status().message();
    return d.ok() && *d;
  }
};

TEST(SystemHandlerTest, FailureTable) {
  // Written out again instead of shared with the handler, so a changed message text fails the
  // test.
  const std::string kExpected = R"(expected {"admin_enabled": true|false})";
  struct Case {
    std::string name;
    bool forced;
    std::string master;
    SystemMethod fn;
    std::string body;
    std::string break_sql;
    int status;
    std::string code;
    std::string message;  // the start of the message
  };
  // The bodies steer each request to the intended failure. "token count fails" switches off,
  // because switching on never counts tokens; "store fails" switches on, so it reaches the store
  // without needing an administrator's token.
  const std::vector<Case> cases = {
      {"empty body", false, "", &SystemHandler::Update, "", "", 400, "invalid_body", kExpected},
      {"not json", false, "", &SystemHandler::Update, "off", "", 400, "invalid_body", kExpected},
      {"no key", false, "", &SystemHandler::Update, "{}", "", 400, "invalid_body", kExpected},
      {"null", false, "", &SystemHandler::Update, R"({"admin_enabled":null})", "", 400,
       "invalid_body", kExpected},
      {"text", false, "", &SystemHandler::Update, R"({"admin_enabled":"false"})", "", 400,
       "invalid_body", kExpected},
      {"forced, off", true, "m", &SystemHandler::Update, R"({"admin_enabled":false})", "", 409,
       "headless_forced", "the admin UI is switched off by the HEADLESS environment variable"},
      {"forced, on", true, "", &SystemHandler::Update, R"({"admin_enabled":true})", "", 409,
       "headless_forced", "the admin UI is switched off by the HEADLESS environment variable"},
      {"no way back in", false, "", &SystemHandler::Update, R"({"admin_enabled":false})", "", 409,
       "no_admin_token",
       "create an API token for an admin account first -- otherwise nothing could reach this "
       "instance once the admin UI is off"},
      {"token count fails", false, "", &SystemHandler::Update, R"({"admin_enabled":false})",
       "DROP TABLE api_tokens", 500, "lookup_failed", "count admin api tokens: "},
      {"store fails", false, "", &SystemHandler::Update, R"({"admin_enabled":true})",
       "DROP TABLE admin_ui_settings", 500, "update_failed", "set admin_disabled: "},
      {"get fails", false, "", &SystemHandler::Get, "", "DROP TABLE api_tokens", 500,
       "lookup_failed", "count admin api tokens: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SystemWorld s(c.forced, c.master);
    // A viewer's token does not count as a way back in.
    s.AddToken(s.meta.AddUser("viewer@example.com", "viewer"));
    // Runs after the token is added, because AddToken itself needs the table that some cases drop.
    if (!c.break_sql.empty()) s.meta.Exec(c.break_sql);
    Answer a = s.Do(c.fn, c.fn == &SystemHandler::Get ? "GET" : "PUT", c.body);
    ExpectError(a, c.status, c.code, c.message);
    // A refused or failed request must leave the live state as it was built: active only in the
    // forced cases.
    EXPECT_EQ(s.state->Active(), c.forced);
  }
}

TEST(SystemHandlerTest, SwitchPersistsThenChangesTheLiveState) {
  SystemWorld s(false, "the-master-token");
  Answer got = s.Do(&SystemHandler::Get, "GET");
  ASSERT_EQ(got.status, 200);
  // Comparing the raw text also fixes the key order, the closing newline and the version, so a new
  // version::kVersion needs a change here.
  EXPECT_EQ(got.raw, R"({"admin_enabled":true,"forced":false,"admin_tokens":0,"master_token":true,)"
                     R"("version":"1.2.1"})"
                     "\n");

  // The master token is a way back in.
  Answer off = s.Put(R"({"admin_enabled":false})");
  ASSERT_EQ(off.status, 200) << off.raw;
  EXPECT_FALSE(off.body.at("admin_enabled").as_bool());
  EXPECT_TRUE(s.state->Active());
  EXPECT_TRUE(s.StoredDisabled());

  // The odd spelling is deliberate: the key is accepted in another letter case.
  Answer on = s.Put(R"({"Admin_Enabled":true})");
  ASSERT_EQ(on.status, 200) << on.raw;
  EXPECT_TRUE(on.body.at("admin_enabled").as_bool());
  EXPECT_FALSE(s.state->Active());
  EXPECT_FALSE(s.StoredDisabled());

  // So is an administrator's API token.
  SystemWorld t;
  t.AddToken(t.meta.AddUser("admin@example.com", "admin"));
  Answer token_off = t.Put(R"({"admin_enabled":false})");
  ASSERT_EQ(token_off.status, 200) << token_off.raw;
  EXPECT_EQ(token_off.body.at("admin_tokens").as_int64(), 1);
  EXPECT_FALSE(token_off.body.at("master_token").as_bool());
  EXPECT_TRUE(t.state->Active());
}

TEST(SystemHandlerTest, ConcurrentSwitchesLeaveLiveEqualToStored) {
  // The master token lets every switch-off pass the check for a way back in, so all the requests
  // can expect 200.
  SystemWorld s(false, "m");
  constexpr int kThreads = 16;
  std::vector<std::thread> threads;
  // Sized before the threads start, so each one writes its own element and the vector never
  // reallocates under them.
  std::vector<int> statuses(kThreads);
  for (int i = 0; i < kThreads; ++i) {
    // The index is captured by value because the loop goes on changing it. Odd indexes switch on
    // and even ones off, which gives eight of each.
    threads.emplace_back([&, i] {
      statuses[i] =
          s.Put(i % 2 ? R"({"admin_enabled":true})" : R"({"admin_enabled":false})").status;
    });
  }
  for (auto& t : threads) t.join();
  for (int st : statuses) EXPECT_EQ(st, 200);
  // Which update comes last is left to the scheduler, so the test checks only that both views
  // agree, not which value won. The joins above make sure that no update is still between its two
  // writes.
  EXPECT_EQ(s.state->Active(), s.StoredDisabled());
}

}  // namespace
}  // namespace oxvane::handlers
