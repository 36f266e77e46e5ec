// A table's model carries the definitions of its computed columns: kept
// between requests, it shows every definition written through the API in the
// very next answer, and one record list reads the definitions once at most.

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/route.h"
#include "api/tables/record_export_handler.h"
#include "api/tables/record_handler.h"
#include "api/tables/record_write_handler.h"
#include "auth/context.h"
#include "auth/read_access.h"
#include "compute/evaluator.h"
#include "datasource/sources.h"
#include "lib/http/testing.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/auto_number_def_repo.h"
#include "metastore/group_table_permission_repo.h"
#include "metastore/table_permission_repo.h"
#include "metastore/view_repo.h"
#include "recordstore/record_store.h"
#include "scripting/table_access.h"
#include "testing/recording_db.h"
#include "testing/records_fixture.h"
#include "testing/table_models.h"

namespace oxvane::handlers::records_testing {
namespace {

// makers(id, name), parts(id, maker_id -> makers, qty) and uses(id, part_id ->
// parts, n), synchronised.
class TableModelTest : public RecordsServerTest {
 protected:
  void SetUp() override {
    RecordsServerTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    UserExec("CREATE TABLE " + Q("makers") + " (id INTEGER PRIMARY KEY, name TEXT)");
    Created("makers");
    UserExec("CREATE TABLE " + Q("parts") +
             " (id INTEGER PRIMARY KEY, maker_id INTEGER, qty INTEGER, FOREIGN KEY (maker_id) "
             "REFERENCES " +
             T("makers") + " (id))");
    Created("parts");
    UserExec("CREATE TABLE " + Q("uses") +
             " (id INTEGER PRIMARY KEY, part_id INTEGER, n INTEGER, FOREIGN KEY (part_id) "
             "REFERENCES " +
             T("parts") + " (id))");
    Created("uses");
    UserExec("INSERT INTO " + Q("makers") + " (id, name) VALUES (1, 'acme'), (2, 'bolt')");
    UserExec("INSERT INTO " + Q("parts") + " (id, maker_id, qty) VALUES (10, 1, 3), (11, 2, 5)");
    UserExec("INSERT INTO " + Q("uses") +
             " (id, part_id, n) VALUES (100, 10, 2), (101, 10, 4), (102, 11, 7)");
    ids_ = Sync();
  }

  std::string Tables(const std::string& table) { return "/api/v1/tables/" + ids_[table]; }
  std::string Col(const std::string& table, const std::string& column) {
    return Columns(ids_[table])[column].id;
  }
  Reply Admin(std::string_view method, const std::string& path, const json::Object& body) {
    return Call(method, path, body.empty() ? "" : json::Write(body), admin_token_);
  }

