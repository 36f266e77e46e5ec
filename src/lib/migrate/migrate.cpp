/*
 * Turns embedded SQL files into an ordered list of migrations and brings a database up to a chosen
 * version. LoadMigrations pairs the up and down files by number; Runner::Attach checks the list
 * and prepares the version table; Up and UpTo compare the recorded version with the list and run
 * what is above it. The scripts of a run and the version row share one transaction, so the row
 * agrees with the schema. A script that fails leaves the row dirty, and later runs then refuse to
 * start.
 */
#include "lib/migrate/migrate.h"

#include <algorithm>
#include <charconv>
#include <map>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace oxvane::migrate {

namespace {

struct ParsedName {
  uint64_t version;
  // The whole stem with its number, such as "000001_create_users", so that files with the same
  // number but different names can be told apart.
  std::string name;
  bool up;
};

// "NNNNNN_name.up.sql" / "NNNNNN_name.down.sql"; nullopt for anything else.
std::optional<ParsedName> ParseFileName(std::string_view file) {
  bool up;
  std::string_view stem;
  if (EndsWith(file, ".up.sql")) {
    up = true;
    // The suffix has 7 characters: "000001_create_users.up.sql" has 26, which leaves a stem of 19.
    stem = file.substr(0, file.size() - 7);
  } else if (EndsWith(file, ".down.sql")) {
    up = false;
    stem = file.substr(0, file.size() - 9);
  } else {
    return std::nullopt;
  }
  size_t underscore = stem.find('_');
  if (underscore == 0 || underscore == std::string_view::npos) return std::nullopt;
  uint64_t version = 0;
  auto [ptr, ec] = std::from_chars(stem.data(), stem.data() + underscore, version);
  // Parsing must end exactly at the underscore. "12a_x" stops at the 'a' and is refused, and a
  // number too large for 64 bits sets `ec`.
  if (ec != std::errc() || ptr != stem.data() + underscore) return std::nullopt;
  return ParsedName{version, std::string(stem), up};
}

// The table name is pasted into the SQL text, since a name cannot be a bound parameter; this check
// keeps it to ASCII letters, digits and underscores, not starting with a digit.
bool IsPlainIdentifier(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return !(s[0] >= '0' && s[0] <= '9');
}

}  // namespace

