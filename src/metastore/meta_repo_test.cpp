/*
 * Checks the catalogue store from outside: tests put rows into a catalogue database, call one
 * repository method and compare what is stored afterwards. The checks on MetaColumn and on the
 * primary key search need no database and run on values built in memory. The others go through two
 * fixtures over CatalogTest, one for reads and setters and one for deletions, which share its
 * repository, context and database handle. Results are read back partly through the repository and
 * partly by direct SQL, so many checks on writes do not lean on the repository's own reads. Steps
 * within a test often build on the state left by earlier ones, so their order matters.
 */
#include "metastore/meta_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "metastore/common.h"
#include "testing/catalog_fixture.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;

// An absent and an empty display name must both fall back to the column name, since either can
// reach EffectiveName. Each case builds a new MetaColumn, so nothing carries over from one to the
// next.
TEST(MetaColumnTest, EffectiveNameAndRealColumn) {
  struct Case {
    std::optional<std::string> display_name;
    std::string want;
  } names[] = {{std::nullopt, "col"}, {"", "col"}, {"Shown", "Shown"}};
  for (const Case& c : names) {
    MetaColumn col;
    col.column_name = "col";
    col.display_name = c.display_name;
    EXPECT_EQ(col.EffectiveName(), c.want);
  }

  // Kinds are matched by exact, case-sensitive text: "physical" is real, while "Physical" and the
  // empty string count as computed. Code that decides by IsRealColumn whether a column exists in
  // the user's table depends on this fallback for texts that name no kind.
  struct Kind {
    std::string kind;
    bool real;
  } kinds[] = {{"physical", true},     {"auto_number", true}, {"Physical", false},
               {"AUTO_NUMBER", false}, {"formula", false},    {"lookup", false},
               {"links", false},       {"attachment", false}, {"", false}};
  for (const Kind& k : kinds) {
    MetaColumn col;
    col.field_kind = StoredFieldKind::FromText(k.kind);
    EXPECT_EQ(col.IsRealColumn(), k.real) << k.kind;
  }
}

// Covers none, several and exactly one key column. The message is compared as well as the sentinel
// because the errors must come back unwrapped: a prefix added on the way would change the text
// that callers see.
TEST(MetaColumnTest, SinglePrimaryKeyColumn) {
  auto col = [](std::string name, bool pk) {
    MetaColumn c;
    c.column_name = std::move(name);
    c.is_primary_key = pk;
    return c;
  };
  std::vector<MetaColumn> none;
  auto r = SinglePrimaryKeyColumn(none);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrNoPrimaryKey));
  EXPECT_EQ(r.status().message(), "table has no primary key");

  // The two key columns are not neighbours, so the search has to go on past the first match and
  // past a non-key column to notice the second one.
  std::vector<MetaColumn> two = {col("a", true), col("b", false), col("c", true)};
  r = SinglePrimaryKeyColumn(two);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.status().Is(kErrCompositePrimaryKey));
  EXPECT_EQ(r.status().message(), "table has a composite primary key");

  // The key sits in the middle, so returning simply the first or the last column would fail here.
  std::vector<MetaColumn> one = {col("a", false), col("id", true), col("b", false)};
  r = SinglePrimaryKeyColumn(one);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->column_name, "id");
}

class MetaRepoTest : public CatalogTest {
 protected:
  // Column names in the order the repository lists them. It uses EXPECT instead of ASSERT because
  // a fatal assertion returns without a value and cannot be used in a function that returns one; a
  // failed read therefore yields an empty list, and the caller's comparison fails too.
  std::vector<std::string> Names(std::string_view table_id) {
    auto cols = repo_.ListColumnsForTable(ctx_, table_id);
    EXPECT_TRUE(cols.ok()) << cols.status().message();
    std::vector<std::string> out;
    if (cols.ok()) {
      for (const MetaColumn& c : *cols) out.push_back(c.column_name);
    }
    return out;
  }
  // Reads the stored number itself, which a listing would show only as relative order;
  // SetColumnOrder needs the exact values.
  int64_t Position(std::string_view column_id) {
    return Int("SELECT display_position FROM meta_columns WHERE id = ?", {sql::Text(column_id)});
  }
  std::string DisplayColumnOf(std::string_view table_id) {
    return Text("SELECT id FROM meta_columns WHERE meta_table_id = ? AND is_display_column = 1",
                {sql::Text(table_id)});
  }
};

