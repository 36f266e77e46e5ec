// Structure changes of one data source over loopback on SQLite, PostgreSQL and
// MariaDB: many administrators at once, columns whose definition cannot be
// stored, and what a request that never finished leaves for the next start.

#include <atomic>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/sql/sqlite.h"
#include "metastore/link_def_repo.h"
#include "metastore/structure_journal_repo.h"
#include "tables/link_columns.h"
#include "testing/records_fixture.h"
#include "testing/sqlite_file.h"

namespace oxvane::handlers::records_testing {
namespace {

class StructureChangesTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    text_ = type_ == "mysql" ? "VARCHAR(200)" : "TEXT";
    UserExec("CREATE TABLE " + Q("parent") + " (id INTEGER PRIMARY KEY, name " + text_ + ")");
    Created("parent");
    UserExec("CREATE TABLE " + Q("child") + " (id INTEGER PRIMARY KEY, note " + text_ + ")");
    Created("child");
    UserExec("INSERT INTO " + Q("child") + " (id, note) VALUES (1, 'a'), (2, 'b'), (3, 'c')");
    ids_ = Sync();
  }

  void TearDown() override {
    // Junction tables carry no prefix of this test; on the shared MariaDB
    // server they are found by the start of their names.
    if (user_ && type_ == "mysql") {
      const std::string start = tables::JunctionTableName(T("parent"), T("child"), "");
      auto rs = user_->Query(Context::Background(),
                             "SELECT table_name FROM information_schema.tables WHERE "
                             "table_schema = ? AND table_name LIKE ?",
                             {sql::Text(schema_), sql::Text(start + "%")});
      if (rs.ok()) {
        for (const sql::Row& r : rs->rows) {
          created_.push_back("`" + schema_ + "`.`" + sql::AsText(r[0]) + "`");
        }
      }
    }
    RecordsServerTest::TearDown();
  }

  std::string Tables(const std::string& table) { return "/api/v1/tables/" + ids_[table]; }
  Reply Post(const std::string& target, const json::Object& body) {
    return Call("POST", target, json::Write(body), admin_token_);
  }
  std::optional<metastore::MetaColumn> Column(const std::string& id) {
    return Must(metastore::MetaRepo(db_).GetColumn(ctx_, id));
  }
  // The stored column `name` of `table_id`, or "" when there is none.
  std::string ColumnID(const std::string& table_id, const std::string& name) {
    for (const auto& c : Must(metastore::MetaRepo(db_).ListColumnsForTable(ctx_, table_id))) {
      if (c.column_name == name) return c.id;
    }
    return "";
  }
  std::string TableID(const std::string& table_name) {
    for (const auto& t : Must(metastore::MetaRepo(db_).ListTablesForDataSource(ctx_, ds_id_))) {
      if (t.schema_name == schema_ && t.table_name == table_name) return t.id;
    }
    return "";
  }
  int64_t Count(const std::string& sql, const std::string& arg) {
    return sql::AsInt(Must(db_->Query(ctx_, sql, {sql::Text(arg)})).rows.at(0)[0]);
  }
  // The names of the user table's columns, as the database has them.
  std::set<std::string> UserColumns(const std::string& base) {
    auto rs = user_->Query(ctx_, "SELECT * FROM " + Q(base) + " WHERE 1 = 0");
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    return rs.ok() ? std::set<std::string>(rs->columns.begin(), rs->columns.end())
                   : std::set<std::string>{};
  }
  // The data source's stored tables that this test made: the schema is shared
  // with tests running beside it, whose tables come and go with every sync.
  size_t OwnTables() {
    size_t n = 0;
    for (const auto& t : Must(metastore::MetaRepo(db_).ListTablesForDataSource(ctx_, ds_id_))) {
      if (t.table_name.find(T("")) != std::string::npos) ++n;
    }
    return n;
  }
  bool UserTableExists(const std::string& name) {
    return user_->Query(ctx_, "SELECT 1 FROM " + QName(name) + " WHERE 1 = 0").ok();
  }
  std::string text_;
  std::map<std::string, std::string> ids_;
};

