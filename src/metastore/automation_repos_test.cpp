/*
 * Exercises the script, endpoint, hook binding and webhook repositories against a migrated
 * metadata database, so that SQL, constraints and the mapping of rows to structs are tested
 * together. The fixture gives the four repositories the same handle, and its Add helpers insert
 * rows that a test reads back through a repository or, where the stored form matters, through raw
 * SQL. A script is added before the endpoints and hooks that name it, since their reads join the
 * script and leave out a row without one. IDs and times are plain literals, because the
 * repositories take them from the caller as they are.
 */
#include "metastore/custom_endpoint_repo.h"
#include "metastore/hook_binding_repo.h"
#include "metastore/script_repo.h"
#include "metastore/webhook_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/meta_db.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

class AutomationRepoTest : public MigratedDbTest {
 protected:
  void SetUp() override {
    // The base goes first so that db_ is set up before the repositories copy the handle; one built
    // earlier would keep whatever handle it was given then.
    MigratedDbTest::SetUp();
    scripts_ = ScriptRepo(db_);
    endpoints_ = CustomEndpointRepo(db_);
    hooks_ = HookBindingRepo(db_);
    webhooks_ = WebhookRepo(db_);
  }
  // Scripts added here share one created_at, so a test that needs distinct ages creates a script
  // directly with its own times.
  void AddScript(const std::string& id, bool enabled = true) {
    OX_ASSERT_OK(scripts_.Create(ctx_, Script{id, "name-" + id, "return 1;", enabled,
                                              "2024-01-01T00:00:00Z", "2024-01-01T00:00:00Z"}));
  }
  // The default for `created` is no real time: it is stored as plain text, and tests that check
  // order pass proper values.
  void AddEndpoint(const std::string& id, const std::string& method, const std::string& path,
                   const std::string& script, const std::string& created = "t") {
    OX_ASSERT_OK(endpoints_.Create(
        ctx_, CustomEndpoint{id, method, path, script, EndpointAuth::kPublic, created}));
  }
  // An absent `table` binds the hook to every table. The default script "s1" must exist by the
  // time the hook is read, or the join drops the row.
  void AddHook(const std::string& id, const std::string& event, std::optional<std::string> table,
               int64_t position, const std::string& created, const std::string& script = "s1") {
    OX_ASSERT_OK(
        hooks_.Create(ctx_, HookBinding{id, event, std::move(table), script, position, created}));
  }

  // These hold no handle until SetUp replaces them; gtest constructs the fixture before it calls
  // SetUp.
  ScriptRepo scripts_{nullptr};
  CustomEndpointRepo endpoints_{nullptr};
  HookBindingRepo hooks_{nullptr};
  WebhookRepo webhooks_{nullptr};
};

TEST_F(AutomationRepoTest, DeletingAScriptTakesItsEndpointsAndHooks) {
  AddScript("s1");
  AddScript("s2");
  AddEndpoint("e1", "GET", "/a", "s1");
  AddEndpoint("e2", "POST", "/a", "s1");
  AddEndpoint("e3", "GET", "/b", "s2");
  AddHook("h1", "record.created", std::nullopt, 0, "t");
  AddHook("h2", "record.created", std::nullopt, 0, "t", "s2");

  Status missing = scripts_.Delete(ctx_, "ghost");
  EXPECT_TRUE(missing.Is(kErrScriptNotFound));
  EXPECT_EQ(missing.message(), "script not found");
  // All three endpoints are still there, so the unknown ID removed nothing on its way to the
  // error.
  EXPECT_EQ(Count("custom_endpoints"), 3);

  OX_ASSERT_OK(scripts_.Delete(ctx_, "s1"));
  // What is left is s2 with e3 and h2; e1, e2 and h1 ran s1 and went with it in the one call.
  EXPECT_EQ(Count("scripts"), 1);
  EXPECT_EQ(Count("custom_endpoints"), 1);
  EXPECT_EQ(Count("hook_bindings"), 1);
  // The freed method and path can be taken again.
  AddEndpoint("e4", "GET", "/a", "s2");
}

