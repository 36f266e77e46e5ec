/*
 * Checks the settings record from its defaults through JSON, validation and merging to the live
 * store. The record tests compare whole records or exact messages, so a changed default, key order
 * or wording shows up here. The store test runs a second thread in step with the first, and then
 * several stores on one thread, to show that the per-thread handles neither go stale nor mix
 * stores up.
 */
#include "security/settings.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <thread>

namespace oxvane::security {
namespace {

using std::chrono::seconds;

TEST(SettingsTest, DefaultsRoundTheWindowDownToWholeMinutesAtLeastOne) {
  // 30 and 90 both give 1 for different reasons: 30 is cut to 0 and raised to the minimum, 90 is
  // cut to 1. The negative window also ends at the minimum.
  struct Case {
    int secs;
    int64_t minutes;
  } cases[] = {{30, 1}, {90, 1}, {300, 5}, {0, 1}, {-5, 1}, {3599, 59}};
  for (auto c : cases) {
    EXPECT_EQ(Defaults(10, seconds(c.secs)).login_rate_window_minutes, c.minutes) << c.secs;
  }
  EXPECT_EQ(Defaults(2, seconds(300)).login_rate_limit, 2);  // not validated
}

TEST(SettingsTest, DefaultsSerializeWithEmptyListNotNull) {
  std::string text = json::Write(ToJSON(Defaults(10, seconds(300))));
  // Looks at the text because a round trip would hide the difference: ReadList turns null into an
  // empty list as well.
  EXPECT_NE(text.find("\"csp_extra_sources\":[]"), std::string::npos) << text;
  EXPECT_NE(text.find("\"login_rate_window_minutes\":5"), std::string::npos);
  // Every one of the 21 keys is written.
  EXPECT_EQ(ToJSON(Settings{}).as_object().size(), 21u);
}

// The literal fixes names, order and default values together, so adding, moving or renaming a
// field means changing it here too.
TEST(SettingsTest, StoredTextKeepsTheDeclaredKeyOrder) {
  EXPECT_EQ(json::Write(Defaults(10, seconds(300))),
            R"({"frame_options":"sameorigin","csp_enabled":true,"csp_extra_sources":[],)"
            R"("csp_allow_external_images":true,"hsts_enabled":true,"hsts_max_age_days":180,)"
            R"("hsts_include_subdomains":false,"referrer_policy":"same-origin",)"
            R"("csrf_protection":true,"max_body_mb":10,"login_rate_limit":10,)"
            R"("login_rate_window_minutes":5,"login_count_failures_only":true,)"
            R"("session_duration_hours":168,"secure_cookies":"auto","password_min_length":10,)"
            R"("api_token_max_age_days":0,"expose_version":false,"detailed_errors":false,)"
            R"("webhook_allow_private_targets":true,"remote_allow_insecure_http":false})");
  // The text reads back into the same record.
  Settings s = Defaults(10, seconds(300));
  // Merge below starts from a plain Settings{}, which already equals the other fields. Only these
  // two changed values prove that anything was read from the text.
  s.csp_extra_sources = {"https://cdn.example.com"};
  s.max_body_mb = 64;
  auto [back, st] = Merge(json::Write(s), Settings{});
  EXPECT_TRUE(st.ok()) << st.message();
  EXPECT_EQ(back, s);
}

TEST(SettingsTest, ValidateReportsTheFirstFailureInOrder) {
  struct Case {
    std::function<void(Settings&)> change;
    std::string want;  // "" = valid
  } cases[] = {
      {[](Settings& s) { s.frame_options = "DENY"; },
       "frame_options must be deny, sameorigin or off"},
      {[](Settings& s) {
         // Two settings are broken at once. The policy message is expected because Validate checks
         // the named choices before the numeric ranges.
         s.referrer_policy = "origin";
         s.max_body_mb = 0;
       },
       "referrer_policy is not supported"},
      {[](Settings& s) { s.secure_cookies = "never"; }, "secure_cookies must be auto or always"},
      {[](Settings& s) { s.hsts_max_age_days = 731; },
       "hsts_max_age_days must be between 1 and 730"},
      {[](Settings& s) { s.max_body_mb = 0; }, "max_body_mb must be between 1 and 1024"},
      {[](Settings& s) { s.login_rate_limit = 2; }, "login_rate_limit must be between 3 and 1000"},
      {[](Settings& s) { s.password_min_length = 72; }, ""},
      {[](Settings& s) { s.password_min_length = 73; },
       "password_min_length must be between 8 and 72"},
      {[](Settings& s) { s.password_min_length = 7; },
       "password_min_length must be between 8 and 72"},
      {[](Settings& s) { s.api_token_max_age_days = 0; }, ""},
      {[](Settings& s) { s.api_token_max_age_days = -1; },
       "api_token_max_age_days must be between 0 and 3650"},
      {[](Settings& s) { s.csp_extra_sources = {"ftp://x.org"}; },
       "csp_extra_sources: \"ftp://x.org\" is not a valid origin (e.g. https://cdn.example.com)"},
      {[](Settings& s) { s.csp_extra_sources = {"https://a b"}; },
       "csp_extra_sources: \"https://a b\" is not a valid origin (e.g. https://cdn.example.com)"},
      {[](Settings& s) { s.csp_extra_sources = {"HTTPS://x.org"}; },
       "csp_extra_sources: \"HTTPS://x.org\" is not a valid origin (e.g. https://cdn.example.com)"},
      {[](Settings& s) { s.csp_extra_sources = {"https:"}; }, ""},
      {[](Settings& s) { s.csp_extra_sources = {"http:"}; },
       "csp_extra_sources: \"http:\" is not a valid origin (e.g. https://cdn.example.com)"},
  };
  for (auto& c : cases) {
    // Each case starts from a fresh record, which is valid as it stands, so the reported failure
    // comes from the change alone.
    Settings s;
    c.change(s);
    Status st = s.Validate();
    EXPECT_EQ(st.ok() ? "" : st.message(), c.want);
  }
}

TEST(SettingsTest, ValidateCleansExtraSourcesOnlyOnSuccess) {
  Settings s;
  // One entry to trim, one to drop and one to keep, so three entries become two.
  s.csp_extra_sources = {"  https://cdn.example.org  ", "", "data:"};
  ASSERT_TRUE(s.Validate().ok());
  EXPECT_EQ(s.csp_extra_sources, (std::vector<std::string>{"https://cdn.example.org", "data:"}));

  Settings bad;
  // The first entry is good, so it has already been trimmed into the local list when "nope" fails.
  // The spaces still found below show that this list was thrown away.
  bad.csp_extra_sources = {" https://ok.org ", "nope"};
  EXPECT_FALSE(bad.Validate().ok());
  EXPECT_EQ(bad.csp_extra_sources[0], " https://ok.org ");
}

TEST(SettingsTest, MergeOverDefaults) {
  Settings d = Defaults(10, seconds(300));
  {
    auto [s, st] = Merge("", d);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(s, d);
  }
  {
    auto [s, st] = Merge("{}", d);
    EXPECT_TRUE(st.ok());
    EXPECT_EQ(s, d);
  }
  {
    // 2048 reads without trouble and is refused only by Validate, so the result must be the
    // defaults and not the merged record.
    auto [s, st] = Merge(R"({"max_body_mb":2048})", d);
    EXPECT_EQ(st.message(), "max_body_mb must be between 1 and 1024");
    EXPECT_EQ(s, d);
  }
  {
    auto [s, st] = Merge(R"({"frame_options":"deny","unknown":1})", d);
    EXPECT_TRUE(st.ok());
    Settings want = d;
    want.frame_options = "deny";
    EXPECT_EQ(s, want);
  }
  {
    // A number in quotes is not converted: ReadInt refuses the string.
    auto [s, st] = Merge(R"({"max_body_mb":"5"})", d);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(s, d);
  }
  {
    // A JSON number, yet not an integer, so it fails instead of being rounded.
    auto [s, st] = Merge(R"({"max_body_mb":5.5})", d);
    EXPECT_FALSE(st.ok());
  }
  {
    Settings with_list = d;
    with_list.csp_extra_sources = {"data:"};
    // Null means two things here: it empties the list but leaves the bool at its default of true.
    auto [s, st] = Merge(R"({"csp_extra_sources":null,"csp_enabled":null})", with_list);
    EXPECT_TRUE(st.ok());
    EXPECT_TRUE(s.csp_extra_sources.empty());
    EXPECT_TRUE(s.csp_enabled);
  }
  {
    auto [s, st] = Merge("not json", d);
    EXPECT_FALSE(st.ok());
    EXPECT_EQ(s, d);
  }
}

TEST(SettingsTest, StoreSwapsWholeRecords) {
  Store store(Settings{});
  auto before = store.Get();
  Settings next;
  next.max_body_mb = 3;
  store.Set(next);
  EXPECT_EQ(before->max_body_mb, 10);  // an old reader keeps its record
  EXPECT_EQ(store.Get()->max_body_mb, 3);
  EXPECT_EQ(CurrentSettings(nullptr)->login_rate_window_minutes, 5);

  // A thread that read the store before sees the change on its next read,
  // and keeps what it held until it lets go.
  std::shared_ptr<const Settings> held_elsewhere;
  // The thread's own handle ends with the thread, so from here on the returned pointer has to keep
  // the record alive by itself.
  std::thread([&] { held_elsewhere = store.Get(); }).join();
  // The promises force the order read, Set, read. Without them the reader's first Get could come
  // after the Set, and an already filled handle would never be tested for refresh.
  std::promise<void> first_read, set, read;
  std::thread reader([&] {
    EXPECT_EQ(store.Get()->max_body_mb, 3);
    first_read.set_value();
    set.get_future().wait();
    EXPECT_EQ(store.Get()->max_body_mb, 7);
    read.set_value();
  });
  first_read.get_future().wait();
  next.max_body_mb = 7;
  store.Set(next);
  set.set_value();
  read.get_future().wait();
  reader.join();
  // The record with 3 has been replaced and the thread that fetched it is gone, yet the pointer
  // still reads it.
  EXPECT_EQ(held_elsewhere->max_body_mb, 3);
  EXPECT_EQ(store.Get()->max_body_mb, 7);

  // Two stores read by one thread never answer for each other, nor one made
  // where another was.
  Settings twenty;
  twenty.max_body_mb = 20;
  Settings thirty;
  thirty.max_body_mb = 30;
  // The second round may build its stores at addresses freed by the first, where a handle matched
  // by address would give an old answer.
  for (int round = 0; round < 2; ++round) {
    auto a = std::make_unique<Store>(twenty);
    auto b = std::make_unique<Store>(thirty);
    EXPECT_EQ(a->Get()->max_body_mb, 20);
    EXPECT_EQ(b->Get()->max_body_mb, 30);
    // Reading `b` refilled this thread's only handle, so this call has to notice the other
    // generation and load `a` again.
    EXPECT_EQ(a->Get()->max_body_mb, 20);
    EXPECT_EQ(store.Get()->max_body_mb, 7);
  }
}

}  // namespace
}  // namespace oxvane::security
