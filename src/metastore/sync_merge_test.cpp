/*
 * Tests the catalogue merge against a real store by synchronising small made-up databases and
 * looking at the rows that result. A test describes tables as TableSpec values, Read turns them
 * into a reading with new IDs, and Sync passes that to ReplaceSyncResult and returns it as the
 * merge rewrote it. Tests change settings or the description between two synchronisations, then
 * check which IDs, settings, positions and dependent rows survived. Rows for which no repository
 * call is used are written and counted with SQL through the helpers of CatalogTest.
 */
#include "metastore/sync_merge.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

#include "testing/catalog_fixture.h"

namespace oxvane::metastore {
namespace {

// One fixed time for all readings, so that stored timestamps can be compared exactly.
constexpr std::string_view kReadTime = "2026-03-01T10:00:00Z";

// The constructor is implicit, so a plain text column can be written as {"name"}. The foreign key
// is switched on by fk_column, not by fk_table.
struct ColSpec {
  ColSpec(const char* n, std::string t = "TEXT", bool p = false, std::string fkt = "",
          std::string fkc = "")
      : name(n), type(std::move(t)), pk(p), fk_table(std::move(fkt)), fk_column(std::move(fkc)) {}
  std::string name;
  std::string type;
  bool pk;
  std::string fk_table;  // name of a table of the same reading, or ""
  std::string fk_column;
};

struct TableSpec {
  std::string schema;
  std::string name;
  std::vector<ColSpec> columns;
  std::vector<std::string> index_columns;  // one index over these when not empty
};

// A fresh catalogue reading as the introspection hands it over: new IDs
// everywhere, settings empty.
struct Reading {
  std::vector<MetaTable> tables;
  std::vector<MetaColumn> columns;
  std::vector<MetaIndex> indexes;

