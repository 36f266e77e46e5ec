/*
 * These tests call the data-source endpoints directly as handler methods and compare the JSON
 * answer with what the metadata store and the user database then hold. Most of them follow one
 * path: open a SQLite user file and fill it, register it as a data source, synchronise, then read
 * the stored catalogue back by "schema.table" name. Sync has to come before the catalogue checks,
 * because registering alone stores no tables. The parameterised suites at the end cover table
 * creation, first against SQLite alone and then against each supported kind of test database,
 * where the databases disagree about names differing only in case.
 */
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "datasource/sync.h"
#include "lib/crypto/secret.h"
#include "lib/http/testing.h"
#include "lib/sql/sqlite.h"
#include "testing/datasource_handlers_fixture.h"
#include "testing/user_db_fixture.h"

namespace oxvane::handlers::datasource_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

namespace fs = std::filesystem;

// Each body breaks one rule, so the answer shows which check fired. A port sent as the string
// "5432" is well-formed JSON but of the wrong type, and it gets the same invalid_body answer as an
// empty body. Types are matched by exact text: "Postgres" and "SQLite" are refused although
// "postgres" and "sqlite" are valid.
TEST_F(DataSourceTest, CreateRefusesBadBodies) {
  struct Case {
    std::string body;
    int status;
    std::string code;
    std::string message;
  } cases[] = {
      {"", 400, "invalid_body", "request body is not valid JSON"},
      {R"({"name":"x","port":"5432"})", 400, "invalid_body", "request body is not valid JSON"},
      {R"({"db_type":"sqlite","file_path":"/tmp/x.db"})", 400, "missing_field", "name is required"},
      {R"({"name":"x","db_type":"Postgres"})", 400, "unsupported_db_type",
       "db_type must be one of: postgres, mysql, mariadb, sqlite"},
      {R"({"name":"x","db_type":"SQLite","file_path":"a.db"})", 400, "unsupported_db_type",
       "db_type must be one of: postgres, mysql, mariadb, sqlite"},
      {R"({"name":"x","db_type":"sqlite"})", 400, "missing_field",
       "file_path is required for db_type \"sqlite\""},
      {R"({"name":"x","db_type":"mysql","host":"h","database":"d"})", 400, "missing_field",
       "host, database and username are required"},
  };
  for (const Case& c : cases) {
    Answer a = Do(&DataSourceHandler::Create, "POST", "/datasources", c.body);
    EXPECT_EQ(a.status, c.status) << c.body;
    EXPECT_EQ(a.ErrorCode(), c.code) << c.body;
    EXPECT_EQ(a.ErrorMessage(), c.message) << c.body;
  }
  // Checked once after the loop: a single refused body that still stored a record would make this
  // count non-zero.
  EXPECT_EQ(Count("data_sources"), 0);
}

// The host need not be reachable, because Create only stores the record. That is why the status is
// "pending" and the introspection time is null.
TEST_F(DataSourceTest, CreateStoresAPendingRecordWithASealedPassword) {
  json::Object b;
  b["name"] = "Warehouse";
  b["db_type"] = "postgres";
  b["host"] = "db.invalid";
  b["port"] = 5432;
  b["database"] = "wh";
  b["username"] = "app";
  b["password"] = "s3cret";
  Answer a = Do(&DataSourceHandler::Create, "POST", "/datasources", json::Write(b));
  ASSERT_EQ(a.status, 201) << a.raw;
  EXPECT_EQ(a.Text("status"), "pending");
  EXPECT_TRUE(a.body.get_object().at("last_introspected_at").is_null());
  // Searching the raw text covers the whole answer, so the password cannot slip out under an
  // unexpected key. The next check also rules out any key containing the word "password", such as
  // one carrying the encrypted text.
  EXPECT_EQ(a.raw.find("s3cret"), std::string::npos);
  EXPECT_EQ(a.raw.find("password"), std::string::npos);
  auto stored = *metastore::Must(ds_repo_->Get(ctx_, a.Text("id")));
  EXPECT_NE(stored.encrypted_password, "s3cret");
  // Being different from the plain text is not enough: the stored value must also decrypt under
  // the instance key, or later connections could not use it.
  EXPECT_EQ(metastore::Must(crypto::DecryptSecret(key_, stored.encrypted_password)), "s3cret");
}

