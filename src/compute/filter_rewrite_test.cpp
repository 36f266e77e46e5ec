// The filter rewriters over real databases: each rewritten tree is run as the
// page query would run it, so a case states which orders it selects.
#include <gtest/gtest.h>

#include "query/printed_key.h"
#include "query/read_statements.h"
#include "testing/compute_fixture.h"

namespace oxvane::compute {
namespace {

namespace bj = boost::json;
using query::FilterNode;
using testing::Canonical;

class FilterRewriteTest : public testing::ShopTest {
 protected:
  // FK, lookup and links rewriting, in the order the record routes run them.
  Result<FilterNode> Resolve(const FilterNode& tree) {
    std::shared_ptr<const records::TableModel> orders = ModelOf(orders_id_);
    OX_ASSIGN_OR_RETURN(FilterNode fk,
                        evaluator_->ResolveFKFilters(ctx_, *db_, dialect_, *orders, tree));
    OX_ASSIGN_OR_RETURN(FilterNode lookup,
                        evaluator_->ResolveLookupFilters(ctx_, *db_, dialect_, *orders, fk));
    return evaluator_->ResolveLinksFilters(ctx_, *db_, dialect_, *orders, lookup);
  }

  FilterNode Tree(std::string_view text) {
    auto tree = FilterNode::UnmarshalJSON(text);
    EXPECT_TRUE(tree.ok()) << tree.status().message();
    return tree.ok() ? *tree : FilterNode{};
  }

  // The orders the tree selects, or the rewriting's error.
  std::string Orders(const FilterNode& tree) {
    Result<FilterNode> resolved = Resolve(tree);
    if (!resolved.ok()) return "error: " + resolved.status().message();
    auto st = query::BuildSelectRecords(dialect_, schema_, orders_, {"id"}, *resolved,
                                        {{"id", false}}, 1000, 0);
    if (!st.ok()) return "build: " + st.status().message();
    auto rs = db_->Query(ctx_, st->sql, st->args);
    if (!rs.ok()) return "run: " + rs.status().message();
    std::string out = "[";
    for (size_t i = 0; i < rs->rows.size(); ++i) {
      out += (i ? "," : "") + query::PrintedKey(rs->rows[i][0]);
    }
    return out + "]";
  }