// A lookup has two layers: the Result tells whether the query worked, the optional inside it
// whether a row was found. An unknown id must give success with an empty optional, or an empty
// list, so callers have to test both layers before dereferencing.
TEST_F(MetaRepoTest, MissingRowsAreNoRecordAndNoError) {
  auto t = repo_.GetTable(ctx_, "nope");
  ASSERT_TRUE(t.ok());
  EXPECT_FALSE(t->has_value());
  auto c = repo_.GetColumn(ctx_, "nope");
  ASSERT_TRUE(c.ok());
  EXPECT_FALSE(c->has_value());
  auto list = repo_.ListColumnsForTable(ctx_, "nope");
  ASSERT_TRUE(list.ok());
  EXPECT_TRUE(list->empty());
  auto tables = repo_.ListTablesForDataSource(ctx_, "nope");
  ASSERT_TRUE(tables.ok());
  EXPECT_TRUE(tables->empty());
}

TEST_F(MetaRepoTest, ComputedColumnRoundTripWithDefaults) {
  std::string t = AddTable("ds", "main", "items");
  MetaColumn c = Column(t, "total", "formula", 4);
  c.ui_type = schema::UIType::kNumber;
  c.ordinal_position = 9;
  c.is_nullable = true;
  // The target column is set while the target table stays absent, which shows that the two
  // optional fields are stored independently and that an absent value comes back as std::nullopt,
  // not as an empty string.
  c.fk_target_column = "id";
  c.fk_origin = "app_managed";
  AddColumn(c);

  auto got = repo_.GetColumn(ctx_, c.id);
  ASSERT_TRUE(got.ok()) << got.status().message();
  ASSERT_TRUE(got->has_value());
  const MetaColumn& g = **got;
  EXPECT_EQ(g.meta_table_id, t);
  EXPECT_EQ(g.column_name, "total");
  EXPECT_EQ(g.field_kind.text(), "formula");
  EXPECT_EQ(g.ui_type.text(), "number");
  EXPECT_EQ(g.ordinal_position, 9);
  EXPECT_EQ(g.display_position, 4);
  EXPECT_TRUE(g.is_nullable);
  EXPECT_FALSE(g.is_primary_key);
  EXPECT_EQ(g.fk_target_table_id, std::nullopt);
  EXPECT_EQ(g.fk_target_column, "id");
  EXPECT_EQ(g.default_value, std::nullopt);
  EXPECT_EQ(g.display_name, std::nullopt);
  // The test never sets the display format or its configuration, yet they read back as "plain" and
  // "{}", so readers get a named format and valid JSON.
  EXPECT_EQ(g.display_format, "plain");
  EXPECT_EQ(g.format_config, "{}");
  EXPECT_EQ(g.fk_origin, "app_managed");
}

TEST_F(MetaRepoTest, ListsOrderedAndCounted) {
  std::string t1 = AddTable("ds", "public", "zeta");
  std::string t2 = AddTable("ds", "public", "alpha");
  std::string t3 = AddTable("ds", "archive", "omega");
  AddTable("other", "public", "foreign");
  AddColumn(t1, "c", "physical", 2);
  AddColumn(t1, "a", "physical", 0);
  AddColumn(t1, "b", "formula", 1);
  ASSERT_TRUE(repo_.SetTablePublicRead(ctx_, t2, true).ok());

  EXPECT_THAT(Names(t1), ElementsAre("a", "b", "c"));
  auto tables = repo_.ListTablesForDataSource(ctx_, "ds");
  ASSERT_TRUE(tables.ok()) << tables.status().message();
  ASSERT_EQ(tables->size(), 3u);
  EXPECT_EQ((*tables)[0].id, t3);
  EXPECT_EQ((*tables)[1].id, t2);
  EXPECT_TRUE((*tables)[1].public_read);
  // A table without columns must still be listed, with a count of 0; counting through an inner
  // join on the columns would lose it.
  EXPECT_EQ((*tables)[1].column_count, 0);
  EXPECT_EQ((*tables)[2].id, t1);
  // Two physical columns and one formula column make 3, so computed columns are part of the count.
  EXPECT_EQ((*tables)[2].column_count, 3);
  EXPECT_FALSE((*tables)[2].public_read);
}

