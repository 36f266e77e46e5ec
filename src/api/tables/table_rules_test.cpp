// The refusals and partial successes of the table endpoints, on an SQLite
// user database: table-creation checks, display formats and UI types, the
// dependants that keep a column from being dropped, and failures after DDL.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/tables/table_test_fixture.h"
#include "lib/base/random.h"
#include "modulehost/module.h"

namespace oxvane::handlers::table_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Cases call the handlers through the fixture's T, V, Call and CreateTableCall, then look past the
// answer at the metadata rows, the audit log or the user database to see what a refused or
// half-finished request left behind.
class TableRulesTest : public UserDbTableTest {
 protected:
  // A computed column of `kind` on `table_id`.
  std::string AddComputed(const std::string& table_id, std::string name, std::string kind,
                          std::string ui_type = "text") {
    // The row goes straight through the metadata repository, so no handler check runs. It has no
    // formula, lookup, rollup or links definition yet; a test that needs one creates it with the
    // returned id.
    metastore::MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = table_id;
    c.column_name = std::move(name);
    // No DDL runs here: the column exists only as metadata, and this value fills the type field
    // that a real column would take from the database.
    c.db_data_type = "virtual";
    c.ui_type = std::move(ui_type);
    c.field_kind = std::move(kind);
    c.is_nullable = true;
    // Computed columns added to one table all share position 99, so a test must not rely on the
    // order among them.
    c.ordinal_position = 99;
    c.display_position = 99;
    // Fatal GoogleTest assertions need a function returning void, so a failed insert is recorded
    // here and the id is returned all the same.
    OX_EXPECT_OK(meta_->CreateComputedColumn(ctx_, c));
    return c.id;
  }
  int64_t AuditCount() { return Count("audit_log"); }
};

// The rejected bodies run first, while audit_log and meta_tables are still empty, so counts of
// zero prove that no rejected request left a row. Keep the successful creations after those two
// checks.
TEST_P(TableRulesTest, TableCreationChecksBeforeTouchingTheDatabase) {
  const std::string name = Name("t");
  struct Case {
    std::string body;
    int status;
    std::string code, message;
  };
  // A value of the wrong JSON type, such as 5 for table_name, gets the same invalid_body as an
  // empty body. Bodies that parse fail later, on a field. Two columns named a are duplicates even
  // though one is text and the other json.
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
  EXPECT_EQ(AuditCount(), 0);
  EXPECT_EQ(Count("meta_tables"), 0);

  // Title and title pass the check; SQLite itself compares names without
  // regard to case and refuses them.
  Answer both = CreateTableCall(
      ds_id_,
      R"({"table_name":")" + name +
          R"(","columns":[{"name":"Title","ui_type":"text"},{"name":"title","ui_type":"text"}]})");
  // The refusal comes from the CREATE TABLE itself, so it is a 502 carrying SQLite's own message,
  // unlike the 400 for the exact duplicate above.
  ExpectError(both, 502, "create_table_failed", "duplicate column name: title", false);
  // Uses the table name of the failed attempt again; the 201 shows that the attempt left no table
  // behind.
  Answer one = CreateTableCall(
      ds_id_, R"({"table_name":")" + name + R"(","columns":[{"name":"Title","ui_type":"text"}]})");
  ASSERT_EQ(one.status, 201) << one.raw;
  // The whole body is compared, including the order of the keys and the closing newline.
  EXPECT_EQ(one.raw, R"({"schema_name":"main","table_name":")" + name + "\"}\n");
  const std::string bare = Name("bare");
  // Leaving out columns altogether is allowed: the table then has just its id primary key.
  ASSERT_EQ(CreateTableCall(ds_id_, R"({"table_name":")" + bare + R"("})").status, 201);
  auto cols = ColumnsOf(TableNamed(ds_id_, "main", bare).id);
  ASSERT_EQ(cols.size(), 1u);
  EXPECT_TRUE(cols["id"].is_primary_key);

  // An existing table: the database refuses, nothing is audited.
  const int64_t audited = AuditCount();
  Answer again = CreateTableCall(ds_id_, R"({"table_name":")" + bare + R"("})");
  EXPECT_EQ(again.status, 502) << again.raw;
  EXPECT_EQ(again.ErrorCode(), "create_table_failed");
  // Compared with a count taken just before the call, because the successful creations above may
  // have added rows of their own.
  EXPECT_EQ(AuditCount(), audited);
  // The body {} also lacks table_name, yet the answer is 404: the data source is looked up before
  // the missing field is reported.
  ExpectError(CreateTableCall("nope", "{}"), 404, "not_found", "data source not found", false);
}