TEST_F(AutomationRepoTest, ScriptsRoundTripAndUpdate) {
  // Disabled here and enabled for s2, so a flag stuck at either value fails one of the checks
  // below.
  AddScript("s1", /*enabled=*/false);
  OX_ASSERT_OK(scripts_.Create(
      ctx_, Script{"s2", "n", "c", true, "2024-02-01T00:00:00Z", "2024-02-01T00:00:00Z"}));
  std::optional<Script> s = Must(scripts_.Get(ctx_, "s1"));
  ASSERT_TRUE(s);
  EXPECT_FALSE(s->enabled);
  // Reads past the repository to pin the stored form of true as the integer 1.
  EXPECT_EQ(sql::AsInt(QueryValue("SELECT enabled FROM scripts WHERE id = 's2'")), 1);
  std::vector<Script> all = Must(scripts_.List(ctx_));
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].id, "s2");

  // The created_at of "ignored" proves that Update leaves that column alone, while updated_at is
  // taken from the struct: January stays in the one and March lands in the other.
  OX_ASSERT_OK(scripts_.Update(
      ctx_, Script{"s1", "renamed", "return 2;", true, "ignored", "2024-03-01T00:00:00Z"}));
  s = Must(scripts_.Get(ctx_, "s1"));
  EXPECT_EQ(s->code, "return 2;");
  EXPECT_TRUE(s->enabled);
  EXPECT_EQ(s->created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(s->updated_at, "2024-03-01T00:00:00Z");
  Script ghost;
  ghost.id = "ghost";
  EXPECT_TRUE(scripts_.Update(ctx_, ghost).Is(kErrScriptNotFound));
  // Reading an unknown ID gives an empty optional, not an error. It also shows that the failed
  // Update did not insert the row.
  EXPECT_FALSE(Must(scripts_.Get(ctx_, "ghost")));
}