TEST_F(MetaRepoTest, TableSetters) {
  std::string t = AddTable("ds", "public", "items");
  // Table setters accept an unknown table silently, unlike the column setters, which report
  // kErrColumnNotFound. A caller that needs to know whether the table exists has to look it up
  // itself.
  EXPECT_TRUE(repo_.SetTablePublicRead(ctx_, "missing", true).ok());
  EXPECT_TRUE(repo_.SetTablePKOrigin(ctx_, "ds", "public", "missing", "created_by_tool").ok());

  ASSERT_TRUE(repo_.SetTablePublicRead(ctx_, t, true).ok());
  ASSERT_TRUE(repo_.SetTablePKOrigin(ctx_, "ds", "public", "items", "created_by_tool").ok());
  auto got = repo_.GetTable(ctx_, t);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_TRUE((*got)->public_read);
  EXPECT_EQ((*got)->pk_origin, "created_by_tool");
  EXPECT_EQ((*got)->last_synced_at, std::nullopt);
  // Switching the flag off again catches a setter that can only turn it on.
  ASSERT_TRUE(repo_.SetTablePublicRead(ctx_, t, false).ok());
  EXPECT_FALSE((**repo_.GetTable(ctx_, t)).public_read);
}

TEST_F(MetaRepoTest, ColumnSettersChangeOneRowOrReportNotFound) {
  std::string t = AddTable("ds", "public", "items");
  std::string target = AddTable("ds", "public", "other");
  std::string c = AddColumn(t, "ref");

  ASSERT_TRUE(repo_.SetColumnUIType(ctx_, c, schema::ColumnUIType::FromText("select")).ok());
  ASSERT_TRUE(repo_.SetColumnFieldKind(ctx_, c, FieldKind::kAutoNumber).ok());
  ASSERT_TRUE(repo_.SetColumnFormat(ctx_, c, "number_format", R"({"decimals":2})").ok());
  ASSERT_TRUE(repo_.SetColumnForeignKey(ctx_, c, target, "id", "app_managed").ok());
  // Plain auto makes this a MetaColumn of its own, so it stays valid after the temporary Result
  // and optional are gone.
  auto got = **repo_.GetColumn(ctx_, c);
  EXPECT_EQ(got.ui_type.text(), "select");
  EXPECT_EQ(got.field_kind.text(), "auto_number");
  EXPECT_EQ(got.display_format, "number_format");
  EXPECT_EQ(got.format_config, R"({"decimals":2})");
  EXPECT_TRUE(got.is_foreign_key);
  EXPECT_EQ(got.fk_target_table_id, target);
  EXPECT_EQ(got.fk_target_column, "id");
  EXPECT_EQ(got.fk_origin, "app_managed");

  // All four calls run while the list is built, before the first pass of the loop. Each must turn
  // an update that matched no row into the bare sentinel, hence the comparison with the exact
  // text.
  for (Status st : {repo_.SetColumnUIType(ctx_, "missing", schema::ColumnUIType::FromText("x")),
                    repo_.SetColumnFieldKind(ctx_, "missing", FieldKind::kFormula),
                    repo_.SetColumnFormat(ctx_, "missing", "plain", "{}"),
                    repo_.SetColumnForeignKey(ctx_, "missing", target, "id", "")}) {
    EXPECT_TRUE(st.Is(kErrColumnNotFound)) << st.message();
    EXPECT_EQ(st.message(), "column not found");
  }
}

// Switching from a to b must unflag a, because a table has at most one display column. The id of a
// column in another table is refused just like an unknown id.
TEST_F(MetaRepoTest, SetDisplayColumn) {
  std::string t = AddTable("ds", "public", "items");
  std::string other = AddTable("ds", "public", "other");
  std::string a = AddColumn(t, "a");
  std::string b = AddColumn(t, "b");
  std::string foreign = AddColumn(other, "x");

  ASSERT_TRUE(repo_.SetDisplayColumn(ctx_, t, a).ok());
  EXPECT_EQ(DisplayColumnOf(t), a);
  ASSERT_TRUE(repo_.SetDisplayColumn(ctx_, t, b).ok());
  EXPECT_EQ(DisplayColumnOf(t), b);

  // Clearing the old flag and setting the new one have to succeed or fail together. If the
  // clearing were kept after the failure, the table would be left with no display column instead
  // of b.
  Status st = repo_.SetDisplayColumn(ctx_, t, foreign);
  EXPECT_TRUE(st.Is(kErrColumnNotFound)) << st.message();
  EXPECT_EQ(DisplayColumnOf(t), b) << "a failed switch must keep the old display column";
  EXPECT_TRUE(repo_.SetDisplayColumn(ctx_, t, "missing").Is(kErrColumnNotFound));
  EXPECT_EQ(DisplayColumnOf(t), b);

  ASSERT_TRUE(repo_.SetDisplayColumn(ctx_, t, std::nullopt).ok());
  EXPECT_EQ(DisplayColumnOf(t), "<none>");
}

