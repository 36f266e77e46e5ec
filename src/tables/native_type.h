#pragma once

// The native SQL type of a new column: a field-type module registered for the
// UI type may name one through its "native_type" export; otherwise the
// built-in table of schema::NativeType decides. The module's answer reaches
// DDL only when it is a plain type name (IsPlainTypeName), so a module can
// never smuggle other SQL into a CREATE or ALTER statement.
//
// Safe from any thread; module calls are serialised by the module's own lock.

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "schema/ddl.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::tables {

// A type name as databases spell them: words of ASCII letters, digits and
// underscores separated by single blanks, each optionally followed by one
// parenthesised list of one or two unsigned integers ("VARCHAR(40)",
// "NUMERIC(12, 2)", "DOUBLE PRECISION", "TIMESTAMP WITH TIME ZONE"), and an
// optional trailing "[]"; at most 64 characters; the first character a letter;
// no word that starts a constraint or clause (CHECK, DEFAULT, NOT, NULL,
// REFERENCES, COLLATE, ...).
bool IsPlainTypeName(std::string_view text);

// The native type for `ui_type` in `dialect_name` ("postgres", "mysql",
// "sqlite"). `registry` may be null. A module's failure, an answer without a
// type and an answer that is not a plain type name fall back to the built-in
// table; all but the empty answer write one log line. Errors are those of
// schema::NativeType.
Result<std::string> NativeTypeFor(const modulehost::Registry* registry,
                                  std::string_view dialect_name, std::string_view ui_type);

// A resolver for the DDL builders calling NativeTypeFor over `registry`, which
// must outlive it (null: the built-in table only).
schema::TypeResolver NativeTypeResolver(const modulehost::Registry* registry);

}  // namespace oxvane::tables