TEST_F(AutomationRepoTest, EndpointsAreUniquePerMethodAndPath) {
  AddScript("s1", /*enabled=*/false);
  AddEndpoint("e1", "GET", "/orders", "s1", "2024-01-01T00:00:00Z");
  AddEndpoint("e2", "GET", "/items", "s1", "2024-01-02T00:00:00Z");
  AddEndpoint("e3", "POST", "/orders", "s1", "2024-01-03T00:00:00Z");  // other method: fine

  // Create passes the database's own constraint error on with a prefix, so a caller cannot test
  // for kErrDuplicateEndpoint here; only Update translates the clash into that kind.
  Status dup = endpoints_.Create(
      ctx_, CustomEndpoint{"e4", "GET", "/orders", "s1", EndpointAuth::kPublic, "t"});
  EXPECT_THAT(dup.message(), StartsWith("insert custom endpoint: "));
  EXPECT_THAT(dup.message(), HasSubstr("UNIQUE constraint failed"));
  EXPECT_FALSE(dup.Is(kErrDuplicateEndpoint));

  // Moves e2 from /items onto the pair that e1 holds. The rejected update must leave e2 as it was
  // for the later one to start from.
  Status taken = endpoints_.Update(
      ctx_, CustomEndpoint{"e2", "GET", "/orders", "s1", EndpointAuth::kPublic, "x"});
  EXPECT_TRUE(taken.Is(kErrDuplicateEndpoint));
  EXPECT_EQ(taken.message(), "an endpoint for this method and path already exists");
  // PUT /x is a free pair, so the missing ID is the only thing that can fail.
  EXPECT_TRUE(
      endpoints_
          .Update(ctx_, CustomEndpoint{"ghost", "PUT", "/x", "s1", EndpointAuth::kPublic, "x"})
          .Is(kErrCustomEndpointNotFound));
  OX_ASSERT_OK(endpoints_.Update(
      ctx_, CustomEndpoint{"e2", "GET", "/items/{id}", "s1", EndpointAuth::kAuthenticated, "x"}));

  // Script fields come from the join, not from the endpoint row. A disabled script does not hide
  // its endpoint: the read returns it with script_enabled false and leaves the decision to the
  // caller.
  std::optional<CustomEndpointWithScript> e = Must(endpoints_.Get(ctx_, "e2"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->path_pattern, "/items/{id}");
  EXPECT_EQ(e->auth_mode, EndpointAuth::kAuthenticated);
  EXPECT_EQ(e->created_at, "2024-01-02T00:00:00Z");
  EXPECT_EQ(e->script_name, "name-s1");
  EXPECT_EQ(e->script_code, "return 1;");
  EXPECT_FALSE(e->script_enabled);
  EXPECT_EQ(e->script_updated_at, "2024-01-01T00:00:00Z");

  auto ids = [](const std::vector<CustomEndpointWithScript>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.id);
    return out;
  };
  EXPECT_THAT(ids(Must(endpoints_.ListForMethod(ctx_, "GET"))), ElementsAre("e1", "e2"));
  // The match is case-sensitive, so a caller has to pass the method in the same case in which it
  // was stored.
  EXPECT_THAT(ids(Must(endpoints_.ListForMethod(ctx_, "get"))), IsEmpty());
  // The dates are a day apart: newest first gives e3, e2, e1, while ListForMethod above runs the
  // other way.
  EXPECT_THAT(ids(Must(endpoints_.List(ctx_))), ElementsAre("e3", "e2", "e1"));

  // A row whose script is gone is returned by no read.
  Exec("DELETE FROM scripts");
  EXPECT_FALSE(Must(endpoints_.Get(ctx_, "e1")));
  EXPECT_THAT(Must(endpoints_.List(ctx_)), IsEmpty());
  // Raw SQL removed only the scripts, so the endpoint row is still stored. Delete does not depend
  // on the join and can clear such a row; the second call finds nothing and reports it.
  OX_EXPECT_OK(endpoints_.Delete(ctx_, "e1"));
  EXPECT_TRUE(endpoints_.Delete(ctx_, "e1").Is(kErrCustomEndpointNotFound));
}

TEST_F(AutomationRepoTest, HooksForAnEventRunInPositionOrder) {
  AddScript("s1");
  // Insertion order differs from run order on purpose. The two rows at position 1 are told apart
  // by created_at, and the rows at position 0 belong to another table or event and must not leak
  // into the result.
  AddHook("h-t-2", "record.updated", "T", 2, "2024-01-01T00:00:00Z");
  AddHook("h-all-1", "record.updated", std::nullopt, 1, "2024-01-03T00:00:00Z");
  AddHook("h-t-1", "record.updated", "T", 1, "2024-01-02T00:00:00Z");
  AddHook("h-other-table", "record.updated", "U", 0, "2024-01-01T00:00:00Z");
  AddHook("h-other-event", "record.created", "T", 0, "2024-01-01T00:00:00Z");

  auto ids = [](const std::vector<HookBindingWithScript>& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.id);
    return out;
  };
  // Position wins over age: h-t-2 is the oldest of the three but runs last. At position 1, h-t-1
  // of January 2 precedes h-all-1 of January 3, so a binding for every table gets no special
  // place.
  EXPECT_THAT(ids(Must(hooks_.ListForEvent(ctx_, "record.updated", "T"))),
              ElementsAre("h-t-1", "h-all-1", "h-t-2"));
  // The event name sorts first, so "record.created" leads; within "record.updated" the positions
  // then run 0, 1, 1, 2.
  EXPECT_THAT(ids(Must(hooks_.List(ctx_))),
              ElementsAre("h-other-event", "h-other-table", "h-t-1", "h-all-1", "h-t-2"));

  std::optional<HookBindingWithScript> h = Must(hooks_.Get(ctx_, "h-all-1"));
  ASSERT_TRUE(h);
  EXPECT_FALSE(h->meta_table_id);
  EXPECT_TRUE(h->script_enabled);
  // "Every table" is stored as SQL NULL, not as an empty text.
  EXPECT_TRUE(
      sql::IsNull(QueryValue("SELECT meta_table_id FROM hook_bindings WHERE id = ?", {"h-all-1"})));

  // Changes each updatable field except the script, including narrowing the hook from every table
  // to "T". The created_at of "x" must not be stored.
  OX_ASSERT_OK(hooks_.Update(ctx_, HookBinding{"h-all-1", "record.deleted", "T", "s1", 5, "x"}));
  h = Must(hooks_.Get(ctx_, "h-all-1"));
  EXPECT_EQ(h->event_name, "record.deleted");
  EXPECT_EQ(h->meta_table_id, "T");
  EXPECT_EQ(h->position, 5);
  EXPECT_EQ(h->created_at, "2024-01-03T00:00:00Z");
  HookBinding ghost;
  ghost.id = "ghost";
  EXPECT_TRUE(hooks_.Update(ctx_, ghost).Is(kErrHookBindingNotFound));
  OX_EXPECT_OK(hooks_.Delete(ctx_, "h-all-1"));
  EXPECT_TRUE(hooks_.Delete(ctx_, "h-all-1").Is(kErrHookBindingNotFound));
}

