/*
 * Answers the requests that manage data sources: listing, creating and deleting their records,
 * listing catalogued tables and refreshing the catalogue from the live database. Requests for one
 * source load its record by the path parameter first; Sync then goes through OpenPool, which
 * unseals the stored password and asks the manager for a pool. Each handler stops at the first
 * failure with one error answer, and helpers that return an empty optional have already written
 * it. The free functions take repositories and keys as arguments rather than reading members, so
 * they can be called without a handler object.
 */
#include "api/handlers/datasource_handler.h"

#include <filesystem>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "api/handlers/datasource_sync.h"
#include "auth/context.h"
#include "cryptoutil/cryptoutil.h"
#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace oxvane::handlers {

namespace {

namespace fs = std::filesystem;

// Names are matched byte for byte, so "Postgres" is refused. The error text in Create spells out
// the same four names by hand and must change together with this set.
const std::set<std::string, std::less<>> kDatabaseTypes = {"postgres", "mysql", "mariadb",
                                                           "sqlite"};

// A request without a user counts as a non-admin, so a missing identity leads to the restricted
// view.
bool IsAdmin(const http::Request& req) {
  const metastore::User* u = auth::UserFromContext(req);
  return u != nullptr && u->role == "admin";
}

// The path with every existing part resolved (symbolic links, "..").
fs::path Resolved(const fs::path& p) {
  // The error_code overloads report failures without throwing. The fallback only tidies the text
  // of the path: "/data/x/../meta.db" becomes "/data/meta.db" without looking at the disk.
  std::error_code ec;
  fs::path abs = fs::absolute(p, ec);
  if (ec) return p.lexically_normal();
  // Unlike canonical, weakly_canonical accepts a path whose tail does not exist, so a file that is
  // yet to be created can still be compared.
  fs::path canon = fs::weakly_canonical(abs, ec);
  return ec ? abs.lexically_normal() : canon;
}

}  // namespace

// Without a user the result is an empty string, which then goes into the audit entry as its
// user_id.
std::string ActorUserID(const http::Request& req) {
  const metastore::User* u = auth::UserFromContext(req);
  return u == nullptr ? std::string() : u->id;
}

// Keeps two failures apart: a store error comes back wrapped with "lookup data source", while a
// missing row becomes kErrDataSourceNotFound. LoadPathDataSource tests for that status to choose
// 404 over 500.
Result<metastore::DataSource> LoadDataSource(const Context& ctx, metastore::DataSourceRepo& repo,
                                             std::string_view id) {
  OX_ASSIGN_OR_RETURN_WRAP(std::optional<metastore::DataSource> ds, repo.Get(ctx, id),
                           "lookup data source");
  if (!ds) return Status::Of(metastore::kErrDataSourceNotFound);
  return std::move(*ds);
}

// The key must be the one that sealed the password in Create. A failed decryption and a failed
// connection both come back as a Status, told apart by their wrapping text; Sync and ExecuteSQL
// answer either one with 502.
Result<std::shared_ptr<sql::Db>> OpenPool(const Context& ctx, datasource::Manager& manager,
                                          std::string_view enc_key,
                                          const metastore::DataSource& ds) {
  OX_ASSIGN_OR_RETURN_WRAP(std::string password,
                           cryptoutil::Decrypt(enc_key, ds.encrypted_password), "decrypt password");
  // Designated initialisers must follow the order in which Config declares its fields, so a new
  // field has to be inserted at its matching place.
  datasource::Config config{
      .id = ds.id,
      .db_type = ds.db_type,
      .host = ds.host,
      .port = static_cast<int>(ds.port),
      .database = ds.database,
      .username = ds.username,
      .password = std::move(password),
      .ssl_mode = ds.ssl_mode,
      .file_path = ds.file_path,
  };
  OX_ASSIGN_OR_RETURN_WRAP(std::shared_ptr<sql::Db> pool, manager.Get(ctx, config), "connect");
  return pool;
}

// Leaves out encrypted_password, so not even the sealed form reaches a client. A new field of the
// record stays hidden until it is added here. The connection details are included, and List has to
// blank them for non-admins.
json::Object ToDataSourceResponse(const metastore::DataSource& ds) {
  json::Object o;
  o["id"] = ds.id;
  o["name"] = ds.name;
  o["db_type"] = ds.db_type;
  o["host"] = ds.host;
  o["port"] = ds.port;
  o["database"] = ds.database;
  o["username"] = ds.username;
  o["ssl_mode"] = ds.ssl_mode;
  o["file_path"] = ds.file_path;
  o["status"] = ds.status;
  o["last_introspected_at"] = httpx::OptionalText(ds.last_introspected_at);
  return o;
}

