/*
 * Looks operator text up in kFilterOpNames, whose order must follow the enum's.
 */
#include "query/filter_op.h"

#include "lib/base/enum_names.h"

namespace oxvane::query {

std::optional<FilterOp> ParseFilterOp(std::string_view text) {
  return EnumNamed<FilterOp>(kFilterOpNames, text);
}

}  // namespace oxvane::query
