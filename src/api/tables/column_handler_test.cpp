// The column endpoints: on an SQLite user database, display formats and UI
// types, the dependants that keep a column from being dropped, failures after
// DDL and native types named by field-type modules; on SQLite, PostgreSQL and
// MariaDB, a created table shaped column by column and foreign-key columns.

#include "api/tables/column_handler.h"

#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/random.h"
#include "modulehost/module.h"
#include "testing/table_fixture.h"

namespace oxvane::handlers::table_testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The fixture for tests that run on an SQLite user database alone. It adds one helper,
// AddComputed, for putting computed columns in place without going through an endpoint; the tables
// themselves come from Create in the base fixture.
class ColumnHandlerTest : public UserDbTableTest {
 protected:
  // A computed column of `kind` on `table_id`.
  std::string AddComputed(const std::string& table_id, std::string name, std::string kind,
                          std::string ui_type = "text") {
    // Writes the column's metadata row and nothing else: no physical column is made, and no
    // formula, lookup, rollup or links definition. A test that needs the definition creates it
    // afterwards with the returned id as its meta_column_id.
    metastore::MetaColumn c;
    c.id = NewUUID();
    c.meta_table_id = table_id;
    c.column_name = std::move(name);
    c.db_data_type = "virtual";
    c.ui_type = schema::ColumnUIType::FromText(ui_type);
    c.field_kind = metastore::StoredFieldKind::FromText(kind);
    c.is_nullable = true;
    // Position 99 places the column behind the physical ones, as the tables of these tests have at
    // most seven. Several computed columns on one table share the value, so a test must not rely
    // on their order among themselves.
    c.ordinal_position = 99;
    c.display_position = 99;
    OX_EXPECT_OK(meta_->CreateComputedColumn(ctx_, c));
    return c.id;
  }
};

// Breaks the two steps that follow the DDL one after the other: first the audit entry, then the
// refresh of the metadata. In both parts the structure change has already run, so the answer must
// report the failure without denying the change.
TEST_P(ColumnHandlerTest, FailuresAfterTheChangeKeepIt) {
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text")});
  // A failing audit store: creation warns, a column change answers 500.
  Exec("ALTER TABLE audit_log RENAME TO audit_log_gone");
  const std::string second = Name("second");
  // The raw literals end inside the JSON quotes: with a name `second_1` the pieces join to
  // {"table_name":"second_1"}. The name needs no escaping as long as Name returns plain identifier
  // characters.
  Answer created = CreateTableCall(ds_id_, R"({"table_name":")" + second + R"("})");
  ASSERT_EQ(created.status, 201) << created.raw;
  EXPECT_THAT(created.Text("audit_log_warning"),
              StartsWith("table was created, but this action could not be recorded in the audit "
                         "log: "));
  // Unlike table creation, which still answers 201 with a warning, adding a column turns the same
  // audit failure into an error answer.
  Answer added = T(&ColumnHandler::AddColumn, "POST", t.id, "", R"({"name":"b","ui_type":"text"})");
  EXPECT_EQ(added.status, 500) << added.raw;
  EXPECT_EQ(added.ErrorCode(), "audit_log_failed");
  // Asks the user database directly instead of the metadata, so the check proves that the DDL took
  // effect whatever state the stored column list is in.
  auto live = user_->Query(ctx_, "SELECT b FROM " + Q(t.table_name), {});
  EXPECT_TRUE(live.ok()) << "the column stays: " << live.status().message();
  // The audit table has to be back before the next part. The audit entry comes before the
  // re-synchronisation, so without it the calls below would end in audit_log_failed and the
  // refresh would not be tested.
  Exec("ALTER TABLE audit_log_gone RENAME TO audit_log");

  // A failing refresh: 502 with what was done.
  Exec(
      "CREATE TRIGGER no_sync BEFORE UPDATE ON data_sources BEGIN "
      "SELECT RAISE(ABORT, 'refresh refused'); END");
  // The trigger makes an update of data_sources fail with its own message. The refresh performs
  // such an update, so the ALTER TABLE on the user database goes through and the failure comes
  // after it.
  Answer refreshed =
      T(&ColumnHandler::AddColumn, "POST", t.id, "", R"({"name":"c","ui_type":"text"})");
  ExpectError(refreshed, 502, "resync_failed",
              "column was added but refreshing its metadata failed -- try syncing manually: ");
  // The expected message above stops at its colon; this checks that the store's own reason follows
  // it and reaches the caller.
  EXPECT_THAT(refreshed.ErrorMessage(), HasSubstr("refresh refused"));
  const std::string third = Name("third");
  ExpectError(CreateTableCall(ds_id_, R"({"table_name":")" + third + R"("})"), 502, "resync_failed",
              "table was created but refreshing its metadata failed -- try syncing manually: ");
  // Column "a" can still be looked up because its metadata was stored when the table was created,
  // before the trigger existed.
  Answer dropped = T(&ColumnHandler::DropColumn, "DELETE", t.id, ColumnsOf(t.id)["a"].id);
  ExpectError(dropped, 502, "resync_failed",
              "column was dropped but refreshing its metadata failed -- try syncing manually: ");
  Exec("DROP TRIGGER no_sync");
}