// With the fallback key in use, a record carrying a password is refused, while the same record
// without one is accepted because there is nothing to encrypt. Erasing just that one field between
// the two calls shows that the password alone decides.
TEST_F(DataSourceTest, FallbackKeyRefusesOnlyRealSecrets) {
  MakeHandler(/*fallback_key=*/true);
  json::Object b = PostgresBody();
  b["password"] = "pw";
  Answer refused = Do(&DataSourceHandler::Create, "POST", "/datasources", json::Write(b));
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.ErrorCode(), "insecure_encryption_key");
  EXPECT_EQ(Count("data_sources"), 0);
  b.erase("password");
  EXPECT_EQ(Do(&DataSourceHandler::Create, "POST", "/datasources", json::Write(b)).status, 201);
}

// The protected files must be recognised however the path is spelled: directly, as a -wal or -shm
// companion, through "sub/..", or through a symbolic link. A plain text comparison of paths would
// let the last two through.
TEST_F(DataSourceTest, SQLiteSourceMayNotNameTheSystemsOwnFiles) {
  fs::create_directory(dir_.File("sub"));
  fs::create_symlink(dir_.File("meta.db"), dir_.File("alias.db"));
  for (std::string path : {dir_.File("meta.db"), dir_.File("meta.db-wal"), dir_.File("meta.db-shm"),
                           dir_.File("sub/../meta.db"), dir_.File("alias.db"), dir_.File(".env")}) {
    Answer a =
        Do(&DataSourceHandler::Create, "POST", "/datasources", json::Write(SQLiteBody("x", path)));
    EXPECT_EQ(a.status, 400) << path;
    EXPECT_EQ(a.ErrorCode(), "invalid_field") << path;
  }
  EXPECT_EQ(Count("data_sources"), 0);
  // A neighbour in the same directory is accepted, so the refusal depends on the file and not on
  // its directory.
  EXPECT_FALSE(Register(SQLiteBody("ok", dir_.File("user.db"))).empty());
}

// The same record is listed once as administrator and once as viewer. The administrator's real
// host and port prove that the viewer's blanks come from the role and not from the stored data.
TEST_F(DataSourceTest, ViewersSeeDataSourcesWithoutConnectionDetails) {
  json::Object b = PostgresBody();
  b["port"] = 5433;
  b["ssl_mode"] = "require";
  Register(b);
  Answer admin = Do(&DataSourceHandler::List, "GET", "/datasources");
  Answer viewer = Do(&DataSourceHandler::List, "GET", "/datasources", "", {}, &viewer_);
  ASSERT_EQ(admin.List("datasources").size(), 1u);
  ASSERT_EQ(viewer.List("datasources").size(), 1u);
  const auto& a = admin.List("datasources")[0].get_object();
  const auto& v = viewer.List("datasources")[0].get_object();
  EXPECT_EQ(a.at("host"), "h");
  EXPECT_EQ(a.at("port"), 5433);
  // The keys stay present with empty values; at() would throw if a key were left out, so clients
  // can rely on the same shape for both roles.
  for (const char* k : {"host", "database", "username", "file_path"}) EXPECT_EQ(v.at(k), "") << k;
  EXPECT_EQ(v.at("port"), 0);
  EXPECT_EQ(v.at("ssl_mode"), "require");
  EXPECT_EQ(v.at("status"), "pending");
  EXPECT_TRUE(v.at("last_introspected_at").is_null());
}

