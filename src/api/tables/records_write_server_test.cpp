// Record writes and record links over loopback, on SQLite, PostgreSQL and
// MariaDB, and the record events handed to the event seam.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "api/route.h"
#include "api/tables/record_write_handler.h"
#include "auth/context.h"
#include "lib/http/testing.h"
#include "recordstore/record_store.h"
#include "testing/records_fixture.h"
#include "testing/table_models.h"

namespace oxvane::handlers::records_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::StartsWith;

// Sends record writes and link edits as HTTP requests to a database of the chosen type, then
// checks the answer, the rows left behind and the events fired. SetUp creates the shared tables
// first and syncs them afterwards; the sync yields the table ids in ids_, and the request targets
// are built from those. A test that adds its own tables has to call Sync again before it can
// address them. Rows are often checked by direct SQL through user_, so a wrong answer and a wrong
// stored value show up separately. The event test skips the server and runs the handler directly
// with a recording sink.
class RecordWriteTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // A fatal failure or a skip inside the base SetUp ends only that function. Without this check
    // the statements below would run against a fixture that was never fully prepared.
    if (HasFatalFailure() || IsSkipped()) return;
    // The initial values are the PostgreSQL ones for text and time; each branch replaces just what
    // its dialect needs. All three key types let the database number the row, so a note can be
    // posted without an id.
    std::string key, text = "TEXT", ts = "TIMESTAMP";
    if (type_ == "sqlite") {
      key = "INTEGER PRIMARY KEY";
      ts = "DATETIME";
    } else if (type_ == "postgres") {
      key = "BIGSERIAL PRIMARY KEY";
    } else {
      key = "BIGINT AUTO_INCREMENT PRIMARY KEY";
      text = "VARCHAR(200)";
      ts = "DATETIME";
    }
    // The table refers to itself through parent_id, which the cycle test relies on. SQLite allows
    // no schema qualifier after REFERENCES, so it gets the T() name there while the other
    // databases get the Q() name.
    UserExec("CREATE TABLE " + Q("notes") + " (id " + key + ", title " + text +
             ", big BIGINT, at " + ts + ", doc " + text + ", parent_id BIGINT, FOREIGN KEY " +
             "(parent_id) REFERENCES " + (type_ == "sqlite" ? T("notes") : Q("notes")) + " (id))");
    Created("notes");
    UserExec("CREATE TABLE " + Q("tags") + " (id INTEGER PRIMARY KEY, label " + text + ")");
    Created("tags");
    // Both link columns are text although the linked ids are integers, so keys pass through this
    // junction as strings. The id has no default, so the database does not make one up for a new
    // link.
    UserExec("CREATE TABLE " + Q("note_tags") + " (id VARCHAR(36) PRIMARY KEY, note_id " +
             "VARCHAR(64), tag_id VARCHAR(64))");
    Created("note_tags");
    // Has no primary key on purpose: writes and links on it must be refused with 409 not_editable.
    UserExec("CREATE TABLE " + Q("loose") + " (a INTEGER, b " + text + ")");
    Created("loose");
    UserExec("INSERT INTO " + Q("tags") + " (id, label) VALUES (7, 'red'), (8, 'blue')");
    // Has to follow the last CREATE TABLE. A table created later is missing from ids_ until the
    // next Sync, and ids_[name] would then quietly insert an empty id and produce a broken target.
    ids_ = Sync();
    notes_ = "/api/v1/tables/" + ids_["notes"] + "/records";
  }

  // A links column pair between notes (side A) and tags (side B) over
  // `junction` (note_id, tag_id).
  std::pair<std::string, std::string> AddLinksColumns(const std::string& junction = "note_tags") {
    metastore::MetaRepo meta(db_);
    metastore::MetaColumn a;
    a.id = NewUUID();
    a.meta_table_id = ids_["notes"];
    a.column_name = "tags";
    a.db_data_type = "virtual";
    a.ui_type = schema::UIType::kText;
    a.field_kind = metastore::FieldKind::kLinks;
    a.is_nullable = true;
    a.ordinal_position = a.display_position = 90;
    // The second column copies the settings of the first, then gets its own id, table and name.
    // The id must be replaced, since the link definition below tells the two sides apart by it.
    metastore::MetaColumn b = a;
    b.id = NewUUID();
    b.meta_table_id = ids_["tags"];
    b.column_name = "notes";
    // Both columns are stored before the link definition that names their ids.
    OX_EXPECT_OK(meta.CreateComputedColumn(ctx_, a));
    OX_EXPECT_OK(meta.CreateComputedColumn(ctx_, b));
    metastore::LinkDef def;
    def.id = NewUUID();
    def.meta_table_a_id = ids_["notes"];
    def.meta_column_a_id = a.id;
    def.meta_table_b_id = ids_["tags"];
    def.meta_column_b_id = b.id;
    // The junction is looked up by name in ids_, so a junction other than note_tags must be
    // created and synced before this call.
    def.junction_meta_table_id = ids_[junction];
    def.junction_column_a_name = "note_id";
    def.junction_column_b_name = "tag_id";
    OX_EXPECT_OK(metastore::LinkDefRepo(db_).Create(ctx_, def));
    // The first id belongs to the column on notes, the second to the one on tags; callers unpack
    // them in this order.
    return {a.id, b.id};
  }
  // Gives each link as "note-tag", for example "1-7", sorted by the query so that tests can
  // compare the whole list. A failed query records a test failure and returns an empty list,
  // because the rows of a failed result must not be touched. It reads note_tags only; a test with
  // another junction queries that one itself.
  std::vector<std::string> JunctionRows() {
    auto rs = user_->Query(
        ctx_, "SELECT note_id, tag_id FROM " + Q("note_tags") + " ORDER BY note_id, tag_id");
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    std::vector<std::string> out;
    if (!rs.ok()) return out;
    for (const auto& row : rs->rows) out.push_back(sql::AsText(row[0]) + "-" + sql::AsText(row[1]));
    return out;
  }
  // Sends as the administrator, so permissions play no part in the result. Tests of another user's
  // rights use Call with that user's token.
  Reply Write(std::string_view method, const std::string& target, std::string_view body) {
    return Call(method, target, body, admin_token_);
  }

  std::map<std::string, std::string> ids_;
  std::string notes_;
};