// The format cases run first and the UI type cases build on what they stored: "body" has become a
// label, "mail" an email and the formula a button. Reordering or removing a format case can
// therefore change the expected results further down.
TEST_P(ColumnHandlerTest, FormatsAndUITypesOfColumns) {
  metastore::MetaTable t =
      Create(Name("t"), {Spec("title", "text"), Spec("body", "long_text"), Spec("n", "number"),
                         Spec("when", "date"), Spec("mail", "text"), Spec("plain", "text")});
  // A snapshot used for its ids, which stay valid. Its format and type fields go stale with the
  // first successful call, so the checks below read the column again through GetColumn.
  auto cols = ColumnsOf(t.id);
  // The formula has the UI type text, which the button format requires, and the lookup is a
  // number, which here takes the duration format. Neither gets a definition row, so the format
  // checks must manage with kind and UI type.
  const std::string formula = AddComputed(t.id, "f", "formula");
  const std::string lookup = AddComputed(t.id, "lk", "lookup", "number");
  struct Case {
    std::string column_id, body;
    int status;
    std::string message_or_stored;  // the refusal, or the stored configuration
  };
  // The stored text shows how a configuration is normalised. An absent one is filled with
  // defaults, so number_format gets decimals 2 and duration gets unit "s"; the unknown key "a" of
  // tags vanishes, leaving {}; an empty time_format is left out. For decimals, 7 parses and fails
  // the range check, while 2.5 already fails as a malformed configuration. A display_format of 7
  // is refused earlier still, as a bad request body.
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
    Answer a = T(&ColumnHandler::SetColumnFormat, "PUT", t.id, c.column_id, c.body);
    if (c.status == 204) {
      EXPECT_EQ(a.status, 204) << a.raw;
      // Compares the stored text character by character, so the key order and the absence of
      // spaces are part of the expectation.
      EXPECT_EQ(metastore::Must(meta_->GetColumn(ctx_, c.column_id))->format_config,
                c.message_or_stored);
    } else {
      EXPECT_EQ(a.status, c.status) << a.raw;
      // A prefix is enough because some refusals, such as "invalid format_config: ", go on with
      // details from the parser.
      EXPECT_THAT(a.ErrorMessage(), StartsWith(c.message_or_stored));
    }
  }
  // A refusal leaves the stored format alone.
  EXPECT_EQ(metastore::Must(meta_->GetColumn(ctx_, cols["n"].id))->display_format, "number_format");
  ExpectError(
      T(&ColumnHandler::SetColumnFormat, "PUT", t.id, "other", R"({"display_format":"plain"})"),
      404, "not_found", "column not found on this table", false);

  // UI types: a plain column switched to a number type takes a number format;
  // a formatted one keeps its format.
  struct UICase {
    std::string column_id, ui_type;
    int status;
    std::string format_after, config_after;
  };
  // The column "plain" is the one here without a format, so the switch to decimal gives it the
  // default number format. The other three show that a format set earlier survives a type change,
  // even when the new type is a number.
  const UICase ui_cases[] = {
      {cols["plain"].id, "decimal", 204, "number_format",
       R"({"style":"plain","decimals":2,"thousands_separator":true})"},
      {cols["body"].id, "json", 204, "label", R"({"colors":{"x":"green"}})"},
      {cols["mail"].id, "number", 204, "email", R"({"target":"_blank"})"},
      {formula, "number", 204, "button", R"({"label":"Go","target":"_blank"})"},
  };
  for (const UICase& c : ui_cases) {
    Answer a = T(&ColumnHandler::SetColumnUIType, "PUT", t.id, c.column_id,
                 json::Write(json::Object{{"ui_type", c.ui_type}}));
    ASSERT_EQ(a.status, c.status) << a.raw;
    auto stored = metastore::Must(meta_->GetColumn(ctx_, c.column_id));
    EXPECT_EQ(stored->ui_type.text(), c.ui_type);
    EXPECT_EQ(stored->display_format, c.format_after) << c.ui_type;
    EXPECT_EQ(stored->format_config, c.config_after) << c.ui_type;
  }
  Answer plain_to_number =
      T(&ColumnHandler::SetColumnUIType, "PUT", t.id, cols["when"].id, R"({"ui_type":"number"})");
  ASSERT_EQ(plain_to_number.status, 204);
  // "when" had a date format, so it keeps it.
  EXPECT_EQ(metastore::Must(meta_->GetColumn(ctx_, cols["when"].id))->display_format,
            "date_format");
  // A lookup is neither physical nor a formula column, so its UI type cannot be overridden,
  // although its format could be set above.
  ExpectError(T(&ColumnHandler::SetColumnUIType, "PUT", t.id, lookup, R"({"ui_type":"text"})"), 400,
              "invalid_field", "ui_type can only be overridden on physical or formula columns",
              false);
  // auto_number is refused with the wording for an unknown type. Such columns are made by
  // AddAutoNumberColumn, which also numbers the existing rows, something a mere change of UI type
  // would not do.
  ExpectError(
      T(&ColumnHandler::SetColumnUIType, "PUT", t.id, cols["n"].id, R"({"ui_type":"auto_number"})"),
      400, "invalid_field", "unknown ui_type: \"auto_number\"", false);
}

