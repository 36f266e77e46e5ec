// How failed record writes answer, over loopback on SQLite, PostgreSQL and
// MariaDB: a statement the database refuses is the caller's (400 with the
// database's words), whichever the write; a write whose session the server
// ends while it runs (as a restart does) may be stored, and says so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "api/tables/records_test_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class RecordWriteFailureTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    const std::string text = type_ == "mysql" ? "VARCHAR(200)" : "TEXT";
    UserExec("CREATE TABLE " + Q("items") + " (id INTEGER PRIMARY KEY, title " + text + ")");
    Created("items");
    UserExec("INSERT INTO " + Q("items") +
             " (id, title) VALUES (1, 'locked'), (2, 'open'), (5, 'slow to delete')");
    AddTriggers();
    items_ = "/api/v1/tables/" + Sync()["items"] + "/records";
  }

  // Triggers refusing every insert, update and delete of a row titled
  // "locked", and sleeping in an insert or update to "slow" and in the delete
  // of "slow to delete", so that a write can be caught while it runs.
  void AddTriggers() {
    const std::string t = Q("items");
    if (type_ == "sqlite") {
      for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
        const std::string row = std::string(when) == "DELETE" ? "OLD" : "NEW";
        UserExec(
            fmt::format("CREATE TRIGGER {0}_refuse_{1} BEFORE {1} ON {0} WHEN {2}.title = 'locked' "
                        "BEGIN SELECT RAISE(ABORT, 'locked rows stay as they are'); END",
                        T("items"), when, row));
      }
      return;
    }
    if (type_ == "postgres") {
      const std::string fn = QName(T("guard"));
      // One statement, sent as it is: a script would be split at its ";".
      UserExecOne("CREATE FUNCTION " + fn +
               "() RETURNS trigger LANGUAGE plpgsql AS $$ "
               "DECLARE r record; BEGIN "
               "IF TG_OP = 'DELETE' THEN r := OLD; ELSE r := NEW; END IF; "
               "IF r.title = 'locked' THEN RAISE EXCEPTION 'locked rows stay as they are'; END IF; "
               "IF r.title = (CASE TG_OP WHEN 'DELETE' THEN 'slow to delete' ELSE 'slow' END) "
               "THEN PERFORM pg_sleep(60); END IF; "
               "IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END $$");
      UserExec("CREATE TRIGGER guard BEFORE INSERT OR UPDATE OR DELETE ON " + t +
               " FOR EACH ROW EXECUTE FUNCTION " + fn + "()");
      return;
    }
    for (const char* when : {"INSERT", "UPDATE", "DELETE"}) {
      const bool del = std::string(when) == "DELETE";
      UserExec(fmt::format(
          "CREATE TRIGGER `{0}_guard_{1}` BEFORE {1} ON {2} FOR EACH ROW BEGIN "
          "IF {3}.title = 'locked' THEN "
          "SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'locked rows stay as they are'; END IF; "
          "IF {3}.title = '{4}' THEN SET @held = GET_LOCK('{0}', 0); SET @slept = SLEEP(60); "
          "END IF; END",
          T("items"), when, t, del ? "OLD" : "NEW", del ? "slow to delete" : "slow"));
    }
  }

  void UserExecOne(const std::string& sql) {
    auto r = user_->Exec(ctx_, sql, {});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }
  Reply Write(std::string_view method, const std::string& target, std::string_view body) {
    return Call(method, target, body, admin_token_);
  }
  std::string Title(int id) {
    auto rs =
        user_->Query(ctx_, "SELECT title FROM " + Q("items") + " WHERE id = " + std::to_string(id));
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    if (!rs.ok() || rs->rows.empty()) return "<none>";
    return sql::AsText(rs->rows[0][0]);
  }

  // Ends the database session that is running the write which sleeps in its
  // trigger, as a restart of the server ends every session; waits until it
  // is seen (on MariaDB by the named lock its trigger takes first).
  void EndTheSleepingSession() {
    const std::string find =
        type_ == "postgres"
            ? "SELECT pid FROM pg_stat_activity WHERE wait_event = 'PgSleep' AND pid <> "
              "pg_backend_pid() AND datname = current_database() AND query LIKE '%" +
                  T("items") + "%'"
            : "SELECT IS_USED_LOCK('" + T("items") + "') WHERE IS_USED_LOCK('" + T("items") +
                  "') IS NOT NULL";
    for (auto until = std::chrono::steady_clock::now() + 20s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto rs = user_->Query(ctx_, find);
      ASSERT_TRUE(rs.ok()) << rs.status().message();
      if (rs->rows.empty()) continue;
      const std::string id = sql::AsText(rs->rows[0][0]);
      OX_ASSERT_OK(user_
                       ->Exec(ctx_,
                              type_ == "postgres" ? "SELECT pg_terminate_backend(" + id + ")"
                                                  : "KILL CONNECTION " + id,
                              {})
                       .status());
      return;
    }
    FAIL() << "the write never reached its trigger";
  }

  std::string items_;
};

// A trigger's refusal is the database refusing the statement: 400 with its
// message for an insert, an update and a delete alike, and nothing changes.
TEST_P(RecordWriteFailureTest, RefusalsAreTheCallersWhicheverTheWrite) {
  struct Case {
    std::string name, method, target, body, code;
  };
  const std::vector<Case> cases = {
      {"insert", "POST", items_, R"({"id":3,"title":"locked"})", "insert_failed"},
      {"update", "PATCH", items_ + "/2", R"({"title":"locked"})", "update_failed"},
      {"delete", "DELETE", items_ + "/1", "", "delete_failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Write(c.method, c.target, c.body);
    EXPECT_EQ(r.status, 400) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code) << r.raw.body;
    EXPECT_THAT(r.Message(), HasSubstr("locked rows stay as they are")) << r.raw.body;
  }
  EXPECT_EQ(Title(1), "locked");
  EXPECT_EQ(Title(2), "open");
  EXPECT_EQ(Title(3), "<none>");
}

// A write whose session ends under it may or may not be stored: 502
// `write_outcome_unknown`, never a refusal; the next write finds a working
// connection again.
TEST_P(RecordWriteFailureTest, AWriteCutOffByTheServerIsNoRefusal) {
  if (type_ == "sqlite") GTEST_SKIP() << "a file has no session to lose";
  struct Case {
    std::string name, method, target, body;
  };
  const std::vector<Case> cases = {
      {"insert", "POST", items_, R"({"id":4,"title":"slow"})"},
      {"update", "PATCH", items_ + "/2", R"({"title":"slow"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::future<Reply> answer =
        std::async(std::launch::async, [&] { return Write(c.method, c.target, c.body); });
    EndTheSleepingSession();
    Reply r = answer.get();
    EXPECT_EQ(r.status, 502) << r.raw.body;
    EXPECT_EQ(r.Code(), "write_outcome_unknown") << r.raw.body;
    Reply next = Write("PATCH", items_ + "/2", R"({"title":"open again"})");
    EXPECT_EQ(next.status, 200) << next.raw.body;
  }
  // A delete sleeps on the row it removes.
  std::future<Reply> answer =
      std::async(std::launch::async, [&] { return Write("DELETE", items_ + "/5", ""); });
  EndTheSleepingSession();
  Reply r = answer.get();
  EXPECT_EQ(r.status, 502) << r.raw.body;
  EXPECT_EQ(r.Code(), "write_outcome_unknown") << r.raw.body;
  EXPECT_EQ(Write("DELETE", items_ + "/1", "").status, 400);
}

INSTANTIATE_TEST_SUITE_P(Databases, RecordWriteFailureTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