Result<std::vector<Migration>> LoadMigrations(const embed::Tree& tree) {
  // Keyed by number, so the result comes out in ascending order whatever the order of the files.
  std::map<uint64_t, Migration> by_version;
  // Kept apart from the script text, because an up script may be an empty file and still count as
  // present.
  std::map<uint64_t, bool> has_up;
  for (const embed::File& f : tree.files()) {
    if (f.path.find('/') != std::string_view::npos) continue;
    auto parsed = ParseFileName(f.path);
    if (!parsed) continue;
    Migration& m = by_version[parsed->version];
    // An empty name means the entry was just created. "1_a" and "000001_a" both have version 1 but
    // differ in name, so they are reported as duplicates.
    if (!m.name.empty() && m.name != parsed->name) {
      return Errorf("duplicate migration version {}: {} and {}", parsed->version, m.name,
                    parsed->name);
    }
    m.version = parsed->version;
    m.name = parsed->name;
    if (parsed->up) {
      if (has_up[parsed->version]) return Errorf("duplicate migration file: {}", f.path);
      has_up[parsed->version] = true;
      m.up = std::string(f.data);
    } else {
      m.down = std::string(f.data);
    }
  }
  if (by_version.empty()) return Status::Error("no migration files found");
  std::vector<Migration> out;
  for (auto& [version, m] : by_version) {
    if (!has_up[version]) return Errorf("migration {} has no up script", m.name);
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::unique_ptr<Runner>> Runner::Attach(sql::Db& db, std::vector<Migration> migrations,
                                               Options options) {
  if (!IsPlainIdentifier(options.table)) {
    return Errorf("invalid version table name {}", Quote(options.table));
  }
  // UpTo depends on ascending order: it stops at the first version above the target and records
  // the last pending one. The duplicate check below also needs equal versions side by side.
  std::sort(migrations.begin(), migrations.end(),
            [](const Migration& a, const Migration& b) { return a.version < b.version; });
  for (size_t i = 1; i < migrations.size(); ++i) {
    if (migrations[i].version == migrations[i - 1].version) {
      return Errorf("duplicate migration version {}", migrations[i].version);
    }
  }
  Context ctx = Context::Background();
  OX_RETURN_IF_ERROR(db.Ping(ctx));
  const std::string& t = options.table;
  OX_RETURN_IF_ERROR(db.ExecScript(
      ctx, fmt::format("CREATE TABLE IF NOT EXISTS {} (version uint64,dirty bool);\n"
                       "CREATE UNIQUE INDEX IF NOT EXISTS version_unique ON {} (version);",
                       t, t)));
  return std::unique_ptr<Runner>(new Runner(db, std::move(migrations), std::move(options)));
}

Result<VersionState> Runner::Version(const Context& ctx) {
  OX_ASSIGN_OR_RETURN(
      sql::ResultSet rs,
      db_.Query(ctx, fmt::format("SELECT version, dirty FROM {} LIMIT 1", options_.table)));
  VersionState state;
  if (rs.empty()) return state;
  int64_t v = sql::AsInt(rs.rows[0][0]);
  // The column is read as a signed number; casting a negative one would turn it into a huge
  // version.
  if (v < 0) return Errorf("invalid version {} in {}", v, options_.table);
  state.version = static_cast<uint64_t>(v);
  state.dirty = sql::AsBool(rs.rows[0][1]);
  return state;
}

Status Runner::WriteVersion(const Context& ctx, sql::Tx& tx, uint64_t version, bool dirty) {
  // Deleting first keeps the table at one row; the unique index alone would still allow several
  // different versions. Both statements need the same transaction, or a failure between them would
  // lose the version.
  OX_RETURN_IF_ERROR(tx.Exec(ctx, fmt::format("DELETE FROM {}", options_.table)).status());
  return tx
      .Exec(ctx, fmt::format("INSERT INTO {} (version, dirty) VALUES (?, ?)", options_.table),
            {static_cast<int64_t>(version), dirty})
      .status();
}

Status Runner::SetVersion(const Context& ctx, uint64_t version, bool dirty) {
  return sql::WithTx(db_, ctx, sql::TxMode::kImmediate,
                     [&](sql::Tx& tx) { return WriteVersion(ctx, tx, version, dirty); });
}

Status Runner::Up(const Context& ctx) { return UpTo(ctx, UINT64_MAX); }

Status Runner::UpTo(const Context& ctx, uint64_t target) {
  std::lock_guard lock(mu_);
  OX_ASSIGN_OR_RETURN(VersionState state, Version(ctx));
  if (state.dirty) {
    return Status::Of(kErrDirty, fmt::format("Dirty database version {}. Fix and force version.",
                                             *state.version));
  }
  if (state.version) {
    bool known = std::any_of(migrations_.begin(), migrations_.end(),
                             [&](const Migration& m) { return m.version == *state.version; });
    // A database from a newer build (or another program) is left alone.
    if (!known) return Errorf("no migration found for version {}", *state.version);
  }
  std::vector<const Migration*> pending;
  for (const Migration& m : migrations_) {
    // At version 3 with target 5, migrations 1 to 6 yield 4 and 5 as pending. Without a recorded
    // version the list is taken from its start.
    if (state.version && m.version <= *state.version) continue;
    if (m.version > target) break;
    pending.push_back(&m);
  }
  if (pending.empty()) return Status::Of(kErrNoChange);

  Status failed;                       // the failing script's error
  const Migration* failing = nullptr;  // set when the transaction could not keep the rest
  Status run = sql::WithTx(db_, ctx, sql::TxMode::kImmediate, [&](sql::Tx& tx) -> Status {
    for (const Migration* m : pending) {
      OX_RETURN_IF_ERROR(tx.ExecScript(ctx, "SAVEPOINT migration"));
      Status s = tx.ExecScript(ctx, m->up);
      if (!s.ok()) {
        failed = s.Wrap(fmt::format("apply migration {}", m->name));
        // Undo this script's part only and record the failure with what
        // succeeded before it. Should the engine have ended the transaction
        // itself, everything is rolled back and the failure recorded apart.
        if (tx.ExecScript(ctx, "ROLLBACK TO migration").ok() &&
            WriteVersion(ctx, tx, m->version, true).ok()) {
          // Success is returned so that the transaction commits. If 5 of 4, 5 and 6 fails, the
          // changes of 4 stay, the row says 5 and dirty, and 6 is not run; the caller still gets
          // the error through `failed`.
          return Status();
        }
        failing = m;
        return failed;
      }
      // Ends this savepoint, so that the next one of the same name does not nest inside it.
      OX_RETURN_IF_ERROR(tx.ExecScript(ctx, "RELEASE migration"));
    }
    return WriteVersion(ctx, tx, pending.back()->version, false);
  });
  if (failing != nullptr) {
    // Needs a transaction of its own, as the first one ended without keeping the dirty row.
    OX_RETURN_IF_ERROR(SetVersion(ctx, failing->version, true));
    return failed;
  }
  OX_RETURN_IF_ERROR(run);
  // Holds the script's error when the dirty row was committed with the run, and is OK when every
  // script succeeded.
  return failed;
}

}  // namespace oxvane::migrate