  std::map<std::string, std::string> ids_;
};

// One write of a definition and the values of its column on the parts'
// records (by key) in the next answer.
struct DefinitionChange {
  std::string name;
  // Makes the change; the column's ID is kept under `column` by a create.
  std::function<Reply()> write;
  int write_status;
  std::string column;
  std::vector<std::string> want;  // "<missing>": the column is gone
};

TEST_P(TableModelTest, NextRequestSeesEveryDefinitionChange) {
  std::map<std::string, std::string> created;  // column name -> ID
  const std::string parts = Tables("parts");
  auto add = [&](const std::string& kind, json::Object body) {
    return [&, kind, body]() {
      Reply r = Admin("POST", parts + "/columns/" + kind, body);
      if (r.status == 201) {
        created[std::string(body.at("name").get_string())] =
            std::string(r.Obj().at("id").get_string());
      }
      return r;
    };
  };
  auto edit = [&](const std::string& column, const std::string& kind, json::Object body) {
    return [&, column, kind, body]() {
      return Admin("PUT", parts + "/columns/" + created[column] + "/" + kind, body);
    };
  };
  auto drop = [&](const std::string& column) {
    return [&, column]() { return Admin("DELETE", parts + "/columns/" + created[column], {}); };
  };
  const std::vector<std::string> gone = {"<missing>", "<missing>"};
  const std::vector<DefinitionChange> changes = {
      {"formula created",
       add("formula", {{"name", "twice"}, {"expression", "qty * 2"}}),
       201,
       "twice",
       {"6", "10"}},
      {"formula updated",
       edit("twice", "formula", {{"expression", "qty + 1"}}),
       204,
       "twice",
       {"4", "6"}},
      {"formula deleted", drop("twice"), 204, "twice", gone},
      {"lookup created",
       add("lookup", {{"name", "maker"},
                      {"fk_column_id", Col("parts", "maker_id")},
                      {"target_column_id", Col("makers", "name")}}),
       201,
       "maker",
       {"acme", "bolt"}},
      {"lookup updated",
       edit(
           "maker", "lookup",
           {{"fk_column_id", Col("parts", "maker_id")}, {"target_column_id", Col("makers", "id")}}),
       204,
       "maker",
       {"1", "2"}},
      {"lookup deleted", drop("maker"), 204, "maker", gone},
      {"rollup created",
       add("rollup", {{"name", "used"},
                      {"child_fk_column_id", Col("uses", "part_id")},
                      {"target_column_id", Col("uses", "n")},
                      {"aggregate_fn", "SUM"}}),
       201,
       "used",
       {"6", "7"}},
      {"rollup updated",
       edit("used", "rollup",
            {{"child_fk_column_id", Col("uses", "part_id")},
             {"target_column_id", Col("uses", "n")},
             {"aggregate_fn", "MAX"}}),
       204,
       "used",
       {"4", "7"}},
      {"rollup deleted", drop("used"), 204, "used", gone},
      {"child records created",
       add("child-records", {{"name", "usage"},
                             {"child_fk_column_id", Col("uses", "part_id")},
                             {"column_ids", json::Array{Col("uses", "n")}}}),
       201,
       "usage",
       {R"([{"n":2,"__pk":100},{"n":4,"__pk":101}])", R"([{"n":7,"__pk":102}])"}},
      {"child records updated",
       edit("usage", "child-records",
            {{"child_fk_column_id", Col("uses", "part_id")},
             {"column_ids", json::Array{Col("uses", "id")}}}),
       204,
       "usage",
       {R"([{"__pk":100,"id":100},{"__pk":101,"id":101}])", R"([{"__pk":102,"id":102}])"}},
      {"child records deleted", drop("usage"), 204, "usage", gone},
      {"links created",
       add("links", {{"name", "makers_linked"},
                     {"target_table_id", ids_["makers"]},
                     {"reverse_name", "parts_linked"}}),
       201,
       "makers_linked",
       {"[]", "[]"}},
      {"links deleted", drop("makers_linked"), 204, "makers_linked", gone},
      {"attachment created", add("attachment", {{"name", "files"}}), 201, "files", {"[]", "[]"}},
      {"attachment deleted", drop("files"), 204, "files", gone},
  };
  const std::string list = parts + "/records?sort=id";
  for (const DefinitionChange& c : changes) {
    SCOPED_TRACE(c.name);
    // Twice, so that the model is kept before the change.
    for (int round = 0; round < 2; ++round) ASSERT_EQ(Get(list).status, 200);
    Reply wrote = c.write();
    ASSERT_EQ(wrote.status, c.write_status) << wrote.raw.body;
    Reply after = Get(list);
    ASSERT_EQ(after.status, 200) << after.raw.body;
    EXPECT_EQ(after.Column("id"), (std::vector<std::string>{"10", "11"}));
    // Lists compare as JSON: the keys of a child row come in no fixed order.
    const std::vector<std::string> got = after.Column(c.column);
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      auto got_json = json::Parse(got[i]);
      auto want_json = json::Parse(c.want[i]);
      if (c.want[i].starts_with("[") && got_json.ok() && want_json.ok()) {
        EXPECT_EQ(*got_json, *want_json) << got[i];
      } else {
        EXPECT_EQ(got[i], c.want[i]);
      }
    }
  }
}

// The metadata statements one handler's requests run, counted by the
// definition list they read.
class DefinitionReadsTest : public TableModelTest {
 protected:
  void SetUp() override {
    TableModelTest::SetUp();
    if (HasFatalFailure() || IsSkipped()) return;
    // More parts than the in-memory path computes at once.
    UserExec(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 5000) "
        "INSERT INTO " +
        Q("parts") + " (id, maker_id, qty) SELECT 100 + i, 1 + i % 2, i % 9 FROM n");
    // Every kind on the parts, and a computed label of the makers that the
    // parts' foreign key shows.
    const std::string parts = Tables("parts");
    for (const auto& [kind, body] : std::vector<std::pair<std::string, json::Object>>{
             {"formula", {{"name", "twice"}, {"expression", "qty * 2"}}},
             {"lookup",
              {{"name", "maker"},
               {"fk_column_id", Col("parts", "maker_id")},
               {"target_column_id", Col("makers", "name")}}},
             {"rollup",
              {{"name", "used"},
               {"child_fk_column_id", Col("uses", "part_id")},
               {"target_column_id", Col("uses", "n")},
               {"aggregate_fn", "SUM"}}},
             {"child-records",
              {{"name", "usage"},
               {"child_fk_column_id", Col("uses", "part_id")},
               {"column_ids", json::Array{Col("uses", "n")}}}},
             {"links",
              {{"name", "makers_linked"},
               {"target_table_id", ids_["makers"]},
               {"reverse_name", "parts_linked"}}},
             {"attachment", {{"name", "files"}}}}) {
      Reply r = Admin("POST", parts + "/columns/" + kind, body);
      ASSERT_EQ(r.status, 201) << kind << ": " << r.raw.body;
    }
    Reply title = Admin("POST", Tables("makers") + "/columns/formula",
                        {{"name", "title"}, {"expression", "UPPER(name)"}});
    ASSERT_EQ(title.status, 201) << title.raw.body;
    Reply shown =
        Admin("PUT", Tables("makers") + "/display-column", {{"column_id", title.Obj().at("id")}});
    ASSERT_EQ(shown.status, 204) << shown.raw.body;
  }

