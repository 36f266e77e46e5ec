// CSV table creation through the server: a multipart upload of N records of
// ten columns (text, whole numbers, decimals, booleans, dates), streamed from a
// generator so the benchmark holds no file of its own, then checked, created
// and inserted in one transaction. Reports records per second and the growth
// of the peak resident set during the call ("rss_growth_mb").
//
// SQLite writes to a temporary file; PostgreSQL to a schema on the server of
// OXVANE_TEST_PG_URL (run through scripts/with-test-dbs.sh; without a server
// that case is skipped).
//
//   bash scripts/with-test-dbs.sh ./build/bench/csv_import_bench

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "bench_server.h"
#include "lib/json/json.h"
#include "lib/sql/postgres.h"
#include "testing/test_dbs.h"

namespace oxvane::bench {
namespace {

// The multipart form: "meta", then the file of `rows` records.
class CsvForm : public http::BodySource {
 public:
  CsvForm(std::string meta, int64_t rows) : rows_(rows) {
    pending_ =
        "--B\r\nContent-Disposition: form-data; name=\"meta\"\r\n\r\n" + meta +
        "\r\n--B\r\nContent-Disposition: form-data; name=\"file\"; filename=\"b.csv\"\r\n\r\n"
        "t1,n1,d1,b1,day1,t2,n2,d2,b2,t3\r\n";
  }
  Result<size_t> Read(char* buf, size_t n) override {
    while (pending_.size() - pos_ < n && !done_) {
      pending_.erase(0, pos_);
      pos_ = 0;
      if (next_ < rows_) {
        for (int k = 0; k < 256 && next_ < rows_; ++k, ++next_) {
          pending_ += fmt::format(
              "name {0},{0},{0}.25,{1},2024-{2:02}-{3:02},\"x, {0}\",{4},-{0}.5,{5},last\r\n",
              next_, next_ % 2 ? "true" : "false", next_ % 12 + 1, next_ % 28 + 1, next_ * 7,
              next_ % 3 ? "FALSE" : "TRUE");
        }
      } else {
        pending_ += "\r\n--B--\r\n";
        done_ = true;
      }
    }
    size_t k = std::min(n, pending_.size() - pos_);
    std::copy_n(pending_.data() + pos_, k, buf);
    pos_ += k;
    return k;
  }

 private:
  int64_t rows_;
  int64_t next_ = 0;
  bool done_ = false;
  std::string pending_;
  size_t pos_ = 0;
};

constexpr std::string_view kColumns =
    R"([{"name":"t1","ui_type":"text"},{"name":"n1","ui_type":"number"},)"
    R"({"name":"d1","ui_type":"decimal"},{"name":"b1","ui_type":"boolean"},)"
    R"({"name":"day1","ui_type":"date"},{"name":"t2","ui_type":"text"},)"
    R"({"name":"n2","ui_type":"number"},{"name":"d2","ui_type":"decimal"},)"
    R"({"name":"b2","ui_type":"boolean"},{"name":"t3","ui_type":"text"}])";

// Peak resident set in KiB; the peak is reset first when `reset`.
int64_t PeakRssKiB(bool reset) {
  if (reset) std::ofstream("/proc/self/clear_refs") << "5";
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return 0;
}

// A server with one data source registered through its API.
struct Env {
  AdminServer server;
  std::string id;

  explicit Env(const json::Object& ds) {
    http::Request req = http::MakeRequest("POST", "/api/v1/datasources", json::Write(ds));
    req.headers.Set("Content-Type", "application/json");
    http::ResponseRecorder rec;
    server.Serve(req, rec);
    auto body = json::Parse(rec.body());
    if (rec.code() != 201 || !body.ok()) Check(Status::Error("register: " + rec.body()));
    id = std::string(body->as_object().at("id").as_string());
  }

  void Import(benchmark::State& state, const std::string& schema, int64_t rows) {
    int n = 0;
    int64_t growth = 0;
    for (auto _ : state) {
      std::string meta = fmt::format(R"({{"schema_name":"{}","table_name":"csv{}","columns":{}}})",
                                     schema, n++, kColumns);
      http::Request req =
          http::MakeRequest("POST", "/api/v1/datasources/" + id + "/csv-import/tables");
      req.headers.Set("Content-Type", "multipart/form-data; boundary=B");
      req.SetBody(std::make_unique<CsvForm>(meta, rows), -1);
      http::ResponseRecorder rec;
      int64_t before = PeakRssKiB(true);
      server.Serve(req, rec);
      growth = std::max(growth, PeakRssKiB(false) - before);
      if (rec.code() != 201) Check(Status::Error("import: " + rec.body().substr(0, 400)));
    }
    state.SetItemsProcessed(state.iterations() * rows);
    state.counters["rss_growth_mb"] = static_cast<double>(growth) / 1024.0;
  }
};

void BM_CsvImportSqlite(benchmark::State& state) {
  oxvane::testing::TempDir dir;
  // A data source names a database that exists; an empty file is an empty one.
  std::ofstream(dir.File("user.db"), std::ios::binary);
  json::Object ds;
  ds["name"] = "bench";
  ds["db_type"] = "sqlite";
  ds["file_path"] = dir.File("user.db");
  Env env(ds);
  env.Import(state, "", state.range(0));
}
BENCHMARK(BM_CsvImportSqlite)
    ->Arg(100000)
    ->Arg(1000000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CsvImportPostgres(benchmark::State& state) {
  auto pg = oxvane::testing::PgServerFromEnv();
  if (!pg) {
    state.SkipWithError("no PostgreSQL test server (OXVANE_TEST_PG_URL)");
    return;
  }
  auto admin = sql::OpenPostgres({.conninfo = pg->url, .pool = {}});
  Check(admin.status());
  const std::string schema = oxvane::testing::UniqueName("csvb");
  Check((*admin)->ExecScript(Context::Background(), "CREATE SCHEMA " + schema));
  {
    json::Object ds;
    ds["name"] = "bench";
    ds["db_type"] = "postgres";
    ds["host"] = pg->host;
    ds["port"] = pg->port;
    ds["database"] = pg->database;
    ds["username"] = pg->user;
    ds["password"] = pg->password;
    Env env(ds);
    env.Import(state, schema, state.range(0));
  }
  (void)(*admin)->ExecScript(Context::Background(), "DROP SCHEMA " + schema + " CASCADE");
}
BENCHMARK(BM_CsvImportPostgres)
    ->Arg(100000)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(1);

}  // namespace
}  // namespace oxvane::bench

BENCHMARK_MAIN();