  // When nothing matches, this records a failure and returns the first table, so the test runs on
  // and its later checks may fail as well. The reference points into this reading and lasts as
  // long as it does.
  const MetaTable& Table(std::string_view schema, std::string_view name) const {
    for (const MetaTable& t : tables) {
      if (t.schema_name == schema && t.table_name == name) return t;
    }
    ADD_FAILURE() << "no table " << schema << "." << name;
    return tables.front();
  }
  // Finds the table first and compares its ID, so columns of the same name in other tables do not
  // match. It works both before and after a merge, because the merge rewrites table and column IDs
  // together.
  const MetaColumn& Column(std::string_view schema, std::string_view table,
                           std::string_view name) const {
    const std::string& id = Table(schema, table).id;
    for (const MetaColumn& c : columns) {
      if (c.meta_table_id == id && c.column_name == name) return c;
    }
    ADD_FAILURE() << "no column " << table << "." << name;
    return columns.front();
  }
};

// Builds the tables in a first pass and the columns in a second, so that a foreign key can name a
// table described later. Both passes follow the order of the specs, which is why r.tables[i]
// belongs to specs[i].
Reading Read(const std::vector<TableSpec>& specs) {
  Reading r;
  // Keyed by the bare table name. If two schemas hold a table of the same name, a foreign key to
  // it gets the one described last.
  std::map<std::string, std::string> fresh_ids;
  for (const TableSpec& s : specs) {
    MetaTable t{.id = NewUUID(),
                .data_source_id = "ds",
                .schema_name = s.schema,
                .table_name = s.name,
                .pk_origin = "existing",
                .last_synced_at = std::string(kReadTime),
                .created_at = std::string(kReadTime),
                .public_read = false};
    fresh_ids[s.name] = t.id;
    r.tables.push_back(t);
  }
  for (size_t i = 0; i < specs.size(); ++i) {
    const TableSpec& s = specs[i];
    int64_t ordinal = 1;
    for (const ColSpec& cs : s.columns) {
      MetaColumn c;
      c.id = NewUUID();
      c.meta_table_id = r.tables[i].id;
      c.column_name = cs.name;
      c.db_data_type = cs.type;
      // Stands in for the type mapping: INTEGER becomes a number and anything else text. The test
      // of a changed native type relies on this difference.
      c.ui_type = cs.type == "INTEGER" ? schema::UIType::kNumber : schema::UIType::kText;
      c.ordinal_position = ordinal++;
      c.is_primary_key = cs.pk;
      c.field_kind = metastore::FieldKind::kPhysical;
      if (!cs.fk_column.empty()) {
        c.is_foreign_key = true;
        c.fk_target_column = cs.fk_column;
        // A name that is not in this reading leaves the target table ID unset, while the column
        // still counts as a foreign key.
        if (auto it = fresh_ids.find(cs.fk_table); it != fresh_ids.end()) {
          c.fk_target_table_id = it->second;
        }
      }
      r.columns.push_back(c);
    }
    if (!s.index_columns.empty()) {
      r.indexes.push_back(MetaIndex{.id = NewUUID(),
                                    .meta_table_id = r.tables[i].id,
                                    .index_name = "ix_" + s.name,
                                    .column_names = s.index_columns,
                                    .is_unique = true});
    }
  }
  return r;
}

class SyncMergeTest : public CatalogTest {
 protected:
  // Synchronises without a baseline, so whatever the specs lack is treated as vanished. The
  // returned reading carries the stored IDs and settings, since the merge works on its vectors in
  // place.
  Reading Sync(const std::vector<TableSpec>& specs) {
    Reading r = Read(specs);
    Status st = repo_.ReplaceSyncResult(ctx_, "ds", r.tables, r.columns, r.indexes);
    EXPECT_TRUE(st.ok()) << st.message();
    return r;
  }
  // Reads the row back from the store, to check what was written and not just what the merge
  // returned. A missing column records a failure and gives an empty record, so the caller does not
  // dereference nothing.
  MetaColumn Stored(std::string_view column_id) {
    auto c = repo_.GetColumn(ctx_, column_id);
    EXPECT_TRUE(c.ok() && c->has_value()) << "column " << column_id;
    return c.ok() && c->has_value() ? **c : MetaColumn{};
  }
  int64_t Exists(std::string_view table, std::string_view id) {
    return CountWhere(table, "id = ?", {sql::Text(id)});
  }