// Breaks the metadata store in two ways, first the audit log and then the refresh. The audit table
// gets its name back before the refresh is blocked, so each failure is seen alone.
TEST_P(TableRulesTest, FailuresAfterTheChangeKeepIt) {
  // Created while everything still works, so the later column changes have a table and a column a
  // with complete metadata.
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text")});
  // A failing audit store: creation warns, a column change answers 500.
  Exec("ALTER TABLE audit_log RENAME TO audit_log_gone");
  const std::string second = Name("second");
  Answer created = CreateTableCall(ds_id_, R"({"table_name":")" + second + R"("})");
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_THAT(created.Text("audit_log_warning"),
              StartsWith("table was created, but this action could not be recorded in the audit "
                         "log: "));
  Answer added = T(&TableHandler::AddColumn, "POST", t.id, "", R"({"name":"b","ui_type":"text"})");
  EXPECT_EQ(added.status, 500) << added.raw;
  EXPECT_EQ(added.ErrorCode(), "audit_log_failed");
  // Asks the user database directly: the SELECT can succeed only if b exists, so the 500 did not
  // undo the DDL.
  auto live = user_->Query(ctx_, "SELECT b FROM " + Q(t.table_name), {});
  EXPECT_TRUE(live.ok()) << "the column stays: " << live.status().message();
  Exec("ALTER TABLE audit_log_gone RENAME TO audit_log");

  // A failing refresh: 502 with what was done.
  Exec(
      "CREATE TRIGGER no_sync BEFORE UPDATE ON data_sources BEGIN "
      "SELECT RAISE(ABORT, 'refresh refused'); END");
  // The trigger aborts an update of a data_sources row with the text "refresh refused". The test
  // depends on the refresh making such an update; if it stopped doing so, the call would no longer
  // fail here.
  Answer refreshed =
      T(&TableHandler::AddColumn, "POST", t.id, "", R"({"name":"c","ui_type":"text"})");
  // The expected text is only the start of the message: the cause follows the colon, as the next
  // check shows.
  ExpectError(refreshed, 502, "resync_failed",
              "column was added but refreshing its metadata failed -- try syncing manually: ");
  EXPECT_THAT(refreshed.ErrorMessage(), HasSubstr("refresh refused"));
  const std::string third = Name("third");
  // On creation a failed audit entry is only a warning in a 201, but a failed refresh is an error
  // even though the table exists.
  ExpectError(CreateTableCall(ds_id_, R"({"table_name":")" + third + R"("})"), 502, "resync_failed",
              "table was created but refreshing its metadata failed -- try syncing manually: ");
  // Column a dates from before the trigger, so its metadata row and id can still be found.
  Answer dropped = T(&TableHandler::DropColumn, "DELETE", t.id, ColumnsOf(t.id)["a"].id);
  ExpectError(dropped, 502, "resync_failed",
              "column was dropped but refreshing its metadata failed -- try syncing manually: ");
  Exec("DROP TRIGGER no_sync");
}

