/*
 * Exercises the definition repositories against a catalog database, checking results both through
 * the repositories and with raw SQL on the stored rows. A shared fixture supplies the tables and
 * plain columns; the tests write definitions through a repository and read them back, where names
 * come from the catalog columns and not from the struct that was passed in. Several tests then
 * alter or delete rows directly to pin down how the reads react. Steps inside a test build on each
 * other, so moving one changes what later expectations see.
 */
#include "metastore/attachment_def_repo.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/rollup_def_repo.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "metastore/common.h"
#include "testing/catalog_fixture.h"

namespace oxvane::metastore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Two tables: orders (id, customer_id -> customers.id, amount) and customers
// (id, name), plus computed columns created by the tests.
class DefsRepoTest : public CatalogTest {
 protected:
  // The base fixture is set up before any table is added. The customers table has to exist before
  // the foreign key column is built, because its id is stored in that column.
  void SetUp() override {
    CatalogTest::SetUp();
    orders_ = AddTable("ds", "public", "orders");
    customers_ = AddTable("ds", "public", "customers");
    order_id_ = AddColumn(orders_, "id");
    // Built as a full MetaColumn because the foreign key fields must be filled in. Lookup, rollup
    // and child records listings read them back through their joins. The target table is given by
    // id, but the target column by name.
    MetaColumn fk = Column(orders_, "customer_id");
    fk.is_foreign_key = true;
    fk.fk_target_table_id = customers_;
    fk.fk_target_column = "id";
    customer_fk_ = AddColumn(fk);
    amount_ = AddColumn(orders_, "amount");
    customer_id_ = AddColumn(customers_, "id");
    customer_name_ = AddColumn(customers_, "name");
  }

  // These hold the ids returned by AddTable and AddColumn, not names. Tests bind them in SQL and
  // compare them with the id fields of the definitions.
  std::string orders_, customers_, order_id_, customer_fk_, amount_, customer_id_, customer_name_;
};

TEST_F(DefsRepoTest, Formulas) {
  FormulaDefRepo repo = FormulaDefRepo(db_);
  std::string col = AddColumn(orders_, "double", "formula");
  std::string other = AddColumn(customers_, "upper", "formula");
  // The column_name given here is not stored. The listing below returns "double", the name the
  // column was added with.
  ASSERT_TRUE(repo.Create(ctx_, {.id = NewUUID(),
                                 .meta_column_id = col,
                                 .column_name = "ignored",
                                 .expression = "amount * 2",
                                 .referenced_meta_column_ids = {amount_}})
                  .ok());
  ASSERT_TRUE(repo.Create(ctx_, {.id = NewUUID(),
                                 .meta_column_id = other,
                                 .column_name = "",
                                 .expression = "upper(name)",
                                 .referenced_meta_column_ids = {}})
                  .ok());
  // An empty reference list is stored as the JSON text of an empty array, not as NULL.
  EXPECT_EQ(Text("SELECT referenced_meta_column_ids FROM formula_defs WHERE meta_column_id = ?",
                 {sql::Text(other)}),
            "[]");

  // Two formulas exist by now, but the one on the customers column is filtered out by its owning
  // table, which leaves one.
  auto list = repo.ListForTable(ctx_, orders_);
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].column_name, "double");
  EXPECT_EQ((*list)[0].expression, "amount * 2");
  EXPECT_THAT((*list)[0].referenced_meta_column_ids, ElementsAre(amount_));

  // ElementsAre compares in order, so this also checks that the reference list keeps the order
  // given: amount first, then id.
  std::vector<std::string> refs = {amount_, order_id_};
  ASSERT_TRUE(repo.UpdateExpression(ctx_, col, "amount + id", refs).ok());
  list = repo.ListForTable(ctx_, orders_);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ((*list)[0].expression, "amount + id");
  EXPECT_THAT((*list)[0].referenced_meta_column_ids, ElementsAre(amount_, order_id_));

  // The amount column exists but has no formula, so the update matches no row. The error is about
  // the missing definition, not a missing column.
  Status st = repo.UpdateExpression(ctx_, amount_, "1", {});
  EXPECT_TRUE(st.Is(kErrColumnNotFound)) << st.message();

  // A second definition for the same column breaks the unique key.
  st = repo.Create(ctx_, {.id = NewUUID(),
                          .meta_column_id = col,
                          .column_name = "",
                          .expression = "1",
                          .referenced_meta_column_ids = {}});
  // Only the start is compared: the repository's own prefix followed by the database's message,
  // which goes on to name the constraint.
  EXPECT_THAT(st.message(), ::testing::StartsWith("insert formula def: UNIQUE constraint failed"));

  // Stored JSON read back leniently; a broken text fails the listing.
  Exec("UPDATE formula_defs SET referenced_meta_column_ids = 'null' WHERE meta_column_id = ?",
       {sql::Text(col)});
  // A JSON null decodes to no list at all, which the listing turns into an empty vector instead of
  // an error.
  list = repo.ListForTable(ctx_, orders_);
  ASSERT_TRUE(list.ok());
  EXPECT_THAT((*list)[0].referenced_meta_column_ids, IsEmpty());
  Exec("UPDATE formula_defs SET referenced_meta_column_ids = '[1]' WHERE meta_column_id = ?",
       {sql::Text(col)});
  list = repo.ListForTable(ctx_, orders_);
  // The text is valid JSON, but its element is a number and not a string. That one row makes the
  // whole call fail, so no other formulas of the table are returned either.
  ASSERT_FALSE(list.ok());
  EXPECT_THAT(list.status().message(),
              ::testing::StartsWith("unmarshal referenced_meta_column_ids: "));
}