TEST_P(RecordWriteTest, RoundTrip) {
  // The big value is 2^53 + 1, the first integer a double cannot hold; rounding would turn it into
  // 9007199254740992. The time 10:00 at +02:00 must come back as 08:00 UTC, and the keys of doc
  // come back sorted, a before b.
  Reply created = Write("POST", notes_,
                        R"({"title":"a <b>","big":9007199254740993,"doc":{"b":1,"a":[1,2]},)"
                        R"("at":"2026-03-01T10:00:00.250+02:00"})");
  ASSERT_EQ(created.status, 201) << created.raw.body;
  const json::Object& rec = created.Obj();
  ASSERT_TRUE(rec.contains("id"));
  const std::string id = Reply::Printed(rec.at("id"));
  EXPECT_EQ(rec.at("big").as_int64(), 9007199254740993);
  EXPECT_EQ(Reply::Printed(rec.at("doc")), R"({"a":[1,2],"b":1})");
  // Only the prefix is compared, which leaves open how the fraction and the zone are printed.
  EXPECT_THAT(Reply::Printed(rec.at("at")), StartsWith("2026-03-01T08:00:00"));
  EXPECT_NE(created.raw.body.find(R"("a \u003cb\u003e")"), std::string::npos) << created.raw.body;

  Reply read = Get(notes_ + "/" + id);
  ASSERT_EQ(read.status, 200) << read.raw.body;
  EXPECT_EQ(read.Obj().at("big").as_int64(), 9007199254740993);

  // A far end of the calendar, as tables use it for "never", keeps its day
  // through the write and the read.
  Reply far = Write("PATCH", notes_ + "/" + id, R"({"at":"9999-12-31T23:59:59Z"})");
  ASSERT_EQ(far.status, 200) << far.raw.body;
  Reply far_read = Get(notes_ + "/" + id);
  ASSERT_EQ(far_read.status, 200) << far_read.raw.body;
  EXPECT_THAT(Reply::Printed(far_read.Obj().at("at")), StartsWith("9999-12-31T23:59:59"));

  // An empty code or message means that this part of the answer is not checked.
  struct Case {
    std::string name, method, target, body;
    int status;
    std::string code, message;
  };
  const std::string one = notes_ + "/" + id;
  // The rows run in order on the same record. "same values" needs the title "b" that "change" has
  // just stored: MariaDB by default counts only rows whose values changed as affected, so an
  // update that changes nothing could be mistaken for a missing record.
  const std::vector<Case> cases = {
      {"change", "PATCH", one, R"({"title":"b"})", 200, "", ""},
      // Writing the stored values again still finds the row.
      {"same values", "PATCH", one, R"({"title":"b"})", 200, "", ""},
      {"unknown column", "PATCH", one, R"({"nope":1})", 400, "invalid_field",
       "unknown column: \"nope\""},
      {"computed name is unknown", "POST", notes_, R"({"_fk_display":1})", 400, "invalid_field",
       "unknown column: \"_fk_display\""},
      {"empty patch", "PATCH", one, "{}", 400, "empty_body", "at least one field is required"},
      {"missing record", "PATCH", notes_ + "/999999", R"({"title":"x"})", 404, "not_found",
       "record not found"},
      {"not JSON", "POST", notes_, "title=x", 400, "invalid_body",
       "request body is not valid JSON"},
      {"refused by the database", "POST", notes_, R"({"parent_id":"not a number"})", 400,
       type_ == "sqlite" ? "" : "insert_failed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Write(c.method, c.target, c.body);
    // Reached only by the last row on SQLite, where the code was chosen empty. Its request is
    // still sent, but nothing about the answer is checked.
    if (c.code.empty() && c.status != 200) continue;  // SQLite stores any value
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (!c.code.empty()) {
      EXPECT_EQ(r.Code(), c.code);
    }
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  // The rejected patches in the table must not have touched the title left by the accepted ones.
  EXPECT_EQ(Get(one).Obj().at("title").as_string(), "b");

  Reply gone = Write("DELETE", one, "");
  EXPECT_EQ(gone.status, 204) << gone.raw.body;
  EXPECT_TRUE(gone.raw.body.empty());
  EXPECT_EQ(Get(one).status, 404);
  // A second delete is an error, not a silent success: the first answers 204, the repeat 404.
  Reply again = Write("DELETE", one, "");
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.Message(), "record not found");

  Reply loose = Write("POST", "/api/v1/tables/" + ids_["loose"] + "/records", R"({"a":1})");
  EXPECT_EQ(loose.status, 409);
  EXPECT_EQ(loose.Code(), "not_editable");
  EXPECT_EQ(loose.Message(), "table has no primary key");
}

// A PostgreSQL database whose time zone is not UTC reads a time without a
// zone in its own: a written instant keeps its moment there, and a time
// without a zone keeps the UTC wall time it was normalised to.
TEST_P(RecordWriteTest, InstantsKeepTheirMomentInADatabaseOfAnotherTimeZone) {
  if (type_ != "postgres") GTEST_SKIP() << "a PostgreSQL session's time zone";
  OX_PG_SERVER_OR_SKIP(pg);
  // A database is shared by the whole server, so its name must be unique or runs could collide.
  // The shared_ptr below acts as a scope guard: unlike unique_ptr, it runs its deleter even for a
  // null pointer. It is declared before db and therefore drops the database after db has been
  // destroyed.
  const std::string zoned = testing::UniqueName("zoned");
  UserExec("CREATE DATABASE " + zoned);
  // The server's pool still holds its connections to it when the test ends.
  std::shared_ptr<void> drop(nullptr, [this, zoned](void*) {
    (void)user_->ExecScript(ctx_, "DROP DATABASE " + zoned + " WITH (FORCE)");
  });
  // This setting applies only to sessions opened afterwards, so it must come before OpenPostgres.
  // St. John's is three and a half hours behind UTC in winter: 12:00 misread as local time would
  // be stored as 15:30 UTC and fail the comparison below.
  UserExec("ALTER DATABASE " + zoned + " SET timezone TO 'America/St_Johns'");
  auto db = sql::OpenPostgres(
      {.conninfo = fmt::format("host={} port={} dbname={} user={} password={} sslmode=disable",
                               pg.host, pg.port, zoned, pg.user, pg.password),
       .pool = {}});
  ASSERT_TRUE(db.ok()) << db.status().message();
  OX_ASSERT_OK((*db)->ExecScript(ctx_,
                                 "CREATE TABLE moments (id INTEGER PRIMARY KEY, "
                                 "at TIMESTAMP WITH TIME ZONE, wall TIMESTAMP)"));
  // Copies the fixture's data source to keep its connection settings and changes only the id, the
  // name and the database. The sync request then makes the new table known, so it can be reached
  // through the same API.
  metastore::DataSource ds = Must(metastore::DataSourceRepo(db_).Get(ctx_, ds_id_)).value();
  ds.id = NewUUID();
  ds.name = "zoned";
  ds.database = zoned;
  OX_ASSERT_OK(metastore::DataSourceRepo(db_).Create(ctx_, ds));
  ASSERT_EQ(Call("POST", "/api/v1/datasources/" + ds.id + "/sync", "", admin_token_).status, 200);
  // The id of the new table is found by name among the synced tables. It stays empty if the sync
  // did not pick the table up, which would make the targets below meaningless.
  std::string table;
  for (const auto& t : Must(metastore::MetaRepo(db_).ListTablesForDataSource(ctx_, ds.id))) {
    if (t.table_name == "moments") table = t.id;
  }
  ASSERT_FALSE(table.empty());
  const std::string records = "/api/v1/tables/" + table + "/records";

  auto stored = [&] {
    auto rs = (*db)->Query(ctx_,
                           "SELECT to_char(at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS'), "
                           "to_char(wall, 'YYYY-MM-DD HH24:MI:SS') FROM moments WHERE id = 1",
                           {});
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    return rs.ok() && rs->rows.size() == 1
               ? sql::AsText(rs->rows[0][0]) + " | " + sql::AsText(rs->rows[0][1])
               : std::string("<none>");
  };
  Reply created = Write("POST", records,
                        R"({"id":1,"at":"2024-01-15T12:00:00Z","wall":"2024-01-15T12:00:00Z"})");
  ASSERT_EQ(created.status, 201) << created.raw.body;
  EXPECT_EQ(Printed(created.Obj(), "at"), "2024-01-15T12:00:00Z");
  EXPECT_EQ(stored(), "2024-01-15 12:00:00 | 2024-01-15 12:00:00");
  // A summer time with an offset: 23:30 at +02:00 is 21:30 UTC, and both columns must hold that.
  // The zoned database has a different offset in July than in January, so both halves of the year
  // are covered.
  Reply patched = Write("PATCH", records + "/1",
                        R"({"at":"2024-07-01T23:30:00+02:00","wall":"2024-07-01T23:30:00+02:00"})");
  ASSERT_EQ(patched.status, 200) << patched.raw.body;
  EXPECT_EQ(Printed(patched.Obj(), "at"), "2024-07-01T21:30:00Z");
  EXPECT_EQ(stored(), "2024-07-01 21:30:00 | 2024-07-01 21:30:00");
  // What was read is written back as it was.
  Reply again = Write("PATCH", records + "/1",
                      json::Write(json::Value(json::Object{{"at", patched.Obj().at("at")}})));
  ASSERT_EQ(again.status, 200) << again.raw.body;
  EXPECT_EQ(stored(), "2024-07-01 21:30:00 | 2024-07-01 21:30:00");
}

// A write answers the row as stored, also where an AFTER trigger changed it
// once the statement had made its RETURNING row.
TEST_P(RecordWriteTest, WritesAnswerWhatAfterTriggersStored) {
  if (type_ == "mysql") GTEST_SKIP() << "MariaDB reads every written row back after its statement";
  // The version starts at 0 and loud has no value of its own, so an answer taken before the
  // trigger ran is easy to tell from the stored row.
  UserExec("CREATE TABLE " + Q("stamped") +
           " (id INTEGER PRIMARY KEY, name TEXT, loud TEXT, version INTEGER DEFAULT 0)");
  Created("stamped");
  if (type_ == "sqlite") {
    // A trigger's statements name their table without its schema.
    const std::string table = "\"" + T("stamped") + "\"";
    UserExec("CREATE TRIGGER " + T("stamped_ai") + " AFTER INSERT ON " + table + " BEGIN UPDATE " +
             table + " SET loud = upper(new.name), version = 1 WHERE id = new.id; END;");
    // Limited to updates of name. The triggers' own updates set only loud and version, so they do
    // not fire this one again and the version rises by one for each change of name.
    UserExec("CREATE TRIGGER " + T("stamped_au") + " AFTER UPDATE OF name ON " + table +
             " BEGIN UPDATE " + table +
             " SET loud = upper(new.name), version = old.version + 1 WHERE id = new.id; END;");
  } else {
    // One function serves insert and update: version goes from 0 to 1 on insert and to 2 on the
    // first update. PostgreSQL ignores the return value of an AFTER row trigger, so NULL is
    // enough.
    UserExec("CREATE FUNCTION " + schema_ + ".stamp() RETURNS trigger LANGUAGE plpgsql AS $$ " +
             "BEGIN UPDATE " + Q("stamped") +
             " SET loud = upper(NEW.name), version = version + 1 WHERE id = NEW.id; RETURN NULL; "
             "END $$");
    // As on SQLite, OF name keeps the function's own update from firing the trigger again.
    UserExec("CREATE TRIGGER stamped_after AFTER INSERT OR UPDATE OF name ON " + Q("stamped") +
             " FOR EACH ROW EXECUTE FUNCTION " + schema_ + ".stamp()");
  }
  ids_ = Sync();
  const std::string stamped = "/api/v1/tables/" + ids_["stamped"] + "/records";
  auto shown = [](const Reply& r) {
    return Printed(r.Obj(), "name") + " " + Printed(r.Obj(), "loud") + " " +
           Printed(r.Obj(), "version");
  };
  Reply created = Write("POST", stamped, R"({"id":1,"name":"abc"})");
  ASSERT_EQ(created.status, 201) << created.raw.body;
  EXPECT_EQ(shown(created), "abc ABC 1");
  Reply patched = Write("PATCH", stamped + "/1", R"({"name":"zz"})");
  ASSERT_EQ(patched.status, 200) << patched.raw.body;
  EXPECT_EQ(shown(patched), "zz ZZ 2");
  // A separate read must show the same row as the patch answered, which ties the answer to what is
  // really stored.
  EXPECT_EQ(shown(Get(stamped + "/1")), shown(patched));
}

// Without RETURNING a written row is read back by its key: by the text a text
// key holds when a number was sent for it, and not at all when the database
// made the key itself without reporting it (no row but the new one may answer).
TEST_P(RecordWriteTest, MariaDBReadsBackTheRowItWrote) {
  if (type_ != "mysql") GTEST_SKIP() << "the other databases answer the written row themselves";
  UserExec("CREATE TABLE " + Q("codes") + " (code VARCHAR(10) PRIMARY KEY, name VARCHAR(20))");
  Created("codes");
  // These are the rows a numeric lookup would hit by mistake: MariaDB compares text with a number
  // as numbers, so code = 7 matches both '007' and '7'. The names show which row was answered.
  UserExec("INSERT INTO " + Q("codes") + " VALUES ('007', 'bond'), ('080', 'eighty-oh')");
  // MariaDB reports a generated key only for AUTO_INCREMENT columns. A key made by uuid()
  // therefore stays unknown to the client after the insert.
  UserExec("CREATE TABLE " + Q("made") +
           " (id CHAR(36) PRIMARY KEY DEFAULT (uuid()), name VARCHAR(20))");
  Created("made");
  // An existing row that a careless read-back could return in place of the new one.
  UserExec("INSERT INTO " + Q("made") + " (id, name) VALUES ('a-first', 'first')");
  ids_ = Sync();
  const std::string codes = "/api/v1/tables/" + ids_["codes"] + "/records";
  Reply seven = Write("POST", codes, R"({"code":7,"name":"seven"})");
  ASSERT_EQ(seven.status, 201) << seven.raw.body;
  EXPECT_EQ(Printed(seven.Obj(), "code") + " " + Printed(seven.Obj(), "name"), "7 seven");
  // Changes the key itself, so the row must be read back under its new key: 80 has to find '80'
  // and not '080'.
  Reply eighty = Write("PATCH", codes + "/7", R"({"code":80})");
  ASSERT_EQ(eighty.status, 200) << eighty.raw.body;
  EXPECT_EQ(Printed(eighty.Obj(), "code") + " " + Printed(eighty.Obj(), "name"), "80 seven");

  const std::string made = "/api/v1/tables/" + ids_["made"] + "/records";
  Reply unknown = Write("POST", made, R"({"name":"second"})");
  EXPECT_EQ(unknown.status, 500) << unknown.raw.body;
  EXPECT_EQ(unknown.Code(), "insert_refetch_failed");
  auto rows = user_->Query(ctx_, "SELECT COUNT(*) FROM " + Q("made"), {});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  EXPECT_EQ(sql::AsText(rows->rows[0][0]), "1");  // the failed write left nothing
  // With the key given in the request the row can be read back, so the same table accepts the
  // write.
  Reply given = Write("POST", made, R"({"id":"b-given","name":"given"})");
  ASSERT_EQ(given.status, 201) << given.raw.body;
  EXPECT_EQ(Printed(given.Obj(), "name"), "given");
}

// Integers beyond a double's 53 bits are written, found and read back exactly:
// as values, as keys in the path, and in filters; a neighbour that a rounded
// number would hit stays as it was.
TEST_P(RecordWriteTest, IntegersBeyondDoublePrecisionStayExact) {
  UserExec("CREATE TABLE " + Q("wide") + " (id BIGINT PRIMARY KEY, n BIGINT, note " +
           (type_ == "mysql" ? "VARCHAR(50)" : "TEXT") + ")");
  Created("wide");
  ids_ = Sync();
  const std::string wide = "/api/v1/tables/" + ids_["wide"] + "/records";
  struct Case {
    std::string key;    // the record's key, as JSON and in the path
    std::string value;  // n, as JSON
  };
  // The first two keys are neighbours that collapse into one double, 2^53. The two 19-digit ones
  // are the limits of a signed 64-bit integer. The last has a small key with a wide value, so its
  // key can be changed later.
  const std::vector<Case> cases = {
      {"9007199254740992", "9007199254740992"},
      {"9007199254740993", "9007199254740993"},
      {"-9007199254740993", "-9007199254740993"},
      {"9223372036854775807", "9223372036854775807"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"1", "9007199254740995"},
  };
  // All rows are inserted before the first is edited, so a neighbour is already there to be hit if
  // a key gets rounded.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    // The digits are pasted into the body as text, so the test itself cannot round them on the
    // way.
    Reply created = Write("POST", wide, R"({"id":)" + c.key + R"(,"n":)" + c.value + "}");
    ASSERT_EQ(created.status, 201) << created.raw.body;
    EXPECT_EQ(json::Write(created.Obj().at("id")), c.key);
    EXPECT_EQ(json::Write(created.Obj().at("n")), c.value);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    Reply patched =
        Write("PATCH", wide + "/" + c.key, json::Write(json::Object{{"note", "edited " + c.key}}));
    ASSERT_EQ(patched.status, 200) << patched.raw.body;
    EXPECT_EQ(json::Write(patched.Obj().at("id")), c.key);
    EXPECT_EQ(json::Write(patched.Obj().at("n")), c.value);
    Reply read = Get(wide + "/" + c.key);
    ASSERT_EQ(read.status, 200) << read.raw.body;
    EXPECT_EQ(Reply::Printed(read.Obj().at("note")), "edited " + c.key);
    EXPECT_EQ(json::Write(read.Obj().at("n")), c.value);
    // The filter must find exactly one record. If the value were rounded, searching for
    // 9007199254740993 would also find, or find instead, the record holding 9007199254740992.
    Reply found = Get(wide + "?where=" + Enc(R"({"col":"n","op":"eq","val":)" + c.value + "}"));
    ASSERT_EQ(found.status, 200) << found.raw.body;
    EXPECT_EQ(found.Column("id"), std::vector<std::string>{c.key});
  }
  // A change of the value itself, and of the key, lands exactly.
  Reply moved = Write("PATCH", wide + "/1", R"({"id":9007199254740997,"n":-9007199254740997})");
  ASSERT_EQ(moved.status, 200) << moved.raw.body;
  EXPECT_EQ(json::Write(moved.Obj().at("id")), "9007199254740997");
  EXPECT_EQ(json::Write(Get(wide + "/9007199254740997").Obj().at("n")), "-9007199254740997");
  // Deletes one of the two neighbours; the other must still be readable.
  EXPECT_EQ(Write("DELETE", wide + "/9007199254740993", "").status, 204);
  EXPECT_EQ(Get(wide + "/9007199254740993").status, 404);
  EXPECT_EQ(Get(wide + "/9007199254740992").status, 200);
}

