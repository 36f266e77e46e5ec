#pragma once

// DDL text for creating tables and adding and dropping columns in users'
// databases. The builders return text only; callers run it. Identifiers are
// quoted with the dialect's quoting; native types come from a resolver.
//
// Stateless; safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "query/dialect.h"
#include "schema/ui_type.h"

namespace oxvane::schema {

// One column to create; a column that is not nullable gets NOT NULL.
struct ColumnDef {
  std::string name;
  ColumnUIType ui_type;
  bool nullable = false;
};

// The native type for (dialect name, UI type), or an error. An empty resolver
// stands for NativeType.
using TypeResolver =
    std::function<Result<std::string>(std::string_view dialect_name, const ColumnUIType& ui_type)>;

// CREATE TABLE s.t ("id" <uuid type> PRIMARY KEY, "c" <type> [NOT NULL], ...).
// Every created table gets the key column id. Errors, in this order: the
// resolver's error for the key type, then per column "column name <quoted name> is
// reserved for the primary key" (exactly "id") or its resolver error, unchanged.
Result<std::string> BuildCreateTable(std::string_view dialect_name, query::QuoteFn quote,
                                     std::string_view schema, std::string_view table,
                                     const TypeResolver& resolver,
                                     const std::vector<ColumnDef>& columns);

// ALTER TABLE s.t ADD COLUMN "c" <type>; the column is nullable without default.
// Error: the resolver's, unchanged.
Result<std::string> BuildAddColumn(std::string_view dialect_name, query::QuoteFn quote,
                                   std::string_view schema, std::string_view table,
                                   std::string_view column, const ColumnUIType& ui_type,
                                   const TypeResolver& resolver);

// ALTER TABLE s.t DROP COLUMN "c".
std::string BuildDropColumn(query::QuoteFn quote, std::string_view schema, std::string_view table,
                            std::string_view column);

}  // namespace oxvane::schema
