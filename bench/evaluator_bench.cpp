// Evaluator::Apply on one page of 100 records of a SQLite table with five
// formulas, two lookups and one rollup: the per-page cost the record list pays
// for computed columns (the table's model taken from the kept models, one
// statement per lookup and rollup, formula evaluation).

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "bench_db.h"
#include "compute/evaluator.h"
#include "lib/base/random.h"
#include "lib/sql/sqlite.h"
#include "metastore/attachment_def_repo.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/link_def_repo.h"
#include "metastore/lookup_def_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/rollup_def_repo.h"
#include "query/dialect.h"
#include "records/table_model.h"

namespace oxvane {
namespace {

using bench::Check;
using metastore::MetaColumn;

// Scales the reported rate, so it must equal the LIMIT of the page query and the number of orders
// inserted.
constexpr int kPage = 100;

// Two databases take part: meta_db holds the column definitions, user holds the rows. The order of
// members matters, because the repositories are initialised from meta_db and the models from the
// repositories.
struct Shop {
  bench::MetaDb meta_db;
  oxvane::testing::TempDir user_dir;
  std::shared_ptr<sql::Db> user;
  query::Dialect dialect = *query::DialectFor("sqlite");
  Context ctx = Context::Background();
  metastore::MetaRepo meta{meta_db.db};
  metastore::FormulaDefRepo formulas{meta_db.db};
  metastore::LookupDefRepo lookups{meta_db.db};
  metastore::RollupDefRepo rollups{meta_db.db};
  metastore::LinkDefRepo links{meta_db.db};
  metastore::ChildRecordsDefRepo children{meta_db.db};
  metastore::AttachmentDefRepo attachments{meta_db.db};
  metastore::AttachmentFileRepo files{meta_db.db};
  // Kept while the metadata is unchanged, as the server keeps them.
  records::TableModels models{{.meta = meta,
                               .lookups = lookups,
                               .rollups = rollups,
                               .formulas = formulas,
                               .links = links,
                               .child_records = children,
                               .attachments = attachments},
                              metastore::MetaVersions::Of(*meta_db.db)};
  std::string orders_id, customers_id, lines_id;
  // The orders as read from SQLite, without computed values. It stays unchanged; callers apply the
  // evaluator to copies.
  compute::Records page;

  Shop() {
    sql::SqliteOptions opts;
    opts.path = user_dir.File("shop.db");
    auto db = sql::OpenSqlite(opts);
    Check(db.status());
    user = *db;
    Check(user->ExecScript(
        ctx,
        "CREATE TABLE customers (id INTEGER PRIMARY KEY, name TEXT, city TEXT);"
        "CREATE TABLE orders (id INTEGER PRIMARY KEY, customer_id INTEGER, "
        "qty INTEGER, price REAL, code TEXT);"
        "CREATE TABLE lines (id INTEGER PRIMARY KEY, order_id INTEGER, "
        "amount REAL);"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 1000) "
        "INSERT INTO customers SELECT i, 'name' || i, 'city' || (i % 7) FROM n "
        "WHERE i <= 50;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 1000) "
        "INSERT INTO orders SELECT i, 1 + i % 50, i % 20, 1.5 * i, 'c' || i "
        "FROM n WHERE i <= 100;"
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n "
        "WHERE i < 1000) "
        "INSERT INTO lines SELECT i, 1 + i % 100, i * 0.25 FROM n WHERE i <= 500;"));
    // The tables come first because the columns below carry their ids, both as owner and as
    // foreign key target.
    customers_id = AddTable("customers");
    orders_id = AddTable("orders");
    lines_id = AddTable("lines");
    // Only fills in the struct and saves nothing, so a caller can still add foreign key fields
    // before passing it to store. Kinds other than physical get the type "virtual", since the
    // SQLite table has no such column.
    auto col = [&](const std::string& table, const std::string& name, std::string kind,
                   bool pk = false) {
      MetaColumn c;
      c.id = NewUUID();
      c.meta_table_id = table;
      c.column_name = name;
      c.db_data_type = kind == "physical" ? "INTEGER" : "virtual";
      c.ui_type = schema::UIType::kText;
      c.field_kind = metastore::StoredFieldKind::FromText(kind);
      c.is_primary_key = pk;
      return c;
    };
    // Hands the saved column back so that later definitions can refer to its id.
    auto store = [&](MetaColumn c) {
      Check(meta.CreateComputedColumn(ctx, c));
      return c;
    };
    store(col(customers_id, "id", "physical", true));
    MetaColumn name = store(col(customers_id, "name", "physical"));
    MetaColumn city = store(col(customers_id, "city", "physical"));
    store(col(orders_id, "id", "physical", true));
    // The target table is given by its metadata id but the target column by name. Both must be set
    // before store, which writes the column as it stands.
    MetaColumn fk = col(orders_id, "customer_id", "physical");
    fk.is_foreign_key = true;
    fk.fk_target_table_id = customers_id;
    fk.fk_target_column = "id";
    store(fk);
    for (const char* n : {"qty", "price", "code"}) store(col(orders_id, n, "physical"));
    store(col(lines_id, "id", "physical", true));
    // Points from the child to the parent. The rollup below follows it in the opposite direction,
    // from an order to its lines.
    MetaColumn line_fk = col(lines_id, "order_id", "physical");
    line_fk.is_foreign_key = true;
    line_fk.fk_target_table_id = orders_id;
    line_fk.fk_target_column = "id";
    store(line_fk);
    MetaColumn amount = store(col(lines_id, "amount", "physical"));