TEST_F(DefsRepoTest, LookupsAndRollups) {
  LookupDefRepo lookups = LookupDefRepo(db_);
  RollupDefRepo rollups = RollupDefRepo(db_);
  // Both definitions use the same foreign key, orders.customer_id, from opposite ends. The lookup
  // sits on orders and shows customers.name; the rollup sits on customers and sums orders.amount.
  std::string lookup = AddColumn(orders_, "customer_name", "lookup");
  std::string rollup = AddColumn(customers_, "total", "rollup");
  ASSERT_TRUE(lookups
                  .Create(ctx_, {.id = NewUUID(),
                                 .meta_column_id = lookup,
                                 .fk_meta_column_id = customer_fk_,
                                 .target_meta_column_id = customer_name_})
                  .ok());
  ASSERT_TRUE(rollups
                  .Create(ctx_, {.id = NewUUID(),
                                 .meta_column_id = rollup,
                                 .child_fk_meta_column_id = customer_fk_,
                                 .target_meta_column_id = amount_,
                                 .aggregate_fn = "SUM"})
                  .ok());

  auto ls = lookups.ListForTable(ctx_, orders_);
  ASSERT_TRUE(ls.ok()) << ls.status().message();
  ASSERT_EQ(ls->size(), 1u);
  const LookupDef& l = (*ls)[0];
  EXPECT_EQ(l.column_name, "customer_name");
  EXPECT_EQ(l.fk_column_name, "customer_id");
  // For a lookup the listing reports the table the key points to. The rollup below reports the
  // table that owns the key, so the same key gives customers here and orders there.
  EXPECT_EQ(l.fk_target_table_id, customers_);
  EXPECT_EQ(l.fk_target_column, "id");
  EXPECT_EQ(l.target_column_name, "name");

  auto rs = rollups.ListForTable(ctx_, customers_);
  ASSERT_TRUE(rs.ok()) << rs.status().message();
  ASSERT_EQ(rs->size(), 1u);
  const RollupDef& r = (*rs)[0];
  EXPECT_EQ(r.column_name, "total");
  EXPECT_EQ(r.child_fk_column_name, "customer_id");
  EXPECT_EQ(r.child_fk_meta_table_id, orders_);
  EXPECT_EQ(r.child_fk_target_column, "id");
  EXPECT_EQ(r.target_column_name, "amount");
  EXPECT_EQ(r.aggregate_fn, "SUM");

  // Dependents: through the foreign key only, never through the target.
  EXPECT_THAT(*lookups.ListDependentColumnNames(ctx_, customer_fk_), ElementsAre("customer_name"));
  EXPECT_THAT(*lookups.ListDependentColumnNames(ctx_, customer_name_), IsEmpty());
  EXPECT_THAT(*rollups.ListDependentColumnNames(ctx_, customer_fk_), ElementsAre("total"));
  EXPECT_THAT(*rollups.ListDependentColumnNames(ctx_, amount_), IsEmpty());

  // Besides the function, this moves the rollup's target from amount to orders.id, and the lookup
  // update below moves its target to customers.id. The deletions at the end of the test depend on
  // both moves.
  ASSERT_TRUE(rollups.Update(ctx_, rollup, customer_fk_, order_id_, "COUNT").ok());
  EXPECT_EQ((*rollups.ListForTable(ctx_, customers_))[0].aggregate_fn, "COUNT");
  ASSERT_TRUE(lookups.Update(ctx_, lookup, customer_fk_, customer_id_).ok());
  EXPECT_EQ((*lookups.ListForTable(ctx_, orders_))[0].target_column_name, "id");
  // The placeholder ids "a" and "b" are never stored, because no lookup or rollup is defined on
  // the amount column and the update matches no row.
  EXPECT_TRUE(lookups.Update(ctx_, amount_, "a", "b").Is(kErrColumnNotFound));
  EXPECT_TRUE(rollups.Update(ctx_, amount_, "a", "b", "SUM").Is(kErrColumnNotFound));

  // A definition whose joined column is gone drops out of the listing.
  Exec("DELETE FROM meta_columns WHERE id = ?", {sql::Text(customer_id_)});
  // After the updates above, each deleted column is the target of one definition, not its owner or
  // its foreign key. Losing the target alone is enough to hide the definition.
  EXPECT_THAT(*lookups.ListForTable(ctx_, orders_), IsEmpty());
  Exec("DELETE FROM meta_columns WHERE id = ?", {sql::Text(order_id_)});
  EXPECT_THAT(*rollups.ListForTable(ctx_, customers_), IsEmpty());
}