// The cases share columns and run in order. The formats stored by the first loop are what the UI
// type cases further down expect to find, so moving or dropping a case can change later results.
TEST_P(TableRulesTest, FormatsAndUITypesOfColumns) {
  metastore::MetaTable t =
      Create(Name("t"), {Spec("title", "text"), Spec("body", "long_text"), Spec("n", "number"),
                         Spec("when", "date"), Spec("mail", "text"), Spec("plain", "text")});
  auto cols = ColumnsOf(t.id);
  // The formula keeps the default text type of AddComputed, which button formatting requires.
  // Neither computed column gets a definition, since the format rules are checked against the
  // column row alone.
  const std::string formula = AddComputed(t.id, "f", "formula");
  const std::string lookup = AddComputed(t.id, "lk", "lookup", "number");
  struct Case {
    std::string column_id, body;
    int status;
    std::string message_or_stored;  // the refusal, or the stored configuration
  };
  // A 204 row lists what is stored, which can differ from what was sent. Missing settings are
  // filled in, so number_format without a config stores decimals 2, and a button stores target
  // "_blank". Settings that mean nothing are dropped: tags loses the key a, and date_format loses
  // the empty time_format. Among the refusals, decimals 7 is a readable config with a value out of
  // range, while 2.5 makes the config itself invalid, and a label of two spaces counts as missing.
  const Case cases[] = {
      {cols["n"].id, R"({"display_format":"number_format"})", 204,
       R"({"style":"plain","decimals":2,"thousands_separator":true})"},
      {cols["n"].id, R"({"display_format":"number_format","format_config":{"decimals":7}})", 400,
       "decimals out of range: 7"},
      {cols["n"].id, R"({"display_format":"number_format","format_config":{"decimals":2.5}})", 400,
       "invalid format_config: "},
      {cols["title"].id, R"({"display_format":"tags","format_config":{"a":1}})", 204, "{}"},
      {cols["title"].id, R"({"display_format":"markdown"})", 400,
       "markdown formatting only applies to long_text columns"},
      {cols["body"].id, R"({"display_format":"label","format_config":{"colors":{"x":"green"}}})",
       204, R"({"colors":{"x":"green"}})"},
      {cols["title"].id, R"({"display_format":"button","format_config":{"label":"Go"}})", 400,
       "button formatting only applies to text-typed formula columns"},
      {formula, R"({"display_format":"button","format_config":{"label":"  "}})", 400,
       "label is required"},
      {formula, R"({"display_format":"button","format_config":{"label":"Go"}})", 204,
       R"({"label":"Go","target":"_blank"})"},
      {lookup, R"({"display_format":"duration"})", 204, R"({"unit":"s"})"},
      {cols["when"].id,
       R"({"display_format":"date_format","format_config":{"date_format":"iso","time_format":""}})",
       204, R"({"date_format":"iso"})"},
      {cols["mail"].id, R"({"display_format":"email"})", 204, R"({"target":"_blank"})"},
      {cols["title"].id, R"({"display_format":"fancy"})", 400, "unknown display_format: \"fancy\""},
      {cols["title"].id, R"({"display_format":"url","format_config":"x"})", 400,
       "invalid format_config: "},
      {cols["title"].id, R"({"display_format":7})", 400, "request body is not valid JSON"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Answer a = T(&TableHandler::SetColumnFormat, "PUT", t.id, c.column_id, c.body);
    if (c.status == 204) {
      EXPECT_EQ(a.status, 204) << a.raw;
      // A 204 has no body to compare, so the stored row is read back.
      EXPECT_EQ(metastore::Must(meta_->GetColumn(ctx_, c.column_id))->format_config,
                c.message_or_stored);
    } else {
      EXPECT_EQ(a.status, c.status) << a.raw;
      // Some expected texts end in a colon and a space because a detail follows that the test does
      // not pin down.
      EXPECT_THAT(a.ErrorMessage(), StartsWith(c.message_or_stored));
    }
  }
  // A refusal leaves the stored format alone.
  EXPECT_EQ(metastore::Must(meta_->GetColumn(ctx_, cols["n"].id))->display_format, "number_format");
  ExpectError(
      T(&TableHandler::SetColumnFormat, "PUT", t.id, "other", R"({"display_format":"plain"})"), 404,
      "not_found", "column not found on this table", false);

  // UI types: a plain column switched to a number type takes a number format;
  // a formatted one keeps its format.
  struct UICase {
    std::string column_id, ui_type;
    int status;
    std::string format_after, config_after;
  };
  // Only plain reached this point without a format, so switching it to decimal fills in
  // number_format and its defaults. The first loop left body with label, mail with email and the
  // formula with button, and a new type changes neither their format nor their config.
  const UICase ui_cases[] = {
      {cols["plain"].id, "decimal", 204, "number_format",
       R"({"style":"plain","decimals":2,"thousands_separator":true})"},
      {cols["body"].id, "json", 204, "label", R"({"colors":{"x":"green"}})"},
      {cols["mail"].id, "number", 204, "email", R"({"target":"_blank"})"},
      {formula, "number", 204, "button", R"({"label":"Go","target":"_blank"})"},
  };
  for (const UICase& c : ui_cases) {
    Answer a = T(&TableHandler::SetColumnUIType, "PUT", t.id, c.column_id,
                 json::Write(json::Object{{"ui_type", c.ui_type}}));
    ASSERT_EQ(a.status, c.status) << a.raw;
    auto stored = metastore::Must(meta_->GetColumn(ctx_, c.column_id));
    EXPECT_EQ(stored->ui_type, c.ui_type);
    EXPECT_EQ(stored->display_format, c.format_after) << c.ui_type;
    EXPECT_EQ(stored->format_config, c.config_after) << c.ui_type;
  }
  Answer plain_to_number =
      T(&TableHandler::SetColumnUIType, "PUT", t.id, cols["when"].id, R"({"ui_type":"number"})");
  ASSERT_EQ(plain_to_number.status, 204);
  // "when" had a date format, so it keeps it.
  EXPECT_EQ(metastore::Must(meta_->GetColumn(ctx_, cols["when"].id))->display_format,
            "date_format");
  // The same lookup accepted a display format above, and text is a known type, so it is the kind
  // of the column that causes this refusal.
  ExpectError(T(&TableHandler::SetColumnUIType, "PUT", t.id, lookup, R"({"ui_type":"text"})"), 400,
              "invalid_field", "ui_type can only be overridden on physical or formula columns",
              false);
  // A type that cannot be chosen when creating a table cannot be reached by an override either.
  ExpectError(
      T(&TableHandler::SetColumnUIType, "PUT", t.id, cols["n"].id, R"({"ui_type":"auto_number"})"),
      400, "invalid_field", "unknown ui_type: \"auto_number\"", false);
}

// The refused display column and the refused order are each followed by a look at the stored
// state, which must still hold the earlier setting.
TEST_P(TableRulesTest, DisplaySettingsRefusals) {
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text"), Spec("b", "text")});
  metastore::MetaTable other = Create(Name("o"), {Spec("x", "text")});
  auto cols = ColumnsOf(t.id);
  // A real column id, only of another table, so the refusals below test ownership and not just an
  // unknown id.
  const std::string foreign = ColumnsOf(other.id)["x"].id;
  // Sets a first, so that the refused call after it has a setting it could wrongly replace or
  // clear.
  ASSERT_EQ(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "",
              json::Write(json::Object{{"column_id", cols["a"].id}}))
                .status,
            204);
  ExpectError(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "",
                json::Write(json::Object{{"column_id", foreign}})),
              404, "not_found", "column not found on this table", false);
  EXPECT_TRUE(ColumnsOf(t.id)["a"].is_display_column);
  // A body without column_id is not an error: it clears the display column.
  ASSERT_EQ(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "", "{}").status, 204);
  EXPECT_FALSE(ColumnsOf(t.id)["a"].is_display_column);

  const auto before = ColumnsOf(t.id);
  // The list puts a valid column before the foreign one. The position of b staying the same shows
  // that a bad list is not applied in part.
  ExpectError(T(&TableHandler::SetColumnOrder, "PUT", t.id, "",
                json::Write(json::Object{{"column_ids", json::Array{cols["b"].id, foreign}}})),
              404, "not_found", "one of the columns doesn't belong to this table", false);
  EXPECT_EQ(ColumnsOf(t.id)["b"].display_position, before.at("b").display_position);
  // An empty list is a valid order, not a missing field.
  EXPECT_EQ(T(&TableHandler::SetColumnOrder, "PUT", t.id, "", R"({"column_ids":[]})").status, 204);

  // No display name has been set yet, so the clash is with the real column name b: display names
  // are checked against column names too.
  ExpectError(
      T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["a"].id, R"({"display_name":"b"})"),
      409, "duplicate_name", "another column in this table already uses that name", false);
  ExpectError(T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["a"].id,
                R"({"display_name":"_fk_display"})"),
              500, "set_display_name_failed", "\"_fk_display\" is a reserved name", false);
  ASSERT_EQ(
      T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["b"].id, R"({"display_name":"a2"})")
          .status,
      204);
  // Needs the name a2 stored just before, so there is something to clear. An empty string resets
  // the field to null and is not kept as an empty name.
  ASSERT_EQ(
      T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["b"].id, R"({"display_name":""})")
          .status,
      204);
  EXPECT_EQ(ColumnsOf(t.id)["b"].display_name, std::nullopt);
  // Column a exists, but under t; with the other table in the path it counts as not found.
  ExpectError(T(&TableHandler::SetColumnDisplayName, "PUT", other.id, cols["a"].id,
                R"({"display_name":"z"})"),
              404, "not_found", "column not found on this table", false);
  // The string "yes" is not converted to a boolean; it fails as a body of the wrong shape.
  ExpectError(T(&TableHandler::SetPublicRead, "PUT", t.id, "", R"({"public_read":"yes"})"), 400,
              "invalid_body", "request body is not valid JSON", false);
  ExpectError(T(&TableHandler::Get, "GET", "missing"), 404, "not_found", "table not found", false);
}

