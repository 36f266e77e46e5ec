// The table endpoints on an SQLite user database: the table answer, public
// read and the caller's permission, the display settings and their refusals,
// distinct values, and the connection failures shared by every route that
// reaches the user database.

#include "api/tables/table_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/random.h"
#include "testing/table_fixture.h"

namespace oxvane::handlers::table_testing {
namespace {

class TableHandlerTest : public UserDbTableTest {};

// Where a refused write could have left something behind, the state is read back after it: the
// display column must still be set, and the position unchanged.
TEST_P(TableHandlerTest, DisplaySettingsRefusals) {
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text"), Spec("b", "text")});
  metastore::MetaTable other = Create(Name("o"), {Spec("x", "text")});
  auto cols = ColumnsOf(t.id);
  const std::string foreign = ColumnsOf(other.id)["x"].id;
  // Column a is made the display column first, so the refusal that follows has a setting it could
  // wrongly clear.
  ASSERT_EQ(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "",
              json::Write(json::Object{{"column_id", cols["a"].id}}))
                .status,
            204);
  // The ID exists, but in the other table, so it is answered like an unknown one.
  ExpectError(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "",
                json::Write(json::Object{{"column_id", foreign}})),
              404, "not_found", "column not found on this table", false);
  EXPECT_TRUE(ColumnsOf(t.id)["a"].is_display_column);
  // A body without column_id is not an error: it clears the display column.
  ASSERT_EQ(T(&TableHandler::SetDisplayColumn, "PUT", t.id, "", "{}").status, 204);
  EXPECT_FALSE(ColumnsOf(t.id)["a"].is_display_column);

  // The refused list begins with b, which does belong here. A handler that stored positions while
  // still checking IDs would move b before it met the foreign one, so b's position is compared
  // with this snapshot.
  const auto before = ColumnsOf(t.id);
  ExpectError(T(&TableHandler::SetColumnOrder, "PUT", t.id, "",
                json::Write(json::Object{{"column_ids", json::Array{cols["b"].id, foreign}}})),
              404, "not_found", "one of the columns doesn't belong to this table", false);
  EXPECT_EQ(ColumnsOf(t.id)["b"].display_position, before.at("b").display_position);
  // An empty order is accepted and answers 204 like any other.
  EXPECT_EQ(T(&TableHandler::SetColumnOrder, "PUT", t.id, "", R"({"column_ids":[]})").status, 204);

  // No display name has been set in this test; b is the name the other column was created with,
  // and that already counts as taken.
  ExpectError(
      T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["a"].id, R"({"display_name":"b"})"),
      409, "duplicate_name", "another column in this table already uses that name", false);
  // Records carry their foreign-key labels under the key _fk_display, so a column shown by that
  // name would collide with them.
  ExpectError(T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["a"].id,
                R"({"display_name":"_fk_display"})"),
              500, "set_display_name_failed", "\"_fk_display\" is a reserved name", false);
  // A name is set first so that the empty string sent next has something to remove.
  ASSERT_EQ(
      T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["b"].id, R"({"display_name":"a2"})")
          .status,
      204);
  ASSERT_EQ(
      T(&TableHandler::SetColumnDisplayName, "PUT", t.id, cols["b"].id, R"({"display_name":""})")
          .status,
      204);
  // The empty string is stored as no display name at all, not as an empty one.
  EXPECT_EQ(ColumnsOf(t.id)["b"].display_name, std::nullopt);
  // Column a exists, but the path names the other table; the pair has to match, not just the
  // column ID.
  ExpectError(T(&TableHandler::SetColumnDisplayName, "PUT", other.id, cols["a"].id,
                R"({"display_name":"z"})"),
              404, "not_found", "column not found on this table", false);
  // The body parses as JSON, but a string stands where a boolean is needed; that gets the same
  // answer as malformed text.
  ExpectError(T(&TableHandler::SetPublicRead, "PUT", t.id, "", R"({"public_read":"yes"})"), 400,
              "invalid_body", "request body is not valid JSON", false);
  ExpectError(T(&TableHandler::Get, "GET", "missing"), 404, "not_found", "table not found", false);
}

TEST_P(TableHandlerTest, PublicReadAndTheCallersPermission) {
  metastore::MetaTable t = Create(Name("t"), {Spec("a", "text")});
  ASSERT_EQ(T(&TableHandler::SetPublicRead, "PUT", t.id, "", R"({"public_read":true})").status,
            204);
  EXPECT_TRUE(metastore::Must(meta_->GetTable(ctx_, t.id))->public_read);
  // The anonymous read of a public table carries "read"; without any
  // permission in the context the answer says "".
  Answer anon = Call(*tables_, &TableHandler::Get, "GET", "/", "", {{"tableId", t.id}}, nullptr,
                     metastore::PermissionLevel::kRead);
  EXPECT_EQ(anon.Text("effective_permission"), "read");
  // The table is still public here, yet the answer is empty: the field reports the permission
  // attached to the request and is not derived from the public flag.
  Answer none = Call(*tables_, &TableHandler::Get, "GET", "/", "", {{"tableId", t.id}}, &viewer_,
                     std::nullopt);
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.Text("effective_permission"), "");
}