// Dropping is refused while any definition or saved view names the column,
// so nothing is left pointing at a column that is gone.
TEST_P(ColumnHandlerTest, DroppingAColumnOthersDependOnIsRefused) {
  // The parent's columns are tied up in different ways: "amount" and "free" by formulas, "label"
  // by a lookup and "sorted" by saved views. "quoted" looks used but is not, and must turn out to
  // be droppable.
  metastore::MetaTable parent =
      Create(Name("parent"), {Spec("label", "text"), Spec("amount", "number"), Spec("free", "text"),
                              Spec("sorted", "text"), Spec("quoted", "text")});
  metastore::MetaTable child = Create(Name("child"), {Spec("qty", "number")});
  metastore::MetaTable junction =
      Create(Name("junction"), {Spec("a_id", "text"), Spec("b_id", "text")});
  auto p = ColumnsOf(parent.id);
  const std::string parent_pk = p["id"].id;
  Answer fk = T(
      &ColumnHandler::AddForeignKeyColumn, "POST", child.id, "",
      json::Write(json::Object{
          {"name", "parent_id"}, {"target_table_id", parent.id}, {"target_column_id", parent_pk}}));
  ASSERT_EQ(fk.status, 201) << fk.raw;
  // The lookup and the rollup below both go through this foreign key, which gives the one column
  // two dependants on different tables.
  const std::string child_fk = fk.Text("id");
  auto c = ColumnsOf(child.id);

  const std::string formula = AddComputed(parent.id, "double_amount", "formula");
  // The usual formula: its reference is stored as a column id, so the dependency can be found
  // without reading the expression.
  OX_ASSERT_OK(formulas_->Create(ctx_, {.id = NewUUID(),
                                        .meta_column_id = formula,
                                        .expression = "amount * 2",
                                        .referenced_meta_column_ids = {p["amount"].id}}));
  // A formula written before "free" existed names it only in its text.
  const std::string late = AddComputed(parent.id, "late_formula", "formula");
  // No reference ids are given, so the refusal to drop "free" can come only from parsing the
  // expression and matching the name in it.
  OX_ASSERT_OK(formulas_->Create(
      ctx_, {.id = NewUUID(), .meta_column_id = late, .expression = "upper(free)"}));
  // A formula that has the name "quoted" only inside a string literal reads no
  // such column, whatever an earlier version stored as its references.
  const std::string literal = AddComputed(parent.id, "literal_formula", "formula");
  // Both the double-quoted and the single-quoted form count as string literals in an expression.
  // The stored reference id would block the drop if it were believed; the drop of "quoted" further
  // down must succeed, so the text decides.
  OX_ASSERT_OK(formulas_->Create(ctx_, {.id = NewUUID(),
                                        .meta_column_id = literal,
                                        .expression = "len(\"quoted\") + len('quoted')",
                                        .referenced_meta_column_ids = {p["quoted"].id}}));
  const std::string lookup = AddComputed(child.id, "parent_label", "lookup");
  OX_ASSERT_OK(lookups_->Create(ctx_, {.id = NewUUID(),
                                       .meta_column_id = lookup,
                                       .fk_meta_column_id = child_fk,
                                       .target_meta_column_id = p["label"].id}));
  const std::string rollup = AddComputed(parent.id, "total_qty", "rollup", "number");
  // The rollup belongs to the parent but reads the child's "qty" through the child's foreign key.
  // The search for dependants must therefore look beyond the table whose column is being dropped.
  OX_ASSERT_OK(rollups_->Create(ctx_, {.id = NewUUID(),
                                       .meta_column_id = rollup,
                                       .child_fk_meta_column_id = child_fk,
                                       .target_meta_column_id = c["qty"].id,
                                       .aggregate_fn = "SUM"}));
  const std::string link_a = AddComputed(parent.id, "linked", "links");
  const std::string link_b = AddComputed(child.id, "linked_back", "links");
  auto j = ColumnsOf(junction.id);
  // A links definition refers to its two link columns by id but to the junction's columns by name.
  // Protecting "a_id" thus takes a match on the junction table's id together with the column name.
  OX_ASSERT_OK(links_->Create(ctx_, {.id = NewUUID(),
                                     .meta_table_a_id = parent.id,
                                     .meta_column_a_id = link_a,
                                     .meta_table_b_id = child.id,
                                     .meta_column_b_id = link_b,
                                     .junction_meta_table_id = junction.id,
                                     .junction_column_a_name = "a_id",
                                     .junction_column_b_name = "b_id"}));
  // The rename comes before the views so that they refer to the column as "Sorted". The column
  // name is still "sorted", and a check that compared views with column names alone would miss
  // them.
  ASSERT_EQ(T(&TableHandler::SetColumnDisplayName, "PUT", parent.id, p["sorted"].id,
              R"({"display_name":"Sorted"})")
                .status,
            204);
  ASSERT_EQ(V(&ViewHandler::Create, "POST", {{"tableId", parent.id}},
              R"({"name":"by sorted","sorts":[{"col":"Sorted","desc":true}]})")
                .status,
            201);
  // The condition sits two levels deep, in an "or" inside an "and", so the search has to descend
  // through nested filter groups and not just read the top level.
  ASSERT_EQ(
      V(&ViewHandler::Create, "POST", {{"tableId", parent.id}},
        R"({"name":"filtered","filters":{"and":[{"or":[{"col":"Sorted","op":"eq","val":1}]}]}})")
          .status,
      201);

  // The table answers carry each computed column's definition.
  Answer pa = T(&TableHandler::Get, "GET", parent.id);
  ASSERT_EQ(pa.status, 200) << pa.raw;
  EXPECT_EQ(ColumnAnswer(pa, "linked").at("links_target_table_id"), json::Value(child.id));
  EXPECT_EQ(ColumnAnswer(pa, "double_amount").at("expression"), "amount * 2");
  json::Object total = ColumnAnswer(pa, "total_qty");
  EXPECT_EQ(total.at("rollup_child_fk_column_id"), json::Value(child_fk));
  EXPECT_EQ(total.at("rollup_target_column_id"), json::Value(c["qty"].id));
  EXPECT_EQ(total.at("rollup_aggregate_fn"), "SUM");
  // The rollup was created without a child table id; the answer has to work it out from the table
  // that owns the foreign-key column.
  EXPECT_EQ(total.at("rollup_child_table_id"), json::Value(child.id));
  EXPECT_FALSE(ColumnAnswer(pa, "label").contains("expression"));
  Answer ch = T(&TableHandler::Get, "GET", child.id);
  // Seen from the child, the same links definition must name the other side: "linked" targets the
  // child and "linked_back" the parent.
  EXPECT_EQ(ColumnAnswer(ch, "linked_back").at("links_target_table_id"), json::Value(parent.id));
  EXPECT_EQ(ColumnAnswer(ch, "parent_label").at("lookup_fk_column_id"), json::Value(child_fk));
  EXPECT_EQ(ColumnAnswer(ch, "parent_label").at("lookup_target_column_id"),
            json::Value(p["label"].id));

  struct Case {
    std::string table_id, column_id, used_by;
  };
  // Every dependant is listed, joined by a comma and a space. For child_fk that is the lookup and
  // then the rollup, "parent_label, total_qty"; for the junction's "a_id" it is both columns of
  // the pair. Views carry the word view and their name in quotes, to tell them from columns.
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
    ExpectError(T(&ColumnHandler::DropColumn, "DELETE", k.table_id, k.column_id), 409,
                "column_in_use", "cannot drop this column -- it's used by: " + k.used_by, false);
  }
  // Nothing was dropped.
  EXPECT_TRUE(ColumnsOf(parent.id).count("amount"));
  // The metadata check above cannot show whether DDL ran before the refusal, so the user database
  // is asked for the columns as well.
  EXPECT_TRUE(
      user_->Query(ctx_, "SELECT amount, label, sorted FROM " + Q(parent.table_name), {}).ok());

  // Unused columns go, physical and computed; every table still reads.
  ASSERT_EQ(T(&ColumnHandler::DropColumn, "DELETE", parent.id, p["quoted"].id).status, 204);
  // Dependants go first: "late_formula" before "free", and "double_amount" before "amount". In the
  // reverse order the drops would be refused with 409, as in the cases above.
  ASSERT_EQ(T(&ColumnHandler::DropColumn, "DELETE", parent.id, late).status, 204);
  ASSERT_EQ(T(&ColumnHandler::DropColumn, "DELETE", parent.id, p["free"].id).status, 204);
  ASSERT_EQ(T(&ColumnHandler::DropColumn, "DELETE", parent.id, rollup).status, 204);
  ASSERT_EQ(T(&ColumnHandler::DropColumn, "DELETE", parent.id, formula).status, 204);
  EXPECT_EQ(T(&ColumnHandler::DropColumn, "DELETE", parent.id, p["amount"].id).status, 204);
  // A links column takes its pair along, so what names the pair counts too.
  Answer back = V(&ViewHandler::Create, "POST", {{"tableId", child.id}},
                  R"({"name":"backlinks","filters":{"col":"linked_back","op":"is_not_null"}})");
  ASSERT_EQ(back.status, 201) << back.raw;
  // The view belongs to the child and names "linked_back", while the column being dropped is
  // "linked" on the parent. The links definition itself is not listed as a user, since it
  // disappears together with the pair.
  ExpectError(T(&ColumnHandler::DropColumn, "DELETE", parent.id, link_a), 409, "column_in_use",
              "cannot drop this column -- it's used by: view \"backlinks\"", false);
  // With the view deleted nothing outside the pair refers to it, so the next drop can go through.
  ASSERT_EQ(V(&ViewHandler::Delete, "DELETE", {{"viewId", back.Text("id")}}).status, 204);
  // Then it goes with its pair and the definition; the junction table stays.
  ASSERT_EQ(T(&ColumnHandler::DropColumn, "DELETE", parent.id, link_a).status, 204);
  EXPECT_FALSE(ColumnsOf(child.id).count("linked_back"));
  // This same column was refused with 409 earlier because the links definition named it. That it
  // can be dropped now shows that the definition went with the pair.
  EXPECT_EQ(T(&ColumnHandler::DropColumn, "DELETE", junction.id, j["a_id"].id).status, 204);
  // Reads all three tables and their views once more: a definition left pointing at a dropped
  // column could make these answers fail. The child still holds "parent_label", whose foreign key
  // and target were left in place.
  for (const auto& table : {parent, child, junction}) {
    EXPECT_EQ(T(&TableHandler::Get, "GET", table.id).status, 200) << table.table_name;
    EXPECT_EQ(V(&ViewHandler::List, "GET", {{"tableId", table.id}}).status, 200);
  }
  // Here an unknown id answers "column not found", without the "on this table" that the format
  // endpoint adds.
  ExpectError(T(&ColumnHandler::DropColumn, "DELETE", parent.id, "gone"), 404, "not_found",
              "column not found", false);
}