// Starting positions 5, 6 and 7 lie outside the range the calls assign, so a column that was left
// alone can be told from one that was renumbered.
TEST_F(MetaRepoTest, SetColumnOrder) {
  std::string t = AddTable("ds", "public", "items");
  std::string other = AddTable("ds", "public", "other");
  std::string a = AddColumn(t, "a", "physical", 5);
  std::string b = AddColumn(t, "b", "physical", 6);
  std::string c = AddColumn(t, "c", "physical", 7);
  std::string foreign = AddColumn(other, "x", "physical", 3);

  // Only listed columns are renumbered: c becomes 0, a becomes 1, and the omitted b keeps 6. A
  // partial list can therefore leave gaps, or give a listed column the same position as an omitted
  // one.
  std::vector<std::string> order = {c, a};
  ASSERT_TRUE(repo_.SetColumnOrder(ctx_, t, order).ok());
  EXPECT_EQ(Position(c), 0);
  EXPECT_EQ(Position(a), 1);
  EXPECT_EQ(Position(b), 6);

  // The valid id comes first, so b would already have position 0 when the foreign id is refused;
  // reading 6 afterwards proves the rollback.
  std::vector<std::string> bad = {b, foreign};
  Status st = repo_.SetColumnOrder(ctx_, t, bad);
  EXPECT_TRUE(st.Is(kErrColumnNotFound)) << st.message();
  EXPECT_EQ(Position(b), 6) << "the whole call must roll back";
  EXPECT_EQ(Position(foreign), 3);

  // A repeated id is not an error and its last place wins: a gets 0, b gets 1, then a gets 2. An
  // empty list succeeds as well.
  std::vector<std::string> twice = {a, b, a};
  ASSERT_TRUE(repo_.SetColumnOrder(ctx_, t, twice).ok());
  EXPECT_EQ(Position(a), 2);
  EXPECT_EQ(Position(b), 1);
  EXPECT_TRUE(repo_.SetColumnOrder(ctx_, t, {}).ok());
}

// Uniqueness is judged on effective names within one table, so both column names and display names
// can clash. The cases form a sequence on the same rows: "Heading" is taken for the column "name"
// only because an earlier case gave it to "title". Reordering or removing a case can change the
// expected results of later ones.
TEST_F(MetaRepoTest, SetColumnDisplayNameRules) {
  std::string t = AddTable("ds", "public", "items");
  std::string other_table = AddTable("ds", "public", "other");
  std::string title = AddColumn(t, "title");
  std::string name = AddColumn(t, "name");
  std::string fk = AddColumn(t, "_fk_display");
  AddColumn(other_table, "Label");

  struct Case {
    std::string label;
    std::string column;
    std::optional<std::string_view> name;
    std::string want_error;  // empty: success
    std::optional<std::string> want_display_name;
  } cases[] = {
      {"reserved", title, "_fk_display", "\"_fk_display\" is a reserved name", std::nullopt},
      {"another column's name", title, "name", "duplicate column name", std::nullopt},
      {"own name", title, "title", "", "title"},
      {"new name", title, "Heading", "", "Heading"},
      {"same name in another table", name, "Label", "", "Label"},
      {"another column's display name", name, "Heading", "duplicate column name", "Label"},
      {"empty clears", title, "", "", std::nullopt},
      {"clearing to a reserved own name", fk, std::nullopt, "\"_fk_display\" is a reserved name",
       std::nullopt},
      {"unknown column", "missing", "x", "column not found", std::nullopt},
  };
  for (const Case& c : cases) {
    Status st = repo_.SetColumnDisplayName(ctx_, c.column, c.name);
    if (c.want_error.empty()) {
      EXPECT_TRUE(st.ok()) << c.label << ": " << st.message();
    } else {
      EXPECT_EQ(st.message(), c.want_error) << c.label;
    }
    // There is no row to read for the unknown id, and the fatal assertion below would end the
    // whole test.
    if (c.column != "missing") {
      auto got = repo_.GetColumn(ctx_, c.column);
      ASSERT_TRUE(got.ok() && got->has_value());
      EXPECT_EQ((*got)->display_name, c.want_display_name) << c.label;
    }
  }
  EXPECT_TRUE(repo_.SetColumnDisplayName(ctx_, title, "Label").Is(kErrDuplicateColumnName));
  EXPECT_TRUE(repo_.SetColumnDisplayName(ctx_, "missing", "x").Is(kErrColumnNotFound));

  // Clearing fails when another column already shows this column's own name.
  ASSERT_TRUE(repo_.SetColumnDisplayName(ctx_, title, "Heading").ok());
  // This rename is allowed because the other column currently shows "Heading", which leaves its
  // own name "title" free. The clash arises only when that column tries to fall back to it.
  ASSERT_TRUE(repo_.SetColumnDisplayName(ctx_, name, "title").ok());
  EXPECT_TRUE(repo_.SetColumnDisplayName(ctx_, title, std::nullopt).Is(kErrDuplicateColumnName));
}