// Eight administrators change the structure of one data source at once:
// columns, links columns over new junction tables, auto-number columns,
// tables and synchronisations. Every change that was acknowledged is there
// afterwards under the ID it was answered with, with its definition rows,
// before and after one more synchronisation.
TEST_P(StructureChangesTest, ConcurrentChangesKeepEveryAcknowledgedChange) {
  enum class Kind { kColumn, kLinks, kAutoNumber, kTable, kSync };
  struct Ack {
    Kind kind;
    std::string name;
    std::string id;  // as answered, or as stored right after the answer
  };
  constexpr int kWriters = 8;
  constexpr int kRounds = 2;
  std::mutex mu;
  std::vector<Ack> acks;
  std::vector<std::string> refused;
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int r = 0; r < kRounds; ++r) {
        const std::string suffix = std::to_string(w) + "_" + std::to_string(r);
        const auto kind = static_cast<Kind>((w + r) % 5);
        Ack ack{kind, "", ""};
        Reply reply;
        switch (kind) {
          case Kind::kColumn:
            ack.name = "c_" + suffix;
            reply = Post(Tables("parent") + "/columns", {{"name", ack.name}, {"ui_type", "text"}});
            if (reply.status == 201) ack.id = ColumnID(ids_["parent"], ack.name);
            break;
          case Kind::kLinks:
            ack.name = "l_" + suffix;
            reply = Post(Tables("parent") + "/columns/links", {{"name", ack.name},
                                                               {"target_table_id", ids_["child"]},
                                                               {"reverse_name", "r" + ack.name}});
            if (reply.status == 201) ack.id = std::string(reply.Obj().at("id").get_string());
            break;
          case Kind::kAutoNumber:
            ack.name = "n_" + suffix;
            reply = Post(Tables("child") + "/columns/auto-number", {{"name", ack.name}});
            if (reply.status == 201) ack.id = std::string(reply.Obj().at("id").get_string());
            break;
          case Kind::kTable:
            ack.name = T("t_" + suffix);
            reply =
                Post("/api/v1/datasources/" + ds_id_ + "/tables",
                     {{"schema_name", schema_},
                      {"table_name", ack.name},
                      {"columns", json::Array{json::Object{{"name", "x"}, {"ui_type", "text"}}}}});
            if (reply.status == 201) ack.id = TableID(ack.name);
            break;
          case Kind::kSync:
            reply = Post("/api/v1/datasources/" + ds_id_ + "/sync", {});
            break;
        }
        std::lock_guard lock(mu);
        if (kind == Kind::kTable) Created("t_" + suffix);
        if (reply.status / 100 != 2) {
          refused.push_back(std::to_string(reply.status) + " " + reply.raw.body);
        } else if (kind != Kind::kSync) {
          acks.push_back(std::move(ack));
        }
      }
    });
  }
  for (std::thread& t : writers) t.join();
  // Nothing has to be refused: the changes wait for their turn.
  EXPECT_THAT(refused, ::testing::IsEmpty());

  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    for (const Ack& a : acks) {
      SCOPED_TRACE(a.name);
      ASSERT_FALSE(a.id.empty()) << "not stored right after it was acknowledged";
      switch (a.kind) {
        case Kind::kColumn: {
          auto c = Column(a.id);
          ASSERT_TRUE(c.has_value());
          EXPECT_EQ(c->column_name, a.name);
          EXPECT_EQ(c->field_kind, metastore::FieldKind::kPhysical);
          break;
        }
        case Kind::kLinks: {
          auto c = Column(a.id);
          ASSERT_TRUE(c.has_value());
          EXPECT_EQ(c->field_kind, metastore::FieldKind::kLinks);
          metastore::LinkDef def;
          for (auto& d : Must(metastore::LinkDefRepo(db_).ListForTable(ctx_, ids_["parent"]))) {
            if (d.meta_column_a_id == a.id) def = d;
          }
          ASSERT_FALSE(def.id.empty()) << "no link definition";
          auto junction = Must(metastore::MetaRepo(db_).GetTable(ctx_, def.junction_meta_table_id));
          ASSERT_TRUE(junction.has_value()) << "the junction table lost its catalogue entry";
          EXPECT_TRUE(UserTableExists(junction->table_name));
          EXPECT_TRUE(Column(def.meta_column_b_id).has_value());
          break;
        }
        case Kind::kAutoNumber: {
          auto c = Column(a.id);
          ASSERT_TRUE(c.has_value());
          EXPECT_EQ(c->field_kind, metastore::FieldKind::kAutoNumber);
          EXPECT_EQ(Count("SELECT count(*) FROM auto_number_defs WHERE meta_column_id = ?", a.id),
                    1);
          break;
        }
        case Kind::kTable: {
          Reply table = Get("/api/v1/tables/" + a.id);
          EXPECT_EQ(table.status, 200) << table.raw.body;
          EXPECT_EQ(Printed(table.Obj(), "table_name"), a.name);
          EXPECT_EQ(Printed(table.Obj(), "pk_origin"), "created_by_tool");
          break;
        }
        case Kind::kSync:
          break;
      }
    }
  };
  check("after the writers");
  Sync();
  check("after one more synchronisation");

  // Each auto-number column numbers a new record.
  Reply record = Post(Tables("child") + "/records", {{"id", 100}});
  ASSERT_EQ(record.status, 201) << record.raw.body;
  for (const Ack& a : acks) {
    if (a.kind != Kind::kAutoNumber) continue;
    EXPECT_TRUE(record.Obj().at(a.name).is_int64()) << a.name << ": " << record.raw.body;
  }
}

