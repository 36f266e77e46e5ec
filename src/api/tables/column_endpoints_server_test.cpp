// The computed-column, links-column and auto-number endpoints over loopback on
// SQLite, PostgreSQL and MariaDB: each kind added, changed and read back in
// record answers, their failure answers, and what stays behind when a step
// fails.

#include <algorithm>
#include <regex>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "api/route.h"
#include "api/tables/record_write_handler.h"
#include "auth/context.h"
#include "lib/http/testing.h"
#include "metastore/audit_log_repo.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/table_permission_repo.h"
#include "modulehost/module.h"
#include "recordstore/record_store.h"
#include "testing/records_fixture.h"
#include "testing/table_models.h"

namespace oxvane::handlers::records_testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

// Runs its tests against three small tables on the database named by the parameter. Customer 1
// (Ann, Bern) has orders 10 and 11 with amounts 5 and 7, and customer 2 (Bob, Basel) has order 12
// with amount 1; the expected numbers below come from these rows. The requests go through Call
// with an administrator's or a viewer's token, and ids_ turns table names into the IDs the paths
// need.
class ColumnEndpointsTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    // The base may have failed or skipped the test, and either returns from its own SetUp alone.
    // Without this line the statements below could run with no database behind them.
    if (HasFatalFailure() || IsSkipped()) return;
    text_ = type_ == "mysql" ? "VARCHAR(200)" : "TEXT";
    UserExec("CREATE TABLE " + Q("customers") + " (id INTEGER PRIMARY KEY, name " + text_ +
             ", city " + text_ + ")");
    Created("customers");
    // The foreign key is what makes lookups, rollups and child-records columns possible:
    // customer_id links an order to its customer, and from the other side a customer to its
    // orders.
    UserExec("CREATE TABLE " + Q("orders") + " (id INTEGER PRIMARY KEY, customer_id INTEGER, " +
             "amount INTEGER, note " + text_ + ", FOREIGN KEY (customer_id) REFERENCES " +
             (type_ == "sqlite" ? T("customers") : Q("customers")) + " (id))");
    Created("orders");
    // A table without a primary key, for the links and auto-number requests that must be refused
    // because each needs exactly one key column.
    UserExec("CREATE TABLE " + Q("loose") + " (a INTEGER, b " + text_ + ")");
    Created("loose");
    UserExec("INSERT INTO " + Q("customers") +
             " (id, name, city) VALUES (1, 'Ann', 'Bern'), (2, 'Bob', 'Basel')");
    // The NULL note of order 11 separates the aggregates: customer 1 has two orders, but COUNT
    // over note gives 1.
    UserExec("INSERT INTO " + Q("orders") +
             " (id, customer_id, amount, note) VALUES (10, 1, 5, 'a'), (11, 1, 7, NULL), "
             "(12, 2, 1, 'c')");
    // Comes last because it fills the name-to-ID map from the tables that exist now. A test that
    // creates more tables has to call Sync again, or its paths would be built from an empty ID.
    ids_ = Sync();
  }

  // operator[] adds an empty ID for a name it does not know, so a misspelt table shows up as a
  // failed request, not as an exception.
  std::string Tables(const std::string& table) { return "/api/v1/tables/" + ids_[table]; }
  std::string Col(const std::string& table, const std::string& column) {
    return Columns(ids_[table])[column].id;
  }
  Reply Post(const std::string& table, const std::string& kind, const json::Object& body) {
    return Call("POST", Tables(table) + "/columns/" + kind, json::Write(body), admin_token_);
  }
  Reply Put(const std::string& table, const std::string& column_id, const std::string& kind,
            const json::Object& body) {
    return Call("PUT", Tables(table) + "/columns/" + column_id + "/" + kind, json::Write(body),
                admin_token_);
  }
  // The lookup "customer_city" of orders: the customer's city.
  Reply AddCityLookup() {
    return Post("orders", "lookup",
                {{"name", "customer_city"},
                 {"fk_column_id", Col("orders", "customer_id")},
                 {"target_column_id", Col("customers", "city")}});
  }
  // The records of a table by key, ordered by key.
  std::map<std::string, json::Object> Records(const std::string& table) {
    Reply r = Get(Tables(table) + "/records?sort=id&limit=100");
    EXPECT_EQ(r.status, 200) << r.raw.body;
    // Keyed by the printed ID, so the map is in text order, where "10" comes before "2". Tests
    // look records up by key, as in orders["10"], and do not depend on that order.
    std::map<std::string, json::Object> out;
    for (const json::Value& v : r.Records()) {
      out[Reply::Printed(v.get_object().at("id"))] = v.get_object();
    }
    return out;
  }

  std::string text_;
  std::map<std::string, std::string> ids_;
};