// A field-type module claiming one UI type whose "native_type" export answers
// a fixed type name.
class NativeTypeModule : public modulehost::Module, public modulehost::Registry {
 public:
  // One object serves as both the registry and the one module in it, so a test can pass its
  // address as Deps::modules and needs no real module file.
  NativeTypeModule(std::string ui_type, std::string type) : ui_type_(ui_type), type_(type) {}
  // Adding a column has no need of the manifest. Aborting makes an unexpected use stop the test
  // run instead of passing on invented data.
  const modulehost::Manifest& GetManifest() const override { std::abort(); }
  bool HasFunction(std::string_view name) const override { return name == "native_type"; }
  // Ignores the function name and the input, because HasFunction offers nothing but "native_type".
  // The answer goes through json::Write, so quotes in the type text are escaped and reach the
  // handler unchanged.
  Result<std::string> Call(std::string_view, std::string_view) override {
    return json::Write(json::Object{{"native_type", type_}});
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    std::abort();
  }
  // The interface makes Lookup const but hands out a mutable module, hence the cast. It is valid
  // as long as the object itself is not declared const, which holds for the local variable in the
  // test below.
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    return ui_type == ui_type_ ? const_cast<NativeTypeModule*>(this) : nullptr;
  }
  std::vector<modulehost::Module*> Modules() const override {
    return {const_cast<NativeTypeModule*>(this)};
  }

 private:
  std::string ui_type_, type_;
};

