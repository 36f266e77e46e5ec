/*
 * Picks the SQL type of a new column by asking the module registry first and the built-in table
 * when that yields nothing, and wraps the same decision as a callback so that DDL builders follow
 * it too.
 */
#include "tables/native_type.h"

#include "modulehost/exports.h"
#include "schema/column_types.h"

namespace oxvane::tables {

Result<std::string> NativeTypeFor(const modulehost::Registry* registry,
                                  std::string_view dialect_name,
                                  const schema::ColumnUIType& ui_type) {
  if (std::optional<std::string> type = modulehost::NativeType(registry, ui_type, dialect_name)) {
    return std::move(*type);
  }
  return schema::NativeType(dialect_name, ui_type);
}

schema::TypeResolver NativeTypeResolver(const modulehost::Registry* registry) {
  return [registry](std::string_view dialect_name, const schema::ColumnUIType& ui_type) {
    return NativeTypeFor(registry, dialect_name, ui_type);
  };
}

}  // namespace oxvane::tables
