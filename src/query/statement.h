#pragma once

// What every statement builder returns.

#include <string>

#include "lib/sql/sql.h"
#include "query/dialect.h"

namespace oxvane::query {

// SQL text in the dialect's placeholder form and its arguments in order.
struct Statement {
  std::string sql;
  sql::Args args;
};

// A statement assembled with "?" placeholders, rewritten for the dialect.
inline Statement MakeStatement(const Dialect& d, std::string_view sql, sql::Args args) {
  return Statement{Rebind(d, sql), std::move(args)};
}

}  // namespace oxvane::query