// A user database with the awkward parts of a catalogue.
void BuildFixture(sql::Db& db) {
  // Each statement aims at one trap: a primary key declared in another order than its columns, a
  // two-column foreign key, one without a target column, one whose table name differs in case, an
  // index on an expression, names with quotes, spaces and non-ASCII letters, and a view that must
  // not count as a table. "sqlitex" only resembles SQLite's reserved "sqlite_" prefix; in an
  // unescaped LIKE pattern the underscore matches any character and would hide this table.
  Status st = db.ExecScript(Context::Background(), R"(
    CREATE TABLE parent (a INTEGER, b TEXT, code TEXT UNIQUE, PRIMARY KEY (b, a));
    CREATE TABLE child (id INTEGER PRIMARY KEY, pa INTEGER, pb TEXT, loose INTEGER,
      up INTEGER REFERENCES child (id), other INTEGER REFERENCES Parent (a),
      FOREIGN KEY (pb, pa) REFERENCES parent (b, a),
      FOREIGN KEY (loose) REFERENCES parent);
    CREATE INDEX child_expr ON child (lower(pb));
    CREATE INDEX child_pa ON child (pa, pb);
    CREATE TABLE sqlitex (x);
    CREATE TABLE "qu""o ? tä" ("c ""1""" VARCHAR(10) NOT NULL DEFAULT 'x', n NUMERIC, f BOOLEAN,
      d DATE, ts DATETIME, j JSON, blob BLOB, r REAL);
    CREATE VIEW v AS SELECT * FROM parent;
  )");
  // A fatal assertion leaves only this helper, so the calling test runs on after a failure here.
  ASSERT_TRUE(st.ok()) << st.message();
}

TEST_F(DataSourceTest, SyncStoresTheSQLiteCatalogue) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  BuildFixture(*user);
  std::string id = Register(SQLiteBody("u", path));
  Answer a = SyncNow(id);
  ASSERT_EQ(a.status, 200) << a.raw;
  // The four are parent, child, sqlitex and the quoted name; the view v is left out.
  EXPECT_EQ(a.body.get_object().at("tables_synced"), 4);
  // In order: parent, child, sqlitex and the quoted table, 18 in all. The view's columns add
  // nothing.
  EXPECT_EQ(a.body.get_object().at("columns_synced"), 3 + 6 + 1 + 8);
  // The automatic ones belong to parent: its two-column primary key and the UNIQUE on code.
  // child.id is an INTEGER PRIMARY KEY, which SQLite keeps as the row id without an index, and
  // child_expr is not counted.
  EXPECT_EQ(a.body.get_object().at("indexes_synced"), 3);  // 2 automatic + child_pa

  Stored s = Catalogue(id);
  ASSERT_TRUE(s.tables.count("main.sqlitex"));
  ASSERT_TRUE(s.tables.count("main.qu\"o ? tä"));
  const auto& child = s.columns["main.child"];
  EXPECT_TRUE(child.at("id").is_primary_key);
  // The two-column key is no key of either column alone.
  for (const char* c : {"pa", "pb"}) {
    EXPECT_FALSE(child.at(c).is_foreign_key) << c;
    EXPECT_EQ(child.at(c).fk_target_table_id, std::nullopt) << c;
    EXPECT_EQ(child.at(c).fk_target_column, std::nullopt) << c;
  }
  EXPECT_TRUE(child.at("up").is_foreign_key);
  EXPECT_EQ(child.at("up").fk_target_column, "id");
  // A table that refers to itself must resolve to its own stored id, even on the first sync, when
  // that id is new.
  EXPECT_EQ(child.at("up").fk_target_table_id, s.tables["main.child"].id);
  EXPECT_FALSE(child.at("loose").is_foreign_key);  // no named target column
  // Exact-text lookup: "Parent" is not the table's declared name.
  EXPECT_TRUE(child.at("other").is_foreign_key);
  EXPECT_EQ(child.at("other").fk_target_table_id, std::nullopt);
  // The target column is kept even when the table could not be resolved, so a foreign key may have
  // a column name and no table id.
  EXPECT_EQ(child.at("other").fk_target_column, "a");
  EXPECT_EQ(child.at("pa").field_kind.text(), "physical");
  EXPECT_EQ(child.at("pa").display_format, "plain");
  const auto& odd = s.columns["main.qu\"o ? tä"];
  EXPECT_EQ(odd.at("c \"1\"").db_data_type, "VARCHAR(10)");
  // The default is stored as SQL text, quotes included, and not as the bare value x.
  EXPECT_EQ(odd.at("c \"1\"").default_value, "'x'");
  EXPECT_FALSE(odd.at("c \"1\"").is_nullable);
  // Positions count from 1, so the last of the eight columns has position 8.
  EXPECT_EQ(odd.at("c \"1\"").ordinal_position, 1);
  EXPECT_EQ(odd.at("r").ordinal_position, 8);
  // child_expr exists in the database but must not appear here: lower(pb) is an expression, so
  // there is no plain column name to list for it.
  std::vector<std::string> child_ix;
  for (const auto& ix : s.indexes["main.child"]) child_ix.push_back(ix.index_name);
  EXPECT_THAT(child_ix, ElementsAre("child_pa"));
  // The order is that of the CREATE INDEX statement, (pa, pb), and not that of the foreign key,
  // (pb, pa). Order matters in an index.
  EXPECT_THAT(s.indexes["main.child"][0].column_names, ElementsAre("pa", "pb"));
  // A key found by synchronising is "existing"; tables made through CreateTable are marked
  // "created_by_tool", as the retry test below checks.
  EXPECT_EQ(s.tables["main.parent"].pk_origin, "existing");
  auto ds = *metastore::Must(ds_repo_->Get(ctx_, id));
  EXPECT_EQ(ds.status, "ready");
  EXPECT_TRUE(ds.last_introspected_at.has_value());
}