// The answers' key order, the values in record answers, and the changes.
TEST_P(ColumnEndpointsTest, ComputedColumnsAreAddedChangedAndRead) {
  Reply formula = Post("orders", "formula", {{"name", "double"}, {"expression", "amount * 2"}});
  ASSERT_EQ(formula.status, 201) << formula.raw.body;
  // Counted after the formula was added: four stored columns and the new one make 5, which is
  // expected as its ordinal and as its display position.
  const int64_t position = static_cast<int64_t>(Columns(ids_["orders"]).size());
  // Compares the whole body as text, because a parsed object would not show the order of the keys,
  // the closing line break, or that null is written for the empty stored fields while keys of
  // other definitions are left out.
  EXPECT_EQ(
      formula.raw.body,
      R"({"id":")" + std::string(formula.Obj().at("id").get_string()) +
          R"(","name":"double","db_data_type":"virtual","ui_type":"text","ordinal_position":)" +
          std::to_string(position) + R"(,"is_nullable":true,"is_primary_key":false,)" +
          R"("is_foreign_key":false,"fk_target_table_id":null,"fk_target_column":null,)" +
          R"("default_value":null,"field_kind":"formula","is_display_column":false,)" +
          R"("display_position":)" + std::to_string(position) +
          R"(,"display_format":"plain","format_config":{},"display_name":null,)" +
          R"("effective_name":"double","expression":"amount * 2"})" + "\n");

  Reply lookup = Post("orders", "lookup",
                      {{"name", "customer_name"},
                       {"fk_column_id", Col("orders", "customer_id")},
                       {"target_column_id", Col("customers", "name")}});
  ASSERT_EQ(lookup.status, 201) << lookup.raw.body;
  EXPECT_EQ(lookup.Obj().at("field_kind"), "lookup");
  // The target's UI type: "text" or "long_text", as the catalogue read it.
  EXPECT_EQ(Printed(lookup.Obj(), "ui_type"), Columns(ids_["customers"])["name"].ui_type.text());
  EXPECT_EQ(lookup.Obj().if_contains("expression"), nullptr);

  // A rollup runs against the direction of the foreign key: it is added to customers, and both
  // columns it names belong to orders.
  Reply total = Post("customers", "rollup",
                     {{"name", "total"},
                      {"child_fk_column_id", Col("orders", "customer_id")},
                      {"target_column_id", Col("orders", "amount")},
                      {"aggregate_fn", "SUM"}});
  ASSERT_EQ(total.status, 201) << total.raw.body;
  EXPECT_EQ(total.Obj().at("ui_type"), "number");
  // COUNT over a text column counts: a number.
  Reply notes = Post("customers", "rollup",
                     {{"name", "notes"},
                      {"child_fk_column_id", Col("orders", "customer_id")},
                      {"target_column_id", Col("orders", "note")},
                      {"aggregate_fn", "COUNT"}});
  ASSERT_EQ(notes.status, 201) << notes.raw.body;
  EXPECT_EQ(notes.Obj().at("ui_type"), "number");
  // Two new columns of one table do not share a position.
  EXPECT_EQ(notes.Obj().at("ordinal_position").as_int64(),
            total.Obj().at("ordinal_position").as_int64() + 1);

  // An empty column_ids is not an error; the column then shows the stored columns of orders.
  Reply children = Post("customers", "child-records",
                        {{"name", "orders"},
                         {"child_fk_column_id", Col("orders", "customer_id")},
                         {"column_ids", json::Array{}}});
  ASSERT_EQ(children.status, 201) << children.raw.body;
  EXPECT_EQ(children.Obj().at("ui_type"), "child_records");

  // Reads the values through the record route. Formulas: 5 * 2 = 10 and 7 * 2 = 14. Rollups for
  // customer 1: 5 + 7 = 12, and one note that is not NULL; customer 2 has the single amount 1.
  auto orders = Records("orders");
  ASSERT_EQ(orders.size(), 3u);
  EXPECT_EQ(Printed(orders["10"], "double"), "10");
  EXPECT_EQ(Printed(orders["11"], "double"), "14");
  EXPECT_EQ(Printed(orders["10"], "customer_name"), "Ann");
  EXPECT_EQ(Printed(orders["12"], "customer_name"), "Bob");
  auto customers = Records("customers");
  EXPECT_EQ(Printed(customers["1"], "total"), "12");
  EXPECT_EQ(Printed(customers["2"], "total"), "1");
  EXPECT_EQ(Printed(customers["1"], "notes"), "1");
  ASSERT_TRUE(customers["1"].at("orders").is_array()) << json::Write(customers["1"]);
  EXPECT_EQ(customers["1"].at("orders").get_array().size(), 2u);
  // Every stored column of the child table is shown, in display order.
  std::set<std::string> shown;
  for (const auto& [k, v] : customers["1"].at("orders").get_array()[0].get_object()) {
    shown.insert(std::string(k));
  }
  // A superset, since a child record also carries keys that are not columns, such as "__pk".
  EXPECT_THAT(shown, ::testing::IsSupersetOf({"id", "customer_id", "amount", "note"}));

  // Changes: expression, lookup target (the UI type follows), aggregate, and
  // the shown child columns (a repeat shows twice).
  const std::string lookup_id(lookup.Obj().at("id").get_string());
  ASSERT_EQ(Put("orders", std::string(formula.Obj().at("id").get_string()), "formula",
                {{"expression", "amount + 1"}})
                .status,
            204);
  // Moves the lookup from the name to the ID of the customer. The type becomes a number with it,
  // and order 12 then shows 2 in place of "Bob".
  Reply repointed = Put("orders", lookup_id, "lookup",
                        {{"fk_column_id", Col("orders", "customer_id")},
                         {"target_column_id", Col("customers", "id")}});
  ASSERT_EQ(repointed.status, 204) << repointed.raw.body;
  EXPECT_EQ(Columns(ids_["orders"])["customer_name"].ui_type.text(), "number");
  ASSERT_EQ(Put("customers", std::string(total.Obj().at("id").get_string()), "rollup",
                {{"child_fk_column_id", Col("orders", "customer_id")},
                 {"target_column_id", Col("orders", "amount")},
                 {"aggregate_fn", "MAX"}})
                .status,
            204);
  ASSERT_EQ(Put("customers", std::string(children.Obj().at("id").get_string()), "child-records",
                {{"child_fk_column_id", Col("orders", "customer_id")},
                 {"column_ids", json::Array{Col("orders", "amount"), Col("orders", "amount")}}})
                .status,
            204);
  orders = Records("orders");
  // After the changes: 5 + 1 = 6 for the formula, 2 as the ID of Bob, and MAX(5, 7) = 7 for the
  // total.
  EXPECT_EQ(Printed(orders["10"], "double"), "6");
  EXPECT_EQ(Printed(orders["12"], "customer_name"), "2");
  customers = Records("customers");
  EXPECT_EQ(Printed(customers["1"], "total"), "7");

  // The table answer carries each definition.
  Reply table = Get(Tables("customers"));
  ASSERT_EQ(table.status, 200) << table.raw.body;
  for (const json::Value& c : table.Obj().at("columns").get_array()) {
    const json::Object& o = c.get_object();
    if (o.at("name") == "total") {
      EXPECT_EQ(o.at("rollup_aggregate_fn"), "MAX");
      EXPECT_EQ(Printed(o, "rollup_child_table_id"), ids_["orders"]);
    }
    if (o.at("name") == "orders") {
      ASSERT_EQ(o.at("child_records_columns").get_array().size(), 2u);
      EXPECT_EQ(o.at("child_records_columns").get_array()[1].get_object().at("name"), "amount");
    }
  }
}