// A path key that a numeric key column cannot hold reaches no record: MariaDB
// would read "abc" as 0 and "2xyz" as 2, so a delete by such a key removed
// another record. SQLite columns hold text of any type, so there such a key is
// looked up as the text it is.
TEST_P(RecordWriteTest, AKeyANumericColumnCannotHoldReachesNoRecord) {
  const bool sqlite = type_ == "sqlite";
  struct Case {
    std::string key;
    int sqlite_status;                   // of GET and PATCH (DELETE: 204 for 200)
    int integer_status, decimal_status;  // on the servers
  };
  // "2.5" separates the two key types: an integer column cannot hold it, so it is refused with
  // 400, while for the decimal column it is a number that simply matches no row, hence 404. On
  // SQLite "abc" finds the extra text row inserted below.
  const std::vector<Case> cases = {
      {"abc", 200, 400, 400}, {"2xyz", 404, 400, 400}, {"2.5", 404, 400, 404}};
  for (const std::string key_type : {"INT", "DECIMAL(10,0)"}) {
    SCOPED_TRACE(key_type);
    const bool integer = key_type == "INT";
    const std::string table = integer ? "counted" : "counted_dec";
    UserExec("CREATE TABLE " + Q(table) + " (id " + key_type + " PRIMARY KEY, name " +
             (type_ == "mysql" ? "VARCHAR(50)" : "TEXT") + ")");
    Created(table);
    // Ids 0 and 2 are the records that "abc" and "2xyz" would reach if MariaDB converted the keys.
    UserExec("INSERT INTO " + Q(table) + " (id, name) VALUES (0, 'zero'), (2, 'two')");
    // Works because only a column declared INTEGER PRIMARY KEY insists on integers in SQLite; INT
    // and DECIMAL keys keep text that is not a number.
    if (sqlite) UserExec("INSERT INTO " + Q(table) + " (id, name) VALUES ('abc', 'text')");
    ids_ = Sync();
    const std::string records = "/api/v1/tables/" + ids_[table] + "/records";
    for (const Case& c : cases) {
      SCOPED_TRACE(c.key);
      const int want = sqlite ? c.sqlite_status : integer ? c.integer_status : c.decimal_status;
      Reply read = Get(records + "/" + c.key);
      EXPECT_EQ(read.status, want) << read.raw.body;
      if (want == 400) {
        EXPECT_EQ(read.Code(), "invalid_field");
      }
      Reply patched = Write("PATCH", records + "/" + c.key, R"({"name":"patched"})");
      EXPECT_EQ(patched.status, want) << patched.raw.body;
      Reply deleted = Write("DELETE", records + "/" + c.key, "");
      // A successful delete answers 204 where the read gave 200. It also removes SQLite's extra
      // "abc" row, so the remaining rows are the same on every database.
      EXPECT_EQ(deleted.status, want == 200 ? 204 : want) << deleted.raw.body;
    }
    // Sorted by name, so "two" comes before "zero". The names also prove that no patch reached
    // either row.
    auto rows = user_->Query(ctx_, "SELECT id, name FROM " + Q(table) + " ORDER BY name", {});
    ASSERT_TRUE(rows.ok()) << rows.status().message();
    std::vector<std::string> left;
    for (const auto& row : rows->rows) {
      left.push_back(sql::AsText(row[0]) + " " + sql::AsText(row[1]));
    }
    EXPECT_THAT(left, ElementsAre("2 two", "0 zero"));
    EXPECT_EQ(Printed(Get(records + "/2").Obj(), "name"), "two");
    EXPECT_EQ(Printed(Get(records + "/0").Obj(), "name"), "zero");
  }
}

