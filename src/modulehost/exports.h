#pragma once

// The JSON contract of the exports a field-type module may offer, one function
// per export. Each asks the module registered for the UI type (a null registry
// has no modules), logs its own failures and tells the caller when to use the
// built-in behaviour instead.
//
// Modules register under their manifest's ui_type text, and that key space
// also holds the field kinds whose evaluation a module may take over
// ("formula", "lookup", "links", ...), which are no UI type. So the look-up
// (FindExport) takes the key as text; the exports that only ever concern a
// column's UI type take its typed form and ask by its text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "modulehost/module.h"
#include "schema/ui_type.h"

namespace oxvane::modulehost {

// The module registered under `key` (a UI type's text or a field kind) when it
// exports `export_name`, else null.
Module* FindExport(const Registry* registry, std::string_view key, std::string_view export_name);

// "evaluate_batch" for a page of `records` records: the answer's "values", one
// per record. With a provider the call runs through CallWithQueryProvider
// under `ctx`; without, through Call. The caller logs failures with its kind.
Result<std::vector<boost::json::value>> EvaluateBatch(Module& module, const Context& ctx,
                                                      const boost::json::object& request,
                                                      size_t records, QueryProvider* provider);

// "validate_definition" of the "formula" module. nullopt: no module exports it
// (check natively); otherwise OK or the module's refusal.
std::optional<Status> ValidateDefinition(const Registry* registry, std::string_view expression);

// "validate_upload" of the "attachment" module; nullopt: check natively.
std::optional<bool> ValidateUpload(const Registry* registry, std::string_view mime_type,
                                   const std::vector<std::string>& allowed_mime_types);

// "format_value" of the "auto_number" module: the value to store, which is the
// claimed `value` unchanged when there is no module or it fails.
int64_t FormatAutoNumber(const Registry* registry, int64_t value);

// "native_type" of the module for `ui_type` under `dialect` ("postgres",
// "mysql", "sqlite"); nullopt: use the built-in type table. An answer goes into
// DDL, so it must be a plain type name (IsSafeNativeType) or it is refused.
std::optional<std::string> NativeType(const Registry* registry, const schema::ColumnUIType& ui_type,
                                      std::string_view dialect);

// "transform_write_value" of the module for `ui_type`; nullopt: use the
// built-in normalisation.
std::optional<boost::json::value> TransformWriteValue(const Registry* registry,
                                                      const schema::ColumnUIType& ui_type,
                                                      const boost::json::value& value);

// True when `s` is acceptable as a native column type in DDL: words of ASCII
// letters, digits and underscores separated by single blanks, each optionally
// followed by one "(n)" or "(n, m)" of unsigned integers ("VARCHAR(40)",
// "NUMERIC(12, 2)", "DOUBLE PRECISION", "TIMESTAMP WITH TIME ZONE"), an
// optional trailing "[]", a letter first, at most 64 characters, and no word
// that begins a constraint or clause (NOT, NULL, DEFAULT, CHECK, REFERENCES,
// COLLATE, ...).
bool IsSafeNativeType(std::string_view s);

}  // namespace oxvane::modulehost
