#pragma once

// The built-in handbook: the SQLite file "manual.db" carried in the
// executable, written once into the SQLite data directory and registered as
// the data source "Handbuch", each language table shown as a wiki.
//
// It is provisioned at most once per instance: the marker row of
// ManualBootstrapRepo records that it was installed or declined, and from then
// on nothing installs it again, even after its data source was deleted. A
// failed attempt records nothing, so the next start tries again; a data source
// that a failed attempt registered over the same file is taken up again
// rather than registered a second time.
//
// Stateless apart from the file's bytes; safe from any thread, but two
// installations must not run at the same time (the callers serialise them:
// start-up runs before the listener opens, the setup endpoint holds its
// mutex).

#include <string>
#include <string_view>

#include "datasource/sqlite_registrar.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "metastore/datasource_repo.h"
#include "metastore/manual_bootstrap_repo.h"
#include "metastore/meta_repo.h"
#include "metastore/view_repo.h"

namespace oxvane::provisioning {

// The name of the handbook's data source and of its file.
inline constexpr std::string_view kHandbookName = "Handbuch";
inline constexpr std::string_view kHandbookFile = "manual.db";

// What an installation writes to. All references must outlive the call.
struct HandbookDeps {
  datasource::SQLiteRegistrar& registrar;
  metastore::DataSourceRepo& data_source_repo;
  metastore::MetaRepo& meta;
  metastore::ViewRepo& views;
  metastore::ManualBootstrapRepo& marker;
  // SQLITE_DATA_DIR as configured; a relative setting gives a relative path.
  std::string sqlite_data_dir;
};

class Handbook {
 public:
  // A handbook over the bytes of a manual.db file (they must outlive it);
  // empty bytes: none in this build.
  explicit Handbook(std::string_view file) : file_(file) {}
  // The one embedded in this executable (empty when the build had not all
  // pages of every language).
  static Handbook Embedded();

  // True when there is a handbook file to install.
  bool Available() const { return !file_.empty(); }
  // The bytes of manual.db.
  std::string_view file() const { return file_; }

  // Writes manual.db into `dir` (created with its parents, mode 0755) unless
  // something exists there already, which is never replaced; returns its
  // path. Errors: "create <dir>: ...", "stat <path>: ...", "read embedded
  // manual.db: ...", "write <path>: ...".
  Result<std::string> ExtractTo(const std::string& dir) const;

  // Installs the handbook unless the marker says it was handled; true when
  // it was installed in this call. Errors: "check bootstrap state: ...", the
  // provisioning's own ("extract manual.db: ...", "register+sync handbook data
  // source: ...", "synced handbook data source has no <quoted name> table",
  // "configure <quoted name> table: ..."), and "provisioned handbook but failed to record it: ...".
  // Nothing is recorded on failure.
  Result<bool> Install(const Context& ctx, const HandbookDeps& deps) const;

  // Records the handbook as handled without installing it (nothing when the
  // marker is there already).
  static Status Skip(const Context& ctx, metastore::ManualBootstrapRepo& marker);

  // The start-up form of Install: logs the outcome, never fails.
  void Bootstrap(const Context& ctx, const HandbookDeps& deps) const;

 private:
  Status Provision(const Context& ctx, const HandbookDeps& deps) const;

  std::string_view file_;
};

}  // namespace oxvane::provisioning