// A second sync must merge by name instead of rebuilding. Display names, permissions and links
// hang on the stored ids, so new ids for unchanged tables would cut them loose.
TEST_F(DataSourceTest, ResyncAfterAlterKeepsIDsAndSettings) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  BuildFixture(*user);
  std::string id = Register(SQLiteBody("u", path));
  ASSERT_EQ(SyncNow(id).status, 200);
  Stored before = Catalogue(id);
  const std::string pa_id = before.columns["main.child"]["pa"].id;
  // This is a setting made in the metadata store alone. The user database knows nothing of it, so
  // a sync that overwrote the column row would lose it.
  OX_ASSERT_OK(meta_->SetColumnDisplayName(ctx_, pa_id, "Parent A"));

  // One existing table gains a column, one table disappears and one is new, so a single resync has
  // to update, remove and insert.
  OX_ASSERT_OK(user->ExecScript(ctx_,
                                "ALTER TABLE child ADD COLUMN extra TEXT;"
                                "DROP TABLE sqlitex; CREATE TABLE fresh (y)"));
  Answer a = SyncNow(id);
  ASSERT_EQ(a.status, 200) << a.raw;
  Stored after = Catalogue(id);
  EXPECT_EQ(after.tables["main.child"].id, before.tables["main.child"].id);
  EXPECT_EQ(after.tables["main.parent"].id, before.tables["main.parent"].id);
  EXPECT_EQ(after.columns["main.child"]["pa"].id, pa_id);
  EXPECT_EQ(after.columns["main.child"]["pa"].display_name, "Parent A");
  // The resolved reference must still point at the old id of child, which also shows that the
  // table kept its row.
  EXPECT_EQ(after.columns["main.child"]["up"].fk_target_table_id, before.tables["main.child"].id);
  EXPECT_TRUE(after.columns["main.child"].count("extra"));
  EXPECT_FALSE(after.tables.count("main.sqlitex"));
  EXPECT_TRUE(after.tables.count("main.fresh"));
}

TEST_F(DataSourceTest, SyncFailures) {
  EXPECT_EQ(SyncNow("nope").ErrorCode(), "not_found");
  std::string id = Register(SQLiteBody("u", dir_.File("user.db")));
  // SQLite needs no password, yet a stored text that cannot be decrypted still stops the sync. The
  // "decrypt password: " prefix checked below ties the failure to this step and not to opening the
  // file.
  Exec("UPDATE data_sources SET encrypted_password = 'garbage' WHERE id = ?", {sql::Text(id)});
  Answer a = SyncNow(id);
  EXPECT_EQ(a.status, 502);
  EXPECT_EQ(a.ErrorCode(), "connection_failed");
  EXPECT_THAT(a.ErrorMessage(), StartsWith("decrypt password: "));
  EXPECT_EQ(Count("meta_tables"), 0);
}

