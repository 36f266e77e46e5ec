/*
 * Checks the settings handler over a test database: refused updates leave the live and the stored
 * record alone, accepted ones reach both, and parallel ones don't undo one another. A small world
 * struct wires store, repository and handler together, and each test compares the live Store with
 * the saved text.
 */
#include "api/admin/security_settings_handler.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "testing/handler_test_fixture.h"

namespace oxvane::handlers {
namespace {

using namespace admin_testing;  // NOLINT(build/namespaces)

using SecurityMethod = handlers::Method<SecuritySettingsHandler>;

// A handler over a fresh store whose defaults carry the environment's login
// limit 20 and a window of 5 minutes.
struct SecurityWorld {
  // The order of these members matters: store is built from defaults, and handler refers to store
  // and meta, so each must come after what it uses.
  TestMeta meta;
  security::Settings defaults = security::Defaults(20, std::chrono::seconds(300));
  security::Store store{defaults};
  SecuritySettingsHandler handler{{store, meta.security_settings, defaults}};

  Answer Do(SecurityMethod fn, std::string method, std::string body = {}) {
    return Serve(handler, fn, std::move(method), "/api/v1/security-settings", std::move(body));
  }
  Answer Put(std::string body) { return Do(&SecuritySettingsHandler::Update, "PUT", body); }
  // A failed read returns its error text, so a comparison with the expected record fails with the
  // reason visible.
  std::string Stored() {
    auto text = meta.security_settings.Get(meta.ctx());
    return text.ok() ? *text : text.status().message();
  }
};

TEST(SecuritySettingsHandlerTest, RefusedUpdatesChangeNothing) {
  const std::string kInvalid = "request body is not valid JSON";
  struct Case {
    std::string name;
    std::string body;
    // SQL run after the first save and before the tested request, to make the repository fail;
    // empty for the cases that need none.
    std::string break_sql;
    int status;
    std::string code;
    std::string message;  // the start of the message
  };
  const std::vector<Case> cases = {
      {"empty body", "", "", 400, "invalid_body", kInvalid},
      {"not json", "{frame_options}", "", 400, "invalid_body", kInvalid},
      {"array body", "[]", "", 400, "invalid_body", kInvalid},
      {"text for an integer", R"({"max_body_mb":"5"})", "", 400, "invalid_body", kInvalid},
      {"fraction for an integer", R"({"max_body_mb":5.5})", "", 400, "invalid_body", kInvalid},
      {"out of range", R"({"hsts_max_age_days":0})", "", 400, "invalid_field",
       "hsts_max_age_days must be between 1 and 730"},
      {"first failing check wins", R"({"referrer_policy":"x","max_body_mb":0})", "", 400,
       "invalid_field", "referrer_policy is not supported"},
      {"bad extra source", R"({"csp_extra_sources":["https://ok.example","ftp://x"]})", "", 400,
       "invalid_field", R"(csp_extra_sources: "ftp://x" is not a valid origin)"},
      {"store fails", R"({"expose_version":true})", "DROP TABLE security_settings", 500,
       "update_failed", "set security settings: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SecurityWorld s;
    // Saves something other than the defaults first, so that a refused update which fell back to
    // the defaults would be noticed.
    ASSERT_EQ(s.Put(R"({"csp_extra_sources":["https://old.example"]})").status, 200);
    // A copy of the record, not a pointer into the store, so a later swap can't change what is
    // compared.
    const security::Settings before = *s.store.Get();
    const std::string stored = s.Stored();
    if (!c.break_sql.empty()) s.meta.Exec(c.break_sql);

    Answer a = s.Put(c.body);
    ExpectError(a, c.status, c.code, c.message);
    // Holds for the failing store as well: the live record is swapped after the save, which wasn't
    // reached with success.
    EXPECT_EQ(*s.store.Get(), before);
    // The case that drops the table has no stored text left to compare.
    if (c.break_sql.empty()) {
      EXPECT_EQ(s.Stored(), stored);
    }
  }
}

// Follows one world through several saves, so later steps build on the values that earlier ones
// left.
TEST(SecuritySettingsHandlerTest, PartialUpdatePersistsThenSwaps) {
  SecurityWorld s;
  // Until something is saved the environment's login limit is current, and it
  // stays visible as a default afterwards.
  Answer got = s.Do(&SecuritySettingsHandler::Get, "GET");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(got.body.at("settings").at("login_rate_limit").as_int64(), 20);
  EXPECT_EQ(got.body.at("defaults").at("login_rate_limit").as_int64(), 20);
  EXPECT_EQ(got.body.at("settings").at("csp_extra_sources").as_array().size(), 0u);

  // One body covers several rules: the source is trimmed, the empty entry is dropped,
  // Login_Rate_Limit matches in spite of its case, and bogus is ignored.
  Answer put = s.Put(
      R"({"csp_extra_sources":["  https://cdn.example.com ",""],"Login_Rate_Limit":50,"bogus":1})");
  ASSERT_EQ(put.status, 200) << put.raw;
  security::Settings want = s.defaults;
  want.csp_extra_sources = {"https://cdn.example.com"};
  want.login_rate_limit = 50;
  EXPECT_EQ(*s.store.Get(), want);
  EXPECT_EQ(put.body.at("settings"), security::ToJSON(want));
  EXPECT_EQ(put.body.at("defaults"), security::ToJSON(s.defaults));
  // The stored text is the full record, including settings the request didn't name.
  EXPECT_EQ(s.Stored(), json::Write(want));

  // Null empties the list; an empty object changes nothing but is saved whole.
  ASSERT_EQ(s.Put(R"({"csp_extra_sources":null})").status, 200);
  EXPECT_TRUE(s.store.Get()->csp_extra_sources.empty());
  EXPECT_EQ(s.Put("{}").status, 200);
  // Still 50 from the first save: neither the null list nor the empty object has reset it.
  EXPECT_EQ(s.store.Get()->login_rate_limit, 50);

  // The default of 10 still applies here; the next update must show up as 12 without a restart.
  EXPECT_EQ(s.Do(&SecuritySettingsHandler::PasswordPolicy, "GET").raw, "{\"min_length\":10}\n");
  ASSERT_EQ(s.Put(R"({"password_min_length":12})").status, 200);
  EXPECT_EQ(s.Do(&SecuritySettingsHandler::PasswordPolicy, "GET").raw, "{\"min_length\":12}\n");
}

// Sixteen threads each send one update to the same handler. Afterwards the live record must equal
// the stored one and hold a requested value for both settings.
TEST(SecuritySettingsHandlerTest, ConcurrentUpdatesLeaveLiveEqualToStored) {
  SecurityWorld s;
  constexpr int kThreads = 16;
  // Half the requests change one setting, half another: a lost update would
  // put a default back that no request asked for.
  std::set<int64_t> lengths, hours;
  std::vector<std::string> bodies;
  for (int i = 0; i < kThreads; ++i) {
    // Even i ask for lengths 20, 22 up to 34, odd i for 201, 203 up to 215 hours, so a value tells
    // which kind of request set it.
    if (i % 2 == 0) {
      lengths.insert(20 + i);
      bodies.push_back(fmt::format(R"({{"password_min_length":{}}})", 20 + i));
    } else {
      hours.insert(200 + i);
      // Doubled braces are literal ones to fmt; the inner pair takes the number.
      bodies.push_back(fmt::format(R"({{"session_duration_hours":{}}})", 200 + i));
    }
  }
  // Sized in advance so that each thread writes to an element of its own and the vector never
  // grows while they run.
  std::vector<int> statuses(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // i is captured by value, since the loop changes it while the threads run.
    threads.emplace_back([&, i] { statuses[i] = s.Put(bodies[i]).status; });
  }
  for (auto& t : threads) t.join();
  for (int st : statuses) EXPECT_EQ(st, 200);

  // Turns the stored text back into a record, so that the two are compared as settings and not as
  // text.
  auto [stored, err] = security::Merge(s.Stored(), s.defaults);
  ASSERT_TRUE(err.ok()) << err.message();
  const security::Settings live = *s.store.Get();
  EXPECT_EQ(live, stored);
  // Which request came last is open, so any requested length will do; a default here would mean
  // that an update was lost.
  EXPECT_TRUE(lengths.count(live.password_min_length)) << live.password_min_length;
  EXPECT_TRUE(hours.count(live.session_duration_hours)) << live.session_duration_hours;
}

}  // namespace
}  // namespace oxvane::handlers
