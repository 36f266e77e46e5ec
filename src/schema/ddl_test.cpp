/*
 * Compares the exact text of the DDL builders and of BuildReadOnlySchema with expected strings,
 * without a database. Cases that pass nullptr as the resolver get their types from NativeType; a
 * recording and a failing resolver show which types are asked for and in what order errors win.
 * Whole strings are compared, so a change in spacing, line breaks or quoting fails here.
 */
#include "schema/ddl.h"

#include <gtest/gtest.h>

#include "schema/column_types.h"
#include "schema/read_only_schema.h"

namespace oxvane::schema {
namespace {

using query::BacktickQuoteIdent;
using query::DoubleQuoteIdent;

// A UI type as a request names it.
ColumnUIType Typed(std::string_view text) { return ColumnUIType::FromText(text); }

TEST(CreateTableTest, PerDialect) {
  std::vector<ColumnDef> cols{{"title", Typed("text"), false}, {"done", Typed("boolean"), true}};
  struct Case {
    std::string_view dialect;
    query::QuoteFn quote;
    std::string_view want;
  } cases[] = {
      {"postgres", &DoubleQuoteIdent,
       R"(CREATE TABLE "public"."tasks" ("id" UUID PRIMARY KEY, "title" VARCHAR(255) NOT NULL, "done" BOOLEAN))"},
      {"mysql", &BacktickQuoteIdent,
       "CREATE TABLE `public`.`tasks` (`id` CHAR(36) PRIMARY KEY, `title` VARCHAR(255) NOT NULL, "
       "`done` BOOLEAN)"},
      {"sqlite", &DoubleQuoteIdent,
       R"(CREATE TABLE "public"."tasks" ("id" TEXT PRIMARY KEY, "title" TEXT NOT NULL, "done" INTEGER))"},
  };
  for (const auto& c : cases) {
    auto r = BuildCreateTable(c.dialect, c.quote, "public", "tasks", nullptr, cols);
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(*r, c.want);
  }
  // With no columns the key definition stands alone, with no comma after it.
  auto key_only = BuildCreateTable("sqlite", &DoubleQuoteIdent, "main", "t", nullptr, {});
  ASSERT_TRUE(key_only.ok());
  EXPECT_EQ(*key_only, R"(CREATE TABLE "main"."t" ("id" TEXT PRIMARY KEY))");
  // "ID" is another name than "id".
  auto upper = BuildCreateTable("sqlite", &DoubleQuoteIdent, "main", "t", nullptr,
                                {{"ID", Typed("number"), true}});
  ASSERT_TRUE(upper.ok());
  EXPECT_EQ(*upper, R"(CREATE TABLE "main"."t" ("id" TEXT PRIMARY KEY, "ID" INTEGER))");
}

TEST(CreateTableTest, ErrorsInOrderAndResolverUse) {
  // Filled by the recording resolver through a reference, so it must stay alive for as long as
  // that resolver is called.
  std::vector<std::string> asked;
  TypeResolver recording = [&](std::string_view dialect,
                               const ColumnUIType& ui) -> Result<std::string> {
    asked.push_back(std::string(ui.text()));
    // Plays a plug-in's type: rating parses to kOther, for which NativeType has no row, so it must
    // be answered before the fallback.
    if (ui.text() == "rating") return std::string("SMALLINT");
    return NativeType(dialect, ui);
  };
  // The key type and stars resolve, then id is refused, so neither bogus type is asked for.
  auto r = BuildCreateTable("postgres", &DoubleQuoteIdent, "s", "t", recording,
                            {{"stars", Typed("rating"), true},
                             {"id", Typed("bogus"), true},
                             {"x", Typed("bogus"), true}});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.status().message(), R"(column name "id" is reserved for the primary key)");
  // The reserved name is refused before its own type is resolved.
  EXPECT_EQ(asked, (std::vector<std::string>{"uuid", "rating"}));

  // The order of the columns decides here: a fails on its type before the loop reaches id.
  auto bad_type = BuildCreateTable("postgres", &DoubleQuoteIdent, "s", "t", nullptr,
                                   {{"a", Typed("formula"), true}, {"id", Typed("text"), true}});
  EXPECT_EQ(bad_type.status().message(), R"(unknown ui_type "formula")");

