#pragma once

// Test support for the data-source layer: a migrated metadata database with
// the data-source repository, a pool manager, the structure turns and the
// Sources service over them, and a way to put records in directly.

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "datasource/manager.h"
#include "datasource/sources.h"
#include "datasource/sqlite_registrar.h"
#include "datasource/structure_changes.h"
#include "lib/base/random.h"
#include "lib/crypto/secret.h"
#include "lib/sql/sqlite.h"
#include "metastore/datasource_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/structure_journal_repo.h"
#include "testing/meta_db.h"

namespace oxvane::datasource::testing {

class SourcesTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    ds_repo_ = std::make_unique<metastore::DataSourceRepo>(db_);
    meta_ = std::make_unique<metastore::MetaRepo>(db_);
    journal_ = std::make_unique<metastore::StructureJournalRepo>(db_);
    manager_ = NewManager(std::chrono::seconds(10));
    structure_ =
        std::make_unique<StructureChanges>(StructureChanges::Deps{.manager = *manager_,
                                                                  .meta = *meta_,
                                                                  .data_sources = *ds_repo_,
                                                                  .journal = *journal_,
                                                                  .enc_key = key_});
    MakeSources();
  }
  void TearDown() override {
    if (manager_) (void)manager_->CloseAll();
  }

  // The Sources service and the registrar over the manager of the moment: a
  // test may have replaced it.
  void MakeSources() {
    sources_ = std::make_unique<Sources>(
        Sources::Deps{.data_sources = *ds_repo_, .manager = *manager_, .enc_key = key_});
    registrar_ = std::make_unique<SQLiteRegistrar>(SQLiteRegistrar::Deps{.data_sources = *ds_repo_,
                                                                         .sources = *sources_,
                                                                         .structure = *structure_,
                                                                         .enc_key = key_});
  }

  // Stores `ds` with a fresh ID and the sealed `password`; returns the ID.
  std::string Store(metastore::DataSource ds, std::string_view password = "") {
    ds.id = NewUUID();
    ds.encrypted_password = metastore::Must(crypto::EncryptSecret(key_, password));
    ds.status = "pending";
    ds.created_at = "2026-01-01T00:00:00Z";
    ds.updated_at = ds.created_at;
    OX_EXPECT_OK(ds_repo_->Create(ctx_, ds));
    return ds.id;
  }
  // An SQLite file with one table, registered; returns the ID.
  std::string StoreSQLiteFile(const std::string& path) {
    std::shared_ptr<sql::Db> user = OpenUserDb(path);
    OX_EXPECT_OK(user->ExecScript(ctx_, "CREATE TABLE t (id INTEGER PRIMARY KEY, body TEXT)"));
    user->Close();
    metastore::DataSource ds;
    ds.name = "file";
    ds.db_type = sql::DbType::kSQLite;
    ds.file_path = path;
    return Store(std::move(ds));
  }

  // An SQLite database file opened directly, beside the pools.
  static std::shared_ptr<sql::Db> OpenUserDb(const std::string& path) {
    sql::SqliteOptions o;
    o.path = path;
    auto db = sql::OpenSqlite(o);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? *db : nullptr;
  }

  std::string key_ = std::string(32, 'k');
  std::unique_ptr<metastore::DataSourceRepo> ds_repo_;
  std::unique_ptr<metastore::MetaRepo> meta_;
  std::unique_ptr<metastore::StructureJournalRepo> journal_;
  std::shared_ptr<Manager> manager_;
  std::unique_ptr<StructureChanges> structure_;
  std::unique_ptr<Sources> sources_;
  std::unique_ptr<SQLiteRegistrar> registrar_;
};

}  // namespace oxvane::datasource::testing
