#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <boost/describe.hpp>

#include "metastore/datasource_repo.h"

namespace oxvane::handlers {

// The answer for a data source, keys in this order. Never the password or its
// encrypted form.
struct DataSourceAnswer {
  std::string id;
  std::string name;
  std::string db_type;
  std::string host;
  int64_t port = 0;
  std::string database;
  std::string username;
  std::string ssl_mode;
  std::string file_path;
  std::string status;
  std::optional<std::string> last_introspected_at;  // null before the first sync

  static DataSourceAnswer Of(const metastore::DataSource& ds);
};
BOOST_DESCRIBE_STRUCT(DataSourceAnswer, (),
                      (id, name, db_type, host, port, database, username, ssl_mode, file_path,
                       status, last_introspected_at))

}  // namespace oxvane::handlers