TEST_F(DefsRepoTest, ChildRecords) {
  ChildRecordsDefRepo repo = ChildRecordsDefRepo(db_);
  std::string col = AddColumn(customers_, "orders", "child_records");
  const std::string def_id = NewUUID();
  // The shown columns are listed against their positions, amount at 1 before customer_id at 0, so
  // the listing can only pass by sorting on the position. The "ignored" parent ids are replaced by
  // the definition's own id on insert.
  ChildRecordsDef def{.id = def_id,
                      .meta_column_id = col,
                      .child_fk_meta_column_id = customer_fk_,
                      .columns = {{.id = NewUUID(),
                                   .child_records_def_id = "ignored",
                                   .target_meta_column_id = amount_,
                                   .ordinal_position = 1},
                                  {.id = NewUUID(),
                                   .child_records_def_id = "ignored",
                                   .target_meta_column_id = customer_fk_,
                                   .ordinal_position = 0}}};
  ASSERT_TRUE(repo.Create(ctx_, def).ok());
  // Counting by def_id proves that both rows were stored under the real definition.
  EXPECT_EQ(
      CountWhere("child_records_def_columns", "child_records_def_id = ?", {sql::Text(def_id)}), 2);

  auto list = repo.ListForTable(ctx_, customers_);
  ASSERT_TRUE(list.ok()) << list.status().message();
  ASSERT_EQ(list->size(), 1u);
  const ChildRecordsDef& got = (*list)[0];
  EXPECT_EQ(got.column_name, "orders");
  EXPECT_EQ(got.child_fk_column_name, "customer_id");
  EXPECT_EQ(got.child_fk_meta_table_id, orders_);
  EXPECT_EQ(got.child_fk_target_column, "id");
  ASSERT_EQ(got.columns.size(), 2u);
  EXPECT_EQ(got.columns[0].target_column_name, "customer_id");
  EXPECT_EQ(got.columns[1].target_column_name, "amount");
  EXPECT_EQ(got.columns[1].child_records_def_id, def_id);

  // Used both as foreign key and as a shown column: listed once.
  EXPECT_THAT(*repo.ListDependentColumnNames(ctx_, customer_fk_), ElementsAre("orders"));
  // The amount column is only shown and never used as the key, so this covers the second half of
  // the query. The order id is used in neither role.
  EXPECT_THAT(*repo.ListDependentColumnNames(ctx_, amount_), ElementsAre("orders"));
  EXPECT_THAT(*repo.ListDependentColumnNames(ctx_, order_id_), IsEmpty());

  // An update replaces the whole list, and positions come from the place in the vector: the order
  // id gets 0 and amount gets 1.
  std::vector<std::string> shown = {order_id_, amount_};
  ASSERT_TRUE(repo.Update(ctx_, col, customer_fk_, shown).ok());
  list = repo.ListForTable(ctx_, customers_);
  ASSERT_TRUE(list.ok());
  ASSERT_EQ((*list)[0].columns.size(), 2u);
  EXPECT_EQ((*list)[0].columns[0].target_meta_column_id, order_id_);
  EXPECT_EQ((*list)[0].columns[0].ordinal_position, 0);
  EXPECT_EQ((*list)[0].columns[1].target_meta_column_id, amount_);
  EXPECT_EQ((*list)[0].columns[1].ordinal_position, 1);
  // The shown rows are deleted and inserted again with fresh ids, even for amount, which was shown
  // before. Ids of shown columns therefore do not survive an update.
  for (const ChildRecordsDefColumn& c : (*list)[0].columns) {
    EXPECT_NE(c.id, def.columns[0].id);
    EXPECT_NE(c.id, def.columns[1].id);
  }

  // An empty list clears the shown columns but keeps the definition, which is still listed.
  ASSERT_TRUE(repo.Update(ctx_, col, customer_fk_, {}).ok());
  EXPECT_THAT((*repo.ListForTable(ctx_, customers_))[0].columns, IsEmpty());
  // The missing definition is noticed before any shown column is written, so the count below stays
  // at zero although two columns were passed.
  EXPECT_TRUE(repo.Update(ctx_, amount_, customer_fk_, shown).Is(kErrColumnNotFound));
  EXPECT_EQ(Int("SELECT COUNT(*) FROM child_records_def_columns"), 0);

  // A failing shown-column insert leaves no half-written definition behind.
  std::string col2 = AddColumn(customers_, "more", "child_records");
  const std::string dup = NewUUID();
  // Both shown columns carry the same id, so the first insert succeeds and the second collides
  // with it. By then the definition row has also been inserted.
  ChildRecordsDef broken{.id = NewUUID(),
                         .meta_column_id = col2,
                         .child_fk_meta_column_id = customer_fk_,
                         .columns = {{.id = dup, .target_meta_column_id = amount_},
                                     {.id = dup, .target_meta_column_id = order_id_}}};
  Status st = repo.Create(ctx_, broken);
  EXPECT_THAT(st.message(), ::testing::StartsWith("insert child records def column: "));
  // Zero rows here shows that the definition insert was undone together with the failed column
  // insert.
  EXPECT_EQ(CountWhere("child_records_defs", "meta_column_id = ?", {sql::Text(col2)}), 0);
}