// A module's answer ends up in an ADD COLUMN statement. The test feeds answers that carry more
// than a type name and checks that just the leading name gets into the DDL.
TEST_P(ColumnHandlerTest, ModuleNativeTypesReachDDLOnlyAsTypeNames) {
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text")});
  // This table is created directly in the user database. It exists to be named in the second
  // answer, and must still be readable at the end.
  const std::string bystander = Name("bystander");
  OX_ASSERT_OK(user_->ExecScript(ctx_, "CREATE TABLE " + Q(bystander) + " (x INTEGER)"));
  struct Case {
    std::string answer, column, want_type;
  };
  // The first answer is a bare type name and is used as it stands. The second is cut at the
  // closing parenthesis and the third at the first space, so both become TEXT; the requests still
  // succeed with 201 and are not refused.
  const Case cases[] = {
      {"JSONB", "doc", "JSONB"},
      {"TEXT); DROP TABLE " + bystander + "; --", "evil", "TEXT"},
      {"TEXT NOT NULL DEFAULT 'x'", "strict", "TEXT"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The handler keeps a pointer to the module, so the module is declared first and outlives it.
    // Both are built anew per case because the modules are fixed when a handler is constructed.
    NativeTypeModule module("json", c.answer);
    ColumnHandler with_module(ColumnDeps(&module));
    Answer a = Call(with_module, &ColumnHandler::AddColumn, "POST", "/",
                    json::Write(json::Object{{"name", c.column}, {"ui_type", "json"}}),
                    {{"tableId", t.id}}, &admin_);
    ASSERT_EQ(a.status, 201) << a.raw;
    auto col = ColumnsOf(t.id)[c.column];
    EXPECT_EQ(col.db_data_type, c.want_type);
    EXPECT_EQ(col.ui_type.text(), "json");
    // For the third answer this shows that NOT NULL was dropped along with the rest of the text
    // after the type name.
    EXPECT_TRUE(col.is_nullable);
  }
  EXPECT_TRUE(user_->Query(ctx_, "SELECT x FROM " + Q(bystander), {}).ok());
}

// These tests depend on SQLite: the expected native types are compared as declared, in upper case,
// which SQLite keeps, while PostgreSQL for one reports jsonb in lower case.
INSTANTIATE_TEST_SUITE_P(SQLite, ColumnHandlerTest, ::testing::Values(Backend::kSQLite),
                         BackendName);

// Filters by action and not by table, so the result holds every matching entry up to the limit.
// The exact counts in the tests require that no other test has written entries to the same store.
std::vector<metastore::AuditLogEntryView> Audit(metastore::AuditLogRepo& repo, const Context& ctx,
                                                std::string_view action) {
  metastore::AuditLogFilter f;
  f.action = std::string(action);
  return metastore::Must(repo.List(ctx, f, 100, 0));
}

// Adds nothing to the base fixture. It is a type of its own so that its tests can be instantiated
// for three databases while ColumnHandlerTest stays with one.
class ColumnShapingTest : public UserDbTableTest {};

// One long course through a table's life, where the later steps use the names, formats and order
// set by the earlier ones. Its raw SQL must stay within what all three databases accept.
TEST_P(ColumnShapingTest, CreatedTableIsShapedColumnByColumn) {
  const std::string items = Name("items");
  metastore::MetaTable t = Create(items, {Spec("title", "text"), Spec("done", "boolean"),
                                          Spec("notes", "long_text"), Spec("qty", "number")});
  EXPECT_EQ(t.pk_origin, "created_by_tool");
  auto cols = ColumnsOf(t.id);
  // Four columns were asked for; the fifth is the key column "id", which creation adds by itself.
  ASSERT_EQ(cols.size(), 5u);
  EXPECT_TRUE(cols["id"].is_primary_key);
  // The key column keeps the UI type its native type reads back as.
  if (GetParam() == Backend::kPostgres) {
    EXPECT_EQ(cols["id"].ui_type.text(), "uuid");
  }
  // The requested UI types, whatever the native types read back as.
  EXPECT_EQ(cols["title"].ui_type.text(), "text");
  EXPECT_EQ(cols["done"].ui_type.text(), "boolean");
  EXPECT_EQ(cols["notes"].ui_type.text(), "long_text");
  EXPECT_EQ(cols["qty"].ui_type.text(), "number");
  auto created = Audit(*audit_, ctx_, "create_table");
  ASSERT_EQ(created.size(), 1u);
  EXPECT_EQ(created[0].target, schema_ + "." + items);
  EXPECT_THAT(created[0].details, HasSubstr("CREATE TABLE"));
  EXPECT_EQ(created[0].user_id, admin_.id);

  // A new column keeps the UI type asked for (uuid reads back as text on
  // MariaDB, boolean as number on SQLite).
  for (const auto& [name, ui] :
       {std::pair{"ref", "uuid"}, std::pair{"flag", "boolean"}, std::pair{"price", "decimal"}}) {
    Answer a = T(&ColumnHandler::AddColumn, "POST", t.id, "",
                 json::Write(json::Object{{"name", name}, {"ui_type", ui}}));
    ASSERT_EQ(a.status, 201) << a.raw;
    EXPECT_EQ(a.body, (json::Value(json::Object{{"column_name", name}, {"ui_type", ui}})));
    EXPECT_EQ(ColumnsOf(t.id)[name].ui_type.text(), ui) << name;
  }
  auto added = Audit(*audit_, ctx_, "add_column");
  // One entry for each of ref, flag and price. The targets are gathered in a set so that the test
  // does not depend on the order in which the log lists them.
  ASSERT_EQ(added.size(), 3u);
  std::set<std::string> targets;
  for (const auto& e : added) {
    targets.insert(e.target);
    EXPECT_THAT(e.details, HasSubstr("ADD COLUMN"));
  }
  EXPECT_EQ(targets,
            (std::set<std::string>{schema_ + "." + items + ".price", schema_ + "." + items + ".ref",
                                   schema_ + "." + items + ".flag"}));

  // Display name, format, UI type, order and display column.
  cols = ColumnsOf(t.id);
  Answer renamed = T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["title"].id,
                     R"({"display_name":"Titel"})");
  ASSERT_EQ(renamed.status, 204) << renamed.raw;
  Answer format = T(
      &ColumnHandler::SetColumnFormat, "PUT", t.id, cols["qty"].id,
      R"({"display_format":"number_format","format_config":{"thousands_separator":false,"style":"currency","junk":1}})");
  ASSERT_EQ(format.status, 204) << format.raw;
  // The request gave the style and the separator; decimals 2 and the currency EUR were filled in,
  // "junk" was dropped, and the keys were put into their fixed order whatever order they were sent
  // in.
  EXPECT_EQ(ColumnsOf(t.id)["qty"].format_config,
            R"({"style":"currency","decimals":2,"currency":"EUR","thousands_separator":false})");
  Answer ui =
      T(&ColumnHandler::SetColumnUIType, "PUT", t.id, cols["notes"].id, R"({"ui_type":"decimal"})");
  ASSERT_EQ(ui.status, 204) << ui.raw;
  std::vector<std::string> order;
  // Lists all eight columns, the five from creation and the three added since, in an order that
  // differs from their creation order. The loop over the answer below compares against this same
  // list.
  for (const char* n : {"qty", "title", "id", "done", "notes", "ref", "flag", "price"}) {
    order.push_back(cols[n].id);
  }
  json::Array ids;
  for (const auto& id : order) ids.emplace_back(id);
  ASSERT_EQ(T(&TableHandler::SetColumnOrder, "PUT", t.id, "",
              json::Write(json::Object{{"column_ids", ids}}))
                .status,
            204);
  ASSERT_EQ(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "",
              json::Write(json::Object{{"column_id", cols["title"].id}}))
                .status,
            204);

  Answer got = T(&TableHandler::Get, "GET", t.id);
  ASSERT_EQ(got.status, 200) << got.raw;
  // Keys in their declared order, a column's definition keys left out.
  EXPECT_TRUE(got.raw.starts_with(R"({"id":")" + t.id + R"(","data_source_id":")")) << got.raw;
  // The closing brace right after the name shows that effective_name is the last key of the
  // column, so no lookup, rollup or other definition keys follow it.
  EXPECT_NE(got.raw.find(R"("effective_name":"Titel"},)"), std::string::npos) << got.raw;
  // A format's configuration keeps its fixed key order in the answer.
  EXPECT_NE(
      got.raw.find(
          R"("format_config":{"style":"currency","decimals":2,"currency":"EUR","thousands_separator":false},)"),
      std::string::npos)
      << got.raw;
  // The newline is a separate ordinary literal because a raw string would take \n as two
  // characters. The bracket in front shows that the columns array comes just before the
  // permission.
  EXPECT_TRUE(got.raw.ends_with(R"(],"effective_permission":"write"})"
                                "\n"))
      << got.raw;
  EXPECT_EQ(got.Text("effective_permission"), "write");
  EXPECT_EQ(got.Text("pk_origin"), "created_by_tool");
  // Stops the test on a difference in size, since the loop below indexes the answer by the length
  // of the requested order.
  ASSERT_EQ(got.List("columns").size(), order.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(got.List("columns")[i].get_object().at("id").get_string(), order[i]) << i;
  }
  json::Object title = ColumnAnswer(got, "title");
  EXPECT_EQ(title.at("display_name"), "Titel");
  EXPECT_EQ(title.at("effective_name"), "Titel");
  EXPECT_EQ(title.at("is_display_column"), true);
  EXPECT_EQ(title.at("display_format"), "plain");
  EXPECT_EQ(title.at("format_config"), json::Object());
  EXPECT_FALSE(title.contains("expression"));
  json::Object notes = ColumnAnswer(got, "notes");
  EXPECT_EQ(notes.at("ui_type"), "decimal");
  // No format was requested for "notes". It had none when its type became decimal, so the type
  // change stored the default number format along with it.
  EXPECT_EQ(notes.at("display_format"), "number_format");
  EXPECT_EQ(notes.at("format_config"),
            json::Parse(R"({"style":"plain","decimals":2,"thousands_separator":true})").value());
  EXPECT_EQ(ColumnAnswer(got, "qty").at("format_config").get_object().at("currency"), "EUR");

  // The effective name is taken: neither the display name nor a column name
  // may be added again.
  for (const char* taken : {"Titel", "title", "qty"}) {
    Answer dup = T(&ColumnHandler::AddColumn, "POST", t.id, "",
                   json::Write(json::Object{{"name", taken}, {"ui_type", "text"}}));
    ExpectError(dup, 400, "invalid_field",
                std::string("a column named \"") + taken + "\" already exists in this table",
                false);
  }

  // Distinct values and the live DDL.
  OX_ASSERT_OK(user_->ExecScript(ctx_, fmt::format("INSERT INTO {0} (id, title) VALUES "
                                                   "('00000000-0000-0000-0000-000000000001', 'b'), "
                                                   "('00000000-0000-0000-0000-000000000002', 'a'), "
                                                   "('00000000-0000-0000-0000-000000000003', 'b'), "
                                                   "('00000000-0000-0000-0000-000000000004', NULL)",
                                                   Q(items))));
  // The four rows hold b, a, b and NULL. The answer merges the two b, leaves out the NULL and
  // sorts the rest, giving a and b.
  Answer distinct = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["title"].id);
  ASSERT_EQ(distinct.status, 200) << distinct.raw;
  EXPECT_EQ(distinct.raw, R"({"values":["a","b"],"truncated":false})"
                          "\n");
  ExpectError(T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["qty"].id), 400,
              "invalid_field", "distinct values only apply to physical text columns", false);
  Answer ddl = T(&TableHandler::GetSchema, "GET", t.id);
  ASSERT_EQ(ddl.status, 200) << ddl.raw;
  EXPECT_THAT(ddl.Text("ddl"), HasSubstr("CREATE TABLE"));
  EXPECT_THAT(ddl.Text("ddl"), HasSubstr(items));
  EXPECT_THAT(ddl.Text("ddl"), HasSubstr("price"));

  // Settings survive a manual synchronisation.
  ASSERT_EQ(SyncNow(ds_id_).status, 200);
  auto synced = ColumnsOf(t.id);
  EXPECT_EQ(synced["title"].display_name, "Titel");
  EXPECT_TRUE(synced["title"].is_display_column);
  // Matters most on MariaDB, where the native type of "ref" reads back as text: a synchronisation
  // that derived the UI type anew would lose the uuid.
  EXPECT_EQ(synced["ref"].ui_type.text(), "uuid");

  // Dropping a physical column: DDL, audit entry, metadata gone.
  Answer drop = T(&ColumnHandler::DropColumn, "DELETE", t.id, synced["flag"].id);
  ASSERT_EQ(drop.status, 204) << drop.raw;
  EXPECT_FALSE(ColumnsOf(t.id).count("flag"));
  auto dropped = Audit(*audit_, ctx_, "drop_column");
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].target, schema_ + "." + items + ".flag");
  EXPECT_THAT(dropped[0].details, HasSubstr("DROP COLUMN"));
  // The key column is refused for what it is, with a code of its own, and not because something
  // depends on it.
  ExpectError(T(&ColumnHandler::DropColumn, "DELETE", t.id, synced["id"].id), 409, "cannot_drop_pk",
              "the primary key column cannot be dropped", false);
}