  // In customers the columns id, name and email get positions 1, 2 and 3 on the first
  // synchronisation. The only index is the one over email, and orders.customer_id points to
  // customers.id. Tests copy this list and change columns by their place in it, so its order
  // matters.
  const std::vector<TableSpec> shop_ = {
      {"public", "customers", {{"id", "INTEGER", true}, {"name"}, {"email"}}, {"email"}},
      {"public",
       "orders",
       {{"id", "INTEGER", true}, {"customer_id", "INTEGER", false, "customers", "id"}, {"note"}},
       {}},
  };
};

// Sets each kind of setting once, then synchronises the unchanged database and expects all of them
// back under the same IDs.
TEST_F(SyncMergeTest, RepeatedSyncKeepsIdsAndSettings) {
  Reading first = Sync(shop_);
  const std::string customers = first.Table("public", "customers").id;
  const MetaColumn& name = first.Column("public", "customers", "name");
  const MetaColumn& email = first.Column("public", "customers", "email");
  const MetaColumn& note = first.Column("public", "orders", "note");
  EXPECT_EQ(first.Column("public", "orders", "customer_id").fk_target_table_id, customers)
      << "the reading's fresh target ID is mapped to the stored one";

  ASSERT_TRUE(repo_.SetDisplayColumn(ctx_, customers, name.id).ok());
  ASSERT_TRUE(repo_.SetColumnDisplayName(ctx_, email.id, "E-mail").ok());
  ASSERT_TRUE(repo_.SetColumnFormat(ctx_, email.id, "email", R"({"x":1})").ok());
  ASSERT_TRUE(repo_.SetColumnUIType(ctx_, name.id, schema::UIType::kLongText).ok());
  // The order given places email at 0 and name at 1, which differs from their first positions 3
  // and 2. A merge that numbered the columns anew would therefore be noticed.
  std::vector<std::string> order = {email.id, name.id};
  ASSERT_TRUE(repo_.SetColumnOrder(ctx_, customers, order).ok());
  ASSERT_TRUE(repo_.SetColumnFieldKind(ctx_, note.id, FieldKind::kAutoNumber).ok());
  ASSERT_TRUE(repo_.SetTablePublicRead(ctx_, customers, true).ok());
  ASSERT_TRUE(repo_.SetTablePKOrigin(ctx_, "ds", "public", "orders", "created_by_tool").ok());
  const std::string first_index = Text("SELECT id FROM meta_indexes");

  // The second round starts from rows that the first round deleted and inserted again, so a
  // setting lost in rewriting would show here even if the first merge returned it correctly.
  for (int round = 0; round < 2; ++round) {
    Reading again = Sync(shop_);
    ASSERT_EQ(again.tables.size(), 2u);
    EXPECT_EQ(again.Table("public", "customers").id, customers);
    EXPECT_TRUE(again.Table("public", "customers").public_read);
    EXPECT_EQ(again.Table("public", "orders").pk_origin, "created_by_tool");
    for (const MetaColumn& c : first.columns) {
      EXPECT_EQ(again
                    .Column("public", c.meta_table_id == customers ? "customers" : "orders",
                            c.column_name)
                    .id,
                c.id);
    }
    MetaColumn n = Stored(name.id), e = Stored(email.id), o = Stored(note.id);
    EXPECT_TRUE(n.is_display_column);
    EXPECT_EQ(n.ui_type.text(), "long_text");
    EXPECT_EQ(n.display_position, 1);
    EXPECT_EQ(e.display_position, 0);
    EXPECT_EQ(e.display_name, "E-mail");
    EXPECT_EQ(e.display_format, "email");
    EXPECT_EQ(e.format_config, R"({"x":1})");
    EXPECT_EQ(o.field_kind.text(), "auto_number");
    auto table = **repo_.GetTable(ctx_, customers);
    EXPECT_TRUE(table.public_read);
    EXPECT_EQ(table.created_at, kReadTime);
    EXPECT_EQ(table.last_synced_at, kReadTime);
  }
  // Exactly one index row proves that the old one was cleared before the new one was inserted.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_indexes"), 1);
  EXPECT_NE(Text("SELECT id FROM meta_indexes"), first_index) << "index IDs are fresh";
  EXPECT_EQ(Text("SELECT column_names FROM meta_indexes"), R"(["email"])");
}

// Picks a UI type, a format and a display name by hand, then changes the native type. Only the UI
// type depends on the native type, so the other two must stay.
TEST_F(SyncMergeTest, NativeTypeChangeResetsOnlyTheUIType) {
  Reading first = Sync(shop_);
  const MetaColumn& note = first.Column("public", "orders", "note");
  ASSERT_TRUE(
      repo_.SetColumnUIType(ctx_, note.id, schema::ColumnUIType::FromText("markdown")).ok());
  ASSERT_TRUE(repo_.SetColumnFormat(ctx_, note.id, "markdown", R"({"a":"b"})").ok());
  ASSERT_TRUE(repo_.SetColumnDisplayName(ctx_, note.id, "Notes").ok());

  std::vector<TableSpec> changed = shop_;
  // Column 2 of table 1 is orders.note. Read maps INTEGER to the number type, so "number" below is
  // the fresh value replacing "markdown".
  changed[1].columns[2].type = "INTEGER";
  Sync(changed);
  MetaColumn got = Stored(note.id);
  EXPECT_EQ(got.db_data_type, "INTEGER");
  EXPECT_EQ(got.ui_type.text(), "number");
  EXPECT_EQ(got.display_format, "markdown");
  EXPECT_EQ(got.format_config, R"({"a":"b"})");
  EXPECT_EQ(got.display_name, "Notes");
}

TEST_F(SyncMergeTest, AppManagedForeignKeyLastsUntilTheDatabaseReportsOne) {
  Reading first = Sync(shop_);
  const std::string customers = first.Table("public", "customers").id;
  const MetaColumn& note = first.Column("public", "orders", "note");
  // The reading reports no foreign key on note, so the next synchronisation can get this one only
  // from the stored row.
  ASSERT_TRUE(repo_.SetColumnForeignKey(ctx_, note.id, customers, "id", "app_managed").ok());

  Sync(shop_);
  MetaColumn got = Stored(note.id);
  EXPECT_TRUE(got.is_foreign_key);
  EXPECT_EQ(got.fk_target_table_id, customers);
  EXPECT_EQ(got.fk_target_column, "id");
  EXPECT_EQ(got.fk_origin, "app_managed");

  std::vector<TableSpec> constrained = shop_;
  // The database now reports a constraint of its own on note, aimed at customers.name. The merge
  // then leaves the stored key aside, so both the target column and the origin come from the
  // reading.
  constrained[1].columns[2] = {"note", "TEXT", false, "customers", "name"};
  Sync(constrained);
  got = Stored(note.id);
  EXPECT_TRUE(got.is_foreign_key);
  EXPECT_EQ(got.fk_target_column, "name");
  EXPECT_EQ(got.fk_origin, "");
}

// Checks that positions continue after the highest stored one, that a renamed column counts as a
// new one, and that computed columns take no part in either.
TEST_F(SyncMergeTest, NewColumnsAndRenamesArePlacedAfterTheStoredOnes) {
  Reading first = Sync(shop_);
  for (const char* c : {"id", "name", "email"}) {
    EXPECT_GE(first.Column("public", "customers", c).display_position, 1);
  }
  EXPECT_EQ(first.Column("public", "customers", "id").display_position, 1);
  EXPECT_EQ(first.Column("public", "customers", "name").display_position, 2);
  EXPECT_EQ(first.Column("public", "customers", "email").display_position, 3);
  const MetaColumn& name = first.Column("public", "customers", "name");
  ASSERT_TRUE(repo_.SetColumnDisplayName(ctx_, name.id, "Full name").ok());
  std::vector<std::string> order = {name.id};
  // Moves name to the front and leaves email at 3, so the highest position among the real columns
  // is still 3.
  ASSERT_TRUE(repo_.SetColumnOrder(ctx_, first.Table("public", "customers").id, order).ok());
  // A computed column with a high position does not count.
  AddColumn(first.Table("public", "customers").id, "calc", "formula", 50);

  // "name" renamed to "full_name" in the database, and two columns added.
  std::vector<TableSpec> changed = shop_;
  // With 3 as the highest stored position, full_name, a and b get 4, 5 and 6 in the order of the
  // reading. Had the formula column at 50 counted, they would start at 51.
  changed[0].columns = {{"id", "INTEGER", true}, {"full_name"}, {"email"}, {"a"}, {"b"}};
  Reading second = Sync(changed);
  const MetaColumn& renamed = second.Column("public", "customers", "full_name");
  EXPECT_NE(renamed.id, name.id);
  EXPECT_EQ(renamed.display_name, std::nullopt) << "a renamed column starts afresh";
  EXPECT_EQ(renamed.display_position, 4);
  EXPECT_EQ(second.Column("public", "customers", "a").display_position, 5);
  EXPECT_EQ(second.Column("public", "customers", "b").display_position, 6);
  EXPECT_EQ(second.Column("public", "customers", "a").display_format, "plain");
  EXPECT_EQ(Exists("meta_columns", name.id), 0);
  // The computed column stays because the clearing step deletes real kinds only and the table
  // returns under the same ID.
  EXPECT_EQ(CountWhere("meta_columns", "column_name = 'calc'", {}), 1);
}

// Hangs rows of many kinds on a table and on its neighbour, lets the table vanish, and checks that
// its own rows go while the neighbour's stay.
TEST_F(SyncMergeTest, VanishedTableTakesItsMetadataWithIt) {
  std::vector<TableSpec> specs = shop_;
  specs.push_back({"public", "tags", {{"id", "INTEGER", true}, {"label"}}, {"label"}});
  Reading first = Sync(specs);
  const std::string tags = first.Table("public", "tags").id;
  const std::string orders = first.Table("public", "orders").id;
  const std::string tag_label = first.Column("public", "tags", "label").id;
  // The formula and links columns belong to the table that will vanish. The next two belong to
  // orders and merely point at it, so they test where the removal stops.
  std::string tag_formula = AddColumn(tags, "shout", "formula");
  std::string tag_links = AddColumn(tags, "orders", "links");
  std::string order_links = AddColumn(orders, "tags", "links");
  std::string order_lookup = AddColumn(orders, "tag_label", "lookup");

  Exec("INSERT INTO formula_defs (id, meta_column_id, expression) VALUES ('f', ?, 'x')",
       {sql::Text(tag_formula)});
  Exec(
      "INSERT INTO lookup_defs (id, meta_column_id, fk_meta_column_id, target_meta_column_id) "
      "VALUES ('l', ?, 'fk', ?)",
      {sql::Text(order_lookup), sql::Text(tag_label)});
  // The vanishing table is side b here, so the definition goes only if the removal looks at both
  // sides.
  Exec(
      "INSERT INTO link_defs (id, meta_table_a_id, meta_column_a_id, meta_table_b_id, "
      "meta_column_b_id, junction_meta_table_id, junction_column_a_name, "
      "junction_column_b_name) VALUES ('link', ?, ?, ?, ?, 'j', 'a', 'b')",
      {sql::Text(orders), sql::Text(order_links), sql::Text(tags), sql::Text(tag_links)});
  Exec(
      "INSERT INTO files (id, original_filename, stored_key, mime_type, size_bytes, "
      "created_at) VALUES ('file', 'a', 'k', 'text/plain', 1, 'now')");
  // This link hangs on a real column. It is found because the dependents are removed while the
  // real columns still exist.
  Exec(
      "INSERT INTO attachment_links (id, meta_column_id, record_pk, file_id, created_at) "
      "VALUES ('al', ?, '1', 'file', 'now')",
      {sql::Text(tag_label)});
  Exec(
      "INSERT INTO auto_number_defs (id, meta_column_id, next_value, created_at) "
      "VALUES ('an', ?, 1, 'now')",
      {sql::Text(tag_label)});
  // Both tables get the same four rows with IDs built from the table ID, so one that went too far
  // or not far enough can be told apart below.
  for (const std::string& t : {tags, orders}) {
    Exec(
        "INSERT INTO meta_views (id, meta_table_id, name, created_at, updated_at) "
        "VALUES (?, ?, 'v', 'now', 'now')",
        {sql::Text("view-" + t), sql::Text(t)});
    Exec(
        "INSERT INTO table_permissions (id, user_id, meta_table_id, permission, created_at, "
        "updated_at) VALUES (?, 'u', ?, 'read', 'now', 'now')",
        {sql::Text("tp-" + t), sql::Text(t)});
    Exec(
        "INSERT INTO group_table_permissions (id, group_id, meta_table_id, permission, "
        "created_at, updated_at) VALUES (?, 'g', ?, 'read', 'now', 'now')",
        {sql::Text("gp-" + t), sql::Text(t)});
    Exec(
        "INSERT INTO hook_bindings (id, event_name, meta_table_id, script_id, created_at) "
        "VALUES (?, 'after_insert', ?, 's', 'now')",
        {sql::Text("hook-" + t), sql::Text(t)});
  }

  // The description lacks tags this time, which is what makes it vanish.
  Sync(shop_);
  EXPECT_EQ(Exists("meta_tables", tags), 0);
  EXPECT_EQ(CountWhere("meta_columns", "meta_table_id = ?", {sql::Text(tags)}), 0)
      << "real and computed columns of the vanished table go";
  EXPECT_EQ(CountWhere("meta_indexes", "meta_table_id = ?", {sql::Text(tags)}), 0);
  EXPECT_EQ(Exists("formula_defs", "f"), 0);
  EXPECT_EQ(Exists("link_defs", "link"), 0);
  EXPECT_EQ(Exists("attachment_links", "al"), 0);
  const std::pair<std::string_view, std::string> by_table[] = {
      {"meta_views", "view-"}, {"table_permissions", "tp-"}, {"group_table_permissions", "gp-"}};
  for (const auto& [table, prefix] : by_table) {
    EXPECT_EQ(Exists(table, prefix + tags), 0) << table;
    EXPECT_EQ(Exists(table, prefix + orders), 1) << table;
  }
  // Left in place by design.
  EXPECT_EQ(Exists("files", "file"), 1);
  EXPECT_EQ(Exists("auto_number_defs", "an"), 1);
  EXPECT_EQ(Exists("hook_bindings", "hook-" + tags), 1);
  // Lookup definitions are removed by the column that owns them. This one is owned by a column of
  // orders, so it stays although its target column is gone.
  EXPECT_EQ(Exists("lookup_defs", "l"), 1);
  EXPECT_EQ(Exists("meta_columns", order_links), 1);
  EXPECT_EQ(Exists("meta_columns", order_lookup), 1);
}

// A reading that began before a table or column was stored (a slower,
// concurrent synchronisation) says nothing about it: with the baseline taken
// before the reading, the merge keeps what came in later, with its settings
// and its index, and still drops what the reading could have seen.
TEST_F(SyncMergeTest, WhatTheReadingCouldNotSeeStays) {
  // Stores customers and orders, so the baseline below holds two tables and six columns.
  Sync(shop_);
  const CatalogueBaseline before = Must(repo_.ReadCatalogueBaseline(ctx_, "ds"));
  // Meanwhile another change adds a table and a column, with their settings.
  std::vector<TableSpec> grown = shop_;
  grown[0].columns.push_back({"phone"});
  grown.push_back({"public", "invoices", {{"id", "INTEGER", true}, {"total"}}, {"total"}});
  // Stands for the faster synchronisation: invoices and phone are stored after the baseline was
  // taken, so their IDs are missing from it.
  Reading later = Sync(grown);
  const std::string invoices = later.Table("public", "invoices").id;
  const std::string phone = later.Column("public", "customers", "phone").id;
  OX_ASSERT_OK(repo_.SetColumnFieldKind(ctx_, phone, FieldKind::kAutoNumber));
  OX_ASSERT_OK(repo_.SetTablePKOrigin(ctx_, "ds", "public", "invoices", kPKOriginCreatedByTool));

  // The stale reading lacks both, and has lost "email" (that vanished for
  // real, since the baseline had it).
  std::vector<TableSpec> stale = shop_;
  // Position 2 in customers is email. Its index is cleared as well, since a reading without the
  // column could not report an index over it.
  stale[0].columns.erase(stale[0].columns.begin() + 2);
  stale[0].index_columns.clear();
  Reading r = Read(stale);
  // The reading lacks three things and the baseline separates them: invoices and phone are unknown
  // to it and stay, while email is known to it and goes.
  OX_ASSERT_OK(repo_.ReplaceSyncResult(ctx_, "ds", r.tables, r.columns, r.indexes, &before));
  auto table = Must(repo_.GetTable(ctx_, invoices));
  ASSERT_TRUE(table.has_value());
  EXPECT_EQ(table->pk_origin, kPKOriginCreatedByTool);
  EXPECT_EQ(Stored(phone).field_kind, FieldKind::kAutoNumber);
  // Both columns of the kept table must stay too, although neither appears in the reading.
  EXPECT_EQ(Must(repo_.ListColumnsForTable(ctx_, invoices)).size(), 2u);
  // Indexes are spared through their table, so the one over total survives.
  EXPECT_EQ(CountWhere("meta_indexes", "meta_table_id = ?", {sql::Text(invoices)}), 1);
  std::vector<std::string> customers;
  for (const MetaColumn& c :
       Must(repo_.ListColumnsForTable(ctx_, r.Table("public", "customers").id))) {
    customers.push_back(c.column_name);
  }
  // phone is kept in a table that was itself read and inserted again, next to the columns that
  // came from the reading.
  EXPECT_THAT(customers, ::testing::UnorderedElementsAre("id", "name", "phone"));

  // Without a baseline the reading is taken to have seen everything.
  Reading fresh = Read(stale);
  // The same stale description again, now with no baseline: invoices vanishes and phone is cleared
  // with the other real columns.
  OX_ASSERT_OK(repo_.ReplaceSyncResult(ctx_, "ds", fresh.tables, fresh.columns, fresh.indexes));
  EXPECT_FALSE(Must(repo_.GetTable(ctx_, invoices)).has_value());
  EXPECT_EQ(Exists("meta_columns", phone), 0);
}

// The schema is part of the matching key, so a table found under another schema is a new one and
// the old one has vanished. Its ID, views and public access are not carried over.
TEST_F(SyncMergeTest, TableThatMovedSchemaStartsAfresh) {
  Reading first = Sync(shop_);
  const std::string orders = first.Table("public", "orders").id;
  Exec(
      "INSERT INTO meta_views (id, meta_table_id, name, created_at, updated_at) "
      "VALUES ('v', ?, 'v', 'now', 'now')",
      {sql::Text(orders)});
  ASSERT_TRUE(repo_.SetTablePublicRead(ctx_, orders, true).ok());

  std::vector<TableSpec> moved = shop_;
  moved[1].schema = "archive";
  Reading second = Sync(moved);
  const MetaTable& now = second.Table("archive", "orders");
  EXPECT_NE(now.id, orders);
  EXPECT_FALSE(now.public_read);
  EXPECT_EQ(Exists("meta_tables", orders), 0);
  EXPECT_EQ(Exists("meta_views", "v"), 0);
  // Positions are counted per table ID, so the new table starts at 1 again.
  EXPECT_EQ(second.Column("archive", "orders", "id").display_position, 1);
}

TEST_F(SyncMergeTest, NamesWithDotsDoNotCollide) {
  // Joined with ".", both would read "a.b.c".
  std::vector<TableSpec> specs = {
      {"a.b", "c", {{"x.y"}, {"z"}}, {}},
      {"a", "b.c", {{"x"}, {"y.z"}}, {}},
  };
  // The two tables get the keys "3:a.bc" and "1:ab.c", so each finds its own stored row.
  Reading first = Sync(specs);
  const std::string t1 = first.Table("a.b", "c").id;
  const std::string t2 = first.Table("a", "b.c").id;
  ASSERT_NE(t1, t2);
  // A view on each table shows whether either was mistaken for a vanished one, as its view would
  // then be deleted.
  Exec(
      "INSERT INTO meta_views (id, meta_table_id, name, created_at, updated_at) "
      "VALUES ('v1', ?, 'v', 'now', 'now'), ('v2', ?, 'v', 'now', 'now')",
      {sql::Text(t1), sql::Text(t2)});
  ASSERT_TRUE(repo_.SetTablePublicRead(ctx_, t1, true).ok());

  Reading second = Sync(specs);
  EXPECT_EQ(second.Table("a.b", "c").id, t1);
  EXPECT_EQ(second.Table("a", "b.c").id, t2);
  // Only the first table was made public. If the keys met, the second would become public with it.
  EXPECT_TRUE(second.Table("a.b", "c").public_read);
  EXPECT_FALSE(second.Table("a", "b.c").public_read);
  EXPECT_EQ(second.Column("a.b", "c", "x.y").id, first.Column("a.b", "c", "x.y").id);
  EXPECT_EQ(second.Column("a", "b.c", "y.z").id, first.Column("a", "b.c", "y.z").id);
  EXPECT_EQ(Exists("meta_views", "v1") + Exists("meta_views", "v2"), 2);
}

// With nothing in the reading, both tables vanish. The formula column matters here, because
// clearing the data source removes real columns only and the clean-up of vanished tables has to
// take it.
TEST_F(SyncMergeTest, EmptyReadingRemovesEverything) {
  Reading first = Sync(shop_);
  AddColumn(first.Table("public", "orders").id, "calc", "formula");
  Sync({});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_tables"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_columns"), 0);
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_indexes"), 0);
}

