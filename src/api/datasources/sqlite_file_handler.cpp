#include "api/datasources/sqlite_file_handler.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>

#include <utility>

#include <fmt/format.h>

#include "api/datasources/source_failure.h"

#include "api/datasources/datasource_answer.h"
#include "api/datasources/structure_turn.h"
#include "datasource/sqlite_file.h"
#include "datasource/sync.h"
#include "lib/base/strings.h"
#include "lib/sql/db_type.h"
#include "lib/sql/sqlite_snapshot.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

namespace fs = std::filesystem;

// Closes a descriptor on every way out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

std::string Errno() { return std::strerror(errno); }

}  // namespace

SQLiteFileHandler::SQLiteFileHandler(Deps deps) : d_(std::move(deps)) {}

Status SQLiteFileHandler::CreateSQLite(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, filename;
  body.Get("name", &name);
  body.Get("filename", &filename);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty()) return wire::Fail(wire::kMissingField, "name is required");
  OX_RETURN_IF_ERROR(wire::CheckLength("name", name));
  OX_RETURN_IF_ERROR(wire::CheckLength("filename", filename));
  Result<std::string> file = datasource::SanitizeSQLiteFilename(filename);
  if (!file.ok()) return wire::Fail(wire::kInvalidField, file.status());

  std::error_code ec;
  fs::path dir = fs::absolute(fs::path(d_.sqlite_data_dir), ec);
  if (ec) return wire::Fail(wire::kPathResolveFailed, ec.message());
  fs::create_directories(dir, ec);
  if (ec) return wire::Fail(wire::kMkdirFailed, ec.message());
  const fs::path path = dir / *file;
  bool exists = fs::exists(fs::symlink_status(path, ec));
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return wire::Fail(wire::kStatFailed, ec.message());
  }
  if (exists) {
    return wire::Fail(wire::kAlreadyExists,
                      fmt::format("a database file named {} already exists", Quote(*file)));
  }

  Result<metastore::DataSource> ds = datasource::NewSQLiteRecord(d_.enc_key, name, path.string());
  if (!ds.ok()) return wire::Fail(wire::kEncryptFailed, ds.status());
  if (Status st = d_.ds_repo.Create(req.ctx, *ds); !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  // The one place a data source's file is made: an empty file is an empty
  // database, and pools never create a missing file. Users' data is for the
  // server's own account only.
  {
    Fd made;
    made.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (made.fd < 0 && errno == EEXIST) {
      return wire::Fail(wire::kAlreadyExists,
                        fmt::format("a database file named {} already exists", Quote(*file)));
    }
    if (made.fd < 0) {
      return wire::Fail(wire::kFileCreateFailed, "create " + path.string() + ": " + Errno());
    }
  }
  Result<std::shared_ptr<sql::Db>> pool = d_.sources.Pool(req.ctx, *ds);
  if (!pool.ok()) return wire::Fail(wire::kFileCreateFailed, pool.status());
  OX_ASSIGN_OR_RETURN(datasource::StructureTurn turn,
                      BeginStructureTurn(req.ctx, d_.structure, *ds, *pool));
  if (auto sync = d_.structure.Resync(req.ctx, turn); !sync.ok()) {
    return wire::Fail(wire::kSyncFailed, "database file was created but the initial sync failed: " +
                                             sync.status().message());
  }
  Result<metastore::DataSource> reloaded = d_.sources.Load(req.ctx, ds->id);
  if (!reloaded.ok()) return wire::Fail(wire::kLookupFailed, reloaded.status());
  return wire::Reply(w, 201, DataSourceAnswer::Of(*reloaded));
}

Status SQLiteFileHandler::DownloadSQLite(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::DataSource ds, LoadPathDataSource(req, d_.sources));
  if (ds.db_type != sql::DbType::kSQLite) {
    return wire::Fail(wire::kNotSQLite, "only SQLite data sources can be downloaded as a file");
  }
  if (auto pool = d_.sources.Pool(req.ctx, ds); !pool.ok()) {
    return wire::Fail(wire::kConnectionFailed, pool.status());
  }

  // The live file may be written while it is sent; a backup copy is one
  // consistent state with every committed change, the write-ahead log included.
  std::error_code ec;
  fs::path tmp_dir = fs::temp_directory_path(ec);
  if (ec) tmp_dir = "/tmp";
  std::string tmp = (tmp_dir / "oxvane-download-XXXXXX").string();
  Fd copy;
  copy.fd = ::mkstemp(tmp.data());
  if (copy.fd < 0) return wire::Fail(wire::kSnapshotFailed, "create temporary file: " + Errno());
  // The pool may have been opened before the path was pointed elsewhere, so
  // the file the copy reads passes the pool's refusal of the instance's files
  // again.
  Status snap = sql::SnapshotSQLiteFile(req.ctx, ds.file_path, tmp, 5000, d_.manager.FileCheck());
  // Unlinked at once: the open descriptor keeps the bytes until it is closed.
  ::unlink(tmp.c_str());
  if (!snap.ok()) return wire::Fail(wire::kSnapshotFailed, snap);
  struct stat st {};
  if (::fstat(copy.fd, &st) != 0) return wire::Fail(wire::kStatFailed, Errno());

  w.Header().Set("Content-Type", "application/vnd.sqlite3");
  w.Header().Set("X-Content-Type-Options", "nosniff");
  w.Header().Set("Content-Disposition",
                 "attachment; filename=" + Quote(fs::path(ds.file_path).filename().string()));
  w.Header().Set("Content-Length", std::to_string(st.st_size));
  w.WriteHeader(200);
  std::string buf(64 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(copy.fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // a read failure can only end the answer now
    w.Write(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  return Status();
}

}  // namespace oxvane::handlers