TEST_P(ColumnShapingTest, ForeignKeyColumnIsAddedAndDropped) {
  const std::string owners = Name("owners"), items = Name("items");
  metastore::MetaTable o = Create(owners, {Spec("label", "text")});
  metastore::MetaTable t = Create(items, {Spec("title", "text")});
  const std::string owner_pk = ColumnsOf(o.id)["id"].id;
  // Kept so that the override made next can be undone. It has to be read before the key's type is
  // changed.
  const schema::ColumnUIType key_ui = ColumnsOf(o.id)["id"].ui_type;
  // The foreign key takes the key's UI type even where its own native type
  // would read back as another one.
  OX_ASSERT_OK(meta_->SetColumnUIType(ctx_, owner_pk, schema::UIType::kNumber));

  Answer fk = T(&ColumnHandler::AddForeignKeyColumn, "POST", t.id, "",
                json::Write(json::Object{
                    {"name", "owner"}, {"target_table_id", o.id}, {"target_column_id", owner_pk}}));
  ASSERT_EQ(fk.status, 201) << fk.raw;
  EXPECT_EQ(fk.Text("name"), "owner");
  EXPECT_EQ(fk.Text("ui_type"), "number");
  EXPECT_EQ(fk.body.get_object().at("is_foreign_key"), true);
  EXPECT_EQ(fk.Text("fk_target_table_id"), o.id);
  // The target table is given by id but the target column by name: "id" here is the column's name,
  // not its identifier in the metadata.
  EXPECT_EQ(fk.Text("fk_target_column"), "id");
  EXPECT_FALSE(fk.body.get_object().contains("lookup_fk_column_id"));
  auto stored = ColumnsOf(t.id)["owner"];
  // app_managed marks a relation that is kept in the metadata and not as a constraint in the
  // database, so a synchronisation must not remove it for lack of one.
  EXPECT_EQ(stored.fk_origin, "app_managed");
  EXPECT_EQ(stored.ui_type.text(), "number");
  OX_ASSERT_OK(meta_->SetColumnUIType(ctx_, owner_pk, key_ui));

  // Pointing at the table's own key works too.
  const std::string own_pk = ColumnsOf(t.id)["id"].id;
  Answer self =
      T(&ColumnHandler::AddForeignKeyColumn, "POST", t.id, "",
        json::Write(json::Object{
            {"name", "parent"}, {"target_table_id", t.id}, {"target_column_id", own_pk}}));
  ASSERT_EQ(self.status, 201) << self.raw;

  // The database holds no constraint; a synchronisation keeps the key.
  ASSERT_EQ(SyncNow(ds_id_).status, 200);
  // The flag and its target are both checked, since a column that merely survived as a plain one
  // would have lost the relation.
  EXPECT_TRUE(ColumnsOf(t.id)["owner"].is_foreign_key);
  EXPECT_EQ(ColumnsOf(t.id)["owner"].fk_target_table_id, o.id);

  Answer dup =
      T(&ColumnHandler::AddForeignKeyColumn, "POST", t.id, "",
        json::Write(json::Object{
            {"name", "title"}, {"target_table_id", o.id}, {"target_column_id", owner_pk}}));
  // A taken name gives 409 already_exists here, whereas AddColumn answers 400 invalid_field for
  // the same situation. Callers can see either code.
  ExpectError(dup, 409, "already_exists", "column \"title\" already exists", false);
  Answer not_pk = T(&ColumnHandler::AddForeignKeyColumn, "POST", t.id, "",
                    json::Write(json::Object{{"name", "x"},
                                             {"target_table_id", o.id},
                                             {"target_column_id", ColumnsOf(o.id)["label"].id}}));
  // "label" does exist in the target table, so the refusal is about its not being the primary key
  // and not about an unknown id.
  ExpectError(not_pk, 400, "invalid_field",
              "target_column_id must be the target table's primary key column", false);

  Answer drop = T(&ColumnHandler::DropColumn, "DELETE", t.id, ColumnsOf(t.id)["owner"].id);
  ASSERT_EQ(drop.status, 204) << drop.raw;
  EXPECT_FALSE(ColumnsOf(t.id).count("owner"));
  Answer got = T(&TableHandler::Get, "GET", t.id);
  ASSERT_EQ(got.status, 200);
  for (const json::Value& c : got.List("columns")) {
    EXPECT_NE(c.get_object().at("name"), "owner");
  }
}

// A test added to this suite runs on all three databases. Identifiers in raw SQL should go through
// Q, as above, and expectations about native types need a condition on the backend, as with the
// uuid key on PostgreSQL.
INSTANTIATE_TEST_SUITE_P(UserDatabases, ColumnShapingTest,
                         ::testing::Values(Backend::kSQLite, Backend::kPostgres, Backend::kMariaDB),
                         BackendName);

}  // namespace
}  // namespace oxvane::handlers::table_testing