  // Adds `n` customers named `name` (ids from `first`) in one statement.
  void AddCustomers(int64_t first, int n, const std::string& name) {
    // Six digit tables give up to a million rows on every dialect alike.
    std::string digits = "(SELECT 0 AS n";
    for (int d = 1; d <= 9; ++d) digits += " UNION ALL SELECT " + std::to_string(d);
    digits += ")";
    std::string sql = "INSERT INTO " + Q(customers_) + " (id, name, city) SELECT " +
                      std::to_string(first) +
                      " + d1.n + 10*d2.n + 100*d3.n + 1000*d4.n + 10000*d5.n + 100000*d6.n, '" +
                      name + "', NULL FROM " + digits + " d1, " + digits + " d2, " + digits +
                      " d3, " + digits + " d4, " + digits + " d5, " + digits +
                      " d6 WHERE d1.n + 10*d2.n + 100*d3.n + 1000*d4.n + 10000*d5.n + "
                      "100000*d6.n < " +
                      std::to_string(n);
    Exec(sql);
  }
};

TEST_P(FilterRewriteTest, LeavesBecomeKeyLists) {
  struct Case {
    std::string tree;
    std::string want;
  };
  const Case cases[] = {
      {R"({"col":"code","op":"eq","val":"A"})", "[1]"},
      // Foreign keys compare the referenced row's display value.
      {R"({"col":"customer_id","op":"eq","val":"Ada"})", "[1,2]"},
      {R"({"col":"customer_id","op":"in","val":["Ada","Cy"]})", "[1,2]"},
      {R"({"col":"customer_id","op":"like","val":"d"})", "[1,2]"},
      // Customer 11's name is null: neq matches no label there.
      {R"({"col":"customer_id","op":"neq","val":"Ada"})", "[]"},
      {R"({"col":"customer_id","op":"is_null"})", "[3]"},
      // Lookups compare the referenced column; null tests test the key.
      {R"({"col":"city","op":"eq","val":"Chur"})", "[5]"},
      {R"({"col":"city","op":"is_not_null"})", "[1,2,4,5]"},
      {R"({"col":"city","op":"is_null"})", "[3]"},
      // Links match by the linked key or the linked display value: tag 7 by
      // key, tag 8 by its label "7".
      {R"({"col":"tags","op":"eq","val":"7"})", "[1]"},
      {R"({"col":"tags","op":"eq","val":"blue"})", "[2]"},
      {R"({"col":"tags","op":"eq","val":"none"})", "[]"},
      // Order 3's only link points at a missing tag; it still has a link row.
      {R"({"col":"tags","op":"is_null"})", "[4,5]"},
      {R"({"col":"tags","op":"is_not_null"})", "[1,2,3]"},
      {R"({"or":[{"col":"tags","op":"eq","val":"blue"},{"col":"code","op":"eq","val":"E"}]})",
       "[2,5]"},
      {R"({"and":[{"col":"customer_id","op":"eq","val":"Ada"},{"col":"tags","op":"eq","val":"red"}]})",
       "[1]"},
  };
  for (const auto& c : cases) EXPECT_EQ(Orders(Tree(c.tree)), c.want) << c.tree;
}

TEST_P(FilterRewriteTest, RewrittenShapes) {
  struct Case {
    std::string tree;
    std::string want;  // the rewritten tree's JSON
  };
  const Case cases[] = {
      {R"({"or":[{"col":"code","op":"eq","val":"A"},{"and":[]}]})",
       R"({"or":[{"col":"code","op":"eq","val":"A"},{}]})"},
      {R"({"col":"customer_id","op":"eq","val":"Ada"})",
       R"({"col":"customer_id","op":"in","val":[10]})"},
      {R"({"col":"city","op":"is_not_null"})", R"({"col":"customer_id","op":"is_not_null"})"},
      {R"({"col":"tags","op":"is_null"})", R"({"col":"id","op":"not_in","val":[1,2,3]})"},
      {R"({"col":"tags","op":"eq","val":"red"})", R"({"col":"id","op":"in","val":[1]})"},
  };
  for (const auto& c : cases) {
    FilterNode tree = Tree(c.tree);
    FilterNode copy = tree;
    Result<FilterNode> got = Resolve(tree);
    ASSERT_TRUE(got.ok()) << got.status().message();
    EXPECT_EQ(Canonical(got->ToJson()), Canonical(*json::Parse(c.want))) << c.tree;
    EXPECT_EQ(tree, copy) << "the given tree is left alone";
  }
}

TEST_P(FilterRewriteTest, StaleMetadata) {
  // A target without display column: the leaf keeps testing the stored key.
  Result<FilterNode> lines = evaluator_->ResolveFKFilters(
      ctx_, *db_, dialect_, *ModelOf(lines_id_), Tree(R"({"col":"order_id","op":"eq","val":1})"));
  ASSERT_TRUE(lines.ok());
  EXPECT_EQ(lines->MarshalJSON(), R"({"col":"order_id","op":"eq","val":1})");

  // A lookup over a column that is no foreign key cannot be resolved.
  const auto& stale = AddMetaColumn(orders_id_, "stale", metastore::FieldKind::kLookup);
  OX_ASSERT_OK(meta_->CreateComputedColumn(ctx_, stale));
  OX_ASSERT_OK(
      lookup_defs_->Create(ctx_, {.id = NewUUID(),
                                  .meta_column_id = stale.id,
                                  .fk_meta_column_id = Col(orders_id_, "code").id,
                                  .target_meta_column_id = Col(customers_id_, "city").id}));
  EXPECT_EQ(Orders(Tree(R"({"col":"stale","op":"eq","val":"x"})")),
            "error: lookup column \"stale\" has no resolvable target (stale FK metadata)");

  // A links column whose junction table left the catalogue matches nothing.
  ASSERT_TRUE(meta_db_
                  ->Exec(ctx_, "DELETE FROM meta_columns WHERE meta_table_id = ?",
                         {sql::Text(order_tags_id_)})
                  .ok());
  ASSERT_TRUE(
      meta_db_->Exec(ctx_, "DELETE FROM meta_tables WHERE id = ?", {sql::Text(order_tags_id_)})
          .ok());
  EXPECT_EQ(Orders(Tree(R"({"col":"tags","op":"is_not_null"})")), "[]");
  EXPECT_EQ(Orders(Tree(R"({"col":"tags","op":"eq","val":"blue"})")), "[]");
}

// Key lists longer than any bind limit still select every match.
TEST_P(FilterRewriteTest, LongKeyListsAreNeverCut) {
  AddCustomers(2000, 3000, "Many");
  Exec("INSERT INTO " + Q(orders_) + " (id, customer_id, code) VALUES (6, 4999, 'F')");
  EXPECT_EQ(Orders(Tree(R"({"col":"customer_id","op":"eq","val":"Many"})")), "[6]");
}

// A list of exactly the row limit still works; one more row fails clearly
// instead of dropping matches. The limit is the same on every dialect, so one
// database shows it.
using KeyListLimitTest = FilterRewriteTest;
TEST_P(KeyListLimitTest, ReachingTheRowLimitFails) {
  AddCustomers(100000, int(kMaxKeyListRows), "Big");
  Exec("INSERT INTO " + Q(orders_) + " (id, customer_id, code) VALUES (7, 1099999, 'G')");
  EXPECT_EQ(Orders(Tree(R"({"col":"customer_id","op":"eq","val":"Big"})")), "[7]");

  Exec("INSERT INTO " + Q(customers_) + " (id, name, city) VALUES (1, 'Big', NULL)");
  Result<FilterNode> too_many = Resolve(Tree(R"({"col":"customer_id","op":"eq","val":"Big"})"));
  ASSERT_FALSE(too_many.ok());
  EXPECT_TRUE(too_many.status().Is(kErrKeyListTooLong));
  EXPECT_EQ(too_many.status().message(),
            "resolve FK \"customer_id\" filter against target display value: the filter on "
            "\"customer_id\" matches more than 1000000 related rows; narrow it down");
}

INSTANTIATE_TEST_SUITE_P(Databases, KeyListLimitTest, ::testing::Values("sqlite"),
                         query::testdb::ParamName);
INSTANTIATE_TEST_SUITE_P(Databases, FilterRewriteTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         query::testdb::ParamName);

}  // namespace
}  // namespace oxvane::compute