// A column whose definition cannot be stored, or a junction table whose links
// columns cannot, is dropped again from the user's table: the request leaves
// nothing behind, and the same request succeeds once the store works.
TEST_P(StructureChangesTest, ChangesWhoseDefinitionCannotBeStoredAreUndone) {
  struct Case {
    std::string name;
    std::string sabotage;  // a trigger that refuses the definition's write
    std::string route;
    json::Object body;
  };
  const std::string refuse = " BEGIN SELECT RAISE(ABORT, 'the store refuses this'); END";
  const std::vector<Case> cases = {
      {"auto-number column",
       "BEFORE INSERT ON auto_number_defs",
       Tables("child") + "/columns/auto-number",
       {{"name", "seq"}}},
      {"foreign-key column",
       "BEFORE UPDATE OF fk_origin ON meta_columns",
       Tables("child") + "/columns/foreign-key",
       {{"name", "parent_id"},
        {"target_table_id", ids_["parent"]},
        {"target_column_id", ColumnID(ids_["parent"], "id")}}},
      {"links column",
       "BEFORE INSERT ON link_defs",
       Tables("parent") + "/columns/links",
       {{"name", "kids"}, {"target_table_id", ids_["child"]}, {"reverse_name", "parents"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::set<std::string> parent_before = UserColumns("parent");
    const std::set<std::string> child_before = UserColumns("child");
    const size_t tables_before = OwnTables();
    ASSERT_EQ(MetaDb("CREATE TRIGGER refuse " + c.sabotage + refuse), "");
    Reply refused = Post(c.route, c.body);
    EXPECT_EQ(refused.status / 100, 5) << refused.raw.body;
    EXPECT_EQ(UserColumns("parent"), parent_before);
    EXPECT_EQ(UserColumns("child"), child_before);
    EXPECT_EQ(OwnTables(), tables_before);
    EXPECT_EQ(Count("SELECT count(*) FROM structure_journal WHERE data_source_id = ?", ds_id_), 0);
    ASSERT_EQ(MetaDb("DROP TRIGGER refuse"), "");
    Reply again = Post(c.route, c.body);
    EXPECT_EQ(again.status, 201) << again.raw.body;
  }
}

// What a request that died half-way leaves (its journal entry and its DDL,
// nothing after) is finished or undone at the next start, or by the next
// synchronisation of the data source: tables and columns that only make sense
// with their definitions are dropped, the others get their metadata.
TEST_P(StructureChangesTest, UnfinishedChangesAreRecoveredAtStartOrSync) {
  for (const bool by_restart : {true, false}) {
    SCOPED_TRACE(by_restart ? "at the next start" : "by the next sync");
    const std::string n = by_restart ? "1" : "2";
    metastore::StructureJournalRepo journal(db_);
    auto step = [&](std::string_view kind, std::string table, std::optional<std::string> column) {
      OX_EXPECT_OK(journal.Add(ctx_, {.id = NewUUID(),
                                      .data_source_id = ds_id_,
                                      .kind = std::string(kind),
                                      .schema_name = schema_,
                                      .table_name = std::move(table),
                                      .column_name = std::move(column),
                                      .created_at = NowText()}));
    };
    // An auto-number column that a synchronisation already listed, without
    // its counter.
    UserExec("ALTER TABLE " + Q("child") + " ADD COLUMN seq" + n + " INTEGER");
    Sync();
    step(metastore::kStepUndoColumn, T("child"), "seq" + n);
    // A junction table whose links columns never came.
    const std::string junction = T("junction" + n);
    UserExec("CREATE TABLE " + QName(junction) + " (id INTEGER PRIMARY KEY)");
    Created("junction" + n);
    step(metastore::kStepUndoTable, junction, std::nullopt);
    // A plain column the catalogue never heard of.
    UserExec("ALTER TABLE " + Q("parent") + " ADD COLUMN plain" + n + " INTEGER");
    step(metastore::kStepRefresh, T("parent"), "plain" + n);
    // A created table before its metadata.
    const std::string made = T("made" + n);
    UserExec("CREATE TABLE " + QName(made) + " (id " + text_ + " PRIMARY KEY)");
    Created("made" + n);
    step(metastore::kStepKeepTable, made, std::nullopt);
    // Changes complete but for the removal of their journal entry: their
    // definitions are stored, and what uses them stays.
    Reply links = Post(Tables("parent") + "/columns/links", {{"name", "kids" + n},
                                                             {"target_table_id", ids_["child"]},
                                                             {"reverse_name", "parents" + n}});
    ASSERT_EQ(links.status, 201) << links.raw.body;
    std::string used_junction;
    for (auto& d : Must(metastore::LinkDefRepo(db_).ListForTable(ctx_, ids_["parent"]))) {
      if (d.meta_column_a_id == links.Obj().at("id").get_string()) {
        used_junction =
            Must(metastore::MetaRepo(db_).GetTable(ctx_, d.junction_meta_table_id))->table_name;
      }
    }
    ASSERT_FALSE(used_junction.empty());
    step(metastore::kStepUndoTable, used_junction, std::nullopt);
    ASSERT_EQ(Post(Tables("child") + "/columns/auto-number", {{"name", "number" + n}}).status, 201);
    step(metastore::kStepUndoColumn, T("child"), "number" + n);

    if (by_restart) {
      Restart();
    } else {
      Reply sync = Post("/api/v1/datasources/" + ds_id_ + "/sync", {});
      ASSERT_EQ(sync.status, 200) << sync.raw.body;
    }
    EXPECT_FALSE(UserTableExists(junction));
    EXPECT_EQ(TableID(junction), "");
    EXPECT_FALSE(UserColumns("child").contains("seq" + n));
    EXPECT_EQ(ColumnID(ids_["child"], "seq" + n), "");
    EXPECT_TRUE(UserColumns("parent").contains("plain" + n));
    EXPECT_NE(ColumnID(ids_["parent"], "plain" + n), "");
    ASSERT_NE(TableID(made), "");
    EXPECT_EQ(Must(metastore::MetaRepo(db_).GetTable(ctx_, TableID(made)))->pk_origin,
              "created_by_tool");
    EXPECT_TRUE(UserTableExists(used_junction));
    EXPECT_NE(TableID(used_junction), "");
    EXPECT_TRUE(UserColumns("child").contains("number" + n));
    EXPECT_EQ(Column(ColumnID(ids_["child"], "number" + n))->field_kind,
              metastore::FieldKind::kAutoNumber);
    EXPECT_EQ(Count("SELECT count(*) FROM structure_journal WHERE data_source_id = ?", ds_id_), 0);
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, StructureChangesTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing

namespace oxvane::handlers::records_testing {
namespace {

using AutoNumberUnderWritesTest = StructureChangesTest;

// Adding auto-number columns to an SQLite table that is written all the
// while: each one waits for the write lock instead of failing with "database
// is locked", and numbers the rows it finds.
TEST_P(AutoNumberUnderWritesTest, AutoNumberColumnsAreAddedWhileRowsAreWritten) {
  UserExec(
      "WITH RECURSIVE n(i) AS (SELECT 10 UNION ALL SELECT i + 1 FROM n WHERE i < 2000) "
      "INSERT INTO " +
      Q("child") + " (id, note) SELECT i, 'x' FROM n");
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    for (int id = 100000; !stop; ++id) {
      auto r =
          user_->Exec(Context::Background(),
                      "INSERT INTO " + Q("child") + " (id, note) VALUES (?, 'w')", {int64_t{id}});
      if (r.ok()) ++written;
    }
  });
  std::vector<std::string> answers;
  for (int i = 0; i < 8; ++i) {
    Reply r = Post(Tables("child") + "/columns/auto-number", {{"name", "seq" + std::to_string(i)}});
    if (r.status != 201) answers.push_back(std::to_string(r.status) + " " + r.raw.body);
  }
  stop = true;
  writer.join();
  EXPECT_THAT(answers, ::testing::IsEmpty());
  EXPECT_GT(written.load(), 0);
  // The rows present when a column came are numbered without gaps.
  auto numbered = user_->Query(ctx_, "SELECT count(seq0), max(seq0) FROM " + Q("child"));
  ASSERT_TRUE(numbered.ok()) << numbered.status().message();
  EXPECT_EQ(numbered->rows[0][0], numbered->rows[0][1]);
  EXPECT_GE(sql::AsInt(numbered->rows[0][0]), 1994);
}

INSTANTIATE_TEST_SUITE_P(Databases, AutoNumberUnderWritesTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
