#pragma once

// Answer records that several handlers share. Each struct states its JSON keys
// once, in the declared order (lib/json/record.h); the handlers' own answers
// live beside their methods.

#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "metastore/user_repo.h"

namespace oxvane::handlers {

// A user as every answer shows one (never the password hash or updated_at).
struct UserAnswer {
  std::string id;
  std::string email;
  std::string role;
  std::string created_at;

  static UserAnswer Of(const metastore::User& u) { return {u.id, u.email, u.role, u.created_at}; }
};
BOOST_DESCRIBE_STRUCT(UserAnswer, (), (id, email, role, created_at))

// One table-permission override of a user or a group.
struct TablePermissionAnswer {
  std::string meta_table_id;
  std::string schema_name;
  std::string table_name;
  std::string permission;
};
BOOST_DESCRIBE_STRUCT(TablePermissionAnswer, (),
                      (meta_table_id, schema_name, table_name, permission))

struct TablePermissionsAnswer {
  std::vector<TablePermissionAnswer> permissions;
};
BOOST_DESCRIBE_STRUCT(TablePermissionsAnswer, (), (permissions))

}  // namespace oxvane::handlers