void WriteFallbackEncryptionKeyError(http::ResponseWriter& w) {
  httpx::WriteError(
      w, 400, "insecure_encryption_key",
      "refusing to store a new secret: APP_ENCRYPTION_KEY is not set, so this would be encrypted "
      "with a fixed key anyone can read out of the Oxvane source code. Set APP_ENCRYPTION_KEY "
      "(base64, 32 bytes) and restart before saving real credentials.");
}

DataSourceHandler::DataSourceHandler(Deps deps) : d_(std::move(deps)) {}

// Asks for the settings on each call instead of keeping a copy, so the cap follows whatever
// CurrentSettings returns at that moment.
size_t DataSourceHandler::MaxBodyBytes() const {
  return security::CurrentSettings(d_.security)->MaxBodyBytes();
}

// Hands the outcome back so the caller decides what a failed record means; ExecuteSQL turns it
// into a warning because its statement has already run.
Status DataSourceHandler::RecordAudit(const Context& ctx, std::string_view data_source_id,
                                      std::string_view user_id, std::string_view action,
                                      std::string_view target, std::string_view details) {
  return RecordAuditEntry(ctx, d_.audit_repo, data_source_id, user_id, action, target, details);
}

// The id and the time are made here, so created_at is the moment of recording, not the start of
// the action. The views are copied into owned strings, which frees the entry from the callers'
// buffers.
Status RecordAuditEntry(const Context& ctx, metastore::AuditLogRepo& repo,
                        std::string_view data_source_id, std::string_view user_id,
                        std::string_view action, std::string_view target,
                        std::string_view details) {
  return repo.Record(ctx, metastore::AuditLogEntry{
                              .id = NewUUID(),
                              .data_source_id = std::string(data_source_id),
                              .user_id = std::string(user_id),
                              .action = std::string(action),
                              .target = std::string(target),
                              .details = std::string(details),
                              .created_at = NowText(),
                          });
}

// An empty result means the 404 or 500 answer is already written, so the caller must return
// without writing another.
std::optional<metastore::DataSource> DataSourceHandler::LoadPathDataSource(
    http::Request& req, http::ResponseWriter& w) {
  Result<metastore::DataSource> ds = LoadDataSource(req.ctx, d_.ds_repo, req.Param("id"));
  if (ds.ok()) return std::move(*ds);
  if (ds.status().Is(metastore::kErrDataSourceNotFound)) {
    httpx::WriteError(w, 404, "not_found", "data source not found");
  } else {
    httpx::WriteError(w, 500, "lookup_failed", ds.status().message());
  }
  return std::nullopt;
}

// Compares in two ways, by resolved path and by file identity. With meta_db_path "/data/meta.db",
// the input "/data/./meta.db-wal" resolves to the same path as the "-wal" entry and gives true. If
// neither own path is configured, the list stays empty and the result is false.
bool DataSourceHandler::IsProtectedFile(std::string_view file_path) const {
  const fs::path candidate = Resolved(fs::path(file_path));
  std::vector<fs::path> own;
  // An unset path is skipped, since adding the suffixes to an empty string would produce stray
  // names such as "-wal".
  if (!d_.meta_db_path.empty()) {
    // The empty suffix stands for the database itself; the others are the side files SQLite keeps
    // next to it, which can hold database content too.
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      own.push_back(fs::path(d_.meta_db_path + suffix));
    }
  }
  if (!d_.env_file_path.empty()) own.push_back(fs::path(d_.env_file_path));
  for (const fs::path& p : own) {
    // This comparison also works when neither file exists yet, which the identity check below
    // cannot do.
    if (Resolved(p) == candidate) return true;
    // Hard links and other spellings of the same file.
    std::error_code ec;
    // An error, for instance because the files do not exist, counts as no match and the loop goes
    // on to the next path.
    if (fs::equivalent(p, fs::path(file_path), ec) && !ec) return true;
  }
  return false;
}