TEST_F(DefsRepoTest, Links) {
  LinkDefRepo repo = LinkDefRepo(db_);
  std::string junction = AddTable("ds", "public", "orders_customers");
  std::string a = AddColumn(orders_, "customers", "links");
  std::string b = AddColumn(customers_, "orders", "links");
  // Both ends of the second link sit on orders, which tests that a row matching on side a and on
  // side b is not returned twice.
  std::string self_a = AddColumn(orders_, "related", "links");
  std::string self_b = AddColumn(orders_, "related_back", "links");
  const std::string link_id = NewUUID();
  ASSERT_TRUE(repo.Create(ctx_, {.id = link_id,
                                 .meta_table_a_id = orders_,
                                 .meta_column_a_id = a,
                                 .meta_table_b_id = customers_,
                                 .meta_column_b_id = b,
                                 .junction_meta_table_id = junction,
                                 .junction_column_a_name = "order_id",
                                 .junction_column_b_name = "customer_id"})
                  .ok());
  // This link shares its junction table with the first, so that the junction listing below can be
  // checked for duplicates.
  ASSERT_TRUE(repo.Create(ctx_, {.id = NewUUID(),
                                 .meta_table_a_id = orders_,
                                 .meta_column_a_id = self_a,
                                 .meta_table_b_id = orders_,
                                 .meta_column_b_id = self_b,
                                 .junction_meta_table_id = junction,
                                 .junction_column_a_name = "x",
                                 .junction_column_b_name = "y"})
                  .ok());

  auto list = repo.ListForTable(ctx_, orders_);
  ASSERT_TRUE(list.ok()) << list.status().message();
  EXPECT_EQ(list->size(), 2u) << "a link of a table with itself is listed once";
  // Customers is only on side b of the first link, so finding it shows that the listing looks at
  // both sides.
  EXPECT_EQ(repo.ListForTable(ctx_, customers_)->size(), 1u);

  // A link can be found from either column, and it comes back as stored: column a is "customers"
  // even when the search starts from side b.
  for (const std::string& side : {a, b}) {
    auto found = repo.FindByColumnID(ctx_, side);
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->id, link_id);
    EXPECT_EQ((*found)->column_a_name, "customers");
    EXPECT_EQ((*found)->column_b_name, "orders");
    EXPECT_EQ((*found)->junction_column_b_name, "customer_id");
  }
  // A column without a link is a successful call with an empty optional, not an error.
  auto none = repo.FindByColumnID(ctx_, amount_);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());

  // Two links use this junction table, yet its id is returned once.
  EXPECT_THAT(*repo.ListJunctionTableIDs(ctx_), ElementsAre(junction));
  ASSERT_TRUE(repo.Delete(ctx_, link_id).ok());
  // Deleting a link that is already gone also succeeds, so a delete can be repeated.
  ASSERT_TRUE(repo.Delete(ctx_, link_id).ok());
  EXPECT_EQ(repo.ListForTable(ctx_, customers_)->size(), 0u);
}

