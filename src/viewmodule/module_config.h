#pragma once

// The check of a saved view's module settings against the definition schema
// of its view module and the columns of its table. Pure; safe from any thread.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "tables/view_check.h"
#include "viewmodule/manifest.h"

namespace oxvane::viewmodule {

// The settings in normalised form, holding a value for every field that has
// one ("column_refs" trimmed, without empty parts or repeats, joined with ","),
// or the first refusal, its text the message to show. Unknown keys are looked
// for first, in ascending order, so the same settings always meet the same
// message. A template reference is checked only when `facts` holds the
// table's templates.
Result<std::map<std::string, std::string>> ValidateModuleConfig(
    const std::vector<DefinitionField>& fields, const std::map<std::string, std::string>& settings,
    const tables::ViewColumnFacts& facts);

// The test of one referenced column: it exists, then its field kind, display
// format and UI type are allowed, then (when the field asks) it points at the
// view's own table.
Status CheckColumnRef(std::string_view column_id, const tables::ViewColumnFacts& facts,
                      const DefinitionField& field);

}  // namespace oxvane::viewmodule
