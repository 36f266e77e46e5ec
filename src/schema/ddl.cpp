/*
 * Assembles CREATE TABLE and ALTER TABLE text from quoted identifiers and native types. The two
 * builders that need a type go through Resolve, and OX_ASSIGN_OR_RETURN hands a resolver error to
 * the caller in place of any text.
 */
#include "schema/ddl.h"

#include "lib/base/strings.h"
#include "schema/column_types.h"

namespace oxvane::schema {
namespace {

Result<std::string> Resolve(const TypeResolver& resolver, std::string_view dialect_name,
                            const ColumnUIType& ui_type) {
  // An empty std::function tests false, and calling it would throw std::bad_function_call, so the
  // built-in table takes over.
  if (resolver) return resolver(dialect_name, ui_type);
  return NativeType(dialect_name, ui_type);
}

}  // namespace

Result<std::string> BuildCreateTable(std::string_view dialect_name, query::QuoteFn quote,
                                     std::string_view schema, std::string_view table,
                                     const TypeResolver& resolver,
                                     const std::vector<ColumnDef>& columns) {
  // The key type comes from the same resolver, so a resolver can replace it, and its failure comes
  // before any column is looked at.
  OX_ASSIGN_OR_RETURN(std::string key_type, Resolve(resolver, dialect_name, UIType::kUUID));
  std::vector<std::string> defs{quote("id") + " " + key_type + " PRIMARY KEY"};
  for (const auto& col : columns) {
    // Tested before the type is resolved, so a column named id with an unknown type reports the
    // name.
    if (col.name == "id") {
      return Errorf("column name {} is reserved for the primary key", Quote(col.name));
    }
    OX_ASSIGN_OR_RETURN(std::string type, Resolve(resolver, dialect_name, col.ui_type));
    defs.push_back(quote(col.name) + " " + type + (col.nullable ? "" : " NOT NULL"));
  }
  return "CREATE TABLE " + query::QuoteQualified(quote, schema, table) + " (" + Join(defs, ", ") +
         ")";
}

Result<std::string> BuildAddColumn(std::string_view dialect_name, query::QuoteFn quote,
                                   std::string_view schema, std::string_view table,
                                   std::string_view column, const ColumnUIType& ui_type,
                                   const TypeResolver& resolver) {
  OX_ASSIGN_OR_RETURN(std::string type, Resolve(resolver, dialect_name, ui_type));
  return "ALTER TABLE " + query::QuoteQualified(quote, schema, table) + " ADD COLUMN " +
         quote(column) + " " + type;
}

// Needs no type and so no resolver, which is why it returns plain text instead of a Result.
std::string BuildDropColumn(query::QuoteFn quote, std::string_view schema, std::string_view table,
                            std::string_view column) {
  return "ALTER TABLE " + query::QuoteQualified(quote, schema, table) + " DROP COLUMN " +
         quote(column);
}

}  // namespace oxvane::schema