void DataSourceHandler::List(http::Request& req, http::ResponseWriter& w) {
  Result<std::vector<metastore::DataSource>> all = d_.ds_repo.List(req.ctx);
  if (!all.ok()) return httpx::WriteError(w, 500, "list_failed", all.status().message());
  const bool admin = IsAdmin(req);
  json::Array out;
  for (const metastore::DataSource& ds : *all) {
    json::Object o = ToDataSourceResponse(ds);
    // Values are blanked rather than dropped, so clients find the same keys whatever the role.
    // Non-admins still see the id, name, type, ssl_mode, status and last introspection time.
    if (!admin) {
      o["host"] = "";
      o["database"] = "";
      o["username"] = "";
      o["file_path"] = "";
      o["port"] = 0;
    }
    out.push_back(std::move(o));
  }
  json::Object body;
  body["datasources"] = std::move(out);
  httpx::WriteJSON(w, 200, body);
}

// Validates everything before sealing the password and inserting the record. No connection is
// attempted here, so wrong credentials surface only when a later request opens the pool.
void DataSourceHandler::Create(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBodyBytes());
  if (!body) return;
  metastore::DataSource ds;
  std::string password;
  body->Get("name", &ds.name);
  body->Get("db_type", &ds.db_type);
  body->Get("host", &ds.host);
  body->Get("port", &ds.port);
  body->Get("database", &ds.database);
  body->Get("username", &ds.username);
  body->Get("password", &password);
  body->Get("ssl_mode", &ds.ssl_mode);
  body->Get("file_path", &ds.file_path);
  // One check after the last Get covers all fields, and it must come before any of the values is
  // used.
  if (!body->ok()) return httpx::WriteInvalidBody(w);

  if (ds.name.empty()) return httpx::WriteError(w, 400, "missing_field", "name is required");
  if (!kDatabaseTypes.count(ds.db_type)) {
    return httpx::WriteError(w, 400, "unsupported_db_type",
                             "db_type must be one of: postgres, mysql, mariadb, sqlite");
  }
  // SQLite needs only a file, the other types a host, database and user name. A missing port or
  // password is not refused here.
  if (ds.db_type == "sqlite") {
    if (ds.file_path.empty()) {
      return httpx::WriteError(w, 400, "missing_field",
                               "file_path is required for db_type \"sqlite\"");
    }
    // Without this check the instance's own metadata could be registered as a data source and then
    // be read or changed through the SQL editor.
    if (IsProtectedFile(ds.file_path)) {
      return httpx::WriteError(
          w, 400, "invalid_field",
          "file_path must not name the metadata database or the env file of this instance");
    }
  } else if (ds.host.empty() || ds.database.empty() || ds.username.empty()) {
    return httpx::WriteError(w, 400, "missing_field", "host, database and username are required");
  }
  // Only a non-empty password is refused under the fallback key; a source without one, such as a
  // SQLite file, can still be created. The check must precede Encrypt and the insert.
  if (!password.empty() && d_.enc_key_is_fallback) return WriteFallbackEncryptionKeyError(w);

  // An empty password is sealed as well, so OpenPool can decrypt every record made here without a
  // special case.
  Result<std::string> sealed = cryptoutil::Encrypt(d_.enc_key, password);
  if (!sealed.ok()) return httpx::WriteError(w, 500, "encrypt_failed", sealed.status().message());
  ds.id = NewUUID();
  ds.encrypted_password = std::move(*sealed);
  ds.status = "pending";
  ds.created_at = NowText();
  ds.updated_at = ds.created_at;
  if (Status st = d_.ds_repo.Create(req.ctx, ds); !st.ok()) {
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  httpx::WriteJSON(w, 201, ToDataSourceResponse(ds));
}

// The pool is invalidated only after the record is gone, and that result is discarded: a failed
// delete leaves the pool alone, and a failed invalidation does not turn a finished deletion into
// an error.
void DataSourceHandler::Delete(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::DataSource> ds = LoadPathDataSource(req, w);
  if (!ds) return;
  // Catalogue first, in one transaction, then the record: a failure in between
  // leaves a record without tables that the next delete removes, never
  // metadata that no record owns.
  if (Status st = d_.meta_repo.DeleteAllForDataSource(req.ctx, ds->id); !st.ok()) {
    return httpx::WriteError(w, 500, "cleanup_failed", st.message());
  }
  if (Status st = d_.ds_repo.Delete(req.ctx, ds->id); !st.ok()) {
    return httpx::WriteError(w, 500, "delete_failed", st.message());
  }
  (void)d_.manager.Invalidate(ds->id);
  json::Object ok;
  ok["status"] = "ok";
  httpx::WriteJSON(w, 200, ok);
}

