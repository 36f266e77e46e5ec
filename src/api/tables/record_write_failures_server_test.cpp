// How failed record writes answer, over loopback on SQLite, PostgreSQL and
// MariaDB: a statement the database refuses is the caller's (400 with the
// database's words), whichever the write; a write whose session the server
// ends while it runs (as a restart does) may be stored, and says so.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "testing/own_db_server.h"
#include "testing/records_fixture.h"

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
      UserExecOne(
          "CREATE FUNCTION " + fn +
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

// A real restart under writes: a server of the test's own, restarted as an
// administrator restarts it while clients keep inserting records (each
// insert takes a moment in a trigger, so that the restart meets some under
// way). Every write answered 201 is stored; every other answer is a 5xx (cut
// off: `write_outcome_unknown`; no connection to begin with:
// `connection_failed`; its read-back lost before the commit:
// `insert_refetch_failed`), never a refusal; after the restart writes go
// through again, on connections the pools replaced.
class RecordWritesUnderARestartTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    const bool pg = GetParam() == "postgres";
    std::string why;
    const bool own = own_.Start(pg ? "start-pg.sh" : "start-mariadb.sh",
                                pg ? "OXVANE_PG_DIR" : "OXVANE_MYSQL_DIR", &why);
    // The fixture reaches its server through the run's variables: this
    // test's own stands in for the shared one while it sets up.
    std::map<std::string, std::optional<std::string>> saved;
    for (const auto& [k, v] : own_.values()) {
      if (!StartsWith(k, "OXVANE_TEST_")) continue;
      const char* old = std::getenv(k.c_str());
      saved[k] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(k.c_str(), v.c_str(), 1);
    }
    RecordsServerTest::SetUp();
    for (const auto& [k, v] : saved) {
      if (v) {
        ::setenv(k.c_str(), v->c_str(), 1);
      } else {
        ::unsetenv(k.c_str());
      }
    }
    if (HasFatalFailure() || IsSkipped()) return;
    if (!own) {
      if (std::getenv("OXVANE_REQUIRE_TEST_DBS") != nullptr) FAIL() << why;
      GTEST_SKIP() << why;
    }
    UserExec("CREATE TABLE " + Q("items") + " (id BIGINT PRIMARY KEY, title VARCHAR(20))");
    Created("items");
    if (pg) {
      UserExecOne("CREATE FUNCTION " + QName(T("pause")) +
                  "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN PERFORM pg_sleep(0.02); "
                  "RETURN NEW; END $$");
      UserExec("CREATE TRIGGER pause BEFORE INSERT ON " + Q("items") +
               " FOR EACH ROW EXECUTE FUNCTION " + QName(T("pause")) + "()");
    } else {
      UserExec("CREATE TRIGGER " + Q("pause") + " BEFORE INSERT ON " + Q("items") +
               " FOR EACH ROW SET @paused = SLEEP(0.02)");
    }
    items_ = "/api/v1/tables/" + Sync()["items"] + "/records";
  }
  void UserExecOne(const std::string& sql) {
    auto r = user_->Exec(ctx_, sql, {});
    ASSERT_TRUE(r.ok()) << r.status().message();
  }

  testing::OwnDbServer own_;  // outlives TearDown, which still uses it
  std::string items_;
};

TEST_P(RecordWritesUnderARestartTest, NoWriteIsAnsweredAsARefusal) {
  std::mutex mu;
  std::set<int64_t> acknowledged;       // guarded by mu
  std::map<std::string, int> failures;  // status and code -> count; guarded by mu
  std::vector<std::string> refusals;    // guarded by mu
  std::atomic<bool> done{false};
  std::vector<std::thread> writers;
  for (int64_t t = 0; t < 4; ++t) {
    writers.emplace_back([&, t] {
      for (int64_t k = 0; !done; ++k) {
        const int64_t id = t * 1000000 + k;
        Reply r = Call("POST", items_, fmt::format(R"({{"id":{},"title":"w"}})", id), admin_token_);
        std::lock_guard lock(mu);
        if (r.status == 201) {
          acknowledged.insert(id);
          continue;
        }
        ++failures[fmt::format("{} {}", r.status, r.Code())];
        if (r.status < 500) refusals.push_back(r.raw.body);
      }
    });
  }
  auto acknowledged_count = [&] {
    std::lock_guard lock(mu);
    return acknowledged.size();
  };
  auto reach = [&](size_t n) {
    for (auto until = std::chrono::steady_clock::now() + 60s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (acknowledged_count() >= n) return true;
    }
    return false;
  };
  const bool before = reach(40);
  std::string restarted;
  const bool restart = before && own_.Restart(&restarted);
  const bool after = restart && reach(acknowledged_count() + 40);
  done = true;
  for (std::thread& w : writers) w.join();
  ASSERT_TRUE(before);
  ASSERT_TRUE(restart) << restarted;
  EXPECT_TRUE(after) << "no writes after the restart";
  EXPECT_FALSE(failures.empty()) << "the restart met no write";
  std::string answers;
  for (const auto& [what, n] : failures) answers += fmt::format(" {} x {};", n, what);
  EXPECT_TRUE(refusals.empty()) << refusals.size() << " writes answered as refused, as "
                                << refusals.front() << " (all failures:" << answers << ")";
  auto stored = user_->Query(ctx_, "SELECT id FROM " + Q("items"));
  ASSERT_TRUE(stored.ok()) << stored.status().message();
  std::set<int64_t> ids;
  for (const sql::Row& row : stored->rows) ids.insert(sql::AsInt(row[0]));
  size_t lost = 0;
  for (int64_t id : acknowledged) lost += ids.count(id) == 0 ? 1 : 0;
  EXPECT_EQ(lost, 0u) << "of " << acknowledged.size() << " acknowledged writes";
}

INSTANTIATE_TEST_SUITE_P(Servers, RecordWritesUnderARestartTest,
                         ::testing::Values("postgres", "mysql"),
                         [](const auto& info) { return info.param; });

INSTANTIATE_TEST_SUITE_P(Databases, RecordWriteFailureTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
