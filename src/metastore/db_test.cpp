/*
 * Checks the metadata database on real SQLite files: opening, migrating, refusing dirty or unknown
 * versions, and creating the extra indexes. Tests that care about the end state call Migrate and
 * compare the schema, as Describe reads it from SQLite's catalogue, with the table in FinalSchema.
 * Tests that care about one migration use a Runner to stop just before it, insert rows in the old
 * layout, apply that single step and read the rows back. The version row, rendered as
 * "version/dirty;", tells how far a run got. Expected error texts are compared word for word, so
 * rewording a message breaks tests here.
 */
#include "metastore/db.h"
#include "metastore/common.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>

#include <cstdio>
#include <filesystem>
#include <map>

#include "lib/base/log.h"
#include "lib/migrate/migrate.h"
#include "testing/temp_dir.h"

namespace oxvane::metastore {
namespace {

using Schema = std::map<std::string, std::vector<std::string>>;

Context Bg() { return Context::Background(); }

// A failed query marks the test as failed but does not end it: ASSERT macros return nothing and so
// cannot be used in a function with a result. The caller then gets an empty set, over which its
// loops run zero times.
sql::ResultSet MustQuery(sql::Db& db, const std::string& q, const sql::Args& args = {}) {
  auto rs = db.Query(Bg(), q, args);
  EXPECT_TRUE(rs.ok()) << q << ": " << rs.status().message();
  return rs.ok() ? *rs : sql::ResultSet{};
}

// ASSERT leaves only this helper, so the calling test is marked failed yet carries on with its
// next statement.
void MustExec(sql::Db& db, const std::string& q, const sql::Args& args = {}) {
  auto r = db.Exec(Bg(), q, args);
  ASSERT_TRUE(r.ok()) << q << ": " << r.status().message();
}

// Columns, references and indexes of every table, read from the engine's
// catalogue so that the comparison does not depend on how the DDL was written.
// Columns: "name TYPE[ nn][ key][ =default][ ->table(col)[ on delete X]]";
// indexes: "unique(a,b)" for constraints, "name(a,b)[ unique][ partial]" otherwise.
Schema Describe(sql::Db& db) {
  Schema schema;
  // The loop binds to a member of the returned temporary, which keeps the whole result set alive
  // until the loop ends. Tables whose names start with "sqlite_" are SQLite's own and would only
  // add noise.
  for (const auto& t : MustQuery(db,
                                 "SELECT name FROM sqlite_master WHERE type = 'table' "
                                 "AND name NOT LIKE 'sqlite_%' ORDER BY name")
                           .rows) {
    std::string table = sql::AsText(t[0]);
    // Keyed by the referencing column, so that the column loop below can append the reference to
    // its line. Must be filled before that loop.
    std::map<std::string, std::string> refs;
    for (const auto& fk : MustQuery(db,
                                    "SELECT \"from\", \"table\", \"to\", on_delete "
                                    "FROM pragma_foreign_key_list(?)",
                                    {table})
                              .rows) {
      std::string ref = " ->" + sql::AsText(fk[1]) + "(" + sql::AsText(fk[2]) + ")";
      // NO ACTION is what SQLite reports when the DDL names no delete rule, so it is left out.
      // files.folder_id, which has one, becomes " ->attachment_folders(id) on delete SET NULL".
      if (sql::AsText(fk[3]) != "NO ACTION") ref += " on delete " + sql::AsText(fk[3]);
      refs[sql::AsText(fk[0])] = ref;
    }
    auto& lines = schema[table];
    for (const auto& c : MustQuery(db,
                                   "SELECT name, type, \"notnull\", dflt_value, pk "
                                   "FROM pragma_table_info(?) ORDER BY cid",
                                   {table})
                             .rows) {
      std::string line = sql::AsText(c[0]) + " " + sql::AsText(c[1]);
      if (sql::AsInt(c[2])) line += " nn";
      // The pk field is the column's position within the primary key, counted from 1, and 0 for
      // other columns; a composite key would therefore mark each of its columns.
      if (sql::AsInt(c[4])) line += " key";
      // The default arrives as SQL source text, quotes included: 'viewer' is shown as ='viewer'
      // and an empty string as =''. NULL means that no default was declared, which is why it is
      // tested apart from the empty string.
      if (!sql::IsNull(c[3])) line += " =" + sql::AsText(c[3]);
      // For a column without a reference, operator[] yields a new empty string and the line stays
      // as it is.
      line += refs[sql::AsText(c[0])];
      lines.push_back(line);
    }
    // Indexes that back a primary key are skipped because " key" already records them. The order
    // is that of the index names, not of the text produced: a UNIQUE constraint sorts under its
    // automatic name sqlite_autoindex_..., hence after idx_ entries in the expected lists.
    for (const auto& ix : MustQuery(db,
                                    "SELECT name, \"unique\", origin, partial "
                                    "FROM pragma_index_list(?) WHERE origin != 'pk' ORDER BY name",
                                    {table})
                              .rows) {
      std::string cols;
      // Column order is part of an index's meaning, so it follows seqno. SQLite reports NULL
      // instead of a name for an indexed expression, so an index can cover more than the columns
      // listed here.
      for (const auto& ic : MustQuery(db, "SELECT name FROM pragma_index_info(?) ORDER BY seqno",
                                      {sql::AsText(ix[0])})
                                .rows) {
        cols += (cols.empty() ? "" : ",") + sql::AsText(ic[0]);
      }
      // Origin "u" marks an index that SQLite made for a UNIQUE constraint. Its generated name
      // says nothing about the schema and is dropped; an index from CREATE INDEX has origin "c"
      // and keeps its name.
      if (sql::AsText(ix[2]) == "u") {
        lines.push_back("unique(" + cols + ")");
      } else {
        std::string line = sql::AsText(ix[0]) + "(" + cols + ")";
        if (sql::AsInt(ix[1])) line += " unique";
        // Only the fact that there is a WHERE clause is recorded, not the clause itself. Two
        // partial indexes with different conditions look alike here, so such conditions need a
        // test with rows.
        if (sql::AsInt(ix[3])) line += " partial";
        lines.push_back(line);
      }
    }
  }
  return schema;
}

// The schema that the numbered migrations must end in, in Describe's notation. Each list holds the
// columns in table order, where ALTER TABLE puts added ones last, followed by the indexes in order
// of their names. A new migration that changes the schema needs its change entered here. The
// lookup_ indexes, the folder-name index and structure_journal do not belong here, since
// EnsureLookupIndexes creates them.
const Schema& FinalSchema() {
  static const Schema kSchema = {
      {"schema_migrations", {"version uint64", "dirty bool", "version_unique(version) unique"}},
      {"data_sources",
       {"id TEXT key", "name TEXT nn", "db_type TEXT nn", "host TEXT", "port INTEGER",
        "database TEXT", "username TEXT", "encrypted_password TEXT", "ssl_mode TEXT",
        "file_path TEXT", "status TEXT nn ='pending'", "last_introspected_at TEXT",
        "created_at TEXT nn", "updated_at TEXT nn"}},
      {"meta_tables",
       {"id TEXT key", "data_source_id TEXT nn ->data_sources(id)", "schema_name TEXT nn",
        "table_name TEXT nn", "pk_origin TEXT nn ='existing'", "last_synced_at TEXT",
        "created_at TEXT nn", "public_read INTEGER nn =0",
        "unique(data_source_id,schema_name,table_name)"}},
      {"meta_columns",
       {"id TEXT key",
        "meta_table_id TEXT nn ->meta_tables(id)",
        "column_name TEXT nn",
        "db_data_type TEXT nn",
        "ordinal_position INTEGER nn",
        "is_nullable INTEGER nn =0",
        "is_primary_key INTEGER nn =0",
        "is_foreign_key INTEGER nn =0",
        "fk_target_table_id TEXT ->meta_tables(id)",
        "fk_target_column TEXT",
        "default_value TEXT",
        "field_kind TEXT nn ='physical'",
        "ui_type TEXT nn ='text'",
        "is_display_column INTEGER nn =0",
        "display_position INTEGER nn =0",
        "display_format TEXT nn ='plain'",
        "format_config TEXT nn ='{}'",
        "display_name TEXT",
        "fk_origin TEXT nn =''",
        "idx_meta_columns_one_display_per_table(meta_table_id) unique partial"}},
      {"meta_indexes",
       {"id TEXT key", "meta_table_id TEXT nn ->meta_tables(id)", "index_name TEXT nn",
        "column_names TEXT nn", "is_unique INTEGER nn =0"}},
      {"audit_log",
       {"id TEXT key", "data_source_id TEXT nn ->data_sources(id)", "action TEXT nn",
        "target TEXT nn", "details TEXT", "created_at TEXT nn", "user_id TEXT ->users(id)"}},
      {"users",
       {"id TEXT key", "email TEXT nn", "password_hash TEXT nn", "role TEXT nn ='viewer'",
        "created_at TEXT nn", "updated_at TEXT nn", "version INTEGER nn =1", "unique(email)"}},
      {"sessions",
       {"id TEXT key", "user_id TEXT nn ->users(id)", "token_hash TEXT nn", "created_at TEXT nn",
        "expires_at TEXT nn", "unique(token_hash)"}},
      {"api_tokens",
       {"id TEXT key", "user_id TEXT nn ->users(id)", "name TEXT nn", "token_hash TEXT nn",
        "created_at TEXT nn", "last_used_at TEXT", "unique(token_hash)"}},
      {"formula_defs",
       {"id TEXT key", "meta_column_id TEXT nn ->meta_columns(id)", "expression TEXT nn",
        "referenced_meta_column_ids TEXT nn ='[]'", "unique(meta_column_id)"}},
      {"lookup_defs",
       {"id TEXT key", "meta_column_id TEXT nn ->meta_columns(id)",
        "fk_meta_column_id TEXT nn ->meta_columns(id)",
        "target_meta_column_id TEXT nn ->meta_columns(id)", "unique(meta_column_id)"}},
      {"rollup_defs",
       {"id TEXT key", "meta_column_id TEXT nn ->meta_columns(id)",
        "child_fk_meta_column_id TEXT nn ->meta_columns(id)",
        "target_meta_column_id TEXT nn ->meta_columns(id)", "aggregate_fn TEXT nn",
        "unique(meta_column_id)"}},
      {"link_defs",
       {"id TEXT key", "meta_table_a_id TEXT nn ->meta_tables(id)", "meta_column_a_id TEXT nn",
        "meta_table_b_id TEXT nn ->meta_tables(id)", "meta_column_b_id TEXT nn",
        "junction_meta_table_id TEXT nn ->meta_tables(id)", "junction_column_a_name TEXT nn",
        "junction_column_b_name TEXT nn", "unique(meta_column_a_id)", "unique(meta_column_b_id)"}},
      {"child_records_defs",
       {"id TEXT key", "meta_column_id TEXT nn ->meta_columns(id)",
        "child_fk_meta_column_id TEXT nn ->meta_columns(id)", "unique(meta_column_id)"}},
      {"child_records_def_columns",
       {"id TEXT key", "child_records_def_id TEXT nn ->child_records_defs(id)",
        "target_meta_column_id TEXT nn ->meta_columns(id)", "ordinal_position INTEGER nn"}},
      {"attachment_defs",
       {"id TEXT key", "meta_column_id TEXT nn ->meta_columns(id)",
        "max_file_size_bytes INTEGER nn", "allowed_mime_types TEXT nn",
        "storage_backend TEXT nn ='local'", "created_at TEXT nn", "unique(meta_column_id)"}},
      {"auto_number_defs",
       {"id TEXT key", "meta_column_id TEXT nn ->meta_columns(id)", "next_value INTEGER nn",
        "created_at TEXT nn", "unique(meta_column_id)"}},
      {"meta_views",
       {"id TEXT key",
        "meta_table_id TEXT nn ->meta_tables(id)",
        "name TEXT nn",
        "view_type TEXT nn ='grid'",
        "is_default INTEGER nn =0",
        "position INTEGER nn =0",
        "filters TEXT nn ='[]'",
        "sorts TEXT nn ='[]'",
        "page_size INTEGER",
        "created_at TEXT nn",
        "updated_at TEXT nn",
        "summaries TEXT nn ='{}'",
        "columns TEXT nn ='[]'",
        "group_by TEXT nn ='[]'",
        "cms_image_column_id TEXT",
        "cms_title_column_id TEXT",
        "cms_teaser_column_id TEXT",
        "module_config TEXT nn ='{}'",
        "idx_meta_views_meta_table_id(meta_table_id)",
        "unique(meta_table_id,name)"}},
      {"files",
       {"id TEXT key", "original_filename TEXT nn", "stored_key TEXT nn", "mime_type TEXT nn",
        "size_bytes INTEGER nn", "thumbnail_stored_key TEXT", "created_at TEXT nn",
        "folder_id TEXT ->attachment_folders(id) on delete SET NULL",
        "idx_files_folder(folder_id)"}},
      {"attachment_links",
       {"id TEXT key", "meta_column_id TEXT nn ->meta_columns(id)", "record_pk TEXT nn",
        "file_id TEXT nn ->files(id)", "created_at TEXT nn",
        "idx_attachment_links_column_record(meta_column_id,record_pk)",
        "idx_attachment_links_file(file_id)", "unique(meta_column_id,record_pk,file_id)"}},
      {"attachment_folders",
       {"id TEXT key", "name TEXT nn", "parent_folder_id TEXT ->attachment_folders(id)",
        "created_at TEXT nn", "idx_attachment_folders_parent(parent_folder_id)"}},
      {"table_permissions",
       {"id TEXT key", "user_id TEXT nn ->users(id)", "meta_table_id TEXT nn ->meta_tables(id)",
        "permission TEXT nn", "created_at TEXT nn", "updated_at TEXT nn",
        "unique(user_id,meta_table_id)"}},
      {"groups",
       {"id TEXT key", "name TEXT nn", "created_at TEXT nn", "updated_at TEXT nn",
        "version INTEGER nn =1", "unique(name)"}},
      {"user_groups",
       {"id TEXT key", "user_id TEXT nn ->users(id)", "group_id TEXT nn ->groups(id)",
        "created_at TEXT nn", "unique(user_id,group_id)"}},
      {"group_table_permissions",
       {"id TEXT key", "group_id TEXT nn ->groups(id)", "meta_table_id TEXT nn ->meta_tables(id)",
        "permission TEXT nn", "created_at TEXT nn", "updated_at TEXT nn",
        "unique(group_id,meta_table_id)"}},
      {"scripts",
       {"id TEXT key", "name TEXT nn", "code TEXT nn", "enabled INTEGER nn =1",
        "created_at TEXT nn", "updated_at TEXT nn", "version INTEGER nn =1"}},
      {"custom_endpoints",
       {"id TEXT key", "method TEXT nn", "path_pattern TEXT nn",
        "script_id TEXT nn ->scripts(id) on delete CASCADE", "auth_mode TEXT nn",
        "created_at TEXT nn", "version INTEGER nn =1",
        "custom_endpoints_method_path(method,path_pattern) unique"}},
      {"hook_bindings",
       {"id TEXT key", "event_name TEXT nn",
        "meta_table_id TEXT ->meta_tables(id) on delete CASCADE",
        "script_id TEXT nn ->scripts(id) on delete CASCADE", "position INTEGER nn =0",
        "created_at TEXT nn", "version INTEGER nn =1",
        "hook_bindings_event_table(event_name,meta_table_id)"}},
      {"webhooks",
       {"id TEXT key", "data_source_id TEXT nn ->data_sources(id)", "target_url TEXT nn",
        "events TEXT nn", "encrypted_secret TEXT", "enabled INTEGER nn =1",
        "last_triggered_at TEXT", "last_status_code INTEGER", "last_error TEXT",
        "created_at TEXT nn", "updated_at TEXT nn", "table_ids TEXT", "version INTEGER nn =1"}},
      {"remote_connections",
       {"id TEXT key", "name TEXT nn", "url TEXT nn", "token_encrypted TEXT nn",
        "token_prefix TEXT nn", "created_at TEXT nn", "updated_at TEXT nn"}},
      {"sql_snippets",
       {"id TEXT key", "data_source_id TEXT nn ->data_sources(id) on delete CASCADE",
        "user_id TEXT nn ->users(id) on delete CASCADE", "name TEXT nn", "sql TEXT nn",
        "created_at TEXT nn", "updated_at TEXT nn",
        "sql_snippets_datasource_user(data_source_id,user_id)"}},
      {"admin_ui_settings", {"id INTEGER key", "admin_disabled INTEGER nn =0"}},
      {"project_settings", {"id INTEGER key", "default_locale TEXT nn"}},
      {"security_settings", {"id INTEGER key", "settings TEXT nn"}},
      {"manual_handbook_bootstrap", {"id INTEGER key", "provisioned_at TEXT nn"}},
  };
  return kSchema;
}

// Googletest builds a new fixture for each test, so every test has its own dir_ and can use the
// name meta.db without regard to the others.
class MetaDbTest : public ::testing::Test {
 protected:
  // Returns null when opening fails, after recording the failure; a test that goes on to use the
  // handle relies on the open having worked.
  std::shared_ptr<sql::Db> OpenAt(const std::string& path) {
    auto db = Open(path);
    EXPECT_TRUE(db.ok()) << db.status().message();
    return db.ok() ? *db : nullptr;
  }
  // Joins all rows, so a comparison with "39/0;" also proves that the table holds exactly one row.
  // An empty table gives an empty string.
  std::string VersionRow(sql::Db& db) {
    std::string out;
    for (const auto& r : MustQuery(db, "SELECT version, dirty FROM schema_migrations").rows) {
      out += sql::AsText(r[0]) + "/" + sql::AsText(r[1]) + ";";
    }
    return out;
  }
  // A runner over the embedded migrations, for stepping through them.
  std::unique_ptr<migrate::Runner> Runner(sql::Db& db) {
    // Migrate goes straight to the latest version, while UpTo halts at a given one. That lets a
    // test place rows in an older layout before the migration under test sees them.
    auto ms = migrate::LoadMigrations(embed::MetastoreMigrations());
    EXPECT_TRUE(ms.ok());
    auto r = migrate::Runner::Attach(db, *ms);
    EXPECT_TRUE(r.ok());
    return std::move(r).value();
  }