// Uses Call and not T for the reads, because the test has to choose both the user and the
// permission placed in the context.
TEST_P(TableRulesTest, PublicReadAndTheCallersPermission) {
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text")});
  ASSERT_EQ(T(&TableHandler::SetPublicRead, "PUT", t.id, "", R"({"public_read":true})").status,
            204);
  EXPECT_TRUE(metastore::Must(meta_->GetTable(ctx_, t.id))->public_read);
  // The anonymous read of a public table carries "read"; without any
  // permission in the context the answer says "".
  Answer anon =
      Call(*tables_, &TableHandler::Get, "GET", "/", "", {{"tableId", t.id}}, nullptr, "read");
  EXPECT_EQ(anon.Text("effective_permission"), "read");
  Answer none =
      Call(*tables_, &TableHandler::Get, "GET", "/", "", {{"tableId", t.id}}, &viewer_, "");
  // Get reports an empty permission and does not refuse it, so the handler itself is not what
  // keeps such a caller out.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Text("effective_permission"), "");
}

// Dropping is refused while any definition or saved view names the column,
// so nothing is left pointing at a column that is gone.
TEST_P(TableRulesTest, DroppingAColumnOthersDependOnIsRefused) {
  // Builds a graph in which child points to parent by a foreign key, a lookup and a rollup go
  // through that key, and a links pair joins the two tables through junction. With the formulas
  // and views added below, each kind of dependant has a column to protect before the first drop is
  // tried.
  metastore::MetaTable parent =
      Create(Name("parent"), {Spec("label", "text"), Spec("amount", "number"), Spec("free", "text"),
                              Spec("sorted", "text")});
  metastore::MetaTable child = Create(Name("child"), {Spec("qty", "number")});
  metastore::MetaTable junction =
      Create(Name("junction"), {Spec("a_id", "text"), Spec("b_id", "text")});
  auto p = ColumnsOf(parent.id);
  const std::string parent_pk = p["id"].id;
  // The key is added through the endpoint, unlike the computed columns, so it is a real column in
  // the user database; the answer carries the id that the lookup and the rollup refer to.
  Answer fk = T(
      &TableHandler::AddForeignKeyColumn, "POST", child.id, "",
      json::Write(json::Object{
          {"name", "parent_id"}, {"target_table_id", parent.id}, {"target_column_id", parent_pk}}));
  ASSERT_EQ(fk.status, 201) << fk.raw;
  const std::string child_fk = fk.Text("id");
  auto c = ColumnsOf(child.id);

  const std::string formula = AddComputed(parent.id, "double_amount", "formula");
  // This formula records amount by id as well as in its text, in contrast to the next one.
  OX_ASSERT_OK(formulas_->Create(ctx_, {.id = NewUUID(),
                                        .meta_column_id = formula,
                                        .expression = "amount * 2",
                                        .referenced_meta_column_ids = {p["amount"].id}}));
  // A formula written before "free" existed names it only in its text.
  const std::string late = AddComputed(parent.id, "late_formula", "formula");
  OX_ASSERT_OK(formulas_->Create(
      ctx_, {.id = NewUUID(), .meta_column_id = late, .expression = "upper(free)"}));
  const std::string lookup = AddComputed(child.id, "parent_label", "lookup");
  // The lookup depends on two columns in different tables: the key in child and label in parent.
  OX_ASSERT_OK(lookups_->Create(ctx_, {.id = NewUUID(),
                                       .meta_column_id = lookup,
                                       .fk_meta_column_id = child_fk,
                                       .target_meta_column_id = p["label"].id}));
  const std::string rollup = AddComputed(parent.id, "total_qty", "rollup", "number");
  // The rollup sits on parent but depends on two columns of child, the key and qty, so the check
  // for a drop has to look beyond the column's own table.
  OX_ASSERT_OK(rollups_->Create(ctx_, {.id = NewUUID(),
                                       .meta_column_id = rollup,
                                       .child_fk_meta_column_id = child_fk,
                                       .target_meta_column_id = c["qty"].id,
                                       .aggregate_fn = "SUM"}));
  const std::string link_a = AddComputed(parent.id, "linked", "links");
  const std::string link_b = AddComputed(child.id, "linked_back", "links");
  auto j = ColumnsOf(junction.id);
  // One definition ties both links columns together. It holds the junction's columns by name and
  // not by id, so finding that a_id is in use takes a match on the table and the name.
  OX_ASSERT_OK(links_->Create(ctx_, {.id = NewUUID(),
                                     .meta_table_a_id = parent.id,
                                     .meta_column_a_id = link_a,
                                     .meta_table_b_id = child.id,
                                     .meta_column_b_id = link_b,
                                     .junction_meta_table_id = junction.id,
                                     .junction_column_a_name = "a_id",
                                     .junction_column_b_name = "b_id"}));
  // Both views below refer to the column by this display name, Sorted, and not by its database
  // name, sorted.
  ASSERT_EQ(T(&TableHandler::SetColumnDisplayName, "PUT", parent.id, p["sorted"].id,
              R"({"display_name":"Sorted"})")
                .status,
            204);
  ASSERT_EQ(V(&ViewHandler::Create, "POST", {{"tableId", parent.id}},
              R"({"name":"by sorted","sorts":[{"col":"Sorted","desc":true}]})")
                .status,
            201);
  // The condition lies two groups deep, an or inside an and, so the search for used columns has to
  // go down through nested filters.
  ASSERT_EQ(
      V(&ViewHandler::Create, "POST", {{"tableId", parent.id}},
        R"({"name":"filtered","filters":{"and":[{"or":[{"col":"Sorted","op":"eq","val":1}]}]}})")
          .status,
      201);

  // The table answers carry each computed column's definition.
  Answer pa = T(&TableHandler::Get, "GET", parent.id);
  ASSERT_EQ(pa.status, 200) << pa.raw;
  // Each side of a links pair reports the table of the opposite side; the answer for child is
  // checked the other way round below.
  EXPECT_EQ(ColumnAnswer(pa, "linked").at("links_target_table_id"), json::Value(child.id));
  EXPECT_EQ(ColumnAnswer(pa, "double_amount").at("expression"), "amount * 2");
  json::Object total = ColumnAnswer(pa, "total_qty");
  EXPECT_EQ(total.at("rollup_child_fk_column_id"), json::Value(child_fk));
  EXPECT_EQ(total.at("rollup_target_column_id"), json::Value(c["qty"].id));
  EXPECT_EQ(total.at("rollup_aggregate_fn"), "SUM");
  // The rollup definition created above holds no table id, so the answer has to work it out from
  // the columns the definition names.
  EXPECT_EQ(total.at("rollup_child_table_id"), json::Value(child.id));
  // For a physical column the key is absent, not null.
  EXPECT_FALSE(ColumnAnswer(pa, "label").contains("expression"));
  Answer ch = T(&TableHandler::Get, "GET", child.id);
  EXPECT_EQ(ColumnAnswer(ch, "linked_back").at("links_target_table_id"), json::Value(parent.id));
  EXPECT_EQ(ColumnAnswer(ch, "parent_label").at("lookup_fk_column_id"), json::Value(child_fk));
  EXPECT_EQ(ColumnAnswer(ch, "parent_label").at("lookup_target_column_id"),
            json::Value(p["label"].id));

  struct Case {
    std::string table_id, column_id, used_by;
  };
  // The text of used_by is the full list, so both its order and its separators matter. The key
  // column is held by the lookup and the rollup together. For a_id a single links definition is
  // enough to name both ends of the pair. Views are told apart from columns by the word view and
  // quotes.
  const Case cases[] = {
      {parent.id, p["amount"].id, "double_amount"},
      {parent.id, p["free"].id, "late_formula"},
      {parent.id, p["label"].id, "parent_label"},
      {child.id, c["qty"].id, "total_qty"},
      {child.id, child_fk, "parent_label, total_qty"},
      {junction.id, j["a_id"].id, "linked, linked_back"},
      {parent.id, p["sorted"].id, "view \"by sorted\", view \"filtered\""},
  };
  for (const Case& k : cases) {
    ExpectError(T(&TableHandler::DropColumn, "DELETE", k.table_id, k.column_id), 409,
                "column_in_use", "cannot drop this column -- it's used by: " + k.used_by, false);
  }
  // Nothing was dropped.
  EXPECT_TRUE(ColumnsOf(parent.id).count("amount"));
  // Metadata could outlive a column that was dropped after all, so the user database is asked too;
  // the query fails if one of the three columns is gone.
  EXPECT_TRUE(
      user_->Query(ctx_, "SELECT amount, label, sorted FROM " + Q(parent.table_name), {}).ok());

  // Unused columns go, physical and computed; every table still reads.
  ASSERT_EQ(T(&TableHandler::DropColumn, "DELETE", parent.id, late).status, 204);
  // This was refused while late_formula existed, so the order counts: the formula goes first, then
  // the column it reads. The same holds for double_amount and amount below.
  ASSERT_EQ(T(&TableHandler::DropColumn, "DELETE", parent.id, p["free"].id).status, 204);
  ASSERT_EQ(T(&TableHandler::DropColumn, "DELETE", parent.id, rollup).status, 204);
  ASSERT_EQ(T(&TableHandler::DropColumn, "DELETE", parent.id, formula).status, 204);
  EXPECT_EQ(T(&TableHandler::DropColumn, "DELETE", parent.id, p["amount"].id).status, 204);
  // A links column takes its pair along, so what names the pair counts too.
  Answer back = V(&ViewHandler::Create, "POST", {{"tableId", child.id}},
                  R"({"name":"backlinks","filters":{"col":"linked_back","op":"is_not_null"}})");
  ASSERT_EQ(back.status, 201) << back.raw;
  // The request names linked on parent, while the view belongs to child and names linked_back.
  ExpectError(T(&TableHandler::DropColumn, "DELETE", parent.id, link_a), 409, "column_in_use",
              "cannot drop this column -- it's used by: view \"backlinks\"", false);
  ASSERT_EQ(V(&ViewHandler::Delete, "DELETE", {{"viewId", back.Text("id")}}).status, 204);
  // Then it goes with its pair and the definition; the junction table stays.
  ASSERT_EQ(T(&TableHandler::DropColumn, "DELETE", parent.id, link_a).status, 204);
  EXPECT_FALSE(ColumnsOf(child.id).count("linked_back"));
  // Dropping a_id was refused while the links definition named it; that it works now shows the
  // definition went with the pair.
  EXPECT_EQ(T(&TableHandler::DropColumn, "DELETE", junction.id, j["a_id"].id).status, 204);
  // The lookup on child and both views over Sorted are still in place, so these reads would show a
  // definition left broken by the drops.
  for (const auto& table : {parent, child, junction}) {
    EXPECT_EQ(T(&TableHandler::Get, "GET", table.id).status, 200) << table.table_name;
    EXPECT_EQ(V(&ViewHandler::List, "GET", {{"tableId", table.id}}).status, 200);
  }
  // This route words its 404 without "on this table", unlike the other column routes tested here.
  ExpectError(T(&TableHandler::DropColumn, "DELETE", parent.id, "gone"), 404, "not_found",
              "column not found", false);
}

