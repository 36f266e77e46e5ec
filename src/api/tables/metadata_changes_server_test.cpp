// What the record list reads of the metadata store is kept between requests;
// every change to it, however it is written, shows in the very next answer.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "metastore/table_permission_repo.h"
#include "testing/records_fixture.h"

namespace oxvane::handlers::records_testing {
namespace {

// Whom a case asks and what: a token, the list of a table and where that
// table comes from.
struct Subject {
  std::string base;  // the table's name without the test's prefix
  std::string token;
  std::string user_id;
  std::string table_id;
  std::string ds_id;
  std::string list;
};

class MetadataChangesTest : public RecordsServerTest {
 protected:
  // A new viewer with a token, on a new table.
  Subject NewSubject(const std::string& ds_id) {
    const std::string base = "items" + std::to_string(++tables_);
    UserExec("CREATE TABLE " + Q(base) + " (id INTEGER PRIMARY KEY, name TEXT)");
    Created(base);
    UserExec("INSERT INTO " + Q(base) + " (id, name) VALUES (1, 'apple'), (2, 'pear')");
    Reply synced = Call("POST", "/api/v1/datasources/" + ds_id + "/sync", "", admin_token_);
    EXPECT_EQ(synced.status, 200) << synced.raw.body;
    Subject s;
    s.base = base;
    for (const auto& t : Must(metastore::MetaRepo(db_).ListTablesForDataSource(ctx_, ds_id))) {
      if (t.schema_name == schema_ && t.table_name == T(base)) s.table_id = t.id;
    }
    EXPECT_FALSE(s.table_id.empty());
    metastore::User viewer = AddUser(base + "@example.com", "viewer");
    s.token = AddToken(viewer.id);
    s.user_id = viewer.id;
    s.ds_id = ds_id;
    s.list = "/api/v1/tables/" + s.table_id + "/records";
    return s;
  }

  // A data source of its own (a copy of the fixture's), for a case that
  // changes it.
  std::string NewSource() {
    metastore::DataSource ds = *Must(metastore::DataSourceRepo(db_).Get(ctx_, ds_id_));
    ds.id = NewUUID();
    ds.name += " " + std::to_string(++tables_);
    OX_EXPECT_OK(metastore::DataSourceRepo(db_).Create(ctx_, ds));
    return ds.id;
  }