// A database that opens and holds no tables is a valid result, not a failure: the sync answers
// with 0 tables and clears what was stored before.
TEST_F(DataSourceTest, EmptyDatabaseSyncRemovesStoredTables) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  OX_ASSERT_OK(user->ExecScript(ctx_, "CREATE TABLE t (x)"));
  std::string id = Register(SQLiteBody("u", path));
  ASSERT_EQ(SyncNow(id).status, 200);
  EXPECT_EQ(Count("meta_tables"), 1);
  OX_ASSERT_OK(user->ExecScript(ctx_, "DROP TABLE t"));
  Answer a = SyncNow(id);
  EXPECT_EQ(a.body.get_object().at("tables_synced"), 0);
  EXPECT_EQ(Count("meta_tables"), 0);
}

// Two separate rules hide tables from the viewer: j because it is a junction table, b because of a
// "none" permission. Table a has no permission row and stays visible, so a missing row does not
// deny access.
TEST_F(DataSourceTest, ListTablesHidesJunctionAndDeniedTablesFromViewers) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  OX_ASSERT_OK(
      user->ExecScript(ctx_, "CREATE TABLE a (id); CREATE TABLE b (id); CREATE TABLE j (x)"));
  std::string id = Register(SQLiteBody("u", path));
  ASSERT_EQ(SyncNow(id).status, 200);
  Stored s = Catalogue(id);
  // Both ends of the link are table a; only the junction id matters here, as it is what turns j
  // into a junction table.
  OX_ASSERT_OK(
      links_->Create(ctx_, metastore::LinkDef{.id = NewUUID(),
                                              .meta_table_a_id = s.tables["main.a"].id,
                                              .meta_table_b_id = s.tables["main.a"].id,
                                              .junction_meta_table_id = s.tables["main.j"].id}));
  OX_ASSERT_OK(perms_->Set(ctx_, NewUUID(), viewer_.id, s.tables["main.b"].id, "none", NowText()));

  auto names = [](const Answer& a) {
    std::vector<std::string> out;
    for (const auto& t : a.List("tables")) {
      out.emplace_back(t.get_object().at("table_name").get_string());
    }
    return out;
  };
  std::string target = "/datasources/" + id + "/tables";
  Answer admin = Do(&DataSourceHandler::ListTables, "GET", target, "", {{"id", id}});
  Answer viewer = Do(&DataSourceHandler::ListTables, "GET", target, "", {{"id", id}}, &viewer_);
  EXPECT_THAT(names(admin), ElementsAre("a", "b", "j"));
  // Index 2 is j, which relies on the order a, b, j checked just above.
  EXPECT_TRUE(admin.List("tables")[2].get_object().at("is_junction").get_bool());
  EXPECT_EQ(admin.List("tables")[0].get_object().at("column_count"), 1);
  EXPECT_THAT(names(viewer), ElementsAre("a"));
  EXPECT_EQ(Do(&DataSourceHandler::ListTables, "GET", "/datasources/x/tables", "", {{"id", "x"}})
                .ErrorCode(),
            "not_found");
}

TEST_F(DataSourceTest, DeleteRemovesRecordAndCatalogueButKeepsTheFile) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  OX_ASSERT_OK(user->ExecScript(ctx_, "CREATE TABLE t (x)"));
  std::string id = Register(SQLiteBody("u", path));
  ASSERT_EQ(SyncNow(id).status, 200);
  // The id is handed over as a path parameter as well as in the URL, since no router runs here to
  // extract it.
  auto del = [&](const std::string& target_id) {
    return Do(&DataSourceHandler::Delete, "DELETE", "/datasources/" + target_id, "",
              {{"id", target_id}});
  };
  EXPECT_EQ(del("unknown").status, 404);
  Answer a = del(id);
  ASSERT_EQ(a.status, 200) << a.raw;
  EXPECT_EQ(a.Text("status"), "ok");
  EXPECT_EQ(Count("data_sources"), 0);
  EXPECT_EQ(Count("meta_tables"), 0);
  EXPECT_EQ(Count("meta_columns"), 0);
  // Deleting a data source forgets the connection and its catalogue; the user's file must survive.
  EXPECT_TRUE(fs::exists(path));
}

