#pragma once

// A runner for numbered SQL migrations. Each migration is a pair of scripts named
// "NNNNNN_name.up.sql" and "NNNNNN_name.down.sql"; the number orders them. The
// database records its state in a version table holding at most one row: the
// number of the last migration applied, or of the one that failed, and a dirty
// flag, set when that migration failed. A dirty database is refused until
// someone repairs it by hand.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/embed/embed.h"
#include "lib/sql/sql.h"

namespace oxvane::migrate {

// Up found nothing to apply. Callers usually treat it as success.
inline const ErrorKind kErrNoChange{"no change"};
// The version row is dirty; the message names the version.
inline const ErrorKind kErrDirty{"Dirty database version"};

struct Migration {
  uint64_t version = 0;
  std::string name;  // file name without direction and extension: "000001_create_users"
  std::string up;
  std::string down;  // empty when the tree has no down script
};

// The migrations among the files of `tree` (directly in it, not in
// subdirectories), ascending by version. Files whose names do not have the
// migration form are ignored. Errors: no migration at all, a version that appears
// twice for one direction, a version without an up script.
Result<std::vector<Migration>> LoadMigrations(const embed::Tree& tree);

struct VersionState {
  std::optional<uint64_t> version;  // nullopt: no migration applied yet
  bool dirty = false;
};

struct Options {
  std::string table = "schema_migrations";  // a plain identifier
};

// Applies migrations to one database. One run applies its pending scripts in
// one transaction, each under a savepoint of its own, and records the version
// in the same transaction: the engine's DDL is transactional, so a crash leaves
// the database as it was before the run, never half-migrated, and a start
// spends one commit (one disk flush) however many migrations it applies.
// Thread-safe: concurrent calls on one runner are serialised.
class Runner {
 public:
  // Pings `db` and creates the version table and its unique index when missing.
  // `db` must outlive the runner.
  static Result<std::unique_ptr<Runner>> Attach(sql::Db& db, std::vector<Migration> migrations,
                                                Options options = {});

  // Applies every migration above the current version, in order. Returns
  // kErrNoChange when there was none, kErrDirty for a dirty database (applying
  // nothing), and the failing script's error (the migrations before it stay
  // applied, its own changes are rolled back, and the version row is left dirty
  // at its number).
  Status Up(const Context& ctx);
  // Like Up, but applies only migrations up to and including `target`.
  Status UpTo(const Context& ctx, uint64_t target);

  Result<VersionState> Version(const Context& ctx);

 private:
  Runner(sql::Db& db, std::vector<Migration> migrations, Options options)
      : db_(db), migrations_(std::move(migrations)), options_(std::move(options)) {}

  Status SetVersion(const Context& ctx, uint64_t version, bool dirty);
  Status WriteVersion(const Context& ctx, sql::Tx& tx, uint64_t version, bool dirty);

  // Set at construction and only read: no lock (the database handle is
  // thread-safe).
  sql::Db& db_;
  const std::vector<Migration> migrations_;
  const Options options_;
  // Guards no field: held for a whole UpTo, so that two runs never apply the
  // same migrations at once.
  std::mutex mu_;
};

}  // namespace oxvane::migrate