  testing::TempDir dir_;
};

TEST_F(MetaDbTest, OpenCreatesMissingDirectoriesAndTheFile) {
  // Two directory levels are missing, so creating just the immediate parent would not be enough.
  std::string path = dir_.File("a/b/meta.db");
  auto db = OpenAt(path);
  ASSERT_TRUE(db);
  EXPECT_TRUE(std::filesystem::exists(path));
  struct stat st {};
  ASSERT_EQ(::stat(dir_.File("a").c_str(), &st), 0);
  // The process's umask can only be read by setting it, so it is set to 0 and put back at once.
  // The expected mode has to allow for it: a mask of 022 leaves 0755 unchanged, while 077 turns it
  // into 0700.
  mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0755 & ~mask);
  EXPECT_EQ(sql::AsText(MustQuery(*db, "PRAGMA journal_mode").rows[0][0]), "wal");
  // Opening again where everything exists is fine.
  EXPECT_TRUE(OpenAt(path));
}

// A bare file name has no directory part, so there is nothing to create and Open must not fail
// over an empty directory name.
TEST_F(MetaDbTest, OpenWithoutDirectoryPartUsesTheWorkingDirectory) {
  auto old = std::filesystem::current_path();
  std::filesystem::current_path(dir_.path());
  auto db = Open("plain.db");
  // The working directory belongs to the whole process. It is restored before the assertion,
  // because a failing ASSERT returns from the test and would leave later tests in the wrong place.
  std::filesystem::current_path(old);
  ASSERT_TRUE(db.ok()) << db.status().message();
  EXPECT_TRUE(std::filesystem::exists(dir_.File("plain.db")));
}

// One plain text file provokes both failures: first it stands where a directory is needed, then it
// is opened as the database itself.
TEST_F(MetaDbTest, OpenFailuresNameTheStep) {
  FILE* f = std::fopen(dir_.File("file").c_str(), "w");
  std::fputs("not a directory and not a database, just some text here.........", f);
  std::fclose(f);
  auto under_file = Open(dir_.File("file/meta.db"));
  ASSERT_FALSE(under_file.ok());
  EXPECT_EQ(under_file.status().message(),
            "create meta db directory: mkdir " + dir_.File("file") + ": not a directory");
  auto junk = Open(dir_.File("file"));
  ASSERT_FALSE(junk.ok());
  // SQLite does not read the file header on opening but on first access. Junk content therefore
  // passes the open step and is reported by the ping.
  EXPECT_EQ(junk.status().message(), "ping meta db: file is not a database");
}

TEST_F(MetaDbTest, FreshDatabaseMigratesToTheFinalSchemaOnce) {
  auto db = OpenAt(dir_.File("meta.db"));
  ASSERT_TRUE(Migrate(*db).ok());
  // The latest version number, which is one more than the number of migrations because 36 is not
  // in use.
  EXPECT_EQ(VersionRow(*db), "39/0;");
  Schema got = Describe(*db);
  // The lookup indexes come on top of the migrations' schema, without a
  // version of their own.
  std::vector<std::string> lookup;
  // Moves the entries that EnsureLookupIndexes added out of the schema, so that the rest can be
  // compared with FinalSchema. erase returns the next position, so the iterator is advanced only
  // when nothing was erased.
  for (auto& [table, entries] : got) {
    for (auto it = entries.begin(); it != entries.end();) {
      // Created after the numbered migrations: the lookups' indexes and the
      // folder-name constraint.
      if (it->rfind("lookup_", 0) == 0 || it->rfind("unique_", 0) == 0) {
        // The test on "unique_" does not catch constraints, which Describe writes as
        // "unique(...)". The text must be copied before erase destroys it.
        lookup.push_back(table + ": " + *it);
        it = entries.erase(it);
      } else {
        ++it;
      }
    }
  }
  // ElementsAre compares in order, so the list is sorted to make the expectation independent of
  // how it was collected.
  std::sort(lookup.begin(), lookup.end());
  EXPECT_THAT(lookup, ::testing::ElementsAre(
                          "attachment_folders: unique_attachment_folders_parent_name(name) unique",
                          "group_table_permissions: lookup_group_table_permissions_table"
                          "(meta_table_id)",
                          "meta_columns: lookup_meta_columns_table_position(meta_table_id,"
                          "display_position)",
                          "meta_tables: lookup_meta_tables_data_source(data_source_id,"
                          "schema_name,table_name)",
                          "structure_journal: lookup_structure_journal_data_source"
                          "(data_source_id)"));
  // So is the structure journal, a table of its own.
  EXPECT_THAT(got["structure_journal"],
              ::testing::ElementsAre("id TEXT key", "data_source_id TEXT nn", "kind TEXT nn",
                                     "schema_name TEXT nn", "table_name TEXT nn",
                                     "column_name TEXT", "created_at TEXT nn"));
  // Taken out after its own check, as FinalSchema does not list it and the size comparison below
  // would otherwise be off by one.
  got.erase("structure_journal");
  // A missing table shows up here, since got[table] then yields an empty list. The size check
  // after the loop finds the opposite case, a table that nobody expected.
  for (const auto& [table, want] : FinalSchema()) {
    EXPECT_EQ(got[table], want) << table;
  }
  EXPECT_EQ(got.size(), FinalSchema().size());

  // A restart applies nothing and succeeds.
  MustExec(*db, "INSERT INTO users VALUES ('u1', 'a@x', 'h', 'admin', 't', 't', 1)");
  // Gives up the handle first, so that the second Open works from what is in the file, as a new
  // process would.
  db.reset();
  auto again = OpenAt(dir_.File("meta.db"));
  ASSERT_TRUE(Migrate(*again).ok());
  EXPECT_EQ(VersionRow(*again), "39/0;");
  // The row inserted before the restart is still there, so no table was created afresh.
  EXPECT_EQ(MustQuery(*again, "SELECT count(*) FROM users").rows[0][0], sql::Value(int64_t{1}));
}

// The schema is complete here and only the version row is altered: Migrate must go by the recorded
// dirty flag, not by the state of the tables. The row in groups shows that data is left alone as
// well.
TEST_F(MetaDbTest, DirtyDatabaseIsRefusedUntouched) {
  auto db = OpenAt(dir_.File("meta.db"));
  ASSERT_TRUE(Migrate(*db).ok());
  MustExec(*db, "INSERT INTO groups VALUES ('g1', 'staff', 't', 't', 1)");
  MustExec(*db, "UPDATE schema_migrations SET version = 34, dirty = 1");
  Status s = Migrate(*db);
  EXPECT_EQ(s.message(), "run migrations: Dirty database version 34. Fix and force version.");
  EXPECT_EQ(VersionRow(*db), "34/1;");
  EXPECT_EQ(MustQuery(*db, "SELECT name FROM groups").rows[0][0], sql::Value(std::string("staff")));
}

// An earlier build recorded a migration 36 (api_tokens.expires_at) that is
// withdrawn; what it left is set back to exactly version 35.
TEST_F(MetaDbTest, WithdrawnVersion36IsSetBackTo35) {
  // The cases combine the dirty flag with the presence of api_tokens.expires_at, the two things
  // that tell what the earlier build left behind.
  struct Case {
    std::string name;
    bool dirty;
    bool column;
    std::string want_error;  // empty: set back
  };
  // A clean 36 claims that its script finished, so the column has to exist; if it does not, the 36
  // came from somewhere else and the file is refused. A dirty 36 may lack the column, because a
  // failed script is rolled back while its version row stays.
  const std::vector<Case> cases = {
      {"clean, with its column", false, true, ""},
      {"dirty, with its column", true, true, ""},
      {"dirty, its script rolled back", true, false, ""},
      {"clean without the column: not ours", false, false,
       "run migrations: no migration found for version 36"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // A file per case, meta0.db to meta3.db, as the cases share one fixture and therefore one
    // directory.
    const std::string path = dir_.File("meta" + std::to_string(i) + ".db");
    {
      auto db = OpenAt(path);
      // That build's 36 followed 35: later migrations are not in such a file.
      ASSERT_TRUE(Runner(*db)->UpTo(Bg(), 35).ok());
      // Names its columns, so the same statement works before and after expires_at is added.
      const char* kToken =
          "INSERT INTO api_tokens (id, user_id, name, token_hash, created_at) "
          "VALUES (?, 'u1', ?, ?, '2026-01-01T00:00:00Z')";
      // Inserted before the column exists, so its expiry is NULL after the ALTER TABLE. That is
      // what separates it from the temporary token.
      MustExec(*db, kToken, {sql::Text("own"), sql::Text("mine"), sql::Text("h1")});
      if (c.column) {
        MustExec(*db, "ALTER TABLE api_tokens ADD COLUMN expires_at TEXT");
        MustExec(*db, kToken,
                 {sql::Text("temp"), sql::Text("Demo installation (temporary)"), sql::Text("h2")});
        MustExec(*db,
                 "UPDATE api_tokens SET expires_at = '2026-01-01T00:15:00Z' WHERE id = 'temp'");
      }
      // Only the record is forged, since the withdrawn script is not among the embedded migrations
      // and cannot be run.
      MustExec(*db, "UPDATE schema_migrations SET version = 36, dirty = ?",
               {int64_t{c.dirty ? 1 : 0}});
    }
    auto db = OpenAt(path);
    std::vector<std::string> lines;
    // Catches what Migrate logs. The lambda refers to the local vector, so the sink has to be
    // cleared within the same pass of the loop, which happens right after the call.
    log::SetSinkForTesting([&](std::string_view line) { lines.emplace_back(line); });
    Status s = Migrate(*db);
    log::SetSinkForTesting({});
    // The refused file must stay at 36 and no line may be logged, because nothing was set back.
    if (!c.want_error.empty()) {
      EXPECT_EQ(s.message(), c.want_error);
      EXPECT_EQ(VersionRow(*db), "36/0;");
      EXPECT_TRUE(lines.empty());
      continue;
    }
    EXPECT_TRUE(s.ok()) << s.message();
    // Set back to 35, then brought up to date as any file at 35 is.
    EXPECT_EQ(VersionRow(*db), "39/0;");
    // Equality with the final description shows that expires_at is gone and that the table's other
    // columns, its reference and its UNIQUE constraint came through.
    EXPECT_EQ(Describe(*db)["api_tokens"], FinalSchema().at("api_tokens"));
    // The token that had an expiry is gone with it; the others stay.
    auto ids = MustQuery(*db, "SELECT id FROM api_tokens ORDER BY id");
    // One row in each of these cases: where the column was absent, the temporary token was never
    // inserted.
    ASSERT_EQ(ids.rows.size(), 1u);
    EXPECT_EQ(ids.rows[0][0], sql::Value(sql::Text("own")));
    // Setting the version back is logged exactly once, and the later migrations add no line of
    // their own.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("metastore: schema version 36"));
    EXPECT_THAT(lines[0], ::testing::HasSubstr("set back to 35"));
    // The next start finds the latest version and changes nothing.
    EXPECT_TRUE(Migrate(*db).ok());
    EXPECT_EQ(VersionRow(*db), "39/0;");
  }
}

// Makes migration 4 fail halfway: it creates users first and then sessions, whose name is already
// taken.
TEST_F(MetaDbTest, FailingMigrationRollsBackAndStaysDirty) {
  auto db = OpenAt(dir_.File("meta.db"));
  ASSERT_TRUE(Runner(*db)->UpTo(Bg(), 3).ok());
  // Something already holds the name migration 4 wants for its second table.
  MustExec(*db, "CREATE TABLE sessions (x)");
  Status s = Migrate(*db);
  EXPECT_EQ(s.message(),
            "run migrations: apply migration 000004_create_auth_tables: table sessions already "
            "exists");
  // The row says 4 and dirty although the script's own work was undone, so the version is recorded
  // apart from the script's transaction. This is how a later start learns of the failure.
  EXPECT_EQ(VersionRow(*db), "4/1;");
  // The first table of the failed script was rolled back with the rest.
  EXPECT_TRUE(MustQuery(*db, "SELECT name FROM sqlite_master WHERE name = 'users'").empty());
  // A second run does not try the script again but stops at the dirty flag.
  EXPECT_TRUE(Migrate(*db).message().find("Dirty database version 4.") != std::string::npos);
}

// Migration 9 must fill display_position from each row's ordinal_position. The values 3 and 7
// differ from each other and from the column's default of 0, so neither the default nor one shared
// value would pass.
TEST_F(MetaDbTest, DisplayPositionStartsAsOrdinalPosition) {
  auto db = OpenAt(dir_.File("meta.db"));
  auto runner = Runner(*db);
  ASSERT_TRUE(runner->UpTo(Bg(), 8).ok());
  MustExec(*db,
           "INSERT INTO meta_columns (id, meta_table_id, column_name, db_data_type, "
           "ordinal_position) VALUES ('c1', 't', 'a', 'int', 3), ('c2', 't', 'b', 'int', 7)");
  // The same runner goes on from version 8, so exactly one migration is applied to the rows above.
  ASSERT_TRUE(runner->UpTo(Bg(), 9).ok());
  auto rs = MustQuery(*db, "SELECT id, display_position FROM meta_columns ORDER BY id");
  ASSERT_EQ(rs.rows.size(), 2u);
  EXPECT_EQ(rs.rows[0][1], sql::Value(int64_t{3}));
  EXPECT_EQ(rs.rows[1][1], sql::Value(int64_t{7}));
}

// Migration 25 turns the three cms_ columns into JSON for views of type cms only. The three rows
// cover a partly filled view, an empty one and a view of another type.
TEST_F(MetaDbTest, CmsViewsGetModuleConfigFromLegacyColumns) {
  auto db = OpenAt(dir_.File("meta.db"));
  auto runner = Runner(*db);
  ASSERT_TRUE(runner->UpTo(Bg(), 24).ok());
  const char* kInsert =
      "INSERT INTO meta_views (id, meta_table_id, name, view_type, created_at, updated_at, "
      "cms_image_column_id, cms_title_column_id, cms_teaser_column_id) "
      "VALUES (?, 't', ?, ?, 'x', 'x', ?, ?, ?)";
  MustExec(*db, kInsert,
           {sql::Text("v1"), sql::Text("a"), sql::Text("cms"), sql::Text("img"), sql::Null{},
            sql::Text("teaser")});
  MustExec(
      *db, kInsert,
      {sql::Text("v2"), sql::Text("b"), sql::Text("cms"), sql::Null{}, sql::Null{}, sql::Null{}});
  // A grid view with an image column set: the view type decides, not the content of the columns,
  // so this row must keep the default "{}".
  MustExec(*db, kInsert,
           {sql::Text("v3"), sql::Text("c"), sql::Text("grid"), sql::Text("img"), sql::Null{},
            sql::Null{}});
  ASSERT_TRUE(runner->UpTo(Bg(), 25).ok());
  auto rs = MustQuery(*db, "SELECT module_config FROM meta_views ORDER BY id");
  ASSERT_EQ(rs.rows.size(), 3u);
  // Compared as text, so key order and spacing count too. A column that is NULL becomes a JSON
  // null and its key is not left out.
  EXPECT_EQ(sql::AsText(rs.rows[0][0]),
            R"({"image_column_id":"img","title_column_id":null,"teaser_column_id":"teaser"})");
  EXPECT_EQ(sql::AsText(rs.rows[1][0]),
            R"({"image_column_id":null,"title_column_id":null,"teaser_column_id":null})");
  EXPECT_EQ(sql::AsText(rs.rows[2][0]), "{}");
}

// Migration 32 splits each attachment_files row into a files row, which keeps the id, and an
// attachment_links row, which ties that file to a column and a record.
TEST_F(MetaDbTest, AttachmentFilesBecomeFilesWithOneLinkEach) {
  auto db = OpenAt(dir_.File("meta.db"));
  auto runner = Runner(*db);
  ASSERT_TRUE(runner->UpTo(Bg(), 31).ok());
  MustExec(
      *db,
      "INSERT INTO attachment_files VALUES "
      "('f1', 'col', '7', 'a.png', 'k1', 'image/png', 10, 'k1.thumb', '2026-01-01T00:00:00Z'),"
      "('f2', 'col', '8', 'b.pdf', 'k2', 'application/pdf', 20, NULL, '2026-01-02T00:00:00Z')");
  // Stops at 32 because the checks read SELECT * by position: files has seven columns at this
  // point, and folder_id comes only later.
  ASSERT_TRUE(runner->UpTo(Bg(), 32).ok());
  auto files = MustQuery(*db, "SELECT * FROM files ORDER BY id");
  ASSERT_EQ(files.rows.size(), 2u);
  EXPECT_EQ(files.rows[0].values,
            (std::vector<sql::Value>{sql::Text("f1"), sql::Text("a.png"), sql::Text("k1"),
                                     sql::Text("image/png"), int64_t{10}, sql::Text("k1.thumb"),
                                     sql::Text("2026-01-01T00:00:00Z")}));
  EXPECT_TRUE(sql::IsNull(files.rows[1][5]));
  // Sorted by file_id, since the link ids are produced by the migration and have no order a test
  // could foresee.
  auto links = MustQuery(*db,
                         "SELECT id, meta_column_id, record_pk, file_id, created_at "
                         "FROM attachment_links ORDER BY file_id");
  ASSERT_EQ(links.rows.size(), 2u);
  for (const auto& l : links.rows) {
    std::string id = sql::AsText(l[0]);
    // The generated ids must be 32 lowercase hexadecimal digits, and the two must differ.
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
  }
  EXPECT_NE(links.rows[0][0], links.rows[1][0]);
  EXPECT_EQ(links.rows[1].values[1], sql::Value(sql::Text("col")));
  EXPECT_EQ(links.rows[1].values[2], sql::Value(sql::Text("8")));
  EXPECT_EQ(links.rows[1].values[3], sql::Value(sql::Text("f2")));
  // The link takes over the time of the old row, here that of f2.
  EXPECT_EQ(links.rows[1].values[4], sql::Value(sql::Text("2026-01-02T00:00:00Z")));
  EXPECT_TRUE(
      MustQuery(*db, "SELECT name FROM sqlite_master WHERE name = 'attachment_files'").empty());
}

// Covers what Describe cannot show: the condition of a partial index, CHECK constraints, and
// whether references are enforced at run time.
TEST_F(MetaDbTest, ConstraintsThatHoldAndReferencesThatDoNot) {
  auto db = OpenAt(dir_.File("meta.db"));
  ASSERT_TRUE(Migrate(*db).ok());
  const char* kCol =
      "INSERT INTO meta_columns (id, meta_table_id, column_name, db_data_type, ordinal_position, "
      "is_display_column) VALUES (?, ?, 'c', 'text', 1, ?)";
  MustExec(*db, kCol, {sql::Text("c1"), sql::Text("t1"), int64_t{1}});
  // c2 is no display column and so falls outside the partial index; c3 is one, but for another
  // table. Both are accepted beside c1, and only c4, a second display column for t1, is refused.
  MustExec(*db, kCol, {sql::Text("c2"), sql::Text("t1"), int64_t{0}});
  MustExec(*db, kCol, {sql::Text("c3"), sql::Text("t2"), int64_t{1}});
  // Calls Exec directly because failure is the wanted result and MustExec would report it as an
  // error.
  auto second = db->Exec(Bg(), kCol, {sql::Text("c4"), sql::Text("t1"), int64_t{1}});
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.status().message(), "UNIQUE constraint failed: meta_columns.meta_table_id");

  // The CHECK on id limits this settings table to a single row.
  auto two = db->Exec(Bg(), "INSERT INTO project_settings VALUES (2, 'de')");
  ASSERT_FALSE(two.ok());
  EXPECT_EQ(two.status().message(), "CHECK constraint failed: id = 1");

  // Declared references are not enforced: parents go, children stay.
  MustExec(*db, "INSERT INTO scripts VALUES ('s1', 'n', 'code', 1, 't', 't', 1)");
  MustExec(*db, "INSERT INTO custom_endpoints VALUES ('e1', 'GET', '/x', 's1', 'public', 't', 1)");
  MustExec(*db,
           "INSERT INTO meta_tables (id, data_source_id, schema_name, table_name, created_at) "
           "VALUES ('t1', 'no-such-source', 'main', 'x', 't')");
  // custom_endpoints declares ON DELETE CASCADE for its script, so the endpoint would vanish here
  // if SQLite enforced references. The count of 1 shows that code deleting a parent has to remove
  // the children itself.
  MustExec(*db, "DELETE FROM scripts WHERE id = 's1'");
  EXPECT_EQ(MustQuery(*db, "SELECT count(*) FROM custom_endpoints").rows[0][0],
            sql::Value(int64_t{1}));
}

// Climbs one migration at a time and keeps the schema before each, then runs the down scripts in
// reverse and expects each earlier schema again. Only structure is compared, not rows.
TEST_F(MetaDbTest, EveryDownScriptUndoesItsUpScript) {
  auto db = OpenAt(dir_.File("meta.db"));
  auto ms = migrate::LoadMigrations(embed::MetastoreMigrations());
  ASSERT_TRUE(ms.ok());
  // Versions 1 to 35 and 37 to 39 make 38. A new migration raises this number and the expected
  // version in the tests above.
  ASSERT_EQ(ms->size(), 38u);
  auto runner = Runner(*db);
  std::vector<Schema> before;  // before[i]: the schema before migration i+1
  for (const auto& m : *ms) {
    before.push_back(Describe(*db));
    ASSERT_TRUE(runner->UpTo(Bg(), m.version).ok()) << m.name;
  }
  // Tests i before lowering it, so the body sees 37 down to 0 and the unsigned index never goes
  // below zero there. i is a position in the list, which from 35 on is two less than the version:
  // position 35 holds version 37.
  for (size_t i = ms->size(); i-- > 0;) {
    const auto& m = (*ms)[i];
    ASSERT_FALSE(m.down.empty()) << m.name;
    // Runs the script directly and not through the runner, so the version row is not part of what
    // is checked here.
    Status s = db->ExecScript(Bg(), m.down);
    ASSERT_TRUE(s.ok()) << m.name << ": " << s.message();
    EXPECT_EQ(Describe(*db), before[i]) << "after down of " << m.name;
  }
}

// The file and its link carry different times, tf and tl, to show which of them ends up in the
// restored row.
TEST_F(MetaDbTest, AttachmentDownScriptRestoresTheOldRows) {
  auto db = OpenAt(dir_.File("meta.db"));
  auto runner = Runner(*db);
  ASSERT_TRUE(runner->UpTo(Bg(), 32).ok());
  MustExec(*db, "INSERT INTO files VALUES ('f1', 'a.png', 'k1', 'image/png', 10, NULL, 'tf')");
  MustExec(*db, "INSERT INTO attachment_links VALUES ('l1', 'col', '7', 'f1', 'tl')");
  auto ms = migrate::LoadMigrations(embed::MetastoreMigrations());
  // Position 31 is version 32, as the versions up to 35 have no gap.
  ASSERT_TRUE(db->ExecScript(Bg(), (*ms)[31].down).ok());
  auto rs = MustQuery(*db, "SELECT * FROM attachment_files");
  ASSERT_EQ(rs.rows.size(), 1u);
  // The id and the time come from the link, l1 and tl, while name, key, type and size come from
  // the file.
  EXPECT_EQ(rs.rows[0].values,
            (std::vector<sql::Value>{sql::Text("l1"), sql::Text("col"), sql::Text("7"),
                                     sql::Text("a.png"), sql::Text("k1"), sql::Text("image/png"),
                                     int64_t{10}, sql::Null{}, sql::Text("tl")}));
}

// A store that already holds twin folder names (from before the index) still
// starts; it goes without the index until the twins are renamed.
TEST_F(MetaDbTest, TwinFolderNamesDoNotStopTheStart) {
  auto db = OpenAt(dir_.File("meta.db"));
  ASSERT_TRUE(Migrate(*db).ok());
  // The twins can only be inserted while the index is absent.
  MustExec(*db, "DROP INDEX unique_attachment_folders_parent_name");
  // Both folders are at the top level, with NULL as parent. A plain unique index treats NULLs as
  // distinct and would let them pass, so this is the case that shows whether top-level names are
  // covered.
  MustExec(*db,
           "INSERT INTO attachment_folders VALUES ('a', 'Logos', NULL, 't'), "
           "('b', 'Logos', NULL, 't')");
  ASSERT_TRUE(EnsureLookupIndexes(*db).ok());
  // Accepted only because the index could not be built over the twins; the call before it still
  // returned OK.
  MustExec(*db, "INSERT INTO attachment_folders VALUES ('c', 'Logos', NULL, 't')");
  // Leaves a single Logos, so the next EnsureLookupIndexes can create the index, and the insert of
  // d after it must be refused.
  MustExec(*db, "DELETE FROM attachment_folders WHERE id IN ('b', 'c')");
  ASSERT_TRUE(EnsureLookupIndexes(*db).ok());
  auto again = db->Exec(Context::Background(),
                        "INSERT INTO attachment_folders VALUES ('d', 'Logos', NULL, 't')");
  EXPECT_TRUE(IsUniqueViolation(again.status()));
}

}  // namespace
}  // namespace oxvane::metastore