TEST_F(DefsRepoTest, Attachments) {
  AttachmentDefRepo repo = AttachmentDefRepo(db_);
  std::string col = AddColumn(orders_, "files", "attachment");
  ASSERT_TRUE(repo.Create(ctx_, {.id = NewUUID(),
                                 .meta_column_id = col,
                                 .max_file_size_bytes = 20971520,
                                 .allowed_mime_types = {"image/png", "application/pdf"},
                                 .storage_backend = "local",
                                 .created_at = "2026-01-01T00:00:00Z"})
                  .ok());
  // Pins the stored form: compact JSON, in the order given. No WHERE clause is needed because this
  // is the only attachment definition.
  EXPECT_EQ(Text("SELECT allowed_mime_types FROM attachment_defs"),
            R"(["image/png","application/pdf"])");

  auto found = repo.FindByColumnID(ctx_, col);
  ASSERT_TRUE(found.ok() && found->has_value()) << found.status().message();
  EXPECT_EQ((*found)->column_name, "files");
  EXPECT_EQ((*found)->max_file_size_bytes, 20971520);
  EXPECT_THAT((*found)->allowed_mime_types, ElementsAre("image/png", "application/pdf"));
  EXPECT_EQ((*found)->storage_backend, "local");
  EXPECT_EQ(repo.ListForTable(ctx_, orders_)->size(), 1u);
  EXPECT_FALSE(repo.FindByColumnID(ctx_, amount_)->has_value());

  // As with formula references, a JSON null reads back as an empty list.
  Exec("UPDATE attachment_defs SET allowed_mime_types = 'null'");
  found = repo.FindByColumnID(ctx_, col);
  ASSERT_TRUE(found.ok() && found->has_value());
  EXPECT_THAT((*found)->allowed_mime_types, IsEmpty());

  // A lone brace is unfinished JSON. Both read paths report the same decoding error, each under
  // its own prefix, "find" for a single definition and "scan" for a listing.
  Exec("UPDATE attachment_defs SET allowed_mime_types = '{'");
  found = repo.FindByColumnID(ctx_, col);
  EXPECT_THAT(found.status().message(),
              ::testing::StartsWith("find attachment def: unmarshal allowed_mime_types: "));
  auto list = repo.ListForTable(ctx_, orders_);
  EXPECT_THAT(list.status().message(),
              ::testing::StartsWith("scan attachment def: unmarshal allowed_mime_types: "));
}

TEST_F(DefsRepoTest, AutoNumbersAreClaimedOnce) {
  AutoNumberDefRepo repo = AutoNumberDefRepo(db_);
  // The last number is the first one to be handed out. Starting from 1, two claims return 1 and 2
  // and leave 3 stored.
  ASSERT_TRUE(repo.Create(ctx_, NewUUID(), amount_, 1, "2026-01-01T00:00:00Z").ok());
  EXPECT_EQ(*repo.ClaimNext(ctx_, amount_), 1);
  EXPECT_EQ(*repo.ClaimNext(ctx_, amount_), 2);
  EXPECT_EQ(Int("SELECT next_value FROM auto_number_defs"), 3);

  // This column has no counter, and a claim does not create one.
  auto missing = repo.ClaimNext(ctx_, order_id_);
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.status().Is(kErrColumnNotFound));

  // Concurrent claims each get their own number.
  std::vector<std::vector<int64_t>> got(4);
  std::vector<std::thread> threads;
  for (auto& mine : got) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        // A failed claim is skipped here and shows up later as a total below 40.
        auto n = repo.ClaimNext(ctx_, amount_);
        if (n.ok()) mine.push_back(*n);
      }
    });
  }
  // The results may only be read once all threads have finished writing them.
  for (auto& t : threads) t.join();
  std::set<int64_t> all;
  for (const auto& mine : got) all.insert(mine.begin(), mine.end());
  // Four threads with ten claims each make 40 numbers. The set drops duplicates, so a number
  // handed out twice would lower the size. Since 1 and 2 are already taken, the range runs from 3
  // to 42.
  EXPECT_EQ(all.size(), 40u);
  EXPECT_EQ(*all.begin(), 3);
  EXPECT_EQ(*all.rbegin(), 42);
}

}  // namespace
}  // namespace oxvane::metastore