TEST_F(DataSourceTest, DeleteLeftHalfDoneIsFinishedByTheNextDelete) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  OX_ASSERT_OK(user->ExecScript(ctx_, "CREATE TABLE t (x)"));
  std::string id = Register(SQLiteBody("u", path));
  ASSERT_EQ(SyncNow(id).status, 200);
  // The record's removal fails; the catalogue is already gone.
  Exec("CREATE TRIGGER keep BEFORE DELETE ON data_sources BEGIN SELECT RAISE(ABORT, 'kept'); END");
  // The path is just "/x": the handler takes the id from the path parameters, not from the URL
  // text.
  Answer failed = Do(&DataSourceHandler::Delete, "DELETE", "/x", "", {{"id", id}});
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.ErrorCode(), "delete_failed");
  // Zero tables while the record still exists proves the order of the two steps. The reverse order
  // could leave a catalogue whose record is gone, which no later delete by id would find.
  EXPECT_EQ(Count("meta_tables"), 0);
  Exec("DROP TRIGGER keep");
  // The repeated delete finds no catalogue left and must treat that as success, or the record
  // could never be removed.
  EXPECT_EQ(Do(&DataSourceHandler::Delete, "DELETE", "/x", "", {{"id", id}}).status, 200);
  EXPECT_EQ(Count("data_sources"), 0);
}

// Columns ok and n are both declared INTEGER, so their declared types cannot tell a boolean from a
// number. The requested types are therefore applied after the sync, which has to come first
// because the fix-up works on its result.
TEST_F(DataSourceTest, FixUpRestoresRequestedUITypes) {
  std::string path = dir_.File("user.db");
  auto user = OpenUserDb(path);
  OX_ASSERT_OK(user->ExecScript(ctx_, "CREATE TABLE t (name TEXT, ok INTEGER, n INTEGER)"));
  std::string id = Register(SQLiteBody("u", path));
  auto ds = *metastore::Must(ds_repo_->Get(ctx_, id));
  auto pool = OpenUserDb(path);
  // The turn is taken before the resync and passed to it; Resync needs a turn that has begun.
  datasource::StructureTurn turn = metastore::Must(structure_->Begin(ctx_, ds, pool));
  datasource::SyncResult sync = metastore::Must(structure_->Resync(ctx_, turn));
  OX_ASSERT_OK(datasource::FixUpJustCreatedColumnUITypes(ctx_, *meta_, sync, "main", "t",
                                                         {{"name", schema::UIType::kText},
                                                          {"ok", schema::UIType::kBoolean},
                                                          {"n", schema::UIType::kNumber}}));
  // A table that the sync did not find is not an error. The kUUID asked for here must not reach
  // the name column of t, which is still text below.
  OX_ASSERT_OK(datasource::FixUpJustCreatedColumnUITypes(ctx_, *meta_, sync, "main", "absent",
                                                         {{"name", schema::UIType::kUUID}}));
  Stored s = Catalogue(id);
  EXPECT_EQ(s.columns["main.t"]["name"].ui_type.text(), "text");
  EXPECT_EQ(s.columns["main.t"]["ok"].ui_type.text(), "boolean");
  EXPECT_EQ(s.columns["main.t"]["n"].ui_type.text(), "number");
}

// POST /datasources/{id}/tables: the checks of the request on SQLite, and
// names differing in case on every kind of user database.
class TableCreationChecksTest : public UserDbTest {};