TEST_P(TableHandlerTest, DistinctValuesStopAtFifty) {
  metastore::MetaTable t = Create(Name("t"), {Spec("tag", "text"), Spec("body", "long_text")});
  auto cols = ColumnsOf(t.id);
  std::string values;
  // Makes 51 rows, one more than the limit. Tags are padded to two digits (v00 to v50) so that
  // text order matches number order, while body holds the same text in every row.
  for (int i = 0; i < 51; ++i) {
    values += fmt::format("{}('k{}', 'v{:02}', 'same')", i == 0 ? "" : ",", i, i);
  }
  OX_ASSERT_OK(user_->ExecScript(
      ctx_, "INSERT INTO " + Q(t.table_name) + " (id, tag, body) VALUES " + values));
  Answer many = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["tag"].id);
  ASSERT_EQ(many.status, 200) << many.raw;
  ASSERT_EQ(many.List("values").size(), 50u);
  EXPECT_EQ(many.List("values").front(), "v00");
  EXPECT_EQ(many.List("values").back(), "v49");
  // With 51 distinct tags, v50 is the one left out, which is what sets the flag.
  EXPECT_EQ(many.body.get_object().at("truncated"), true);
  // Exactly 50 tags remain. The list is as long as before but complete, so a flag derived from the
  // length of the answer alone would be wrong here.
  OX_ASSERT_OK(user_->ExecScript(ctx_, "DELETE FROM " + Q(t.table_name) + " WHERE tag = 'v50'"));
  Answer fifty = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["tag"].id);
  EXPECT_EQ(fifty.List("values").size(), 50u);
  EXPECT_EQ(fifty.body.get_object().at("truncated"), false);
  // The 50 remaining rows share one body, so they collapse to a single value; this also shows that
  // a long_text column is accepted.
  Answer one = T(&TableHandler::DistinctColumnValues, "GET", t.id, cols["body"].id);
  EXPECT_EQ(json::Write(one.body), R"({"truncated":false,"values":["same"]})");
  metastore::MetaTable other = Create(Name("o"), {Spec("x", "text")});
  ExpectError(T(&TableHandler::DistinctColumnValues, "GET", other.id, cols["tag"].id), 404,
              "not_found", "column not found on this table", false);
}

TEST_P(TableHandlerTest, UnreachableDatabaseAnswersConnectionFailed) {
  // A server data source nobody listens for.
  json::Object b{{"name", "down"},  {"db_type", "postgres"}, {"host", "127.0.0.1"}, {"port", 1},
                 {"database", "d"}, {"username", "u"},       {"password", "p"}};
  const std::string down = Register(b);
  const std::string table_id = NewUUID(), column_id = NewUUID();
  // The table is written straight into the metadata, since creating it through the API needs the
  // database to answer, as the last call in the loop below shows.
  Exec(
      "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
      "VALUES (?, ?, 'public', 't', 'x')",
      {sql::Text(table_id), sql::Text(down)});
  metastore::MetaColumn c;
  c.id = column_id;
  c.meta_table_id = table_id;
  c.column_name = "a";
  c.db_data_type = "text";
  c.ui_type = schema::UIType::kText;
  c.field_kind = metastore::FieldKind::kPhysical;
  OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, c));
  // The braced list is built in full before the first check, so all five requests have run by
  // then. The last one names the data source itself, as there is no table yet.
  for (Answer a :
       {T(&TableHandler::GetSchema, "GET", table_id),
        T(&TableHandler::DistinctColumnValues, "GET", table_id, column_id),
        T(&ColumnHandler::AddColumn, "POST", table_id, "", R"({"name":"b","ui_type":"text"})"),
        T(&ColumnHandler::DropColumn, "DELETE", table_id, column_id),
        CreateTableCall(down, R"({"table_name":"n"})")}) {
    EXPECT_EQ(a.status, 502) << a.raw;
    EXPECT_EQ(a.ErrorCode(), "connection_failed") << a.raw;
  }
  // Adding a column, dropping one and creating a table all failed, and a failed change must leave
  // no audit entry.
  EXPECT_EQ(Count("audit_log"), 0);
  // A table whose data source is gone.
  Exec("PRAGMA foreign_keys = OFF");
  Exec("UPDATE meta_tables SET data_source_id = 'gone' WHERE id = ?", {sql::Text(table_id)});
  ExpectError(
      T(&ColumnHandler::AddColumn, "POST", table_id, "", R"({"name":"b","ui_type":"text"})"), 500,
      "inconsistent_state", "table references a missing data source", false);
}

// A data-source record the store cannot read answers like a missing one on
// every route that reaches the user database, not as a failed lookup.
TEST_P(TableHandlerTest, UnreadableDataSourceAnswersLikeAMissingOne) {
  // The table and its column ID are fetched while the metadata is intact; the requests below need
  // both.
  metastore::MetaTable t = Create(Name("t"), {Spec("body", "text")});
  const std::string body = ColumnsOf(t.id)["body"].id;
  // After the rename a query on data_sources fails outright instead of finding no row. Tables and
  // columns can still be read, so the requests get as far as the data source.
  Exec("ALTER TABLE data_sources RENAME TO data_sources_away");
  for (Answer a :
       {T(&TableHandler::GetSchema, "GET", t.id),
        T(&TableHandler::DistinctColumnValues, "GET", t.id, body),
        T(&ColumnHandler::AddColumn, "POST", t.id, "", R"({"name":"b","ui_type":"text"})"),
        T(&ColumnHandler::DropColumn, "DELETE", t.id, body)}) {
    ExpectError(a, 500, "inconsistent_state", "table references a missing data source", false);
  }
}

INSTANTIATE_TEST_SUITE_P(SQLite, TableHandlerTest, ::testing::Values(Backend::kSQLite),
                         BackendName);

}  // namespace
}  // namespace oxvane::handlers::table_testing
