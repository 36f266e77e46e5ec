#pragma once

// The answers of the handlers to a data source that could not be loaded or
// opened (datasource::Sources).

#include "datasource/sources.h"
#include "lib/base/result.h"
#include "lib/http/http.h"
#include "metastore/datasource_repo.h"

namespace oxvane::handlers {

// The usual answer for the step a datasource::Sources call failed at: 500
// `lookup_failed`; 404 `not_found` "data source not found", or 500
// `inconsistent_state` "table references a missing data source" for a
// table's; 502 `connection_failed`; 500 `unsupported_db_type`. A failure of
// the server's own storage answers as such (wire::Fail).
Status SourceFailure(const Status& st, datasource::OpenStep step);

// The data source the path parameter "id" names, or the answer of
// SourceFailure (404 `not_found`, 500 `lookup_failed`).
Result<metastore::DataSource> LoadPathDataSource(const http::Request& req,
                                                 const datasource::Sources& sources);

}  // namespace oxvane::handlers
