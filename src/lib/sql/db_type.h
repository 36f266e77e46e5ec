#pragma once

// The kinds of user database, a closed set: parsed from their stored or sent
// text once at the edge and switched over as an enum everywhere else.

#include <array>
#include <optional>
#include <string_view>

#include "lib/base/enum_names.h"

namespace oxvane::sql {

enum class DbType { kPostgres, kMySQL, kMariaDB, kSQLite };

inline constexpr std::array<std::string_view, 4> kDbTypeNames = {"postgres", "mysql", "mariadb",
                                                                 "sqlite"};

inline std::string_view ToString(DbType t) { return kDbTypeNames[static_cast<size_t>(t)]; }

// The type named exactly by `text` ("postgres", "mysql", "mariadb", "sqlite").
inline std::optional<DbType> ParseDbType(std::string_view text) {
  return EnumNamed<DbType>(kDbTypeNames, text);
}

// MySQL and MariaDB share one protocol, dialect and catalogue.
inline bool IsMySQLFamily(DbType t) { return t == DbType::kMySQL || t == DbType::kMariaDB; }

}  // namespace oxvane::sql