// The request is checked in full before any DDL runs. Duplicate names are refused even when their
// ui_type differs, and unknown types get a 400 as well.
TEST_P(TableCreationChecksTest, TableCreationChecksBeforeTouchingTheDatabase) {
  const std::string name = Name("t");
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {"", 400, "invalid_body", "request body is not valid JSON"},
      {R"({"table_name":5})", 400, "invalid_body", "request body is not valid JSON"},
      {R"({"table_name":"x","columns":[{"name":1}]})", 400, "invalid_body",
       "request body is not valid JSON"},
      {R"({"columns":[]})", 400, "missing_field", "table_name is required"},
      {R"({"table_name":"x","columns":[{"name":"","ui_type":"text"}]})", 400, "invalid_field",
       "column name must not be empty"},
      {R"({"table_name":"x","columns":[{"name":"a","ui_type":"text"},{"name":"a","ui_type":"json"}]})",
       400, "invalid_field", "duplicate column name: \"a\""},
      {R"({"table_name":"x","columns":[{"name":"n","ui_type":"auto_number"}]})", 400,
       "invalid_field", "unknown ui_type: \"auto_number\""},
      {R"({"table_name":"x","columns":[{"name":"n","ui_type":"rating"}]})", 400, "invalid_field",
       "unknown ui_type: \"rating\""},
      // The reserved key name is the caller's mistake: 400.
      {R"({"table_name":"x","columns":[{"name":"id","ui_type":"text"}]})", 400, "invalid_field",
       "column name \"id\" is reserved for the primary key"},
  };
  for (const Case& c : cases) {
    ExpectError(CreateTableCall(ds_id_, c.body), c.status, c.code, c.message, false);
  }
  // The refused requests must leave neither an audit entry nor a stored table.
  EXPECT_EQ(Count("audit_log"), 0);
  EXPECT_EQ(Count("meta_tables"), 0);

  // Title and title pass the check; SQLite itself compares names without
  // regard to case and refuses them.
  Answer both = CreateTableCall(
      ds_id_,
      R"({"table_name":")" + name +
          R"(","columns":[{"name":"Title","ui_type":"text"},{"name":"title","ui_type":"text"}]})");
  // The 502 and SQLite's own wording show that the request passed the handler's exact comparison
  // and failed in the database.
  ExpectError(both, 502, "create_table_failed", "duplicate column name: title", false);
  // This reuses the table name of the refused request, so success also shows that the failed
  // attempt left no table behind.
  Answer one = CreateTableCall(
      ds_id_, R"({"table_name":")" + name + R"(","columns":[{"name":"Title","ui_type":"text"}]})");
  ASSERT_EQ(one.status, 201) << one.raw;
  // The comparison is byte for byte: key order, the closing newline, and "main" filled in although
  // the request named no schema.
  EXPECT_EQ(one.raw, R"({"schema_name":"main","table_name":")" + name + "\"}\n");
  // Leaving out "columns" is allowed and gives a table with just the id key.
  const std::string bare = Name("bare");
  ASSERT_EQ(CreateTableCall(ds_id_, R"({"table_name":")" + bare + R"("})").status, 201);
  auto cols = ColumnsOf(TableNamed(ds_id_, "main", bare).id);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_TRUE(cols["id"].is_primary_key);

  // An existing table: the name is taken, nothing is audited or recorded.
  const int64_t audited = Count("audit_log");
  // The journal must be empty afterwards, because a step left there for a refused creation could
  // later mark a table as made here when it was not.
  Answer again = CreateTableCall(ds_id_, R"({"table_name":")" + bare + R"("})");
  ExpectError(again, 409, "already_exists", "table main." + bare + " already exists", false);
  EXPECT_EQ(Count("audit_log"), audited);
  EXPECT_EQ(Count("structure_journal"), 0);
  // A table of the database's own under a name nobody created here is
  // neither touched nor marked as made here.
  const std::string theirs = Name("theirs");
  OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE TABLE " + theirs + " (k TEXT)"));
  ExpectError(CreateTableCall(ds_id_, R"({"table_name":")" + theirs + R"("})"), 409,
              "already_exists", "table main." + theirs + " already exists", false);
  // The body "{}" also lacks table_name, so the 404 shows that the data source is looked up before
  // the table name is checked.
  ExpectError(CreateTableCall("nope", "{}"), 404, "not_found", "data source not found", false);
}

