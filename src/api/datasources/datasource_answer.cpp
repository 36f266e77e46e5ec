/*
 * Maps a stored data source to its answer form.
 */
#include "api/datasources/datasource_answer.h"

namespace oxvane::handlers {

DataSourceAnswer DataSourceAnswer::Of(const metastore::DataSource& ds) {
  // Filled by position, so this order must match the fields of DataSourceAnswer.
  return {ds.id,
          ds.name,
          std::string(ds.db_type.text()),
          ds.host,
          ds.port,
          ds.database,
          ds.username,
          ds.ssl_mode,
          ds.file_path,
          ds.status,
          ds.last_introspected_at};
}

}  // namespace oxvane::handlers