TEST_F(SyncMergeTest, ManyVanishedTablesAreCleanedUp) {
  std::vector<TableSpec> many;
  // All but one of the 450 tables will vanish. The 449 left over exceed one slice of 400, so the
  // clean-up runs twice, with 400 and then 49 IDs.
  for (int i = 0; i < 450; ++i) {
    many.push_back({"public", "t" + std::to_string(i), {{"id"}}, {}});
  }
  Reading first = Sync(many);
  const std::string survivor = first.Table("public", "t0").id;
  AddColumn(survivor, "calc", "formula");
  // Real columns would be cleared even without the clean-up, so a computed column is needed to
  // show that a vanished table went through it. Which slice t449 falls into is not fixed, as the
  // stored tables come from an unordered map.
  AddColumn(first.Table("public", "t449").id, "calc", "formula");
  Sync({many[0]});
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_tables"), 1);
  // The two columns left are id and calc of the surviving table.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_columns"), 2);
  EXPECT_EQ(CountWhere("meta_columns", "meta_table_id = ?", {sql::Text(survivor)}), 2);
}

// A real column that appears under the name of a computed one must not take over its ID, or the
// formula would turn into a plain column. Both rows then stand side by side in the same table.
TEST_F(SyncMergeTest, ComputedColumnSurvivesARealColumnOfTheSameName) {
  Reading first = Sync(shop_);
  const std::string orders = first.Table("public", "orders").id;
  std::string calc = AddColumn(orders, "total", "formula");
  std::vector<TableSpec> grown = shop_;
  grown[1].columns.push_back({"total", "INTEGER"});
  Reading second = Sync(grown);
  EXPECT_NE(second.Column("public", "orders", "total").id, calc);
  EXPECT_EQ(Stored(calc).field_kind.text(), "formula");
  EXPECT_EQ(CountWhere("meta_columns", "meta_table_id = ? AND column_name = 'total'",
                       {sql::Text(orders)}),
            2);
}