// Two threads rename different columns of one table to the same name. Without one transaction
// around check and write, both could find the name free and both store it.
TEST_F(MetaRepoTest, ConcurrentRenamesNeverShareAName) {
  std::string t = AddTable("ds", "public", "items");
  std::string a = AddColumn(t, "a");
  std::string b = AddColumn(t, "b");
  // A second repository on the same database handle, so a lock held inside a single MetaRepo
  // object would not be enough to keep the renames apart.
  MetaRepo second = MetaRepo(db_);
  for (int round = 0; round < 25; ++round) {
    // A new name each round means that neither column holds it beforehand, so a refusal can come
    // only from the other thread's rename.
    const std::string wanted = "name" + std::to_string(round);
    std::atomic<int> ok_count{0};
    std::thread t1([&] { ok_count += repo_.SetColumnDisplayName(ctx_, a, wanted).ok(); });
    std::thread t2([&] { ok_count += second.SetColumnDisplayName(ctx_, b, wanted).ok(); });
    t1.join();
    t2.join();
    // The counter checks what the callers were told and the query checks what was stored. Exactly
    // one must win: 2 would mean a shared name, 0 that both were turned away.
    EXPECT_EQ(ok_count.load(), 1) << "round " << round;
    EXPECT_EQ(CountWhere("meta_columns", "meta_table_id = ? AND display_name = ?",
                         {sql::Text(t), sql::Text(wanted)}),
              1);
  }
}

