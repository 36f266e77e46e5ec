/*
 * Turns a data source ID, a loaded record or a catalogue table into an opened source: the shared
 * record, its borrowed pool and the dialect of its type. The ID and table routes load through
 * LoadShared and then join the Open overload that takes a shared record, so pool and dialect are
 * settled in one place. A failing step is reported through `failed` beside its cause.
 */
#include "datasource/sources.h"

#include <utility>

#include "datasource/open_pool.h"

namespace oxvane::datasource {

namespace {

// Lets a failing branch set the step and return its cause in one statement; a null `failed` means
// the caller does not ask for the step.
Status FailedAt(OpenStep* failed, OpenStep step, Status st) {
  if (failed != nullptr) *failed = step;
  return st;
}

}  // namespace

OpenStep LoadFailureStep(const Status& st) {
  return st.Is(metastore::kErrDataSourceNotFound) ? OpenStep::kMissing : OpenStep::kLookup;
}

Sources::Sources(Deps deps) : d_(std::move(deps)) {}

Result<std::shared_ptr<const metastore::DataSource>> Sources::LoadShared(const Context& ctx,
                                                                         std::string_view id,
                                                                         OpenStep* failed) const {
  Result<std::shared_ptr<const metastore::DataSource>> ds =
      LoadDataSource(ctx, d_.data_sources, id);
  if (!ds.ok()) return FailedAt(failed, LoadFailureStep(ds.status()), ds.status());
  return ds;
}

Result<metastore::DataSource> Sources::Load(const Context& ctx, std::string_view id,
                                            OpenStep* failed) const {
  OX_ASSIGN_OR_RETURN(std::shared_ptr<const metastore::DataSource> ds, LoadShared(ctx, id, failed));
  return *ds;
}

Result<std::shared_ptr<sql::Db>> Sources::Pool(const Context& ctx,
                                               const metastore::DataSource& ds) const {
  return OpenPool(ctx, d_.manager, d_.enc_key, ds);
}

Result<OpenedSource> Sources::Open(const Context& ctx, metastore::DataSource ds,
                                   OpenStep* failed) const {
  return Open(ctx, std::make_shared<const metastore::DataSource>(std::move(ds)), failed);
}

Result<OpenedSource> Sources::Open(const Context& ctx,
                                   std::shared_ptr<const metastore::DataSource> ds,
                                   OpenStep* failed) const {
  // The pool comes before the dialect, so a stored type that no pool supports, such as "oracle",
  // reports kPool and never gets as far as kDialect.
  Result<std::shared_ptr<sql::Db>> pool = Pool(ctx, *ds);
  if (!pool.ok()) return FailedAt(failed, OpenStep::kPool, pool.status());
  Result<query::Dialect> dialect = query::DialectFor(ds->db_type.text());
  if (!dialect.ok()) return FailedAt(failed, OpenStep::kDialect, dialect.status());
  // `ds` may be moved only here, after the last read of its db_type.
  return OpenedSource{std::move(ds), std::move(*pool), std::move(*dialect)};
}

Result<OpenedSource> Sources::Open(const Context& ctx, std::string_view id,
                                   OpenStep* failed) const {
  OX_ASSIGN_OR_RETURN(std::shared_ptr<const metastore::DataSource> ds, LoadShared(ctx, id, failed));
  return Open(ctx, std::move(ds), failed);
}

Result<OpenedSource> Sources::OpenForTable(const Context& ctx, const metastore::MetaTable& table,
                                           OpenStep* failed) const {
  Result<std::shared_ptr<const metastore::DataSource>> ds =
      LoadShared(ctx, table.data_source_id, failed);
  if (!ds.ok()) {
    // LoadShared has already set `*failed` to kMissing or kLookup; only the error kind is
    // exchanged, and only for a missing record.
    if (!ds.status().Is(metastore::kErrDataSourceNotFound)) return ds.status();
    return Status::Of(kErrTableSourceMissing);
  }
  return Open(ctx, std::move(*ds), failed);
}

}  // namespace oxvane::datasource