  // What one request runs on: the record store over a recording metadata
  // database, its models kept as the server keeps them (so that a request
  // reads each model once) but starting empty.
  struct Parts {
    Parts(std::shared_ptr<sql::Db> db, const std::string& key)
        : recording(std::make_shared<testing::RecordingDb>(*db)),
          models(recording, /*keep=*/true, db.get()),
          files(recording),
          evaluator({.meta = models.meta, .models = models.models, .attachment_files = files}),
          sources_repo(db),
          views(db),
          autos(db),
          perms(db),
          group_perms(db),
          pools(datasource::NewManager(std::chrono::seconds(10))),
          sources({.data_sources = sources_repo, .manager = *pools, .enc_key = key}),
          store({.models = models.models,
                 .sources = sources,
                 .auto_numbers = autos,
                 .computed = &evaluator}) {}
    ~Parts() { (void)pools->CloseAll(); }

    std::shared_ptr<testing::RecordingDb> recording;
    testing::TableModelsOver models;
    metastore::AttachmentFileRepo files;
    compute::Evaluator evaluator;
    metastore::DataSourceRepo sources_repo;
    metastore::ViewRepo views;
    metastore::AutoNumberDefRepo autos;
    metastore::TablePermissionRepo perms;
    metastore::GroupTablePermissionRepo group_perms;
    std::shared_ptr<datasource::Manager> pools;
    datasource::Sources sources;
    recordstore::RecordStore store;
  };

  // A request of the administrator on the parts (`pk`: the record's key,
  // none for the list).
  http::Request PartsRequest(std::string_view method, const std::string& query,
                             const std::string& body = "", const std::string& pk = "") {
    http::Request req = http::MakeRequest(method, "/x?" + query, body);
    req.params["tableId"] = ids_["parts"];
    if (!pk.empty()) req.params["pk"] = pk;
    auth::WithUser(req, admin_);
    // As the table guard attaches it: an administrator reads every table.
    auth::WithReadAccess(
        req, std::make_shared<const auth::CallerReadAccess>(
                 metastore::TablePermissionRepo(db_), metastore::GroupTablePermissionRepo(db_),
                 metastore::MetaRepo(db_), std::make_shared<const metastore::User>(admin_)));
    return req;
  }

  // One request run by `run` on fresh parts: its answer, and the statements
  // that read each definition list (and the table's columns), by the table
  // (its base name) they read it of.
  struct Reads {
    Reply reply;
    std::map<std::string, std::map<std::string, int>> statements;
  };
  Reads Request(const std::function<Reply(Parts&)>& run) {
    Parts p(db_, key_);
    Reads out;
    out.reply = run(p);
    const std::vector<testing::RecordingDb::Call> calls = p.recording->Calls();
    for (const char* table : {"parts", "makers"}) {
      for (const char* list : {"lookup_defs", "rollup_defs", "formula_defs", "link_defs",
                               "child_records_defs", "attachment_defs", "meta_columns"}) {
        int& n = out.statements[table][list];
        for (const auto& call : calls) {
          if (call.sql.find(std::string("FROM ") + list + " ") == std::string::npos) continue;
          for (const sql::Value& arg : call.args) {
            if (sql::AsText(arg) == ids_[table]) {
              ++n;
              break;
            }
          }
        }
      }
    }
    return out;
  }
  // The answer a route wrote.
  static Reply Answer(const http::ResponseRecorder& rec) {
    Reply r;
    r.status = rec.code();
    r.raw.body = rec.body();
    if (auto parsed = json::Parse(rec.body()); parsed.ok()) r.body = std::move(*parsed);
    return r;
  }
  Reads List(const std::string& query) {
    return Request([&](Parts& p) {
      RecordHandler handler({.store = p.store, .views = p.views});
      http::Request req = PartsRequest("GET", query);
      http::ResponseRecorder rec;
      RunRoute(handler, &RecordHandler::Records, req, rec);
      return Answer(rec);
    });
  }
};