class MetaRepoDeleteTest : public CatalogTest {
 protected:
  // Gives one column a row in every definition table at once, whatever its kind, plus a file and
  // an attachment link. Ids are a fixed prefix and the tag, such as "f-gone", and DefRows rebuilds
  // them the same way, so the prefixes must stay in step and a tag can be used once per test.
  void AddDefs(std::string_view column_id, std::string_view tag) {
    const sql::Value col = sql::Text(column_id);
    const std::string tagged(tag);
    Exec("INSERT INTO formula_defs (id, meta_column_id, expression) VALUES (?, ?, '1')",
         {sql::Text("f-" + tagged), col});
    Exec(
        "INSERT INTO lookup_defs (id, meta_column_id, fk_meta_column_id, target_meta_column_id) "
        "VALUES (?, ?, 'x', 'y')",
        {sql::Text("l-" + tagged), col});
    Exec(
        "INSERT INTO rollup_defs (id, meta_column_id, child_fk_meta_column_id, "
        "target_meta_column_id, aggregate_fn) VALUES (?, ?, 'x', 'y', 'SUM')",
        {sql::Text("r-" + tagged), col});
    Exec(
        "INSERT INTO attachment_defs (id, meta_column_id, max_file_size_bytes, "
        "allowed_mime_types, created_at) VALUES (?, ?, 10, '[]', 'now')",
        {sql::Text("a-" + tagged), col});
    Exec(
        "INSERT INTO auto_number_defs (id, meta_column_id, next_value, created_at) "
        "VALUES (?, ?, 1, 'now')",
        {sql::Text("n-" + tagged), col});
    Exec(
        "INSERT INTO child_records_defs (id, meta_column_id, child_fk_meta_column_id) "
        "VALUES (?, ?, 'x')",
        {sql::Text("c-" + tagged), col});
    // This row refers to the child records definition and not to the column, so a deletion has to
    // reach it through "c-" plus the tag. Removing rows by column id alone would leave it behind.
    Exec(
        "INSERT INTO child_records_def_columns (id, child_records_def_id, "
        "target_meta_column_id, ordinal_position) VALUES (?, ?, 'y', 0)",
        {sql::Text("cc-" + tagged), sql::Text("c-" + tagged)});
    Exec(
        "INSERT INTO files (id, original_filename, stored_key, mime_type, size_bytes, "
        "created_at) VALUES (?, 'a.txt', 'k', 'text/plain', 1, 'now')",
        {sql::Text("file-" + tagged)});
    Exec(
        "INSERT INTO attachment_links (id, meta_column_id, record_pk, file_id, created_at) "
        "VALUES (?, ?, '1', ?, 'now')",
        {sql::Text("al-" + tagged), col, sql::Text("file-" + tagged)});
  }
  // Writes only the link definition; the columns on both sides must be added by the caller. Each
  // column id has to be passed right after the id of its own table.
  void AddLink(std::string_view id, std::string_view table_a, std::string_view col_a,
               std::string_view table_b, std::string_view col_b) {
    Exec(
        "INSERT INTO link_defs (id, meta_table_a_id, meta_column_a_id, meta_table_b_id, "
        "meta_column_b_id, junction_meta_table_id, junction_column_a_name, "
        "junction_column_b_name) VALUES (?, ?, ?, ?, ?, 'j', 'a_id', 'b_id')",
        {sql::Text(id), sql::Text(table_a), sql::Text(col_a), sql::Text(table_b),
         sql::Text(col_b)});
  }
  // Counts seven of the nine rows AddDefs writes, so 7 means untouched and 0 means all gone. Files
  // and counters are left out because they follow other rules: files outlive both kinds of
  // deletion, while the counter goes with a single column but stays when a data source is deleted.
  // The numbered parameter ?1 lets one bound tag serve all the subqueries.
  int64_t DefRows(std::string_view tag) {
    const std::string t(tag);
    return Int(
        "SELECT (SELECT COUNT(*) FROM formula_defs WHERE id = 'f-' || ?1) + "
        "(SELECT COUNT(*) FROM lookup_defs WHERE id = 'l-' || ?1) + "
        "(SELECT COUNT(*) FROM rollup_defs WHERE id = 'r-' || ?1) + "
        "(SELECT COUNT(*) FROM attachment_defs WHERE id = 'a-' || ?1) + "
        "(SELECT COUNT(*) FROM child_records_defs WHERE id = 'c-' || ?1) + "
        "(SELECT COUNT(*) FROM child_records_def_columns WHERE id = 'cc-' || ?1) + "
        "(SELECT COUNT(*) FROM attachment_links WHERE id = 'al-' || ?1)",
        {sql::Text(t)});
  }
  int64_t Exists(std::string_view table, std::string_view id) {
    return CountWhere(table, "id = ?", {sql::Text(id)});
  }
};

// Deletes one side of a link and expects the other side's column to go as well, although it lies
// in another table. The formula column in that table must survive with all its rows, which shows
// that the deletion follows the link and not the table.
TEST_F(MetaRepoDeleteTest, DeleteComputedColumnTakesDefinitionsAndLinkPartner) {
  std::string t = AddTable("ds", "public", "a");
  std::string u = AddTable("ds", "public", "b");
  std::string side_a = AddColumn(t, "bs", "links");
  std::string side_b = AddColumn(u, "as", "links");
  std::string keep = AddColumn(t, "keep", "formula");
  AddLink("link", t, side_a, u, side_b);
  AddDefs(side_b, "gone");
  AddDefs(keep, "kept");

  // From side B: side A must go too.
  ASSERT_TRUE(repo_.DeleteComputedColumn(ctx_, side_b).ok());
  EXPECT_EQ(Exists("meta_columns", side_a), 0);
  EXPECT_EQ(Exists("meta_columns", side_b), 0);
  EXPECT_EQ(Exists("link_defs", "link"), 0);
  EXPECT_EQ(DefRows("gone"), 0);
  EXPECT_EQ(Exists("auto_number_defs", "n-gone"), 0);
  EXPECT_EQ(Exists("files", "file-gone"), 1) << "files stay in the library";
  EXPECT_EQ(Exists("meta_columns", keep), 1);
  EXPECT_EQ(DefRows("kept"), 7);

  EXPECT_TRUE(repo_.DeleteComputedColumn(ctx_, "missing").ok());
  EXPECT_EQ(Exists("meta_columns", keep), 1);
}