  int tables_ = 0;
};

// One change to the metadata and what the next request shows of it.
struct ChangeCase {
  std::string name;
  bool own_source;                                    // the change needs a data source of its own
  std::function<std::string(const Subject&)> change;  // "" or the failure's text
  int status;                                         // of the request after the change
  std::string code = {};                              // its error code, when it fails
  std::string name_key = "name";                      // the key the column shows under (status 200)
  std::string new_key = {};  // a key every record shows as null after the change
  // Run before the first request; "" or the failure's text.
  std::function<std::string(const Subject&)> prepare = {};
  std::string changed_key = {};  // a key whose values the change alters
};

TEST_P(MetadataChangesTest, NextRequestSeesEveryChange) {
  auto meta = [this](const std::string& sql) { return MetaDb(sql); };
  const std::vector<ChangeCase> cases = {
      // The record list lets an anonymous caller through to the public-read
      // check, so a token that no longer identifies anyone is no caller.
      {"token revoked by its repository", false,
       [this](const Subject& s) {
         return metastore::ApiTokenRepo(db_).DeleteAllForUser(ctx_, s.user_id).message();
       },
       401, "not_authenticated"},
      {"token deleted by a raw statement", false,
       [&](const Subject& s) {
         return meta("DELETE FROM api_tokens WHERE user_id = '" + s.user_id + "'");
       },
       401, "not_authenticated"},
      {"token's owner deleted", false,
       [&](const Subject& s) { return meta("DELETE FROM users WHERE id = '" + s.user_id + "'"); },
       401, "not_authenticated"},
      {"column renamed for display", false,
       [&](const Subject& s) {
         return meta("UPDATE meta_columns SET display_name = 'Label' WHERE meta_table_id = '" +
                     s.table_id + "' AND column_name = 'name'");
       },
       200, "", "Label"},
      {"column renamed inside a transaction", false,
       [&](const Subject& s) {
         return meta(
             "BEGIN IMMEDIATE; UPDATE meta_columns SET display_name = 'Im Satz' WHERE "
             "meta_table_id = '" +
             s.table_id + "' AND column_name = 'name'; COMMIT");
       },
       200, "", "Im Satz"},
      {"column added and synchronised", false,
       [this](const Subject& s) {
         Status added =
             user_->ExecScript(ctx_, "ALTER TABLE " + Q(s.base) + " ADD COLUMN extra INTEGER");
         if (!added.ok()) return added.message();
         Reply synced = Call("POST", "/api/v1/datasources/" + s.ds_id + "/sync", "", admin_token_);
         return synced.status == 200 ? std::string() : synced.raw.body;
       },
       200, "", "name", "extra"},
      {"formula rewritten by a raw statement", false,
       [&](const Subject& s) {
         return meta(
             "UPDATE formula_defs SET expression = 'id * 3' WHERE meta_column_id IN "
             "(SELECT id FROM meta_columns WHERE meta_table_id = '" +
             s.table_id + "' AND column_name = 'twice')");
       },
       200, "", "name", "",
       [this](const Subject& s) {
         Reply added = Call("POST", "/api/v1/tables/" + s.table_id + "/columns/formula",
                            R"({"name":"twice","expression":"id * 2"})", admin_token_);
         return added.status == 201 || added.status == 200 ? std::string() : added.raw.body;
       },
       "twice"},
      {"table removed from the catalogue", false,
       [&](const Subject& s) {
         std::string e =
             meta("DELETE FROM meta_columns WHERE meta_table_id = '" + s.table_id + "'");
         return e.empty() ? meta("DELETE FROM meta_tables WHERE id = '" + s.table_id + "'") : e;
       },
       404, "not_found"},
      {"data source gets a type without a dialect", true,
       [&](const Subject& s) {
         return meta("UPDATE data_sources SET db_type = 'nonsense' WHERE id = '" + s.ds_id + "'");
       },
       502, "connection_failed"},
      {"data source removed", true,
       [&](const Subject& s) {
         return meta("DELETE FROM data_sources WHERE id = '" + s.ds_id + "'");
       },
       500, "inconsistent_state"},
      {"viewer's own override says none", false,
       [this](const Subject& s) {
         return metastore::TablePermissionRepo(db_)
             .Set(ctx_, NewUUID(), s.user_id, s.table_id, "none", NowText())
             .message();
       },
       404, "not_found"},
      {"viewer's group loses the table", false,
       [&](const Subject& s) {
         const std::string now = NowText();
         const std::string g = NewUUID();
         return meta("INSERT INTO groups (id, name, created_at, updated_at) VALUES ('" + g +
                     "', '" + g + "', '" + now + "', '" + now +
                     "'); INSERT INTO user_groups (id, user_id, group_id, created_at) VALUES ('" +
                     NewUUID() + "', '" + s.user_id + "', '" + g + "', '" + now +
                     "'); INSERT INTO group_table_permissions (id, group_id, meta_table_id, "
                     "permission, created_at, updated_at) VALUES ('" +
                     NewUUID() + "', '" + g + "', '" + s.table_id + "', 'none', '" + now + "', '" +
                     now + "')");
       },
       404, "not_found"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.name);
    const Subject s = NewSubject(c.own_source ? NewSource() : ds_id_);
    if (HasFailure()) return;
    if (c.prepare) {
      ASSERT_EQ(c.prepare(s), "");
    }
    // Twice, so that whatever is kept is kept before the change.
    std::vector<std::string> changed_before;
    for (int round = 0; round < 2; ++round) {
      Reply before = Call("GET", s.list, "", s.token);
      ASSERT_EQ(before.status, 200) << before.raw.body;
      ASSERT_EQ(before.Column("name"), (std::vector<std::string>{"apple", "pear"}));
      if (!c.changed_key.empty()) changed_before = before.Column(c.changed_key);
    }
    ASSERT_EQ(c.change(s), "");
    Reply after = Call("GET", s.list, "", s.token);
    ASSERT_EQ(after.status, c.status) << after.raw.body;
    if (c.status != 200) {
      EXPECT_EQ(after.Code(), c.code);
      continue;
    }
    EXPECT_EQ(after.Column(c.name_key), (std::vector<std::string>{"apple", "pear"}));
    if (!c.changed_key.empty()) {
      std::vector<std::string> changed = after.Column(c.changed_key);
      EXPECT_NE(changed, changed_before);
      EXPECT_EQ(std::count(changed.begin(), changed.end(), "<missing>"), 0);
    }
    if (!c.new_key.empty()) {
      EXPECT_EQ(after.Column(c.new_key), (std::vector<std::string>{"null", "null"}));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Databases, MetadataChangesTest,
                         ::testing::Values("sqlite", "postgres", "mysql"));

}  // namespace
}  // namespace oxvane::handlers::records_testing