// Definitions that can no longer be evaluated (a formula stored unchecked that
// does not compile, a lookup whose target column left the table) cost only
// their own column: the page still answers, with every other value.
// A value of another table (a foreign key's label, a lookup, a rollup, child
// records) shows only to a caller who may read that table; filters on such a
// value match only what the caller sees of it.
TEST_P(ColumnEndpointsTest, ValuesOfAnotherTableFollowTheCallersPermissionThere) {
  // Marks the name as the display column of customers in the metadata store itself. From then on
  // orders carry it as the label of customer_id under "_fk_display", one of the values the test
  // follows.
  MetaDb("UPDATE meta_columns SET is_display_column = 1 WHERE id = '" + Col("customers", "name") +
         "'");
  ASSERT_EQ(AddCityLookup().status, 201);
  ASSERT_EQ(Post("customers", "rollup",
                 {{"name", "total"},
                  {"child_fk_column_id", Col("orders", "customer_id")},
                  {"target_column_id", Col("orders", "amount")},
                  {"aggregate_fn", "SUM"}})
                .status,
            201);
  ASSERT_EQ(Post("customers", "child-records",
                 {{"name", "placed"},
                  {"child_fk_column_id", Col("orders", "customer_id")},
                  {"column_ids", json::Array{Col("orders", "amount")}}})
                .status,
            201);
  metastore::TablePermissionRepo perms(db_);
  metastore::MetaRepo meta(db_);
  auto label = [](const json::Object& r) {
    const json::Value* labels = r.if_contains("_fk_display");
    const json::Value* v = labels != nullptr && labels->is_object()
                               ? labels->get_object().if_contains("customer_id")
                               : nullptr;
    return v == nullptr ? std::string("<none>") : Reply::Printed(*v);
  };
  const std::string bern = Enc(R"({"col":"customer_city","op":"eq","val":"Bern"})");
  // One caller and what each side shows. An empty order or customer string does not expect an
  // empty answer: it skips that read, because the caller may not read the listed table in that
  // case.
  struct Case {
    std::string name;
    std::string customers, orders;  // the viewer's override, "" for none
    bool anonymous;                 // both tables public-read, no token
    // Order 10 as listed: label|lookup; the orders in Bern; customer 1: total|children.
    std::string order, in_bern, customer;
  };
  // The second row gives write on orders and none on customers, so rights on the listed table do
  // not open the other one: the label is missing, the lookup is null, and the filter on Bern finds
  // nothing instead of orders 10 and 11. In the third, the total and the children are null, not 0
  // and an empty list, which would claim that there are no orders.
  const std::vector<Case> cases = {
      {"reads both", "", "", false, "Ann|Bern", "10,11",
       R"(12|[{"__pk":10,"amount":5},{"__pk":11,"amount":7}])"},
      {"none on customers", "none", "write", false, "<none>|null", "", ""},
      {"none on orders", "read", "none", false, "", "", "null|null"},
      // Orders are public-read first, customers only for the second read.
      {"anonymous reader of public tables", "", "", true, "<none>|null", "",
       R"(12|[{"__pk":10,"amount":5},{"__pk":11,"amount":7}])"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the case before left for the viewer, then writes the overrides of this one. An
    // empty level writes no row, so the viewer has no override on that table.
    for (const auto& [table, level] :
         {std::pair{ids_["customers"], c.customers}, std::pair{ids_["orders"], c.orders}}) {
      (void)perms.Delete(ctx_, viewer_.id, table);  // none there is fine
      if (!level.empty())
        OX_ASSERT_OK(perms.Set(ctx_, NewUUID(), viewer_.id, table, level, NowText()));
    }
    if (c.anonymous) OX_ASSERT_OK(meta.SetTablePublicRead(ctx_, ids_["orders"], true));
    const std::string token = c.anonymous ? "" : viewer_token_;
    if (!c.order.empty()) {
      Reply listed = Call("GET", Tables("orders") + "/records?sort=id", "", token);
      ASSERT_EQ(listed.status, 200) << listed.raw.body;
      const json::Object& first = listed.Records().front().get_object();
      EXPECT_EQ(label(first) + "|" + Printed(first, "customer_city"), c.order);
      Reply one = Call("GET", Tables("orders") + "/records/10", "", token);
      ASSERT_EQ(one.status, 200) << one.raw.body;
      EXPECT_EQ(label(one.Obj()) + "|" + Printed(one.Obj(), "customer_city"), c.order);
      // The filter on a hidden value is answered with 200 and matches as if the value were null. A
      // match would tell the caller which orders belong to a customer in Bern.
      Reply filtered = Call("GET", Tables("orders") + "/records?sort=id&where=" + bern, "", token);
      ASSERT_EQ(filtered.status, 200) << filtered.raw.body;
      std::string ids;
      for (const std::string& id : filtered.Column("id")) ids += (ids.empty() ? "" : ",") + id;
      EXPECT_EQ(ids, c.in_bern);
    }
    if (c.anonymous) OX_ASSERT_OK(meta.SetTablePublicRead(ctx_, ids_["customers"], true));
    if (!c.customer.empty()) {
      Reply listed = Call("GET", Tables("customers") + "/records?sort=id", "", token);
      ASSERT_EQ(listed.status, 200) << listed.raw.body;
      const json::Object& first = listed.Records().front().get_object();
      EXPECT_EQ(Printed(first, "total") + "|" + Printed(first, "placed"), c.customer);
    }
    // Closes both tables again after each case, public or not, so that the next one does not start
    // with tables open to everyone.
    OX_ASSERT_OK(meta.SetTablePublicRead(ctx_, ids_["orders"], false));
    OX_ASSERT_OK(meta.SetTablePublicRead(ctx_, ids_["customers"], false));
  }
}

TEST_P(ColumnEndpointsTest, DefinitionsThatNoLongerEvaluateLeaveThePageStanding) {
  ASSERT_EQ(Post("orders", "formula", {{"name", "double"}, {"expression", "amount * 2"}}).status,
            201);
  // Stored first with an expression that compiles, because the route refuses "amount +". The
  // UPDATE further down then puts the bad text in place behind the route's check.
  ASSERT_EQ(Post("orders", "formula", {{"name", "broken"}, {"expression", "amount"}}).status, 201);
  ASSERT_EQ(AddCityLookup().status, 201);
  ASSERT_EQ(Post("orders", "lookup",
                 {{"name", "customer_name"},
                  {"fk_column_id", Col("orders", "customer_id")},
                  {"target_column_id", Col("customers", "name")}})
                .status,
            201);
  ASSERT_EQ(MetaDb("UPDATE formula_defs SET expression = 'amount +' WHERE meta_column_id = '" +
                   Col("orders", "broken") + "'"),
            "");
  // Drops the column in the user's database without a Sync, so the catalogue still lists city and
  // the lookup still points at it when the records are read.
  UserExec("ALTER TABLE " + Q("customers") + " DROP COLUMN city");

  auto orders = Records("orders");
  ASSERT_EQ(orders.size(), 3u);
  for (const auto& [id, record] : orders) {
    EXPECT_EQ(Printed(record, "broken"), "null") << id;
    EXPECT_EQ(Printed(record, "customer_city"), "null") << id;
  }
  // The columns beside the two failing ones keep their values. customer_name goes through the same
  // foreign key as the failing lookup, so one bad target does not cost the other lookup its value.
  EXPECT_EQ(Printed(orders["10"], "double"), "10");
  EXPECT_EQ(Printed(orders["12"], "customer_name"), "Bob");
}

// A formula is refused only for what the language refuses before it runs;
// one that fails only when run is stored and reads null in every record.
TEST_P(ColumnEndpointsTest, FormulasAreRefusedOrStoredAsTheLanguageDecides) {
  struct Case {
    std::string expression;
    int status;
    std::string value;  // order 10 (amount 5, note "a"); or the refusal's code
  };
  // The rows with 201 and null compile and fail when run. Three show a value: 1 < 5 < 6 holds as a
  // chain, replace turns the first two letters of "aaa" and gives "bba", and one and a half hours
  // print as 1h30m0s. The 400 rows are refused before anything is stored, for example because max
  // is given a number and a string.
  const std::vector<Case> cases = {
      {"int('abc')", 201, "null"},
      {"duration('1d')", 201, "null"},
      {"date('2023-02-30')", 201, "null"},
      {"timezone('Nowhere/Atlantis')", 201, "null"},
      {"bitshr(-5, -2)", 201, "null"},
      {"1 < amount < 6", 201, "true"},
      {"replace(note + note + note, 'a', 'b', 2)", 201, "bba"},
      {"string(duration('1h') * 1.5)", 201, "1h30m0s"},
      {"1 and false", 400, "invalid_expression"},
      {"nil ?? 1 + 2", 400, "invalid_expression"},
      {"42 in ['a', 'b', 'c']", 400, "invalid_expression"},
      {"max(1, '2')", 400, "invalid_expression"},
      {"filter(42, {#})", 400, "invalid_expression"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.expression);
    // A name per row, because accepted formulas stay on the table and a repeated name would be
    // answered with 409.
    const std::string name = "f" + std::to_string(i);
    Reply r = Post("orders", "formula", {{"name", name}, {"expression", c.expression}});
    ASSERT_EQ(r.status, c.status) << r.raw.body;
    if (c.status != 201) {
      EXPECT_EQ(r.Code(), c.value);
      continue;
    }
    // Reads the page with the formulas of the earlier rows still on it, so those that fail when
    // run must not disturb the one under test.
    EXPECT_EQ(Printed(Records("orders")["10"], name), c.value);
  }
}

TEST_P(ColumnEndpointsTest, ComputedColumnFailures) {
  ASSERT_EQ(Post("orders", "formula", {{"name", "lk"}, {"expression", "1"}}).status, 201);
  // fa may name fb before that column exists: a formula that reads an unknown name is accepted.
  // This order leaves fa reading fb, so that changing fb to "fa * 2" later would close a cycle. fc
  // and fd are prepared in the same way.
  ASSERT_EQ(Post("orders", "formula", {{"name", "fa"}, {"expression", "fb + 1"}}).status, 201);
  Reply fb = Post("orders", "formula", {{"name", "fb"}, {"expression", "amount"}});
  ASSERT_EQ(fb.status, 201);
  const std::string fb_id(fb.Obj().at("id").get_string());
  Reply lookup = Post("orders", "lookup",
                      {{"name", "who"},
                       {"fk_column_id", Col("orders", "customer_id")},
                       {"target_column_id", Col("customers", "name")}});
  ASSERT_EQ(lookup.status, 201);
  const std::string lookup_id(lookup.Obj().at("id").get_string());
  ASSERT_EQ(Post("orders", "formula", {{"name", "fc"}, {"expression", "fd * 2"}}).status, 201);
  // A formula's own name in its expression is no cycle.
  Reply self = Post("orders", "formula", {{"name", "self"}, {"expression", "self + amount"}});
  EXPECT_EQ(self.status, 201) << self.raw.body;
  // A name that differs only in case is another name.
  EXPECT_EQ(Post("orders", "formula", {{"name", "Amount"}, {"expression", "1"}}).status, 201);

  // Complete requests, since the rows differ in method and path as well. The name x is used by
  // rows that must be refused, so a single look at the columns afterwards shows whether one of
  // them wrote to orders.
  struct Case {
    std::string name, method, path, body;
    int status;
    std::string code, message;  // message "" = not compared
  };
  const std::string orders = Tables("orders") + "/columns/";
  const std::string customers = Tables("customers") + "/columns/";
  auto body = [](const json::Object& o) { return json::Write(o); };
  // Rows run in order on the same columns, and one of them succeeds: fd is created, and its
  // references are examined after the loop. Foreign keys are judged by direction: customer_id is a
  // valid key for a lookup on orders and for a rollup on customers, but not the other way round.
  // The aggregate must be in capitals.
  const std::vector<Case> cases = {
      {"formula without expression", "POST", orders + "formula", body({{"name", "x"}}), 400,
       "missing_field", "name and expression are required"},
      {"formula body not JSON", "POST", orders + "formula", "{", 400, "invalid_body",
       "request body is not valid JSON"},
      {"formula that does not compile", "POST", orders + "formula",
       body({{"name", "x"}, {"expression", "amount +"}}), 400, "invalid_expression", ""},
      {"formula over a taken name", "POST", orders + "formula",
       body({{"name", "amount"}, {"expression", "1"}}), 409, "already_exists",
       "column \"amount\" already exists"},
      {"formula closing a cycle", "PUT", orders + fb_id + "/formula",
       body({{"expression", "fa * 2"}}), 400, "circular_reference",
       "this formula creates a circular reference with another formula column"},
      // "fc" reads fd; the name "fc" inside a string literal is text, no cycle.
      {"a formula's name inside a string literal", "POST", orders + "formula",
       body({{"name", "fd"}, {"expression", "amount + len(\"fc\")"}}), 201, "", ""},
      {"formula edit of a lookup", "PUT", orders + lookup_id + "/formula",
       body({{"expression", "1"}}), 400, "invalid_field",
       "only formula columns can have their expression edited"},
      {"formula edit through another table", "PUT", customers + fb_id + "/formula",
       body({{"expression", "1"}}), 404, "not_found", "column not found on this table"},
      {"formula edit without expression", "PUT", orders + fb_id + "/formula", "{}", 400,
       "missing_field", "expression is required"},
      {"lookup without target", "POST", orders + "lookup",
       body({{"name", "x"}, {"fk_column_id", Col("orders", "customer_id")}}), 400, "missing_field",
       "name, fk_column_id and target_column_id are required"},
      {"lookup over a plain column", "POST", orders + "lookup",
       body({{"name", "x"},
             {"fk_column_id", Col("orders", "amount")},
             {"target_column_id", Col("customers", "name")}}),
       400, "invalid_field", "fk_column_id is not a recognized foreign key"},
      {"lookup over another table's column", "POST", customers + "lookup",
       body({{"name", "x"},
             {"fk_column_id", Col("orders", "customer_id")},
             {"target_column_id", Col("customers", "name")}}),
       400, "invalid_field", "fk_column_id must be a column of this table"},
      {"lookup of a column outside the target", "POST", orders + "lookup",
       body({{"name", "x"},
             {"fk_column_id", Col("orders", "customer_id")},
             {"target_column_id", Col("orders", "note")}}),
       400, "invalid_field", "target_column_id must be a physical column of the linked table"},
      {"lookup edit of a formula", "PUT", orders + fb_id + "/lookup",
       body({{"fk_column_id", "a"}, {"target_column_id", "b"}}), 400, "invalid_field",
       "only lookup columns can have their connection edited"},
      {"rollup in lower case", "POST", customers + "rollup",
       body({{"name", "x"},
             {"child_fk_column_id", Col("orders", "customer_id")},
             {"target_column_id", Col("orders", "amount")},
             {"aggregate_fn", "sum"}}),
       400, "invalid_field", "aggregate_fn must be one of: SUM, COUNT, AVG, MIN, MAX"},
      {"rollup without aggregate", "POST", customers + "rollup",
       body({{"name", "x"},
             {"child_fk_column_id", Col("orders", "customer_id")},
             {"target_column_id", Col("orders", "amount")}}),
       400, "missing_field",
       "name, child_fk_column_id, target_column_id and aggregate_fn are required"},
      {"rollup over a key pointing elsewhere", "POST", orders + "rollup",
       body({{"name", "x"},
             {"child_fk_column_id", Col("orders", "customer_id")},
             {"target_column_id", Col("orders", "amount")},
             {"aggregate_fn", "SUM"}}),
       400, "invalid_field",
       "child_fk_column_id must be a foreign key pointing back at this table"},
      {"rollup of a computed column", "POST", customers + "rollup",
       body({{"name", "x"},
             {"child_fk_column_id", Col("orders", "customer_id")},
             {"target_column_id", fb_id},
             {"aggregate_fn", "SUM"}}),
       400, "invalid_field", "target_column_id must be a physical column of the child table"},
      {"child records showing a computed column", "POST", customers + "child-records",
       body({{"name", "x"},
             {"child_fk_column_id", Col("orders", "customer_id")},
             {"column_ids", json::Array{Col("orders", "amount"), fb_id}}}),
       400, "invalid_field", "column_ids must all be physical columns of the child table"},
      {"child records without key", "POST", customers + "child-records", body({{"name", "x"}}), 400,
       "missing_field", "name and child_fk_column_id are required"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Call(c.method, c.path, c.body, admin_token_);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code);
    if (!c.message.empty()) {
      EXPECT_EQ(r.Message(), c.message);
    }
  }
  // A refused request writes nothing; the cycle left the stored expression.
  auto cols = Columns(ids_["orders"]);
  EXPECT_EQ(cols.count("x"), 0u);
  // Read from the store, not from the answers: fb must still hold "amount" after the refused
  // cycle, and the references show which columns a formula was found to read.
  auto defs = Must(metastore::FormulaDefRepo(db_).ListForTable(ctx_, ids_["orders"]));
  for (const auto& d : defs) {
    if (d.column_name == "fb") {
      EXPECT_EQ(d.expression, "amount");
    }
    // The references stored are what the program reads: no word of a literal.
    if (d.column_name == "fd") {
      EXPECT_THAT(d.referenced_meta_column_ids, ElementsAre(Col("orders", "amount")));
    }
    // On add, the new column is not among its own references.
    if (d.column_name == "self") {
      EXPECT_THAT(d.referenced_meta_column_ids, ElementsAre(Col("orders", "amount")));
    }
  }
  // On update the formula's own column is among its references.
  const std::string self_id(self.Obj().at("id").get_string());
  // On add the column had no row to refer to; now it has one, and ElementsAre also expects it
  // first, as in the expression.
  ASSERT_EQ(Put("orders", self_id, "formula", {{"expression", "self * amount"}}).status, 204);
  for (const auto& d : Must(metastore::FormulaDefRepo(db_).ListForTable(ctx_, ids_["orders"]))) {
    if (d.column_name == "self") {
      EXPECT_THAT(d.referenced_meta_column_ids, ElementsAre(self_id, Col("orders", "amount")));
    }
  }
  // Only administrators reach the routes.
  Reply viewer =
      Call("POST", orders + "formula", body({{"name", "v"}, {"expression", "1"}}), viewer_token_);
  EXPECT_EQ(viewer.status, 403) << viewer.raw.body;
}

TEST_P(ColumnEndpointsTest, LinksThroughNewAndExistingJunctionTables) {
  UserExec("CREATE TABLE " + Q("tags") + " (id INTEGER PRIMARY KEY, label " + text_ + ")");
  Created("tags");
  UserExec("INSERT INTO " + Q("tags") + " (id, label) VALUES (7, 'red'), (8, 'blue')");
  UserExec("CREATE TABLE " + Q("cust_tags") +
           " (id VARCHAR(36) PRIMARY KEY, cust INTEGER, tag INTEGER)");
  Created("cust_tags");
  ids_ = Sync();

  // One request creates three things: the column tags on customers, the column customers on tags,
  // and a junction table between them. The answer describes the first column, so the test finds
  // the junction table through the link definition in the metadata store.
  Reply created =
      Post("customers", "links",
           {{"name", "tags"}, {"target_table_id", ids_["tags"]}, {"reverse_name", "customers"}});
  ASSERT_EQ(created.status, 201) << created.raw.body;
  EXPECT_EQ(created.Obj().at("field_kind"), "links");
  EXPECT_EQ(created.Obj().at("ui_type"), "text");
  EXPECT_EQ(created.Obj().at("db_data_type"), "virtual");
  EXPECT_EQ(created.Obj().if_contains("links_target_table_id"), nullptr);
  const std::string col_a(created.Obj().at("id").get_string());
  auto link = Must(metastore::LinkDefRepo(db_).FindByColumnID(ctx_, col_a));
  ASSERT_TRUE(link.has_value());
  auto junction = Must(metastore::MetaRepo(db_).GetTable(ctx_, link->junction_meta_table_id));
  ASSERT_TRUE(junction.has_value());
  Created(junction->table_name);
  // The name is generated: two parts of up to 20 characters and eight hexadecimal digits, so it
  // can be tested by pattern but not written down here.
  EXPECT_TRUE(std::regex_match(junction->table_name,
                               std::regex("link_[a-z0-9_]{1,20}_[a-z0-9_]{1,20}_[0-9a-f]{8}")))
      << junction->table_name;
  EXPECT_EQ(junction->pk_origin, "created_by_tool");
  EXPECT_EQ(link->junction_column_a_name, "a_id");
  EXPECT_EQ(link->junction_column_b_name, "b_id");
  metastore::AuditLogFilter f;
  f.action = "create_table";
  auto audit = Must(metastore::AuditLogRepo(db_).List(ctx_, f, 10, 0));
  // The junction table is the one table the server made so far; those made through UserExec leave
  // no entry. The entry names the table with its schema and keeps the statement itself.
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].target, schema_ + "." + junction->table_name);
  EXPECT_THAT(audit[0].details, ::testing::StartsWith("CREATE TABLE"));

  // Links written through the record endpoints show on both sides.
  const std::string customers = Tables("customers") + "/records";
  ASSERT_EQ(
      Call("POST", customers + "/1/links/" + col_a, R"({"target_id":7})", admin_token_).status,
      204);
  ASSERT_EQ(
      Call("POST", customers + "/1/links/" + col_a, R"({"target_id":8})", admin_token_).status,
      204);
  ASSERT_EQ(Call("DELETE", customers + "/1/links/" + col_a + "/8", "", admin_token_).status, 204);
  // Tags 7 and 8 were linked and 8 was removed again, which leaves one. Customer 2 has no link and
  // shows an empty list, which differs from the null of a caller without permission.
  auto cust = Records("customers");
  ASSERT_TRUE(cust["1"].at("tags").is_array()) << json::Write(cust["1"]);
  ASSERT_EQ(cust["1"].at("tags").get_array().size(), 1u);
  EXPECT_EQ(Printed(cust["2"], "tags"), "[]");
  auto tags = Records("tags");
  // The reverse column shows the same link on tag 7 without a second write.
  ASSERT_EQ(tags["7"].at("customers").get_array().size(), 1u);
  // Every junction row the endpoint writes has an id of its own.
  auto junction_ids = user_->Query(ctx_, "SELECT id FROM " + QName(junction->table_name), {});
  ASSERT_TRUE(junction_ids.ok()) << junction_ids.status().message();
  ASSERT_EQ(junction_ids->rows.size(), 1u);
  // The pattern of a random UUID: the digit 4 opens the third group, and 8, 9, a or b the fourth.
  EXPECT_TRUE(std::regex_match(
      sql::AsText(junction_ids->rows[0][0]),
      std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << sql::AsText(junction_ids->rows[0][0]);

  // A caller who may not read the linked table sees null in every record, and
  // a null test answers as that value does: which records have links and how
  // many stays unsaid.
  OX_ASSERT_OK(metastore::TablePermissionRepo(db_).Set(ctx_, NewUUID(), viewer_.id, ids_["tags"],
                                                       "none", NowText()));
  // Returns the matching keys and the total that the page reports, such as "1 (1)". Both are
  // compared, since a total computed without the permission would give away the count even if the
  // list of records were empty.
  auto matching = [&](const std::string& op, const std::string& token) {
    Reply r =
        Call("GET", customers + "?sort=id&where=" + Enc(R"({"col":"tags","op":")" + op + R"("})"),
             "", token);
    EXPECT_EQ(r.status, 200) << r.raw.body;
    std::string ids;
    for (const std::string& id : r.Column("id")) ids += (ids.empty() ? "" : ",") + id;
    return ids + " (" + Printed(r.Obj().at("pageInfo").get_object(), "totalRows") + ")";
  };
  // Customer 1 has a tag and customer 2 has none, which the administrator sees. For the viewer the
  // column is null throughout, so is_not_null finds nothing and is_null finds both customers.
  EXPECT_EQ(matching("is_not_null", admin_token_), "1 (1)");
  EXPECT_EQ(matching("is_null", admin_token_), "2 (1)");
  EXPECT_EQ(matching("is_not_null", viewer_token_), " (0)");
  EXPECT_EQ(matching("is_null", viewer_token_), "1,2 (2)");

  // An existing junction table serves once.
  Reply existing = Post("orders", "links",
                        {{"name", "tagged"},
                         {"target_table_id", ids_["tags"]},
                         {"reverse_name", "orders"},
                         {"existing_junction_table_id", ids_["cust_tags"]},
                         {"existing_junction_column_a_name", "cust"},
                         {"existing_junction_column_b_name", "tag"}});
  ASSERT_EQ(existing.status, 201) << existing.raw.body;
  const std::string col_o(existing.Obj().at("id").get_string());
  ASSERT_EQ(Call("POST", Tables("orders") + "/records/10/links/" + col_o, R"({"target_id":8})",
                 admin_token_)
                .status,
            204);
  EXPECT_EQ(Records("orders")["10"].at("tagged").get_array().size(), 1u);

  // A link of a table to itself puts both columns on it, at one position.
  Reply self = Post(
      "customers", "links",
      {{"name", "friends"}, {"target_table_id", ids_["customers"]}, {"reverse_name", "friend_of"}});
  ASSERT_EQ(self.status, 201) << self.raw.body;
  auto cols = Columns(ids_["customers"]);
  EXPECT_EQ(cols["friends"].display_position, cols["friend_of"].display_position);
  auto self_link = Must(metastore::LinkDefRepo(db_).FindByColumnID(ctx_, cols["friends"].id));
  ASSERT_TRUE(self_link.has_value());
  Created(
      Must(metastore::MetaRepo(db_).GetTable(ctx_, self_link->junction_meta_table_id))->table_name);

  struct Case {
    std::string name;
    json::Object body;
    int status;
    std::string code, message;
  };
  // Sent to customers, with names that are free unless the name is the point. city is taken on
  // customers and label on tags, so each name is checked in the table that would receive it.
  // orders stands in as a junction table to reach the checks of its columns, and cust_tags is
  // refused because the link from orders uses it.
  const std::vector<Case> cases = {
      {"no reverse name",
       {{"name", "n"}, {"target_table_id", ids_["tags"]}},
       400,
       "missing_field",
       "name, target_table_id and reverse_name are required"},
      {"junction without its columns",
       {{"name", "n"},
        {"target_table_id", ids_["tags"]},
        {"reverse_name", "r"},
        {"existing_junction_table_id", ids_["cust_tags"]}},
       400,
       "missing_field",
       "existing_junction_column_a_name and existing_junction_column_b_name are required when "
       "existing_junction_table_id is set"},
      {"taken name",
       {{"name", "city"}, {"target_table_id", ids_["tags"]}, {"reverse_name", "r"}},
       409,
       "already_exists",
       "column \"city\" already exists"},
      {"taken reverse name",
       {{"name", "n"}, {"target_table_id", ids_["tags"]}, {"reverse_name", "label"}},
       409,
       "already_exists",
       "column \"label\" already exists"},
      {"self link with one name twice",
       {{"name", "same"}, {"target_table_id", ids_["customers"]}, {"reverse_name", "same"}},
       409,
       "already_exists",
       "name and reverse_name must differ when a table links to itself"},
      {"unknown target",
       {{"name", "n"}, {"target_table_id", "nope"}, {"reverse_name", "r"}},
       400,
       "invalid_field",
       "target_table_id does not exist"},
      {"target without key",
       {{"name", "n"}, {"target_table_id", ids_["loose"]}, {"reverse_name", "r"}},
       400,
       "invalid_field",
       "the target table needs exactly one primary key column to support links"},
      {"junction already serving",
       {{"name", "n"},
        {"target_table_id", ids_["tags"]},
        {"reverse_name", "r"},
        {"existing_junction_table_id", ids_["cust_tags"]},
        {"existing_junction_column_a_name", "cust"},
        {"existing_junction_column_b_name", "tag"}},
       400,
       "invalid_field",
       "this table is already the junction table for another links relationship"},
      {"junction columns the same",
       {{"name", "n"},
        {"target_table_id", ids_["tags"]},
        {"reverse_name", "r"},
        {"existing_junction_table_id", ids_["orders"]},
        {"existing_junction_column_a_name", "note"},
        {"existing_junction_column_b_name", "note"}},
       400,
       "invalid_field",
       "existing_junction_column_a_name and existing_junction_column_b_name must be different "
       "columns"},
      {"junction columns missing",
       {{"name", "n"},
        {"target_table_id", ids_["tags"]},
        {"reverse_name", "r"},
        {"existing_junction_table_id", ids_["orders"]},
        {"existing_junction_column_a_name", "note"},
        {"existing_junction_column_b_name", "nope"}},
       400,
       "invalid_field",
       "existing_junction_column_a_name and existing_junction_column_b_name must both name "
       "columns on the chosen junction table"},
      {"unknown junction",
       {{"name", "n"},
        {"target_table_id", ids_["tags"]},
        {"reverse_name", "r"},
        {"existing_junction_table_id", "nope"},
        {"existing_junction_column_a_name", "a"},
        {"existing_junction_column_b_name", "b"}},
       400,
       "invalid_field",
       "existing_junction_table_id does not exist"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reply r = Post("customers", "links", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }
  // Once its links columns are dropped the junction table serves again.
  Reply dropped = Call("DELETE", Tables("orders") + "/columns/" + col_o, "", admin_token_);
  // Dropping one column of a pair takes the other with it: the column orders disappears from tags
  // although the request named the column on the orders table. With the pair gone, cust_tags is
  // free and a request like the one refused above now succeeds.
  ASSERT_EQ(dropped.status, 204) << dropped.raw.body;
  EXPECT_EQ(Columns(ids_["tags"]).count("orders"), 0u);
  Reply reused = Post("customers", "links",
                      {{"name", "tagged"},
                       {"target_table_id", ids_["tags"]},
                       {"reverse_name", "tagged_customers"},
                       {"existing_junction_table_id", ids_["cust_tags"]},
                       {"existing_junction_column_a_name", "cust"},
                       {"existing_junction_column_b_name", "tag"}});
  EXPECT_EQ(reused.status, 201) << reused.raw.body;
  // The key rule holds for both ends. The cases above have loose as the target; here it is the
  // source, and the message speaks of "this table".
  Reply keyless = Post("loose", "links",
                       {{"name", "n"}, {"target_table_id", ids_["tags"]}, {"reverse_name", "r"}});
  EXPECT_EQ(keyless.status, 400) << keyless.raw.body;
  EXPECT_EQ(keyless.Message(), "this table needs exactly one primary key column to support links");
  EXPECT_EQ(Columns(ids_["customers"]).count("n"), 0u);
  EXPECT_EQ(Columns(ids_["tags"]).count("r"), 0u);
}

TEST_P(ColumnEndpointsTest, AutoNumberBackfillsInKeyOrderAndNumbersConcurrentRecords) {
  UserExec("CREATE TABLE " + Q("tickets") + " (id INTEGER PRIMARY KEY, title " + text_ + ")");
  Created("tickets");
  // Inserted out of order with keys that sort differently as numbers and as text. The backfill
  // must give 2, 10 and 33 the numbers 1, 2 and 3; text order would put 10 before 2.
  UserExec("INSERT INTO " + Q("tickets") + " (id, title) VALUES (10, 'a'), (2, 'b'), (33, 'c')");
  UserExec("CREATE TABLE " + Q("empty") + " (id INTEGER PRIMARY KEY, title " + text_ + ")");
  Created("empty");
  ids_ = Sync();

  Reply added = Post("tickets", "auto-number", {{"name", "seq"}});
  ASSERT_EQ(added.status, 201) << added.raw.body;
  EXPECT_EQ(added.Obj().at("field_kind"), "auto_number");
  EXPECT_EQ(added.Obj().at("ui_type"), "number");
  EXPECT_EQ(added.Obj().at("db_data_type").get_string().empty(), false);
  auto tickets = Records("tickets");
  EXPECT_EQ(Printed(tickets["2"], "seq"), "1");
  EXPECT_EQ(Printed(tickets["10"], "seq"), "2");
  EXPECT_EQ(Printed(tickets["33"], "seq"), "3");
  metastore::AuditLogFilter f;
  f.action = "add_column";
  // The field is a real column in the user's table, and adding it is recorded once, with schema,
  // table and column as the target.
  auto audit = Must(metastore::AuditLogRepo(db_).List(ctx_, f, 10, 0));
  ASSERT_EQ(audit.size(), 1u);
  EXPECT_EQ(audit[0].target, schema_ + "." + T("tickets") + ".seq");

  // Records created at once each get their own next number.
  constexpr int kThreads = 6, kEach = 5;
  std::vector<std::thread> threads;
  // One list per thread, sized beforehand, so each thread writes to its own element and needs no
  // lock.
  std::vector<std::vector<int64_t>> got(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const int id = 100 + t * kEach + i;
        Reply r = Call("POST", Tables("tickets") + "/records",
                       R"({"id":)" + std::to_string(id) + R"(,"title":"t"})", admin_token_);
        EXPECT_EQ(r.status, 201) << r.raw.body;
        if (r.status == 201) got[t].push_back(r.Obj().at("seq").to_number<int64_t>());
      }
    });
  }
  for (auto& th : threads) th.join();
  std::vector<int64_t> all;
  for (const auto& g : got) all.insert(all.end(), g.begin(), g.end());
  std::sort(all.begin(), all.end());
  std::vector<int64_t> want;
  // The backfill used 1 to 3, so 30 new records must take 4 to 33, each number once and without a
  // gap. Sorting first leaves out which thread got which.
  for (int64_t n = 4; n < 4 + kThreads * kEach; ++n) want.push_back(n);
  EXPECT_EQ(all, want);
  // A value the request sets is kept and claims nothing.
  Reply given =
      Call("POST", Tables("tickets") + "/records", R"({"id":999,"seq":-5})", admin_token_);
  ASSERT_EQ(given.status, 201) << given.raw.body;
  EXPECT_EQ(given.Obj().at("seq").to_number<int64_t>(), -5);
  Reply next = Call("POST", Tables("tickets") + "/records", R"({"id":1000})", admin_token_);
  // 34, the number after 33: the record with -5 neither used up a number nor moved the counter.
  EXPECT_EQ(next.Obj().at("seq").to_number<int64_t>(), 4 + kThreads * kEach);

  // An empty table starts at 1.
  ASSERT_EQ(Post("empty", "auto-number", {{"name", "n"}}).status, 201);
  Reply first = Call("POST", Tables("empty") + "/records", R"({"id":5})", admin_token_);
  ASSERT_EQ(first.status, 201) << first.raw.body;
  EXPECT_EQ(first.Obj().at("n").to_number<int64_t>(), 1);

  struct Case {
    std::string name, table;
    json::Object body;
    int status;
    std::string code, message;
  };
  for (const Case& c : std::vector<Case>{
           {"no name", "tickets", {}, 400, "missing_field", "name is required"},
           {"taken name",
            "tickets",
            {{"name", "seq"}},
            409,
            "already_exists",
            "column \"seq\" already exists"},
           {"no key",
            "loose",
            {{"name", "n"}},
            400,
            "invalid_field",
            "this table needs exactly one primary key column to support auto-number fields"},
       }) {
    SCOPED_TRACE(c.name);
    Reply r = Post(c.table, "auto-number", c.body);
    EXPECT_EQ(r.status, c.status) << r.raw.body;
    EXPECT_EQ(r.Code(), c.code);
    EXPECT_EQ(r.Message(), c.message);
  }
  // The refused request left the user table alone.
  ids_ = Sync();
  EXPECT_EQ(Columns(ids_["loose"]).count("n"), 0u);
}

