#pragma once

// A user as the sign-in, setup and administration answers show one. The
// struct states its JSON keys once, in the declared order (lib/json/record.h).

#include <cstdint>
#include <string>

#include <boost/describe.hpp>

#include "metastore/user_repo.h"

namespace oxvane::handlers {

// A user as every answer shows one (never the password hash or updated_at).
// `version` is the one an e-mail or role change names to be made only from
// the copy it read.
struct UserAnswer {
  std::string id;
  std::string email;
  std::string role;
  std::string created_at;
  int64_t version = 1;

  static UserAnswer Of(const metastore::User& u) {
    return {u.id, u.email, std::string(u.role.text()), u.created_at, u.version};
  }
};
BOOST_DESCRIBE_STRUCT(UserAnswer, (), (id, email, role, created_at, version))

}  // namespace oxvane::handlers
