/*
 * Puts the embedded SQLite handbook on disk, has it registered as a data source and gives each
 * language table a wiki view. Install checks the marker, runs Provision and sets the marker last,
 * so a failure on the way leaves the next attempt free to run. The steps therefore accept what an
 * earlier attempt left behind: an existing file is kept, a registered source is synced again and
 * an existing view is updated. Bootstrap wraps Install for start-up and turns errors into log
 * lines.
 */
#include "provisioning/handbook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>

#include "handbook/source.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/embed/embed.h"
#include "lib/sql/db_type.h"

namespace oxvane::embed {
const Tree& Handbook();
}  // namespace oxvane::embed

namespace oxvane::provisioning {
namespace fs = std::filesystem;
namespace {

// Reads errno at the moment of the call, so evaluate it before another library call can overwrite
// the value.
std::string Errno() { return std::strerror(errno); }

// mkdir -p with mode 0755 for every directory it creates.
Status MakeDirs(const std::string& dir) {
  fs::path p;
  for (const fs::path& part : fs::path(dir)) {
    // For "/srv/a" the parts are "/", "srv" and "a", so p grows from "/" to "/srv" to "/srv/a".
    p /= part;
    // The root needs no creating, and a trailing slash yields an empty last part.
    if (part.empty() || part == "/") continue;
    if (::mkdir(p.c_str(), 0755) == 0) continue;
    // EEXIST says only that the name is taken, perhaps by a plain file. The stat below follows
    // symbolic links, so a link to a directory is accepted.
    if (errno != EEXIST) return Errorf("mkdir {}: {}", p.string(), Errno());
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return Errorf("stat {}: {}", p.string(), Errno());
    if (!S_ISDIR(st.st_mode)) return Errorf("mkdir {}: not a directory", p.string());
  }
  return Status();
}

// Writes `data` to `path` with mode 0644 unless something exists there. The
// bytes go to a temporary file first, which is linked into place only when
// complete: a start cut short mid-write never leaves a truncated handbook that
// later starts would take for an existing one.
Status WriteNew(const std::string& path, std::string_view data) {
  // The temporary file sits beside its target because link() cannot cross file systems. The UUID
  // keeps it apart from the remains of an interrupted start.
  std::string tmp = path + ".tmp-" + NewUUID();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Status::Error(Errno());
  Status st;
  // write() may take fewer bytes than offered, so `done` advances by what was accepted and the
  // next round sends the rest. The first real error ends the loop through `st`.
  for (size_t done = 0; done < data.size() && st.ok();) {
    ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = Status::Error(Errno());
    } else {
      done += static_cast<size_t>(n);
    }
  }
  // Flushed before the link below, so the final name is not given to bytes still waiting to be
  // written out.
  if (st.ok() && ::fsync(fd) != 0) st = Status::Error(Errno());
  // The descriptor is closed on failure too, but a close error is kept only when no earlier one
  // explains the failure.
  if (::close(fd) != 0 && st.ok()) st = Status::Error(Errno());
  // link() never replaces: a file that appeared meanwhile stays as it is.
  if (st.ok() && ::link(tmp.c_str(), path.c_str()) != 0 && errno != EEXIST) {
    st = Status::Error(Errno());
  }
  ::unlink(tmp.c_str());
  return st;
}

// Compares spelling only, without touching the disk: "data/./manual.db" equals "data/manual.db",
// while a relative and an absolute path to one file count as different.
bool SameFile(std::string_view a, std::string_view b) {
  return fs::path(a).lexically_normal() == fs::path(b).lexically_normal();
}

// A data source that an earlier, failed attempt registered over `path`.
Result<std::optional<metastore::DataSource>> EarlierRegistration(const Context& ctx,
                                                                 const HandbookDeps& deps,
                                                                 const std::string& path) {
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::DataSource> all, deps.data_source_repo.List(ctx),
                           "list data sources");
  for (metastore::DataSource& ds : all) {
    if (ds.db_type == sql::DbType::kSQLite && SameFile(ds.file_path, path)) {
      return std::optional<metastore::DataSource>(std::move(ds));
    }
  }
  return std::optional<metastore::DataSource>();
}

// The default wiki view of one language table over its four columns.
Status ConfigureLanguageTable(const Context& ctx, const HandbookDeps& deps,
                              const std::string& table_id,
                              const std::vector<metastore::MetaColumn>& columns) {
  std::map<std::string, std::string> ids;
  for (const metastore::MetaColumn& c : columns) {
    // `columns` covers the tables of the whole data source. Without this filter the equally named
    // columns of another language would overwrite the ids.
    if (c.meta_table_id == table_id) ids[c.column_name] = c.id;
  }
  // Checking all four names before the first write leaves an incomplete table unconfigured, and
  // ensures that ids[...] below finds an entry instead of inserting an empty one.
  for (const char* name : {"title", "document", "parent_id", "sort_order"}) {
    if (!ids.contains(name)) return Errorf("no {} column", Quote(name));
  }
  OX_RETURN_IF_ERROR_WRAP(deps.meta.SetColumnUIType(ctx, ids["title"], schema::UIType::kText),
                          "set title ui_type");
  OX_RETURN_IF_ERROR_WRAP(
      deps.meta.SetColumnUIType(ctx, ids["sort_order"], schema::UIType::kDecimal),
      "set sort_order ui_type");
  OX_RETURN_IF_ERROR_WRAP(deps.meta.SetColumnFormat(ctx, ids["document"], "markdown", "{}"),
                          "set document display_format");

  metastore::View wiki;
  wiki.meta_table_id = table_id;
  wiki.name = "Wiki";
  wiki.view_type = "wiki";
  wiki.is_default = true;
  wiki.position = 0;
  wiki.module_config = std::map<std::string, std::string>{
      {"title_column_id", ids["title"]},
      {"document_column_id", ids["document"]},
      {"parent_column_id", ids["parent_id"]},
      {"order_column_id", ids["sort_order"]},
  };
  // A table taken up again after a failed attempt may have its view already.
  OX_ASSIGN_OR_RETURN_WRAP(std::vector<metastore::View> existing,
                           deps.views.ListForTable(ctx, table_id), "create wiki view");
  for (const metastore::View& v : existing) {
    if (v.name != wiki.name) continue;
    // The copy keeps the stored id and the other fields. Only the view type and the column ids are
    // refreshed.
    metastore::View again = v;
    again.view_type = wiki.view_type;
    again.module_config = wiki.module_config;
    return deps.views.Update(ctx, again).Wrap("create wiki view");
  }
  return deps.views.Create(ctx, std::move(wiki)).status().Wrap("create wiki view");
}

}  // namespace

