/*
 * Turns a failed data source load into an error answer. Load reports the step it failed at through
 * an out parameter, and LoadPathDataSource hands that step and the status to SourceFailure, which
 * picks the error code.
 */
#include "api/datasources/source_failure.h"

#include "wire/errors.h"

namespace oxvane::handlers {

Status SourceFailure(const Status& st, datasource::OpenStep step) {
  switch (step) {
    case datasource::OpenStep::kLookup:
      return wire::Fail(wire::kLookupFailed, st);
    case datasource::OpenStep::kMissing:
      // Both kinds of missing source share this step, so only the status tells them apart.
      if (st.Is(datasource::kErrTableSourceMissing)) {
        return wire::Fail(wire::kInconsistentState, st.message());
      }
      return wire::Fail(wire::kNotFound, "data source not found");
    case datasource::OpenStep::kPool:
      return wire::Fail(wire::kConnectionFailed, st);
    case datasource::OpenStep::kDialect:
      return wire::Fail(wire::kUnsupportedDBType, 500, st);
  }
  // Reached only with a step outside the cases above.
  return wire::Fail(wire::kLookupFailed, st);
}

Result<metastore::DataSource> LoadPathDataSource(const http::Request& req,
                                                 const datasource::Sources& sources) {
  datasource::OpenStep failed{};
  Result<metastore::DataSource> ds = sources.Load(req.ctx, req.Param("id"), &failed);
  if (ds.ok()) return ds;
  // A store that cannot answer is no proof that the data source is gone.
  return SourceFailure(ds.status(), failed);
}

}  // namespace oxvane::handlers