    // A lookup takes two entries: the column itself, then a definition that names it, the foreign
    // key to follow and the customer column to fetch. Both lookups go through the same key.
    for (const auto& [column, target] :
         {std::pair{"customer_name", name}, {"customer_city", city}}) {
      MetaColumn c = store(col(orders_id, column, "lookup"));
      Check(lookups.Create(ctx, {.id = NewUUID(),
                                 .meta_column_id = c.id,
                                 .fk_meta_column_id = fk.id,
                                 .target_meta_column_id = target.id}));
    }
    // Sums the amounts of the lines whose order_id is the order's id. For order 2 that is (1 + 101
    // + 201 + 301 + 401) * 0.25 = 251.25.
    MetaColumn total = store(col(orders_id, "line_total", "rollup"));
    Check(rollups.Create(ctx, {.id = NewUUID(),
                               .meta_column_id = total.id,
                               .child_fk_meta_column_id = line_fk.id,
                               .target_meta_column_id = amount.id,
                               .aggregate_fn = "SUM"}));
    // The formulas depend on other computed columns: gross needs net, label and where need the
    // lookups, and big needs the rollup. Order 2 has qty 2, so net takes the second branch, 3.0 *
    // 2 = 6, and gross is 6.486. Order 12 takes the first: 18 * 12 * 0.9 = 194.4.
    const std::pair<const char*, const char*> kFormulas[] = {
        {"net", "IF(qty > 10, price * qty * 0.9, price * qty)"},
        {"gross", "net * 1.081"},
        {"label", "UPPER(code) + \" / \" + (customer_name ?? \"-\")"},
        {"big", "line_total > 20 && qty >= 5"},
        {"where", "customer_city ?? \"nowhere\""},
    };
    for (const auto& [column, expression] : kFormulas) {
      MetaColumn c = store(col(orders_id, column, "formula"));
      Check(formulas.Create(ctx,
                            {.id = NewUUID(), .meta_column_id = c.id, .expression = expression}));
    }
    // Sorting by id fixes the positions: index i of the page is order i + 1.
    auto rs = user->Query(ctx, "SELECT * FROM orders ORDER BY id LIMIT 100");
    Check(rs.status());
    for (const auto& row : rs->rows) {
      compute::Record r;
      // Records are keyed by SQL column name, the same names the metadata and the formulas use.
      for (size_t i = 0; i < rs->columns.size(); ++i) {
        r[rs->columns[i]] = compute::NormalizeDriverValue(row[i]);
      }
      page.push_back(std::move(r));
    }
  }

  // Inserts the table's metadata row with plain SQL and returns the new id. The table in the user
  // database is created separately, under the same name.
  std::string AddTable(const std::string& name) {
    std::string id = NewUUID();
    Check(meta_db.db
              ->Exec(ctx,
                     "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, "
                     "created_at) VALUES (?, 'ds', 'main', ?, '2026-01-01T00:00:00Z')",
                     {sql::Text(id), sql::Text(name)})
              .status());
    return id;
  }
};

// The shop is set up anew on each call of this function, before the timed loop, so its cost is not
// measured.
void BM_ApplyPage(benchmark::State& state) {
  Shop shop;
  compute::Evaluator evaluator({shop.meta, shop.models, shop.files, nullptr});
  // The model a request takes before it computes a page.
  auto model = [&] {
    // Called inside the timed loop too, so taking the model counts towards the page's cost. A
    // successful result can still hold a null model, which ends the run.
    auto got = shop.models.Get(shop.ctx, shop.orders_id);
    Check(got.status());
    if (*got == nullptr) Check(Errorf("no model of the orders table"));
    return *got;
  };
  {
    // The page really gets its values: a benchmark of nulls would measure nothing.
    compute::Records records = shop.page;
    // This untimed pass also takes the model once before measuring starts.
    Check(evaluator.Apply(shop.ctx, *shop.user, shop.dialect, *model(), records,
                          records::ReadsEveryTable()));
    for (const char* key : {"customer_name", "customer_city", "line_total", "net", "gross", "label",
                            "big", "where"}) {
      // Index 1 is order 2, which gets a value in all eight columns: for example label "C2 /
      // name3", where "city3", and big false, since 251.25 > 20 holds but 2 >= 5 does not.
      if (records[1].at(key).is_null()) Check(Errorf("{} is null", key));
    }
  }
  for (auto _ : state) {
    // Apply writes its results into the records it is given, so each iteration starts from a fresh
    // copy. The copying is part of the measured time.
    compute::Records records = shop.page;
    Check(evaluator.Apply(shop.ctx, *shop.user, shop.dialect, *model(), records,
                          records::ReadsEveryTable()));
    benchmark::DoNotOptimize(records);
  }
  // Counts records rather than pages, so the rate reads as records per second.
  state.SetItemsProcessed(state.iterations() * kPage);
}
BENCHMARK(BM_ApplyPage)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace oxvane

BENCHMARK_MAIN();