// SQLite only, because the expected answers contain its "main" schema and its own error text.
INSTANTIATE_TEST_SUITE_P(SQLite, TableCreationChecksTest, ::testing::Values(Backend::kSQLite),
                         BackendName);

class TableCreationTest : public UserDbTest {};

// The check compares names exactly; whether Title and title may stand side by
// side is the database's call.
TEST_P(TableCreationTest, ColumnNamesDifferingInCaseReachTheDatabase) {
  json::Object body{{"table_name", Name("cased")},
                    {"columns", json::Array{Spec("Title", "text"), Spec("title", "text")}}};
  // PostgreSQL tests work in a schema of their own, which the request has to name; the other two
  // use the default.
  if (GetParam() == Backend::kPostgres) body["schema_name"] = schema_;
  Answer a = CreateTableCall(ds_id_, json::Write(body));
  // PostgreSQL keeps the case of quoted names, so Title and title are two columns. SQLite and
  // MariaDB compare column names without regard to case and refuse the second.
  if (GetParam() == Backend::kPostgres) {
    ASSERT_EQ(a.status, 201) << a.raw;
    auto cols =
        ColumnsOf(TableNamed(ds_id_, schema_, std::string(body["table_name"].as_string())).id);
    EXPECT_TRUE(cols.count("Title") && cols.count("title"));
  } else {
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.ErrorCode(), "create_table_failed");
  }
  // An exact duplicate is stopped by the handler itself, so the answer is the same on all three
  // databases.
  json::Object dup{{"table_name", Name("dup")},
                   {"columns", json::Array{Spec("title", "text"), Spec("title", "json")}}};
  ExpectError(CreateTableCall(ds_id_, json::Write(dup)), 400, "invalid_field",
              "duplicate column name: \"title\"", false);
}

// The server died after the table's DDL and before its metadata: the client,
// with no answer, asks again. The name is taken (409), and the turn that
// answers has finished the first request's table as made here.
TEST_P(TableCreationTest, RetryAfterALostAnswerFindsTheTableMade) {
  const std::string name = Name("retried");
  // This stands in for the DDL of the first request: the table exists, but the metadata store has
  // no row for it.
  OX_ASSERT_OK(
      user_->ExecScript(ctx_, "CREATE TABLE " + Q(name) + " (id VARCHAR(36) PRIMARY KEY)"));
  // The journal entry is what separates this table from one the user made: it records that a
  // creation was under way and that the table is to be kept.
  OX_ASSERT_OK(
      journal_->Add(ctx_, metastore::StructureStep{.id = NewUUID(),
                                                   .data_source_id = ds_id_,
                                                   .kind = std::string(metastore::kStepKeepTable),
                                                   .schema_name = schema_,
                                                   .table_name = name,
                                                   .created_at = NowText()}));
  json::Object body{{"table_name", name}};
  if (GetParam() == Backend::kPostgres) body["schema_name"] = schema_;
  ExpectError(CreateTableCall(ds_id_, json::Write(body)), 409, "already_exists",
              "table " + schema_ + "." + name + " already exists", false);
  // Without the journal step the table would count as "existing", like any other table found by a
  // sync.
  EXPECT_EQ(TableNamed(ds_id_, schema_, name).pk_origin, "created_by_tool");
  // The finished step is removed, so later turns do not repeat it.
  EXPECT_EQ(Count("structure_journal"), 0);
  // Once more, now that nothing is left to finish: the same answer.
  ExpectError(CreateTableCall(ds_id_, json::Write(body)), 409, "already_exists",
              "table " + schema_ + "." + name + " already exists", false);
}

INSTANTIATE_TEST_SUITE_P(UserDatabases, TableCreationTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres, Backend::kMariaDB),
                         BackendName);

}  // namespace
}  // namespace oxvane::handlers::datasource_testing