// Admins get every table of the source. Others lose junction tables and tables whose effective
// level is "none". With a junction table A, a table B at "none" and a table C at another level, an
// admin sees three tables and a member only C.
void DataSourceHandler::ListTables(http::Request& req, http::ResponseWriter& w) {
  Result<std::optional<metastore::DataSource>> ds = d_.ds_repo.Get(req.ctx, req.Param("id"));
  if (!ds.ok()) return httpx::WriteError(w, 500, "lookup_failed", ds.status().message());
  if (!*ds) return httpx::WriteError(w, 404, "not_found", "data source not found");
  auto summaries = d_.meta_repo.ListTablesForDataSource(req.ctx, (*ds)->id);
  if (!summaries.ok()) {
    return httpx::WriteError(w, 500, "list_failed", summaries.status().message());
  }
  // This lookup takes no data source, so the result serves purely as a set in which each table id
  // of this source is looked up.
  auto junctions = d_.link_defs.ListJunctionTableIDs(req.ctx);
  if (!junctions.ok()) {
    return httpx::WriteError(w, 500, "list_failed", junctions.status().message());
  }
  const metastore::User* caller = auth::UserFromContext(req);
  const bool admin = caller != nullptr && caller->role == "admin";
  json::Array out;
  for (const metastore::MetaTableSummary& t : *summaries) {
    const bool junction = junctions->count(t.id) > 0;
    // Testing this before the permissions hides a junction table from non-admins even if a
    // permission was granted on it, and saves the lookup.
    if (junction && !admin) continue;
    if (!admin) {
      // The guard admits only signed-in callers; without one nothing is visible.
      if (caller == nullptr) continue;
      Result<std::string> level = metastore::EffectivePermission(
          req.ctx, d_.table_permissions, d_.group_table_permissions, *caller, t.id);
      if (!level.ok()) {
        // A failed lookup ends the whole request, so a client never mistakes a shortened list for
        // a complete one.
        return httpx::WriteError(w, 500, "permission_lookup_failed", level.status().message());
      }
      if (*level == "none") continue;
    }
    json::Object o;
    o["id"] = t.id;
    o["schema_name"] = t.schema_name;
    o["table_name"] = t.table_name;
    o["column_count"] = t.column_count;
    o["last_synced_at"] = httpx::OptionalText(t.last_synced_at);
    o["is_junction"] = junction;
    o["public_read"] = t.public_read;
    out.push_back(std::move(o));
  }
  json::Object body;
  body["tables"] = std::move(out);
  httpx::WriteJSON(w, 200, body);
}

void DataSourceHandler::Sync(http::Request& req, http::ResponseWriter& w) {
  std::optional<metastore::DataSource> ds = LoadPathDataSource(req, w);
  if (!ds) return;
  Result<std::shared_ptr<sql::Db>> pool = OpenPool(req.ctx, d_.manager, d_.enc_key, *ds);
  if (!pool.ok()) return httpx::WriteError(w, 502, "connection_failed", pool.status().message());
  // ResyncDataSource reports through this variable how far it got. Starting at kIntrospect means a
  // failure before the first report is treated as an introspection failure.
  SyncStep step = SyncStep::kIntrospect;
  Result<SyncResult> sync = ResyncDataSource(req.ctx, d_.meta_repo, d_.ds_repo, *pool, *ds, &step);
  if (!sync.ok()) {
    const Status& st = sync.status();
    // Trouble with the remote database answers 502, trouble with the own metadata store 500, so a
    // client can tell which side failed.
    switch (step) {
      case SyncStep::kIntrospect:
        // A pooled connection that the server dropped surfaces only here.
        if (st.Is(sql::kErrConnFailed)) {
          return httpx::WriteError(w, 502, "connection_failed", st.message());
        }
        return httpx::WriteError(w, 502, "introspection_failed", st.message());
      case SyncStep::kMerge:
        return httpx::WriteError(w, 500, "persist_failed", st.message());
      case SyncStep::kMarkSynced:
        return httpx::WriteError(w, 500, "mark_synced_failed", st.message());
    }
  }
  json::Object body;
  body["tables_synced"] = sync->tables.size();
  body["columns_synced"] = sync->columns.size();
  body["indexes_synced"] = sync->indexes.size();
  httpx::WriteJSON(w, 200, body);
}

}  // namespace oxvane::handlers