  TypeResolver failing = [](std::string_view, const ColumnUIType&) -> Result<std::string> {
    return Status::Error("resolver down");
  };
  // The key type is resolved ahead of the columns, so the resolver's error hides the reserved
  // name.
  EXPECT_EQ(
      BuildCreateTable("postgres", &DoubleQuoteIdent, "s", "t", failing, {{"id", Typed("x"), true}})
          .status()
          .message(),
      "resolver down");
  // This call appends to asked again, so the comparison of asked has to come before it.
  auto with_plugin = BuildCreateTable("postgres", &DoubleQuoteIdent, "s", "t", recording,
                                      {{"stars", Typed("rating"), true}});
  ASSERT_TRUE(with_plugin.ok());
  EXPECT_EQ(*with_plugin, R"(CREATE TABLE "s"."t" ("id" UUID PRIMARY KEY, "stars" SMALLINT))");
}

TEST(AlterTableTest, AddAndDropColumn) {
  // The backtick inside the name must be doubled, or it would end the identifier early.
  auto add =
      BuildAddColumn("mysql", &BacktickQuoteIdent, "d", "t", "we`ird", Typed("json"), nullptr);
  ASSERT_TRUE(add.ok());
  EXPECT_EQ(*add, "ALTER TABLE `d`.`t` ADD COLUMN `we``ird` JSON");
  // The reserved-name check belongs to BuildCreateTable, so id is accepted as an added column.
  auto id = BuildAddColumn("postgres", &DoubleQuoteIdent, "s", "t", "id", Typed("number"), nullptr);
  ASSERT_TRUE(id.ok());
  EXPECT_EQ(*id, R"(ALTER TABLE "s"."t" ADD COLUMN "id" INTEGER)");
  EXPECT_EQ(BuildAddColumn("sqlite", &DoubleQuoteIdent, "main", "t", "c", Typed("nope"), nullptr)
                .status()
                .message(),
            R"(unknown ui_type "nope")");
  EXPECT_EQ(BuildDropColumn(&DoubleQuoteIdent, "main", "t", "c"),
            R"(ALTER TABLE "main"."t" DROP COLUMN "c")");
}

TEST(ReadOnlySchemaTest, Layout) {
  // id has only NOT NULL, name only a default, and qty has both, which fixes the order of the two
  // clauses. The type and default texts are expected back unquoted and unchanged.
  std::vector<ColumnInfo> cols{
      {"id", "integer", false, 1, std::nullopt},
      {"name", "character varying(40)", true, 2, "'x'::character varying"},
      {"qty", "integer", false, 3, "0"},
  };
  EXPECT_EQ(BuildReadOnlySchema(&DoubleQuoteIdent, "s", "t", cols, {}, {}, {}),
            "CREATE TABLE \"s\".\"t\" (\n"
            "  \"id\" integer NOT NULL,\n"
            "  \"name\" character varying(40) DEFAULT 'x'::character varying,\n"
            "  \"qty\" integer NOT NULL DEFAULT 0\n"
            ");");
  std::vector<IndexInfo> idx{{"t_name_idx", {"name", "qty"}, false}, {"t_u", {"name"}, true}};
  // Only cols[0] is passed although the first index covers name and qty: the builder writes the
  // names it is given without matching them to the columns. Without foreign keys, no blank line
  // comes before the indexes.
  EXPECT_EQ(BuildReadOnlySchema(&DoubleQuoteIdent, "s", "t", {cols[0]}, {"id"}, {}, idx),
            "CREATE TABLE \"s\".\"t\" (\n"
            "  \"id\" integer NOT NULL,\n"
            "  PRIMARY KEY (\"id\")\n"
            ");\n"
            "CREATE INDEX \"t_name_idx\" ON \"s\".\"t\" (\"name\", \"qty\");\n"
            "CREATE UNIQUE INDEX \"t_u\" ON \"s\".\"t\" (\"name\");");
  // The two keys point to different schemas, so each reference must be qualified with its own
  // ref_schema and not with that of the table.
  std::vector<ForeignKeyInfo> fks{{"owner", "s", "users", "id"}, {"team", "o", "teams", "key"}};
  // With all parts present, a blank line stands before and after the foreign keys. The two-column
  // key stays one PRIMARY KEY line.
  EXPECT_EQ(
      BuildReadOnlySchema(&BacktickQuoteIdent, "d", "t", {cols[0]}, {"id", "x"}, fks, {idx[1]}),
      "CREATE TABLE `d`.`t` (\n"
      "  `id` integer NOT NULL,\n"
      "  PRIMARY KEY (`id`, `x`)\n"
      ");\n"
      "\n"
      "ALTER TABLE `d`.`t` ADD FOREIGN KEY (`owner`) REFERENCES `s`.`users` (`id`);\n"
      "ALTER TABLE `d`.`t` ADD FOREIGN KEY (`team`) REFERENCES `o`.`teams` (`key`);\n"
      "\n"
      "CREATE UNIQUE INDEX `t_u` ON `d`.`t` (`name`);");
  // Foreign keys without indexes end with their last line.
  EXPECT_EQ(
      BuildReadOnlySchema(&DoubleQuoteIdent, "s", "t", {cols[0]}, {}, {fks[0]}, {}),
      "CREATE TABLE \"s\".\"t\" (\n"
      "  \"id\" integer NOT NULL\n"
      ");\n"
      "\n"
      "ALTER TABLE \"s\".\"t\" ADD FOREIGN KEY (\"owner\") REFERENCES \"s\".\"users\" (\"id\");");
}

}  // namespace
}  // namespace oxvane::schema