TEST_P(TableRulesTest, DistinctValuesStopAtFifty) {
  metastore::MetaTable t = Create(Name("t"), {Spec("tag", "text"), Spec("body", "long_text")});
  auto cols = ColumnsOf(t.id);
  std::string values;
  // Inserts 51 rows, v00 to v50, one more than the limit. The two-digit padding makes text order
  // equal number order, so the first and last values returned are known. The comma goes before
  // each row but the first, and body is the same throughout.
  for (int i = 0; i < 51; ++i) {
    values += fmt::format("{}('k{}', 'v{:02}', 'same')", i == 0 ? "" : ",", i, i);
  }
  OX_ASSERT_OK(user_->ExecScript(
      ctx_, "INSERT INTO " + Q(t.table_name) + " (id, tag, body) VALUES " + values));
  Answer many = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["tag"].id);
  ASSERT_EQ(many.status, 200) << many.raw;
  // Of the 51 values v50 is the one left out, and truncated says that there were more.
  ASSERT_EQ(many.List("values").size(), 50u);
  EXPECT_EQ(many.List("values").front(), "v00");
  EXPECT_EQ(many.List("values").back(), "v49");
  EXPECT_EQ(many.body.get_object().at("truncated"), true);
  // Exactly fifty values remain, which fill the list without being cut. The flag therefore cannot
  // be worked out from the length of the list alone.
  OX_ASSERT_OK(user_->ExecScript(ctx_, "DELETE FROM " + Q(t.table_name) + " WHERE tag = 'v50'"));
  Answer fifty = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["tag"].id);
  EXPECT_EQ(fifty.List("values").size(), 50u);
  EXPECT_EQ(fifty.body.get_object().at("truncated"), false);
  // Fifty rows with the same body give a single value, so the limit counts distinct values and not
  // rows.
  Answer one = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["body"].id);
  EXPECT_EQ(json::Write(one.body), R"({"truncated":false,"values":["same"]})");
  metastore::MetaTable other = Create(Name("o"), {Spec("x", "text")});
  ExpectError(T(&TableHandler::DistinctColumnValues, "GET", other.id, cols["tag"].id), 404,
              "not_found", "column not found on this table", false);
}