Handbook Handbook::Embedded() {
  const embed::File* f = embed::Handbook().Find(kHandbookFile);
  return Handbook(f != nullptr ? f->data : std::string_view());
}

Result<std::string> Handbook::ExtractTo(const std::string& dir) const {
  OX_RETURN_IF_ERROR_WRAP(MakeDirs(dir), "create " + dir);
  const std::string path = (fs::path(dir) / kHandbookFile).string();
  struct stat st {};
  // Tested before Available(), so a build without the handbook can still use a file that is
  // already there.
  if (::stat(path.c_str(), &st) == 0) return path;
  // Only ENOENT means the name is free. Other failures, such as a denied search permission, are
  // reported rather than taken for a missing file.
  if (errno != ENOENT) return Errorf("stat {}: {}", path, Errno());
  if (!Available()) {
    return Status::Error("read embedded manual.db: the handbook is not part of this build");
  }
  OX_RETURN_IF_ERROR_WRAP(WriteNew(path, file_), "write " + path);
  return path;
}

Status Handbook::Provision(const Context& ctx, const HandbookDeps& deps) const {
  OX_ASSIGN_OR_RETURN_WRAP(std::string path, ExtractTo(deps.sqlite_data_dir), "extract manual.db");
  // A retry takes up the data source an earlier attempt registered over the
  // same file instead of adding a second "Handbuch" beside it.
  Result<datasource::ProvisionedDataSource> synced =
      [&]() -> Result<datasource::ProvisionedDataSource> {
    // The lookup runs inside the lambda so that a failed listing gets the same "register+sync"
    // prefix as a failed sync.
    OX_ASSIGN_OR_RETURN(std::optional<metastore::DataSource> earlier,
                        EarlierRegistration(ctx, deps, path));
    if (earlier) return deps.registrar.ResyncRegistered(ctx, *earlier);
    return deps.registrar.ProvisionFromExistingFile(ctx, kHandbookName, path);
  }();
  if (!synced.ok()) return synced.status().Wrap("register+sync handbook data source");

  std::map<std::string, std::string> table_ids;
  for (const metastore::MetaTable& t : synced->tables) table_ids[t.table_name] = t.id;
  // Stops at the first language that is missing or fails. Tables configured before it stay as they
  // are, and a retry goes over them again.
  for (const handbook::Language& lang : handbook::kLanguages) {
    const std::string name(lang.table);
    auto it = table_ids.find(name);
    if (it == table_ids.end()) {
      return Errorf("synced handbook data source has no {} table", Quote(name));
    }
    OX_RETURN_IF_ERROR_WRAP(ConfigureLanguageTable(ctx, deps, it->second, synced->columns),
                            fmt::format("configure {} table", Quote(name)));
  }
  return Status();
}

Result<bool> Handbook::Install(const Context& ctx, const HandbookDeps& deps) const {
  OX_ASSIGN_OR_RETURN_WRAP(bool handled, deps.marker.IsProvisioned(ctx), "check bootstrap state");
  if (handled) return false;
  OX_RETURN_IF_ERROR(Provision(ctx, deps));
  // If only this step fails, the handbook is already in place. The next attempt repeats Provision,
  // which finds the file and the registered source.
  OX_RETURN_IF_ERROR_WRAP(deps.marker.MarkProvisioned(ctx),
                          "provisioned handbook but failed to record it");
  return true;
}

Status Handbook::Skip(const Context& ctx, metastore::ManualBootstrapRepo& marker) {
  OX_ASSIGN_OR_RETURN(bool handled, marker.IsProvisioned(ctx));
  if (handled) return Status();
  return marker.MarkProvisioned(ctx);
}

void Handbook::Bootstrap(const Context& ctx, const HandbookDeps& deps) const {
  if (!Available()) {
    // The marker stays unset, so a build that carries the handbook installs
    // it at its first start.
    log::Printf("manualdb: built-in handbook not available in this build -- not installed");
    return;
  }
  Result<bool> installed = Install(ctx, deps);
  if (!installed.ok()) {
    log::Printf("manualdb: could not provision built-in handbook (will retry on next start): {}",
                installed.status());
    return;
  }
  // False means the marker was already set. That is the normal case on later starts, so it is not
  // logged.
  if (*installed) {
    log::Printf("manualdb: built-in handbook provisioned ({} languages)",
                handbook::kLanguages.size());
  }
}

}  // namespace oxvane::provisioning