// Times have whole seconds, so rows made within one second tie on them; the
// order in which they were made still decides, as it would a second apart.
TEST_F(AutomationRepoTest, RowsOfOneSecondKeepTheOrderTheyWereMadeIn) {
  // One shared time forces ties everywhere. The IDs run against the order of creation, so a tie
  // broken by ascending ID would put "aa-hook" before "zz-hook" and "new" before "old".
  const std::string t = "2024-01-01T00:00:00Z";
  OX_ASSERT_OK(scripts_.Create(ctx_, Script{"zz", "first", "", true, t, t}));
  OX_ASSERT_OK(scripts_.Create(ctx_, Script{"aa", "second", "", true, t, t}));
  // Both patterns match /a/b; by path alone the newer would sort first.
  AddEndpoint("old", "GET", "/a/:x", "zz", t);
  // The colon sorts before the letter "a", which is what puts this newer pattern first by path.
  AddEndpoint("new", "GET", "/:y/b", "zz", t);
  AddHook("zz-hook", "record.created", std::nullopt, 0, t, "zz");
  AddHook("aa-hook", "record.created", "T", 0, t, "zz");

  auto ids = [](const auto& list) {
    std::vector<std::string> out;
    for (const auto& x : list) out.push_back(x.id);
    return out;
  };
  // A newest-first list must reverse the order of creation within a tie too, hence "aa", made
  // second, at the front.
  EXPECT_THAT(ids(Must(scripts_.List(ctx_))), ElementsAre("aa", "zz"));
  EXPECT_THAT(ids(Must(endpoints_.ListForMethod(ctx_, "GET"))), ElementsAre("old", "new"));
  EXPECT_THAT(ids(Must(endpoints_.List(ctx_))), ElementsAre("new", "old"));
  // The hook for every table was made first and stays first; being bound to the requested table
  // earns "aa-hook" no precedence.
  EXPECT_THAT(ids(Must(hooks_.ListForEvent(ctx_, "record.created", "T"))),
              ElementsAre("zz-hook", "aa-hook"));
  EXPECT_THAT(ids(Must(hooks_.List(ctx_))), ElementsAre("zz-hook", "aa-hook"));
}

// Fixes the data source at "ds1" and uses one time for both created_at and updated_at. The
// delivery fields are left empty.
Webhook MakeWebhook(std::string id, std::vector<std::string> tables, std::string secret,
                    bool enabled, std::string created) {
  Webhook w;
  w.id = std::move(id);
  w.data_source_id = "ds1";
  w.target_url = "https://hooks.example.com/x";
  w.events = {"record.created", "record.updated"};
  w.table_ids = std::move(tables);
  w.encrypted_secret = std::move(secret);
  w.enabled = enabled;
  w.created_at = created;
  w.updated_at = created;
  return w;
}