// Makes an insert fail after the old rows were already deleted, and checks that the rollback
// brings them back with their settings.
TEST_F(SyncMergeTest, FailedInsertLeavesTheCatalogueAsItWas) {
  Reading first = Sync(shop_);
  const MetaColumn& name = first.Column("public", "customers", "name");
  ASSERT_TRUE(repo_.SetColumnDisplayName(ctx_, name.id, "Full name").ok());
  const int64_t columns_before = Int("SELECT COUNT(*) FROM meta_columns");

  std::vector<TableSpec> grown = shop_;
  grown.push_back({"public", "extra", {{"id"}}, {}});
  Reading r = Read(grown);
  r.tables.push_back(r.tables.front());  // the same table twice
  // The copy gets an ID of its own but has the same schema and name, so the merge maps both to the
  // stored customers ID. The first three tables go in and the fourth insert is refused.
  r.tables.back().id = NewUUID();
  Status st = repo_.ReplaceSyncResult(ctx_, "ds", r.tables, r.columns, r.indexes);
  ASSERT_FALSE(st.ok());
  EXPECT_THAT(st.message(), ::testing::StartsWith("insert meta_table public.customers: "));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_columns"), columns_before);
  // Two tables, not three: extra was inserted before the failure and is undone with the rest.
  EXPECT_EQ(Int("SELECT COUNT(*) FROM meta_tables"), 2);
  EXPECT_EQ(Stored(name.id).display_name, "Full name");
}

}  // namespace
}  // namespace oxvane::metastore