TEST_P(RecordWriteTest, SelfReferenceCycles) {
  // Builds a chain in which 3 has parent 2 and 2 has parent 1. The order matters, since a parent
  // must exist before a row refers to it.
  for (const char* body :
       {R"({"id":1,"title":"root"})", R"({"id":2,"parent_id":1})", R"({"id":3,"parent_id":2})"}) {
    ASSERT_EQ(Write("POST", notes_, body).status, 201) << body;
  }
  struct Case {
    std::string target, body;
    int status;
  };
  const std::string cycle =
      "this would make the record its own ancestor through \"parent_id\" -- rejecting to avoid "
      "an unbreakable cycle";
  // The steps build on each other. Giving 1 the parent 3 would close the loop 1, 3, 2, 1, and
  // giving 1 itself as parent is the shortest loop. Record 3 is then detached and hung directly
  // under 1, which is allowed because 1 has no parent. Clearing a parent is no cycle either.
  for (const Case& c : std::vector<Case>{{"/1", R"({"parent_id":3})", 400},
                                         {"/1", R"({"parent_id":1})", 400},
                                         {"/3", R"({"parent_id":null})", 200},
                                         {"/3", R"({"parent_id":1})", 200},
                                         {"/1", R"({"parent_id":null,"title":"r"})", 200}}) {
    SCOPED_TRACE(c.target + " " + c.body);
    Reply r = Write("PATCH", notes_ + c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (c.status == 400) {
      EXPECT_EQ(r.Code(), "fk_cycle");
      EXPECT_EQ(r.Message(), cycle);
    }
  }
}

TEST_P(RecordWriteTest, Links) {
  auto [col_a, col_b] = AddLinksColumns();
  ASSERT_EQ(Write("POST", notes_, R"({"id":1,"title":"n"})").status, 201);
  const std::string tags = "/api/v1/tables/" + ids_["tags"] + "/records";
  // The id of an ordinary column of notes, used to show that the links routes refuse a column that
  // exists but holds no links.
  auto physical = Columns(ids_["notes"])["title"].id;

  struct Case {
    std::string name, method, target, body;
    int status;
    std::string code, message;
  };
  // The rows run in order and share the junction. Tag 7 is added from the note and tag 8 from the
  // tag's side, then 7 is removed, which leaves only 1-8. The last row uses a column of another
  // table and still expects 409, so the missing primary key is reported ahead of the wrong column.
  const std::vector<Case> cases = {
      {"add", "POST", notes_ + "/1/links/" + col_a, R"({"target_id":7})", 204, "", ""},
      {"add from the other side", "POST", tags + "/8/links/" + col_b, R"({"target_id":1})", 204, "",
       ""},
      {"no target", "POST", notes_ + "/1/links/" + col_a, R"({"target_id":null})", 400,
       "missing_field", "target_id is required"},
      {"not JSON, after the column checks", "POST", notes_ + "/1/links/" + col_a, "[", 400,
       "invalid_body", "request body is not valid JSON"},
      {"a physical column", "POST", notes_ + "/1/links/" + physical, R"({"target_id":7})", 400,
       "invalid_field", "column not found on this table, or not a links column"},
      {"a links column of another table", "POST", notes_ + "/1/links/" + col_b,
       R"({"target_id":7})", 400, "invalid_field",
       "column not found on this table, or not a links column"},
      {"remove", "DELETE", notes_ + "/1/links/" + col_a + "/7", "", 204, "", ""},
      {"remove again", "DELETE", notes_ + "/1/links/" + col_a + "/7", "", 404, "not_found",
       "link not found"},
      {"own table not editable", "POST",
       "/api/v1/tables/" + ids_["loose"] + "/records/1/links/" + col_a, R"({"target_id":7})", 409,
       "not_editable", "table has no primary key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Write(c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    if (!c.code.empty()) {
      EXPECT_EQ(r.Code(), c.code);
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  EXPECT_THAT(JunctionRows(), ElementsAre("1-8"));

  // A writer on the notes who may not see the tags is told the table is not there.
  metastore::TablePermissionRepo perms(db_);
  // Write permission on notes is first shown to be enough to add a link, so the refusals that
  // follow come from the "none" set on tags.
  OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), viewer_.id, ids_["notes"], "write", NowText()));
  Reply allowed = Call("POST", notes_ + "/1/links/" + col_a, R"({"target_id":7})", viewer_token_);
  EXPECT_EQ(allowed.status, 204) << allowed.raw.body;
  OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), viewer_.id, ids_["tags"], "none", NowText()));
  for (const auto& [method, target] : std::vector<std::pair<std::string, std::string>>{
           {"POST", notes_ + "/1/links/" + col_a},
           {"DELETE", notes_ + "/1/links/" + col_a + "/7"}}) {
    // The answer is 404 and not a permission error, so the viewer does not learn that the table
    // exists. The same body goes along with the DELETE, whose target is already in the path.
    Reply denied = Call(method, target, R"({"target_id":8})", viewer_token_);
    EXPECT_EQ(denied.status, 404) << denied.raw.body;
    EXPECT_EQ(denied.Message(), "table not found");
  }
  // Link 1-7, which the viewer added, survives the refused delete.
  EXPECT_THAT(JunctionRows(), ElementsAre("1-7", "1-8"));
}