TEST_P(TableRulesTest, UnreachableDatabaseAnswersConnectionFailed) {
  // A server data source nobody listens for.
  json::Object b{{"name", "down"},  {"db_type", "postgres"}, {"host", "127.0.0.1"}, {"port", 1},
                 {"database", "d"}, {"username", "u"},       {"password", "p"}};
  // Registering works although the server cannot be reached; the failure shows only once a route
  // tries to connect.
  const std::string down = Register(b);
  const std::string table_id = NewUUID(), column_id = NewUUID();
  // The rows are inserted by hand because creating the table through its endpoint would need the
  // very connection that is missing.
  Exec(
      "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
      "VALUES (?, ?, 'public', 't', 'x')",
      {sql::Text(table_id), sql::Text(down)});
  metastore::MetaColumn c;
  c.id = column_id;
  c.meta_table_id = table_id;
  c.column_name = "a";
  c.db_data_type = "text";
  c.ui_type = "text";
  c.field_kind = "physical";
  // The repository stores the given field_kind, so this call can also insert a physical column,
  // and the column routes have a column to find.
  OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, c));
  // All five calls run while the braced list is being built, before the first check. Reading,
  // altering and creating must give the same error, whichever route meets the dead server.
  for (Answer a :
       {T(&TableHandler::GetSchema, "GET", table_id),
        T(&TableHandler::DistinctColumnValues, "GET", table_id, column_id),
        T(&TableHandler::AddColumn, "POST", table_id, "", R"({"name":"b","ui_type":"text"})"),
        T(&TableHandler::DropColumn, "DELETE", table_id, column_id),
        CreateTableCall(down, R"({"table_name":"n"})")}) {
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.ErrorCode(), "connection_failed") << a.raw;
  }
  EXPECT_EQ(Count("audit_log"), 0);
  // A table whose data source is gone.
  Exec("PRAGMA foreign_keys = OFF");
  // Foreign key enforcement is switched off first, since SQLite could otherwise refuse a reference
  // to a data source that does not exist.
  Exec("UPDATE meta_tables SET data_source_id = 'gone' WHERE id = ?", {sql::Text(table_id)});
  // The table itself is found, so this is not a 404. The missing record stops the request before a
  // connection is tried, which is why the error differs from the one above.
  ExpectError(T(&TableHandler::AddColumn, "POST", table_id, "", R"({"name":"b","ui_type":"text"})"),
              500, "inconsistent_state", "table references a missing data source", false);
}