TEST_F(AutomationRepoTest, WebhooksStoreCanonicalListsAndEmptyAsNull) {
  OX_ASSERT_OK(webhooks_.Create(ctx_, MakeWebhook("w1", {}, "", true, "2024-01-01T00:00:00Z")));
  OX_ASSERT_OK(webhooks_.Create(
      ctx_, MakeWebhook("w2", {"t1", "t<2>"}, "enc", false, "2024-01-02T00:00:00Z")));
  EXPECT_TRUE(sql::IsNull(QueryValue("SELECT table_ids FROM webhooks WHERE id = 'w1'")));
  EXPECT_TRUE(sql::IsNull(QueryValue("SELECT encrypted_secret FROM webhooks WHERE id = 'w1'")));
  EXPECT_EQ(sql::AsText(QueryValue("SELECT events FROM webhooks WHERE id = 'w1'")),
            R"(["record.created","record.updated"])");
  // Angle brackets are stored as JSON escapes. The raw string literal keeps the backslashes, so
  // the comparison is with the escaped text itself, and the read below must turn it back into
  // "t<2>".
  EXPECT_EQ(sql::AsText(QueryValue("SELECT table_ids FROM webhooks WHERE id = 'w2'")),
            R"(["t1","t\u003c2\u003e"])");

  std::optional<Webhook> w1 = Must(webhooks_.Get(ctx_, "w1"));
  ASSERT_TRUE(w1);
  // NULL comes back as an empty list and an empty secret, so callers need no separate case for a
  // missing value.
  EXPECT_THAT(w1->table_ids, IsEmpty());
  EXPECT_EQ(w1->encrypted_secret, "");
  EXPECT_FALSE(w1->last_triggered_at);
  EXPECT_FALSE(w1->last_status_code);
  std::optional<Webhook> w2 = Must(webhooks_.Get(ctx_, "w2"));
  EXPECT_THAT(w2->table_ids, ElementsAre("t1", "t<2>"));
  EXPECT_EQ(w2->encrypted_secret, "enc");

  auto ids = [](const std::vector<Webhook>& list) {
    std::vector<std::string> out;
    for (const Webhook& w : list) out.push_back(w.id);
    return out;
  };
  EXPECT_THAT(ids(Must(webhooks_.ListForDataSource(ctx_, "ds1"))), ElementsAre("w2", "w1"));
  // w2 is disabled, so it appears in the full list but not here.
  EXPECT_THAT(ids(Must(webhooks_.ListEnabledForDataSource(ctx_, "ds1"))), ElementsAre("w1"));
  EXPECT_THAT(ids(Must(webhooks_.ListForDataSource(ctx_, "ds2"))), IsEmpty());
}

TEST_F(AutomationRepoTest, StoredListsAreReadLenientlyButMustBeStringArrays) {
  OX_ASSERT_OK(webhooks_.Create(ctx_, MakeWebhook("w1", {"a"}, "", true, "t")));
  // `want` counts only when `ok` is true. Spaces and a JSON null are accepted, null as an empty
  // list; an object, a mixed array or broken text is an error.
  struct Case {
    std::string events;
    std::vector<std::string> want;
    bool ok;
  } cases[] = {
      {R"( [ "record.created" , "record.deleted" ] )", {"record.created", "record.deleted"}, true},
      {"null", {}, true},
      {"[]", {}, true},
      {R"({"a":1})", {}, false},
      {R"(["a",1])", {}, false},
      {"not json", {}, false},
  };
  for (const Case& c : cases) {
    // Written by raw SQL, since Create could not store these forms. The missing WHERE is harmless
    // with w1 as the only row.
    Exec("UPDATE webhooks SET events = ?", {c.events});
    Result<std::optional<Webhook>> got = webhooks_.Get(ctx_, "w1");
    // An assertion, not an expectation, because the branches below use the value or the error that
    // `ok` promises.
    ASSERT_EQ(got.ok(), c.ok) << c.events << ": " << got.status().message();
    if (c.ok) {
      EXPECT_EQ((*got)->events, c.want) << c.events;
    } else {
      EXPECT_THAT(got.status().message(), StartsWith("get webhook: unmarshal events: "));
      // One unreadable row fails the whole list instead of being skipped. The prefix tells the
      // paths apart: "get webhook" for a single read, "scan webhook" for a list.
      Result<std::vector<Webhook>> list = webhooks_.ListForDataSource(ctx_, "ds1");
      ASSERT_FALSE(list.ok());
      EXPECT_THAT(list.status().message(), StartsWith("scan webhook: unmarshal events: "));
    }
  }
}