// A junction keyed by integers takes the path's keys as integers: on MariaDB
// "2xyz" would be 2, so removing the link of the record "2xyz" removed
// record 2's.
TEST_P(RecordWriteTest, AJunctionOfIntegersTakesKeysAsIntegers) {
  // The pair itself is the primary key, and there is no id column as in note_tags.
  UserExec("CREATE TABLE " + Q("note_tag_ids") +
           " (note_id INT NOT NULL, tag_id INT NOT NULL, PRIMARY KEY (note_id, tag_id))");
  Created("note_tag_ids");
  ids_ = Sync();
  // The table ids were just read again, so the path is rebuilt from them.
  notes_ = "/api/v1/tables/" + ids_["notes"] + "/records";
  auto [col_a, col_b] = AddLinksColumns("note_tag_ids");
  ASSERT_EQ(Write("POST", notes_, R"({"id":2,"title":"n"})").status, 201);
  const std::string links = notes_ + "/2/links/" + col_a;
  ASSERT_EQ(Write("POST", links, R"({"target_id":7})").status, 204);
  // A target sent as the string "8" is accepted and must end up as the integer 8.
  ASSERT_EQ(Write("POST", links, R"({"target_id":"8"})").status, 204);
  const bool sqlite = type_ == "sqlite";
  // The servers refuse "2xyz" as an integer with 400. SQLite looks it up as text and finds no
  // link, hence 404.
  Reply removed = Write("DELETE", notes_ + "/2xyz/links/" + col_a + "/7", "");
  EXPECT_EQ(removed.status, sqlite ? 404 : 400) << removed.raw.body;
  Reply added = Write("POST", notes_ + "/abc/links/" + col_a, R"({"target_id":7})");
  // The outcome on SQLite is left unchecked. The query below reads only note 2, so a row for "abc"
  // would not disturb the final comparison.
  if (!sqlite) {
    EXPECT_EQ(added.status, 400) << added.raw.body;
    EXPECT_EQ(added.Code(), "invalid_field");
  }
  Reply wrong_target = Write("DELETE", links + "/7xyz", "");
  EXPECT_EQ(wrong_target.status, sqlite ? 404 : 400) << wrong_target.raw.body;
  auto rows = user_->Query(
      ctx_,
      "SELECT note_id, tag_id FROM " + Q("note_tag_ids") + " WHERE note_id = 2 ORDER BY tag_id",
      {});
  ASSERT_TRUE(rows.ok()) << rows.status().message();
  std::vector<std::string> left;
  for (const auto& row : rows->rows)
    left.push_back(sql::AsText(row[0]) + "-" + sql::AsText(row[1]));
  EXPECT_THAT(left, ElementsAre("2-7", "2-8"));
  // A well-formed key still removes its link after all the refusals.
  EXPECT_EQ(Write("DELETE", links + "/8", "").status, 204);
}