// Fills two data sources with the same kinds of rows and deletes one, so each check that something
// is gone can be weighed against a row that must remain.
TEST_F(MetaRepoDeleteTest, DeleteAllForDataSource) {
  std::string t = AddTable("ds", "public", "a");
  std::string u = AddTable("ds", "public", "b");
  std::string foreign = AddTable("other", "public", "c");
  std::string c1 = AddColumn(t, "id");
  std::string c2 = AddColumn(u, "total", "formula");
  std::string f1 = AddColumn(foreign, "id");
  AddDefs(c1, "one");
  AddDefs(c2, "two");
  AddDefs(f1, "foreign");
  // Side A lies in the surviving data source and side B in the deleted one, so a deletion that
  // looked only at side A would miss this link.
  AddLink("cross", foreign, f1, u, c2);
  // Ids end in the table id, which keeps the rows of the two tables apart within each catalogue
  // table.
  for (const std::string& table : {t, foreign}) {
    Exec(
        "INSERT INTO meta_views (id, meta_table_id, name, created_at, updated_at) "
        "VALUES (?, ?, 'v', 'now', 'now')",
        {sql::Text("view-" + table), sql::Text(table)});
    Exec(
        "INSERT INTO table_permissions (id, user_id, meta_table_id, permission, created_at, "
        "updated_at) VALUES (?, 'u', ?, 'read', 'now', 'now')",
        {sql::Text("tp-" + table), sql::Text(table)});
    Exec(
        "INSERT INTO group_table_permissions (id, group_id, meta_table_id, permission, "
        "created_at, updated_at) VALUES (?, 'g', ?, 'read', 'now', 'now')",
        {sql::Text("gp-" + table), sql::Text(table)});
    Exec(
        "INSERT INTO meta_indexes (id, meta_table_id, index_name, column_names) "
        "VALUES (?, ?, 'ix', '[]')",
        {sql::Text("ix-" + table), sql::Text(table)});
    Exec(
        "INSERT INTO hook_bindings (id, event_name, meta_table_id, script_id, created_at) "
        "VALUES (?, 'after_insert', ?, 's', 'now')",
        {sql::Text("hook-" + table), sql::Text(table)});
  }
  Exec(
      "INSERT INTO webhooks (id, data_source_id, target_url, events, created_at, updated_at) "
      "VALUES ('wh', 'ds', 'http://x', '[]', 'now', 'now'), "
      "('wh-other', 'other', 'http://x', '[]', 'now', 'now')");

  ASSERT_TRUE(repo_.DeleteAllForDataSource(ctx_, "ds").ok());
  EXPECT_EQ(CountWhere("meta_tables", "data_source_id = 'ds'", {}), 0);
  // Counts cannot be negative, so a sum of 0 proves that both columns are gone.
  EXPECT_EQ(Exists("meta_columns", c1) + Exists("meta_columns", c2), 0);
  EXPECT_EQ(DefRows("one") + DefRows("two"), 0);
  EXPECT_EQ(Exists("link_defs", "cross"), 0) << "a link with one side in the source goes";
  for (std::string_view table :
       {"meta_views", "table_permissions", "group_table_permissions", "meta_indexes"}) {
    EXPECT_EQ(CountWhere(table, "meta_table_id = ?", {sql::Text(t)}), 0) << table;
    EXPECT_EQ(CountWhere(table, "meta_table_id = ?", {sql::Text(foreign)}), 1) << table;
  }
  EXPECT_EQ(Exists("webhooks", "wh"), 0);
  EXPECT_EQ(Exists("webhooks", "wh-other"), 1);
  // Left alone by design: files, counters and hook bindings.
  EXPECT_EQ(Exists("files", "file-one"), 1);
  EXPECT_EQ(Exists("auto_number_defs", "n-one"), 1);
  EXPECT_EQ(Exists("hook_bindings", "hook-" + t), 1);
  // The other data source is untouched.
  EXPECT_EQ(Exists("meta_tables", foreign), 1);
  // Unlike DeleteComputedColumn, which removes both sides of a link, this deletion leaves the
  // column on the surviving side in place, with its seven definition rows, even though the link
  // itself is gone.
  EXPECT_EQ(Exists("meta_columns", f1), 1);
  EXPECT_EQ(DefRows("foreign"), 7);
}

}  // namespace
}  // namespace oxvane::metastore
