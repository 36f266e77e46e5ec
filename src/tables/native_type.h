#pragma once

// The native SQL type of a new column: a field-type module registered for the
// UI type may name one through its "native_type" export (modulehost::NativeType,
// which lets only a plain type name through to DDL); otherwise the built-in
// table of schema::NativeType decides.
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

// The native type for `ui_type` (a plug-in's type asks its module by the text
// it registered under) in `dialect_name` ("postgres", "mysql",
// "sqlite"). `registry` may be null. A module's failure, an answer without a
// type and an answer that is not a plain type name fall back to the built-in
// table (logged by the module host, but for the empty answer). Errors are those
// of schema::NativeType.
Result<std::string> NativeTypeFor(const modulehost::Registry* registry,
                                  std::string_view dialect_name,
                                  const schema::ColumnUIType& ui_type);

// A resolver for the DDL builders calling NativeTypeFor over `registry`, which
// must outlive it (null: the built-in table only).
schema::TypeResolver NativeTypeResolver(const modulehost::Registry* registry);

}  // namespace oxvane::tables