// Concurrent additions to one table: one name is taken once, and no two new
// columns share a position.
TEST_P(ColumnEndpointsTest, ConcurrentAdditionsTakeDistinctNamesAndPositions) {
  // Eight threads send two requests each: one competes for the name race, the other brings a name
  // of its own, which must succeed whatever happens to the first.
  constexpr int kThreads = 8;
  std::vector<std::thread> threads;
  // Each thread writes its own int, and the main thread reads after the joins. A vector<bool>
  // would not do, since its elements can share bytes.
  std::vector<int> same(kThreads), own(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      same[t] = Post("orders", "formula", {{"name", "race"}, {"expression", "1"}}).status;
      own[t] = Post("orders", "formula", {{"name", "own" + std::to_string(t)}, {"expression", "2"}})
                   .status;
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(std::count(same.begin(), same.end(), 201), 1);
  // The losers get 409, the answer for a taken name, not a 500 from a clash in the store.
  EXPECT_EQ(std::count(same.begin(), same.end(), 409), kThreads - 1);
  EXPECT_EQ(std::count(own.begin(), own.end(), 201), kThreads);
  std::set<int64_t> positions;
  size_t computed = 0;
  for (const auto& [name, c] : Columns(ids_["orders"])) {
    if (c.field_kind != metastore::FieldKind::kFormula) continue;
    // Eight own names and one race make nine formulas. A set drops repeats, so its size equals the
    // count when no two positions are the same.
    ++computed;
    positions.insert(c.display_position);
  }
  EXPECT_EQ(computed, static_cast<size_t>(kThreads + 1));
  EXPECT_EQ(positions.size(), computed);
}

INSTANTIATE_TEST_SUITE_P(Databases, ColumnEndpointsTest,
                         ::testing::Values("sqlite", "postgres", "mysql"),
                         [](const auto& info) { return info.param; });

// Failures of the metadata store, injected there, and what each leaves.
class ColumnEndpointsFaultTest : public ColumnEndpointsTest {};

TEST_P(ColumnEndpointsFaultTest, FailedStepsLeaveNothingHalfWritten) {
  // A definition that cannot be written takes its column with it.
  ASSERT_EQ(MetaDb("CREATE TRIGGER no_formula BEFORE INSERT ON formula_defs "
                   "BEGIN SELECT RAISE(ABORT, 'injected'); END"),
            "");
  // The trigger makes the write of the definition fail, and the column must not remain without it.
  // The trigger stays in place, which matters for the last request of this test: its answer is
  // about the listing of columns, so that listing comes before the insert.
  Reply formula = Post("orders", "formula", {{"name", "f"}, {"expression", "1"}});
  EXPECT_EQ(formula.status, 500) << formula.raw.body;
  EXPECT_EQ(formula.Code(), "create_failed");
  EXPECT_EQ(Columns(ids_["orders"]).count("f"), 0u);

  // A lookup re-pointed changes its UI type and its definition together or not
  // at all.
  Reply lookup = Post("orders", "lookup",
                      {{"name", "who"},
                       {"fk_column_id", Col("orders", "customer_id")},
                       {"target_column_id", Col("customers", "name")}});
  ASSERT_EQ(lookup.status, 201) << lookup.raw.body;
  const std::string lookup_id(lookup.Obj().at("id").get_string());
  // Kept for comparison: the type of name is text or long_text, as the catalogue read it, and the
  // change would make it a number.
  const schema::ColumnUIType ui_before = Columns(ids_["orders"])["who"].ui_type;
  // Fires on an update that sets ui_type, one of the two writes of a re-pointed lookup. The other
  // write, to the definition, is not blocked by it, which is why the stored target is examined
  // too.
  ASSERT_EQ(MetaDb("CREATE TRIGGER no_ui_type BEFORE UPDATE OF ui_type ON meta_columns "
                   "BEGIN SELECT RAISE(ABORT, 'injected'); END"),
            "");
  Reply repoint = Put("orders", lookup_id, "lookup",
                      {{"fk_column_id", Col("orders", "customer_id")},
                       {"target_column_id", Col("customers", "id")}});
  EXPECT_EQ(repoint.status, 500) << repoint.raw.body;
  EXPECT_EQ(repoint.Code(), "update_failed");
  EXPECT_EQ(Columns(ids_["orders"])["who"].ui_type, ui_before);
  for (const auto& d : Must(metastore::LookupDefRepo(db_).ListForTable(ctx_, ids_["orders"]))) {
    EXPECT_EQ(d.target_meta_column_id, Col("customers", "name"));
  }
  ASSERT_EQ(MetaDb("DROP TRIGGER no_ui_type"), "");

  // A links pair that cannot be written leaves no column and drops the junction
  // table it created, from the database and from the catalogue.
  ASSERT_EQ(MetaDb("CREATE TRIGGER no_link BEFORE INSERT ON link_defs "
                   "BEGIN SELECT RAISE(ABORT, 'injected'); END"),
            "");
  // Here the work spans two databases: the junction table is created in the user's, the columns
  // and the link in the metadata store. One transaction cannot cover both, so the table has to be
  // dropped again once the link fails.
  Reply links = Post("customers", "links",
                     {{"name", "l"}, {"target_table_id", ids_["orders"]}, {"reverse_name", "r"}});
  EXPECT_EQ(links.status, 500) << links.raw.body;
  EXPECT_EQ(links.Code(), "create_failed");
  EXPECT_EQ(Columns(ids_["customers"]).count("l"), 0u);
  EXPECT_EQ(Columns(ids_["orders"]).count("r"), 0u);
  for (const auto& t : Must(metastore::MetaRepo(db_).ListTablesForDataSource(ctx_, ds_id_))) {
    EXPECT_FALSE(StartsWith(t.table_name, "link_")) << t.table_name;
  }
  // An underscore is a wildcard in LIKE, so it is escaped to match "link_" exactly. SQLite has no
  // escape character unless ESCAPE names one; the other databases take the backslash by default.
  auto left = user_->Query(
      ctx_,
      type_ == "sqlite" ? "SELECT name FROM sqlite_master WHERE name LIKE 'link\\_%' ESCAPE '\\'"
                        : "SELECT table_name FROM information_schema.tables WHERE "
                          "table_schema = '" +
                              schema_ + "' AND table_name LIKE 'link\\_%'",
      {});
  ASSERT_TRUE(left.ok()) << left.status().message();
  EXPECT_THAT(left->rows, IsEmpty());

  // A counter that cannot be written takes its column with it, from the
  // database and from the catalogue; record creation goes on as before.
  ASSERT_EQ(MetaDb("CREATE TRIGGER no_counter BEFORE INSERT ON auto_number_defs "
                   "BEGIN SELECT RAISE(ABORT, 'injected'); END"),
            "");
  Reply counter = Post("customers", "auto-number", {{"name", "seq"}});
  EXPECT_EQ(counter.status, 500) << counter.raw.body;
  EXPECT_EQ(counter.Code(), "create_failed");
  EXPECT_EQ(Columns(ids_["customers"]).count("seq"), 0u);
  // The false condition returns no rows but still gives the column names, straight from the
  // database. The catalogue was asked in the line before, and both must have lost the column.
  auto customer_columns = user_->Query(ctx_, "SELECT * FROM " + Q("customers") + " WHERE 1 = 0");
  ASSERT_TRUE(customer_columns.ok()) << customer_columns.status().message();
  EXPECT_THAT(customer_columns->columns, ::testing::Not(::testing::Contains("seq")));
  // Creating a record would claim a number if a definition were left behind, so a plain insert
  // shows that the table still takes records.
  Reply record =
      Call("POST", Tables("customers") + "/records", R"({"id":3,"name":"Cy"})", admin_token_);
  EXPECT_EQ(record.status, 201) << record.raw.body;

  // A catalogue that cannot be listed is a failure of the server, not a clash.
  ASSERT_EQ(MetaDb("ALTER TABLE link_defs RENAME TO link_defs_away"), "");
  // With link_defs away, the question whether loose already serves as a junction cannot be
  // answered. The request must report 500 and not treat the unread list as empty or as a clash.
  Reply junction = Post("customers", "links",
                        {{"name", "j"},
                         {"target_table_id", ids_["orders"]},
                         {"reverse_name", "r"},
                         {"existing_junction_table_id", ids_["loose"]},
                         {"existing_junction_column_a_name", "a"},
                         {"existing_junction_column_b_name", "b"}});
  EXPECT_EQ(junction.status, 500) << junction.raw.body;
  EXPECT_EQ(junction.Code(), "lookup_failed");
  ASSERT_EQ(MetaDb("ALTER TABLE link_defs_away RENAME TO link_defs"), "");
  ASSERT_EQ(MetaDb("ALTER TABLE meta_columns RENAME TO meta_columns_away"), "");
  Reply listing = Post("orders", "formula", {{"name", "g"}, {"expression", "1"}});
  EXPECT_EQ(listing.status, 500) << listing.raw.body;
  EXPECT_EQ(listing.Code(), "list_columns_failed");
  ASSERT_EQ(MetaDb("ALTER TABLE meta_columns_away RENAME TO meta_columns"), "");
}

// An "auto_number" module that answers every format_value call with `answer`.
class AnswerModule : public modulehost::Module, public modulehost::Registry {
 public:
  const modulehost::Manifest& GetManifest() const override { std::abort(); }
  bool HasFunction(std::string_view name) const override { return name == "format_value"; }
  // Keeps the function name and the input as one line, joined by a space, and returns the prepared
  // answer without reading the input.
  Result<std::string> Call(std::string_view name, std::string_view input) override {
    requests.push_back(std::string(name) + " " + std::string(input));
    return answer;
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    std::abort();
  }
  // The object is module and registry in one and hands out itself. The interface is const but
  // returns a pointer to a changeable Module, hence the cast; the object in the test is not const,
  // so calling through that pointer is valid C++.
  Module* Lookup(std::string_view ui_type) const override {
    return ui_type == "auto_number" ? const_cast<AnswerModule*>(this) : nullptr;
  }
  std::vector<Module*> Modules() const override { return {const_cast<AnswerModule*>(this)}; }

  // Set by the test before each request. It is a Result and not a string, so that a failing call
  // can be played as well.
  Result<std::string> answer = std::string("{}");
  std::vector<std::string> requests;
};

TEST_P(ColumnEndpointsFaultTest, AutoNumberModuleTurnsEachClaimedNumber) {
  // Added through the server. The two customers get 1 and 2 in the backfill, so the first number
  // claimed below is 3.
  ASSERT_EQ(Post("customers", "auto-number", {{"name", "seq"}}).status, 201);
  metastore::DataSourceRepo ds_repo(db_);
  metastore::AutoNumberDefRepo autos(db_);
  auto pools = datasource::NewManager(std::chrono::seconds(10));
  datasource::Sources sources({.data_sources = ds_repo, .manager = *pools, .enc_key = key_});
  // Declared before the store, which is given a pointer to it, so it is destroyed later.
  AnswerModule module;
  testing::TableModelsOver models(db_);
  // A store of the test's own over the same metadata, so that the module can be put in; the
  // requests below go to this one and not to the server.
  recordstore::RecordStore store(
      {.models = models.models, .sources = sources, .auto_numbers = autos, .modules = &module});
  RecordWriteHandler h(RecordWriteHandler::Deps{.store = store});
  struct Case {
    Result<std::string> answer;
    int64_t want;  // claimed numbers run 3, 4, 5, ...
  };
  // The module changes what is written, not the counter: after the answer 1000 for number 3, the
  // next record claims 4 and not 1001. Unusable answers, 1.5 among them, and a failing call leave
  // the claimed number as it is, and the record is still created.
  const Case cases[] = {
      {std::string(R"({"value":1000})"), 1000},
      // An answer without a number keeps the claimed one rather than 0.
      {std::string("{}"), 4},
      {std::string(R"({"value":null})"), 5},
      {std::string(R"({"value":"x"})"), 6},
      {std::string(R"({"value":1.5})"), 7},
      {Status::Error("module auto_number: call format_value: trap"), 8},
  };
  int id = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.ok() ? *c.answer : c.answer.status().message());
    module.answer = c.answer;
    // The handler is called directly, without the router, so the path is of no account. The table
    // ID and the user, which the handler needs from the request, are set by hand below. The key is
    // raised before use, so the records run from 101 to 106.
    http::Request req =
        http::MakeRequest("POST", "/x", R"({"id":)" + std::to_string(++id) + R"(,"name":"n"})");
    req.params["tableId"] = ids_["customers"];
    auth::WithUser(req, admin_);
    http::ResponseRecorder rec;
    RunRoute(h, &RecordWriteHandler::CreateRecord, req, rec);
    ASSERT_EQ(rec.code(), 201) << rec.body();
    auto body = json::Parse(rec.body());
    ASSERT_TRUE(body.ok());
    EXPECT_EQ(body->get_object().at("seq").to_number<int64_t>(), c.want);
  }
  EXPECT_EQ(module.requests.front(), R"(format_value {"value":3})");
  (void)pools->CloseAll();
}

// Covers the tests of this suite alone. The base class lends its fixture, and its own tests are
// not run again under this name.
INSTANTIATE_TEST_SUITE_P(Databases, ColumnEndpointsFaultTest, ::testing::Values("sqlite"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace oxvane::handlers::records_testing
