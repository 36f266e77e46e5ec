#pragma once

// Pools on, and data-source registration fields for, the database servers of
// the test run (testing/test_dbs.h finds them). Header-only: the tests that use
// it link the SQL layer already.

#include <memory>

#include <boost/json/object.hpp>

#include "lib/base/result.h"
#include "lib/sql/mysql.h"
#include "testing/test_dbs.h"

namespace oxvane::testing {

inline Result<std::shared_ptr<sql::Db>> OpenMySqlServer(const MySqlServer& my) {
  sql::MySQLOptions o;
  o.host = my.host;
  o.port = my.port;
  o.user = my.user;
  o.password = my.password;
  o.database = my.database;
  return sql::OpenMySQL(o);
}

// Adds the connection fields of a data-source registration body for `server`
// (a PgServer or a MySqlServer).
template <typename Server>
void AddConnectionFields(boost::json::object& body, const Server& server) {
  body["host"] = server.host;
  body["port"] = server.port;
  body["database"] = server.database;
  body["username"] = server.user;
  body["password"] = server.password;
}

}  // namespace oxvane::testing