const std::map<std::string, int> kReadOnce = {
    {"lookup_defs", 1},        {"rollup_defs", 1},     {"formula_defs", 1}, {"link_defs", 1},
    {"child_records_defs", 1}, {"attachment_defs", 1}, {"meta_columns", 1}};

TEST_P(DefinitionReadsTest, OneListRequestReadsEachDefinitionListOnce) {
  struct Case {
    std::string name;
    std::string query;
    size_t records;
  };
  const std::vector<Case> cases = {
      {"a page", "limit=100&sort=id", 100},
      // The whole table, computed in parts, sorted by a formula.
      {"sorted by a formula", "sort=-twice,id&limit=5", 5},
      // Filter rewrites on a lookup and a links column, then a summary over a
      // rollup, which computes the whole filtered table.
      {"filtered with a summary",
       "where=" +
           Enc(R"({"conjunction":"and","children":[{"col":"maker","op":"eq","val":"acme"},)"
               R"({"col":"makers_linked","op":"is_null"}]})") +
           "&summary=" + Enc(R"({"used":"SUM"})") + "&limit=5",
       5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reads reads = List(c.query);
    ASSERT_EQ(reads.reply.status, 200) << reads.reply.raw.body;
    EXPECT_EQ(reads.reply.Records().size(), c.records);
    EXPECT_EQ(reads.statements["parts"], kReadOnce);
    // The makers' label formula comes with the makers' model, read once too.
    EXPECT_EQ(reads.statements["makers"]["formula_defs"], 1);
    // The labels are the makers' computed titles.
    const json::Object& first = reads.reply.Records().at(0).get_object();
    const std::string label = Printed(first.at("_fk_display").get_object(), "maker_id");
    EXPECT_TRUE(label == "ACME" || label == "BOLT") << label;
  }
}

// The other roads to a record resolve the table by the same model, read once
// per request too: one record, a route's write with its read-back, the
// export, and the writes and reads of scripts' table access.
TEST_P(DefinitionReadsTest, EveryRecordRequestReadsTheModelOnce) {
  struct Case {
    std::string name;
    std::function<Reply(Parts&)> run;
    int status;
  };
  auto route = [](auto* handler, auto method, http::Request req) {
    http::ResponseRecorder rec;
    RunRoute(*handler, method, req, rec);
    return Answer(rec);
  };
  auto script = [](const Result<std::optional<records::Record>>& r) {
    Reply out;
    out.status = !r.ok() ? 500 : *r ? 200 : 404;
    out.raw.body = r.ok() ? "" : r.status().message();
    return out;
  };
  const std::vector<Case> cases = {
      {"one record",
       [&](Parts& p) {
         RecordHandler h({.store = p.store, .views = p.views});
         return route(&h, &RecordHandler::GetRecord, PartsRequest("GET", "", "", "10"));
       },
       200},
      {"a route's update",
       [&](Parts& p) {
         RecordWriteHandler h({.store = p.store});
         return route(&h, &RecordWriteHandler::UpdateRecord,
                      PartsRequest("PATCH", "", R"({"qty":4})", "10"));
       },
       200},
      {"the export",
       [&](Parts& p) {
         RecordExportHandler h({.store = p.store, .views = p.views});
         return route(&h, &RecordExportHandler::ExportRecordsCSV, PartsRequest("GET", ""));
       },
       200},
      {"a script's update",
       [&](Parts& p) {
         scripting::TableAccess access(
             {.store = p.store, .table_perms = p.perms, .group_perms = p.group_perms});
         json::Object values{{"qty", 6}};
         return script(access.UpdateRecord(ctx_, &admin_, ids_["parts"], json::Value(10), values));
       },
       200},
      {"a script's read",
       [&](Parts& p) {
         scripting::TableAccess access(
             {.store = p.store, .table_perms = p.perms, .group_perms = p.group_perms});
         return script(access.GetRecord(ctx_, &admin_, ids_["parts"], json::Value(10)));
       },
       200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reads reads = Request(c.run);
    EXPECT_EQ(reads.reply.status, c.status) << reads.reply.raw.body;
    EXPECT_EQ(reads.statements["parts"], kReadOnce);
  }
}

INSTANTIATE_TEST_SUITE_P(Sqlite, TableModelTest, ::testing::Values("sqlite"));
INSTANTIATE_TEST_SUITE_P(Sqlite, DefinitionReadsTest, ::testing::Values("sqlite"));

}  // namespace
}  // namespace oxvane::handlers::records_testing
