/*
 * Answers the requests that list, create, delete and sync data sources, and those that list or
 * create the tables of one. The handlers share the repositories and services in d_; they write a
 * success through wire::Reply and return a failure as a Status for the caller to write. Sync and
 * CreateTable work within a structure turn and Delete holds the structure lock, so that their
 * metadata changes for one data source do not mix. What a caller who is no admin may see is
 * decided inside List and ListTables.
 */
#include "api/datasources/datasource_handler.h"

#include <filesystem>
#include <map>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include <fmt/format.h>

#include "api/datasources/fallback_key_error.h"
#include "api/datasources/source_failure.h"
#include "api/datasources/structure_turn.h"
#include "auth/context.h"
#include "datasource/sync.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/crypto/secret.h"
#include "lib/sql/db_type.h"
#include "metastore/effective_permission.h"
#include "metastore/permission_level.h"
#include "schema/column_types.h"
#include "schema/ddl.h"
#include "security/middleware.h"
#include "tables/native_type.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

namespace fs = std::filesystem;

// A request without a user counts as not admin, so callers need no null check of their own.
bool IsAdmin(const http::Request& req) {
  const metastore::User* u = auth::UserFromContext(req);
  return u != nullptr && metastore::IsAdmin(*u);
}

// ListTables fills this by position, so a new or moved field has to be changed there as well.
struct TableAnswer {
  std::string id;
  std::string schema_name;
  std::string table_name;
  int64_t column_count = 0;
  std::optional<std::string> last_synced_at;
  // Can be true in an admin's answer alone, since ListTables drops junction tables for everyone
  // else.
  bool is_junction = false;
  bool public_read = false;
};
BOOST_DESCRIBE_STRUCT(TableAnswer, (),
                      (id, schema_name, table_name, column_count, last_synced_at, is_junction,
                       public_read))

struct TablesAnswer {
  std::vector<TableAnswer> tables;
};
BOOST_DESCRIBE_STRUCT(TablesAnswer, (), (tables))

struct DataSourcesAnswer {
  std::vector<DataSourceAnswer> datasources;
};
BOOST_DESCRIBE_STRUCT(DataSourcesAnswer, (), (datasources))

struct SyncAnswer {
  // Sizes of the lists the resync returned, not the number of entries that changed.
  size_t tables_synced = 0;
  size_t columns_synced = 0;
  size_t indexes_synced = 0;
};
BOOST_DESCRIBE_STRUCT(SyncAnswer, (), (tables_synced, columns_synced, indexes_synced))

// The path with every existing part resolved (symbolic links, "..").
fs::path Resolved(const fs::path& p) {
  std::error_code ec;
  // The error_code overloads are used so that an odd path given by a caller ends in a fallback and
  // not in an exception.
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  // Accepts a path whose last parts do not exist yet. Links are followed before ".." is applied:
  // if /data/link points to /srv, then /data/link/../x.db becomes /x.db, where a purely textual
  // clean-up would give /data/x.db.
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

struct CreateTableAnswer {
  std::string schema_name;
  std::string table_name;
  // Set when the audit entry failed; otherwise the key is left out of the answer.
  json::OmitEmpty<std::optional<std::string>> audit_log_warning;
};
BOOST_DESCRIBE_STRUCT(CreateTableAnswer, (), (schema_name, table_name, audit_log_warning))

}  // namespace

DataSourceHandler::DataSourceHandler(Deps deps) : d_(std::move(deps)) {}

// Tells whether a path leads to one of the instance's own files. Two tests complement each other:
// comparing resolved paths also works for a file that does not exist yet, and fs::equivalent finds
// an existing file under a second name that no path resolution reveals. One match is enough.
bool DataSourceHandler::IsProtectedFile(std::string_view file_path) const {
  const fs::path candidate = Resolved(fs::path(file_path));
  for (const fs::path p : datasource::InstanceFiles(d_.meta_db_path, d_.env_file_path)) {
    if (Resolved(p) == candidate) return true;
    // Hard links and other spellings of the same file.
    std::error_code ec;
    // An error, such as a missing file, counts as "not the same"; the path comparison above has
    // already dealt with that case.
    if (fs::equivalent(p, fs::path(file_path), ec) && !ec) return true;
  }
  return false;
}

