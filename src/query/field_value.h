#pragma once

// One written value of a record statement.

#include <string>

#include "lib/sql/sql.h"

namespace oxvane::query {

// A database column name and the value to store in it. Lists of them give the
// column order of INSERT and UPDATE statements and the order of their arguments.
struct FieldValue {
  std::string column;
  sql::Value value;
  // The column holds bytes and `value` is "\\x" hex text (lib/sql/hex_bytes.h):
  // the statements store the bytes it stands for.
  bool binary = false;
  // The column holds an instant and `value` is its UTC time without a zone
  // (a normalised date-time): the statements say it is UTC where the database
  // would read it in its session's time zone (PostgreSQL).
  bool utc = false;

  bool operator==(const FieldValue&) const = default;
};

}  // namespace oxvane::query