TEST_F(AutomationRepoTest, DeliveryStatusIsOverwrittenAndSurvivesUpdates) {
  OX_ASSERT_OK(
      webhooks_.Create(ctx_, MakeWebhook("w1", {"t1"}, "enc", true, "2024-01-01T00:00:00Z")));
  // A delivery that got no response has an error text but no status code.
  OX_ASSERT_OK(webhooks_.RecordDeliveryResult(ctx_, "w1", std::nullopt, "connection refused",
                                              "2024-02-01T00:00:00Z"));
  std::optional<Webhook> w = Must(webhooks_.Get(ctx_, "w1"));
  EXPECT_FALSE(w->last_status_code);
  EXPECT_EQ(w->last_error, "connection refused");
  // The success replaces all three fields: the code becomes 200 and the old "connection refused"
  // is cleared, not kept beside it.
  OX_ASSERT_OK(
      webhooks_.RecordDeliveryResult(ctx_, "w1", 200, std::nullopt, "2024-02-02T00:00:00Z"));
  OX_ASSERT_OK(webhooks_.RecordDeliveryResult(ctx_, "ghost", 500, "x", "t"));
  w = Must(webhooks_.Get(ctx_, "w1"));
  EXPECT_EQ(w->last_status_code, 200);
  EXPECT_FALSE(w->last_error);
  EXPECT_EQ(w->last_triggered_at, "2024-02-02T00:00:00Z");

  // Update writes the lists, secret and flag as given, so the empty secret erases "enc"; a caller
  // that wants to keep it must pass it in again. The new data source and created_at are there to
  // be ignored.
  Webhook changed = MakeWebhook("w1", {}, "", false, "2024-03-01T00:00:00Z");
  changed.data_source_id = "other";
  changed.target_url = "https://elsewhere";
  OX_ASSERT_OK(webhooks_.Update(ctx_, changed));
  w = Must(webhooks_.Get(ctx_, "w1"));
  EXPECT_EQ(w->target_url, "https://elsewhere");
  EXPECT_EQ(w->data_source_id, "ds1");
  EXPECT_EQ(w->created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(w->updated_at, "2024-03-01T00:00:00Z");
  EXPECT_THAT(w->table_ids, IsEmpty());
  EXPECT_EQ(w->encrypted_secret, "");
  EXPECT_FALSE(w->enabled);
  // The result of the last delivery outlives a change of target, secret and enabled flag.
  EXPECT_EQ(w->last_status_code, 200);
  EXPECT_EQ(w->last_triggered_at, "2024-02-02T00:00:00Z");

  changed.id = "ghost";
  EXPECT_TRUE(webhooks_.Update(ctx_, changed).Is(kErrWebhookNotFound));
  OX_EXPECT_OK(webhooks_.Delete(ctx_, "w1"));
  Status gone = webhooks_.Delete(ctx_, "w1");
  EXPECT_TRUE(gone.Is(kErrWebhookNotFound));
  EXPECT_EQ(gone.message(), "webhook not found");
}

}  // namespace
}  // namespace oxvane::metastore