// A field-type module claiming one UI type whose "native_type" export answers
// a fixed type name.
class NativeTypeModule : public modulehost::Module, public modulehost::Registry {
 public:
  // One object serves as both module and registry, since Lookup hands out the object itself; a
  // handler needs just this one pointer for its modules.
  NativeTypeModule(std::string ui_type, std::string type) : ui_type_(ui_type), type_(type) {}
  // Adding a column is not expected to ask for the manifest or to call with a query provider, so
  // both abort the test run instead of returning an invented answer.
  const modulehost::Manifest& GetManifest() const override { std::abort(); }
  bool HasFunction(std::string_view name) const override { return name == "native_type"; }
  // Ignores the function name and the input: each call gets the same JSON, with the type exactly
  // as the test gave it.
  Result<std::string> Call(std::string_view, std::string_view) override {
    return json::Write(json::Object{{"native_type", type_}});
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    std::abort();
  }
  // The interface wants a mutable module from a const method, hence the cast; this is well defined
  // because the test declares its module non-const. Other UI types get null, meaning that no
  // module claims them.
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    return ui_type == ui_type_ ? const_cast<NativeTypeModule*>(this) : nullptr;
  }
  std::vector<modulehost::Module*> Modules() const override {
    return {const_cast<NativeTypeModule*>(this)};
  }

 private:
  std::string ui_type_, type_;
};

