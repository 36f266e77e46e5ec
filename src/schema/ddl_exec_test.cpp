// The DDL builders' output run against real databases.
#include <gtest/gtest.h>

#include "query/printed_key.h"
#include "query/write_statements.h"
#include "schema/column_types.h"
#include "schema/ddl.h"
#include "testing/query_databases.h"

namespace oxvane::schema {
namespace {

// Runs once per database; the connection, dialect and schema used here come from the base fixture.
class DdlExecTest : public query::testdb::DatabaseTest {
 protected:
  std::vector<std::string> ColumnsOf(const std::string& table) {
    // WHERE 1=0 selects no rows, but the result still carries the column names.
    auto rs = db_->Query(
        ctx_, "SELECT * FROM " + query::QuoteQualified(dialect_, schema_, table) + " WHERE 1=0");
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and the next line returns an empty list.
    EXPECT_TRUE(rs.ok()) << rs.status().message();
    return rs.ok() ? rs->columns : std::vector<std::string>{};
  }
};

TEST_P(DdlExecTest, CreatedTablesTakeEveryCreatableTypeAndChangeColumns) {
  std::string t = Table("made");
  std::vector<ColumnDef> cols;
  for (auto ui : kCreatableUITypes)
    cols.push_back({"c_" + std::string(ui), ColumnUIType::FromText(ui), true});
  // auto_number is not in kCreatableUITypes, but NativeType has a row for it, so it is added by
  // hand to cover that row too.
  cols.push_back({"c_auto_number", UIType::kAutoNumber, true});
  cols.push_back({"required", UIType::kText, false});
  auto create = BuildCreateTable(dialect_.name, dialect_.quote_ident, schema_, t, nullptr, cols);
  ASSERT_TRUE(create.ok()) << create.status().message();
  Exec(*create);

  // The values probe the chosen types: 300 characters exceed the VARCHAR(255) of kText, so
  // c_long_text needs TEXT, and 9007199254740993 is 2^53 + 1, which needs a 64-bit integer and has
  // no exact double.
  std::vector<query::FieldValue> row{
      {"id", std::string("3f1c1f9e-8a63-4a53-a0f1-6f8a2c1d5b7e")},
      {"c_text", std::string("hello")},
      {"c_long_text", std::string(300, 'x')},
      {"c_number", int64_t{42}},
      {"c_decimal", 12.5},
      {"c_boolean", true},
      {"c_date", std::string("2024-02-29")},
      {"c_datetime", std::string("2024-02-29 13:14:15")},
      {"c_uuid", std::string("0b5c8a3e-0f55-4d2c-9a3b-2d1f0e9c8b7a")},
      {"c_json", std::string(R"({"a":1})")},
      {"c_auto_number", int64_t{9007199254740993}},
      {"required", std::string("r")},
  };
  query::Statement ins = query::BuildBulkInsert(dialect_, schema_, t, row);
  Exec(ins.sql, ins.args);

  // NOT NULL holds.
  query::Statement missing = query::BuildBulkInsert(
      dialect_, schema_, t, {{"id", std::string("a0000000-0000-4000-8000-000000000000")}});
  // The id is new, so a duplicate key cannot explain the refusal; the column left out that may not
  // be null is required.
  EXPECT_FALSE(db_->Exec(ctx_, missing.sql, missing.args).ok());

  // A question mark is a parameter placeholder in some SQL dialects; inside a quoted identifier it
  // must stay part of the name.
  auto add = BuildAddColumn(dialect_.name, dialect_.quote_ident, schema_, t, "extra?col",
                            UIType::kNumber, nullptr);
  ASSERT_TRUE(add.ok());
  Exec(*add);
  std::vector<std::string> after_add = ColumnsOf(t);
  EXPECT_EQ(after_add.back(), "extra?col");
  EXPECT_EQ(after_add.front(), "id");

  // The dropped column already holds a value, and the query further down checks that the row
  // itself remains.
  Exec(BuildDropColumn(dialect_.quote_ident, schema_, t, "c_json"));
  std::vector<std::string> after_drop = ColumnsOf(t);
  EXPECT_EQ(after_drop.size(), after_add.size() - 1);
  EXPECT_EQ(std::count(after_drop.begin(), after_drop.end(), "c_json"), 0);

  auto back = db_->Query(
      ctx_, "SELECT c_text, c_number FROM " + query::QuoteQualified(dialect_, schema_, t));
  ASSERT_TRUE(back.ok()) << back.status().message();
  ASSERT_EQ(back->rows.size(), 1u);
  EXPECT_EQ(query::PrintedKey(back->rows[0][0]), "hello");
  EXPECT_EQ(query::PrintedKey(back->rows[0][1]), "42");
}

INSTANTIATE_TEST_SUITE_P(Databases, DdlExecTest, ::testing::Values("sqlite", "postgres", "mysql"),
                         query::testdb::ParamName);

}  // namespace
}  // namespace oxvane::schema