// Every caller gets all data sources, but for those who are no admin the connection details are
// blanked. The keys stay in the answer with empty text or port 0, so its shape is the same for
// both.
Status DataSourceHandler::List(http::Request& req, http::ResponseWriter& w) {
  Result<std::vector<metastore::DataSource>> all = d_.ds_repo.List(req.ctx);
  if (!all.ok()) return wire::Fail(wire::kListFailed, all.status());
  const bool admin = IsAdmin(req);
  DataSourcesAnswer out;
  for (const metastore::DataSource& ds : *all) {
    DataSourceAnswer a = DataSourceAnswer::Of(ds);
    if (!admin) {
      a.host.clear();
      a.database.clear();
      a.username.clear();
      a.file_path.clear();
      a.port = 0;
    }
    out.datasources.push_back(std::move(a));
  }
  return wire::Reply(w, 200, out);
}

// Stores a new data source without connecting to it. The checks run from the cheap ones on the
// body to the encryption of the password, and the record is written last, so a refused request
// leaves nothing behind.
Status DataSourceHandler::Create(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  metastore::DataSource ds;
  std::string db_type, password;
  body.Get("name", &ds.name);
  body.Get("db_type", &db_type);
  body.Get("host", &ds.host);
  body.Get("port", &ds.port);
  body.Get("database", &ds.database);
  body.Get("username", &ds.username);
  body.Get("password", &password);
  body.Get("ssl_mode", &ds.ssl_mode);
  body.Get("file_path", &ds.file_path);
  if (!body.ok()) return wire::InvalidBody();

  if (ds.name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  // Host names have up to 253 characters, file paths up to PATH_MAX bytes.
  for (auto [field, value, max] : {std::tuple{"name", &ds.name, wire::kMaxNameChars},
                                   std::tuple{"host", &ds.host, wire::kMaxEmailChars},
                                   std::tuple{"database", &ds.database, wire::kMaxNameChars},
                                   std::tuple{"username", &ds.username, wire::kMaxNameChars},
                                   std::tuple{"ssl_mode", &ds.ssl_mode, wire::kMaxNameChars},
                                   std::tuple{"file_path", &ds.file_path, size_t{4096}}}) {
    // The tuples hold pointers, so the texts are checked in place; the first one over its limit
    // ends the request.
    OX_RETURN_IF_ERROR(wire::CheckLength(field, *value, max));
  }
  // Empty for a text that names no known type, a missing db_type included.
  std::optional<sql::DbType> type = sql::ParseDbType(db_type);
  if (!type) {
    return wire::Fail(wire::kUnsupportedDBType,
                      "db_type must be one of: postgres, mysql, mariadb, sqlite");
  }
  ds.db_type = *type;
  // SQLite needs a file path and nothing else. The other types need host, database and username,
  // while port, password and ssl_mode may be left out.
  if (*type == sql::DbType::kSQLite) {
    if (ds.file_path.empty()) {
      return wire::Fail(wire::kMissingField, "file_path is required for db_type \"sqlite\"");
    }
    // Otherwise the instance's own metadata could be opened and changed like any other data
    // source.
    if (IsProtectedFile(ds.file_path)) {
      return wire::Fail(
          wire::kInvalidField,
          "file_path must not name the metadata database or the env file of this instance");
    }
  } else if (ds.host.empty() || ds.database.empty() || ds.username.empty()) {
    return wire::Fail(wire::kMissingField, "host, database and username are required");
  }
  // An empty password passes, so a data source that needs none can be created even under the
  // fallback key.
  if (!password.empty() && d_.enc_key_is_fallback) return FallbackEncryptionKeyError();

  Result<std::string> sealed = crypto::EncryptSecret(d_.enc_key, password);
  if (!sealed.ok()) return wire::Fail(wire::kEncryptFailed, sealed.status());
  ds.id = NewUUID();
  ds.encrypted_password = std::move(*sealed);
  // Nothing has connected yet, so the record starts without a claim that the source can be
  // reached.
  ds.status = "pending";
  ds.created_at = NowText();
  ds.updated_at = ds.created_at;
  if (Status st = d_.ds_repo.Create(req.ctx, ds); !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  return wire::Reply(w, 201, DataSourceAnswer::Of(ds));
}

// Removes the stored metadata and the record, not the tables in the database itself. The lock is
// held until the method returns and so covers both deletes and the dropping of the pool.
Status DataSourceHandler::Delete(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  // No structure change of the data source may write metadata after this.
  OX_ASSIGN_OR_RETURN(datasource::StructureLock held, LockStructure(req.ctx, d_.structure, ds.id));
  // Catalogue first, in one transaction, then the record: a failure in between
  // leaves a record without tables that the next delete removes, never
  // metadata that no record owns.
  if (Status st = d_.meta_repo.DeleteAllForDataSource(req.ctx, ds.id); !st.ok()) {
    return wire::Fail(wire::kCleanupFailed, st);
  }
  if (Status st = d_.ds_repo.Delete(req.ctx, ds.id); !st.ok()) {
    return wire::Fail(wire::kDeleteFailed, st);
  }
  (void)d_.manager.Invalidate(ds.id);
  // The result of Invalidate is ignored because the record is already gone and the answer no
  // longer depends on it.
  return wire::Reply(w, 200, wire::OKAnswer{});
}

// Lists the tables of one data source as far as the caller may see them: admins get all of them,
// others those that are no junction and on which they have some permission.
Status DataSourceHandler::ListTables(http::Request& req, http::ResponseWriter& w) {
  Result<std::optional<metastore::DataSource>> ds = d_.ds_repo.Get(req.ctx, req.Param("id"));
  if (!ds.ok()) return wire::Fail(wire::kLookupFailed, ds.status());
  // The outer Result tells of a failed lookup, the inner optional of an id that does not exist;
  // they get different error codes.
  if (!*ds) return wire::Fail(wire::kNotFound, "data source not found");
  auto summaries = d_.meta_repo.ListTablesForDataSource(req.ctx, (*ds)->id);
  if (!summaries.ok()) return wire::Fail(wire::kListFailed, summaries.status());
  // Asked for once, without naming a data source, and then looked up by table id in the loop.
  auto junctions = d_.link_defs.ListJunctionTableIDs(req.ctx);
  if (!junctions.ok()) return wire::Fail(wire::kListFailed, junctions.status());
  const metastore::User* caller = auth::UserFromContext(req);
  const bool admin = caller != nullptr && metastore::IsAdmin(*caller);
  TablesAnswer out;
  for (const metastore::MetaTableSummary& t : *summaries) {
    const bool junction = junctions->count(t.id) > 0;
    // Comes before the permission lookup, so a junction table stays hidden even from a user who
    // was given a permission on it.
    if (junction && !admin) continue;
    if (!admin) {
      // The guard admits only signed-in callers; without one nothing is visible.
      if (caller == nullptr) continue;
      // One lookup for each remaining table. A failure ends the whole request, since leaving the
      // table out would look like a missing permission.
      Result<metastore::PermissionLevel> level = metastore::EffectivePermission(
          req.ctx, d_.table_permissions, d_.group_table_permissions, *caller, t.id);
      if (!level.ok()) return wire::Fail(wire::kPermissionLookupFailed, level.status());
      if (*level == metastore::PermissionLevel::kNone) continue;
    }
    out.tables.push_back({t.id, t.schema_name, t.table_name, t.column_count, t.last_synced_at,
                          junction, t.public_read});
  }
  return wire::Reply(w, 200, out);
}

// Reads the structure of the database again and merges it into the metadata. The pool is opened
// before the turn begins, so an unreachable database is reported without taking one.
Status DataSourceHandler::Sync(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  Result<std::shared_ptr<sql::Db>> pool = d_.sources.Pool(req.ctx, ds);
  if (!pool.ok()) return wire::Fail(wire::kConnectionFailed, pool.status());
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn,
                      BeginStructureTurn(req.ctx, d_.structure, ds, *pool));
  // Resync sets this to the stage it is in, so after a failure it tells which error code applies.
  datasource::SyncStep step = datasource::SyncStep::kIntrospect;
  Result<datasource::SyncResult> sync = d_.structure.Resync(req.ctx, turn, &step);
  if (!sync.ok()) {
    const Status& st = sync.status();
    // Each case has to return, because the code below the switch reads `sync` as a success. A new
    // SyncStep therefore needs its own case here.
    switch (step) {
      case datasource::SyncStep::kIntrospect:
        // A pooled connection that the server dropped surfaces only here.
        return wire::Fail(
            st.Is(sql::kErrConnFailed) ? wire::kConnectionFailed : wire::kIntrospectionFailed, st);
      case datasource::SyncStep::kMerge:
        return wire::Fail(wire::kPersistFailed, st);
      case datasource::SyncStep::kMarkSynced:
        return wire::Fail(wire::kMarkSyncedFailed, st);
    }
  }
  return wire::Reply(w, 200,
                     SyncAnswer{sync->tables.size(), sync->columns.size(), sync->indexes.size()});
}

// Goes through four phases: check the body, open the source and build the DDL, run it within a
// structure turn, then bring the metadata up to date. Up to Exec a failure leaves no table behind.
// After it the table stays whatever happens, and the recorded step makes the next turn finish what
// this request did not.
Status DataSourceHandler::CreateTable(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource source, LoadPathDataSource(req, d_.sources));
  const metastore::DataSource* ds = &source;
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string schema_name, table_name;
  std::optional<json::Value> columns_value;
  body.Get("schema_name", &schema_name);
  body.Get("table_name", &table_name);
  body.Get("columns", &columns_value);
  if (!body.ok()) return wire::InvalidBody();
  // Each column spec decodes by the body rules: an object (or null) of texts.
  std::vector<std::pair<std::string, std::string>> specs;
  if (columns_value) {
    if (!columns_value->is_array()) return wire::InvalidBody();
    for (const json::Value& v : columns_value->get_array()) {
      if (!v.is_object() && !v.is_null()) return wire::InvalidBody();
      wire::BodyFields spec(v);
      std::string name, ui_type;
      spec.Get("name", &name);
      spec.Get("ui_type", &ui_type);
      if (!spec.ok()) return wire::InvalidBody();
      // Kept as raw text for now; names and types are judged in the second loop, after the table
      // name has been checked.
      specs.emplace_back(std::move(name), std::move(ui_type));
    }
  }
  if (table_name.empty()) {
    return wire::Fail(wire::kMissingField, "table_name is required");
  }
  OX_RETURN_IF_ERROR(wire::CheckLength("table_name", table_name));
  OX_RETURN_IF_ERROR(wire::CheckLength("schema_name", schema_name));
  // The default depends on the data source. It is set here so that the DDL, the step, the audit
  // entry and the resynced metadata agree on one schema.
  if (schema_name.empty()) schema_name = metastore::DefaultSchema(*ds);

  std::vector<schema::ColumnDef> defs;
  std::set<std::string> seen;
  std::map<std::string, schema::ColumnUIType> ui_types;
  for (auto& [name, ui_type] : specs) {
    if (name.empty()) {
      return wire::Fail(wire::kInvalidField, "column name must not be empty");
    }
    OX_RETURN_IF_ERROR(wire::CheckLength("column name", name));
    // insert reports false for a name that is already there, so the second of two equal names is
    // the one refused.
    if (!seen.insert(name).second) {
      return wire::Fail(wire::kInvalidField, "duplicate column name: " + Quote(name));
    }
    // Parsing yields a UIType even for unknown text, so the check below has to follow; the message
    // quotes the text as it was sent.
    const schema::UIType type = schema::ParseUIType(ui_type);
    if (!schema::IsCreatableUIType(type)) {
      return wire::Fail(wire::kInvalidField, "unknown ui_type: " + Quote(ui_type));
    }
    // Kept apart from defs because it is needed again after the resync, looked up by column name.
    ui_types[name] = type;
    defs.push_back({.name = name, .ui_type = type, .nullable = true});
  }

  // Filled by Open with the step that failed, from which SourceFailure picks the answer.
  datasource::OpenStep failed{};
  Result<datasource::OpenedSource> opened = d_.sources.Open(req.ctx, source, &failed);
  if (!opened.ok()) return SourceFailure(opened.status(), failed);
  const std::shared_ptr<sql::Db>& pool = opened->pool;
  const query::Dialect* dialect = &opened->dialect;
  // The builder's refusals (a column named "id" among them) are the caller's
  // mistake: 400, never a server error.
  Result<std::string> ddl =
      schema::BuildCreateTable(dialect->name, dialect->quote_ident, schema_name, table_name,
                               tables::NativeTypeResolver(d_.modules), defs);
  // Checked before the turn is taken, so a refused definition does not hold up other structure
  // changes.
  if (!ddl.ok()) return wire::Fail(wire::kInvalidField, ddl.status());
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn,
                      BeginStructureTurn(req.ctx, d_.structure, *ds, pool));
  // Recorded first: should the request end before the table's metadata is
  // complete, the next turn refreshes it and marks its key as ours.
  Result<datasource::PendingStep> step =
      d_.structure.Record(req.ctx, turn, metastore::kStepKeepTable, schema_name, table_name);
  if (!step.ok()) return StructureStepFailure(step.status());
  // The point of no return: from here on the code has to treat the table as existing.
  if (auto r = pool->Exec(req.ctx, *ddl, {}); !r.ok()) {
    step->Abandon();
    return wire::Fail(wire::kCreateTableFailed, r.status());
  }
  std::optional<std::string> audit_warning;
  if (Status st =
          metastore::RecordAuditEntry(req.ctx, d_.audit_repo, ds->id, auth::ActorUserID(req),
                                      "create_table", schema_name + "." + table_name, *ddl);
      !st.ok()) {
    // Kept for the 201 answer and not returned as an error, because the table is there and a
    // repeated request would meet it.
    audit_warning = "table was created, but this action could not be recorded in the audit log: " +
                    st.message();
  }
  // The text goes into the failure answer, so that the caller learns the table exists although its
  // metadata is not up to date.
  OX_ASSIGN_OR_RETURN(datasource::SyncResult sync,
                      ResyncAfterChange(req.ctx, d_.structure, turn, "table was created"));
  // Needs the table's metadata from the resync. ImportCSVIntoTable later reads the origin to
  // decide whether it has to generate keys.
  if (Status st = d_.meta_repo.SetTablePKOrigin(req.ctx, ds->id, schema_name, table_name,
                                                metastore::kPKOriginCreatedByTool);
      !st.ok()) {
    return wire::Fail(wire::kMarkPKOriginFailed, st);
  }
  if (!ui_types.empty()) {
    // Uses the columns the resync has just found to put back the types the request asked for.
    if (Status st = datasource::FixUpJustCreatedColumnUITypes(req.ctx, d_.meta_repo, sync,
                                                              schema_name, table_name, ui_types);
        !st.ok()) {
      return wire::Fail(wire::kFixupUITypeFailed, st);
    }
  }
  // A record left behind only makes the next turn refresh and mark again.
  FinishStep(*step, "create table");
  // Reached with the table, its key origin and its column types all in place; a failed audit entry
  // is the one shortfall that still answers 201.
  return wire::Reply(w, 201, CreateTableAnswer{schema_name, table_name, audit_warning});
}

}  // namespace oxvane::handlers