// Adds one json column for each module answer and checks the type that the column ends up with.
// JSONB is used as given, while the two answers that hold more than a type name both end as plain
// TEXT.
TEST_P(TableRulesTest, ModuleNativeTypesReachDDLOnlyAsTypeNames) {
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text")});
  const std::string bystander = Name("bystander");
  // The second answer below contains a DROP TABLE for this table. The SELECT at the end fails if
  // that text was ever run.
  OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE TABLE " + Q(bystander) + " (x INTEGER)"));
  struct Case {
    std::string answer, column, want_type;
  };
  const Case cases[] = {
      {"JSONB", "doc", "JSONB"},
      {"TEXT); DROP TABLE " + bystander + "; --", "evil", "TEXT"},
      {"TEXT NOT NULL DEFAULT 'x'", "strict", "TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // Declared before deps and the handler, which are given its address, so that it is destroyed
    // after them.
    NativeTypeModule module("json", c.answer);
    // The fixture's own handler cannot know a module created here, so each case builds a new
    // handler over the fixture's stores.
    TableHandler::Deps deps{.meta_repo = *meta_,
                            .ds_repo = *ds_repo_,
                            .audit_repo = *audit_,
                            .formulas = *formulas_,
                            .links = *links_,
                            .attachments = *attachments_,
                            .child_records = *children_,
                            .lookups = *lookups_,
                            .rollups = *rollups_,
                            .column_writes = *column_writes_,
                            .views = *views_,
                            .manager = *manager_,
                            .structure = *structure_,
                            .enc_key = key_,
                            .modules = &module};
    TableHandler with_module(deps);
    // Call takes the handler as an argument, so the request reaches with_module and not the
    // fixture's tables_.
    Answer a = Call(with_module, &TableHandler::AddColumn, "POST", "/",
                    json::Write(json::Object{{"name", c.column}, {"ui_type", "json"}}),
                    {{"tableId", t.id}}, &admin_);
    ASSERT_EQ(a.status, 201) << a.raw;
    auto col = ColumnsOf(t.id)[c.column];
    // The first case expects JSONB and the others TEXT, read back from the stored column metadata.
    EXPECT_EQ(col.db_data_type, c.want_type);
    EXPECT_EQ(col.ui_type, "json");
    // For the column strict this also shows that the NOT NULL in the module's answer did not reach
    // the database.
    EXPECT_TRUE(col.is_nullable);
  }
  EXPECT_TRUE(user_->Query(ctx_, "SELECT x FROM " + Q(bystander), {}).ok());
}

// The suite takes a backend as its parameter, but expected values such as the schema name main and
// the duplicate column message are SQLite's own, so another backend could not simply be added to
// this list.
INSTANTIATE_TEST_SUITE_P(SQLite, TableRulesTest, ::testing::Values(Backend::kSQLite), BackendName);

}  // namespace
}  // namespace oxvane::handlers::table_testing