// Collects the events the handler hands on, in order.
class RecordingEvents : public records::RecordEvents {
 public:
  // Flattens an event into one line so that a whole sequence can be compared at once. The source
  // id becomes "ds" when it matches the expected one and "?" otherwise. A table id differs from
  // run to run, so only its length is kept: 36 for a UUID in text form.
  void Fire(std::string_view data_source_id, std::string_view event, const json::Value& record,
            const records::EventTable& table, const metastore::User* user) override {
    lines.push_back(fmt::format("{} {} {} {} {} {}", event, data_source_id == ds ? "ds" : "?",
                                table.table_name, json::Write(record),
                                user != nullptr ? user->email : "-", table.id.size()));
  }
  // The expected data source id; it must be set before the first event, or the lines show "?".
  std::string ds;
  std::vector<std::string> lines;
};

TEST_P(RecordWriteTest, EventsAfterSuccessfulWritesOnly) {
  metastore::DataSourceRepo ds_repo(db_);
  metastore::AutoNumberDefRepo autos(db_);
  // The manager and the objects below are each passed to a later one, so they are declared in
  // order of dependency and destroyed in reverse.
  auto pools = datasource::NewManager(std::chrono::seconds(10));
  datasource::Sources sources({.data_sources = ds_repo, .manager = *pools, .enc_key = key_});
  RecordingEvents events;
  events.ds = ds_id_;
  testing::TableModelsOver models(db_);
  recordstore::RecordStore store(
      {.models = models.models, .sources = sources, .auto_numbers = autos});
  // Built by hand rather than taken from the server, so that the recording sink can be passed in.
  RecordWriteHandler h(
      RecordWriteHandler::Deps{.store = store, .events = &events, .security = nullptr});
  // Runs one handler method without a server. No path is matched here, so the route parameters and
  // the signed-in user are put on the request by hand; an empty pk leaves that parameter out, as
  // for a create.
  auto call = [&](Method<RecordWriteHandler> fn, std::string method, std::string pk,
                  std::string body) {
    http::Request req = http::MakeRequest(method, "/x", std::move(body));
    req.params["tableId"] = ids_["notes"];
    if (!pk.empty()) req.params["pk"] = pk;
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    RunRoute(h, fn, req, rec);
    return rec.code();
  };
  const std::string t = T("notes");
  // Each accepted write is followed by one that fails: an unknown column, a missing record, a
  // repeated delete. Six calls must therefore give just three events.
  EXPECT_EQ(call(&RecordWriteHandler::CreateRecord, "POST", "", R"({"id":5,"title":"x"})"), 201);
  EXPECT_EQ(call(&RecordWriteHandler::CreateRecord, "POST", "", R"({"nope":1})"), 400);
  EXPECT_EQ(call(&RecordWriteHandler::UpdateRecord, "PATCH", "5", R"({"title":"y"})"), 200);
  EXPECT_EQ(call(&RecordWriteHandler::UpdateRecord, "PATCH", "6", R"({"title":"y"})"), 404);
  EXPECT_EQ(call(&RecordWriteHandler::DeleteRecord, "DELETE", "5", ""), 204);
  EXPECT_EQ(call(&RecordWriteHandler::DeleteRecord, "DELETE", "5", ""), 404);
  // The part of the record that stays the same in all three events. Keys are written in sorted
  // order, so "at" goes before it and "title" after it.
  const std::string rest = R"("big":null,"doc":null,"id":5,"parent_id":null)";
  // The delete event carries the row as it was before it was removed, with the title "y" from the
  // update.
  EXPECT_THAT(events.lines, ElementsAre("record.created ds " + t + R"( {"at":null,)" + rest +
                                            R"(,"title":"x"} admin@example.com 36)",
                                        "record.updated ds " + t + R"( {"at":null,)" + rest +
                                            R"(,"title":"y"} admin@example.com 36)",
                                        "record.deleted ds " + t + R"( {"at":null,)" + rest +
                                            R"(,"title":"y"} admin@example.com 36)"));
  (void)pools->CloseAll();
}

// Each name is both the parameter and the suffix of the test name, so it may contain only letters,
// digits and underscores. The value "mysql" stands for the MariaDB runs.
INSTANTIATE_TEST_SUITE_P(Databases, RecordWriteTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
