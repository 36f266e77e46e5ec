/*
 * Reads aggregate names by exact lookup in kAggregateFnNames, whose order must match the
 * enumerators because ToString indexes it by value; a miss becomes nullopt or an error.
 */
#include "query/aggregate_fn.h"

#include "lib/base/enum_names.h"
#include "lib/base/strings.h"

namespace oxvane::query {

std::optional<AggregateFn> ParseAggregateFn(std::string_view text) {
  return EnumNamed<AggregateFn>(kAggregateFnNames, text);
}

Result<AggregateFn> ReadAggregateFn(std::string_view text) {
  std::optional<AggregateFn> fn = ParseAggregateFn(text);
  if (!fn) return Errorf("unsupported aggregate function: {}", Quote(text));
  return *fn;
}

bool NeedsNumbers(AggregateFn fn) { return fn == AggregateFn::kSum || fn == AggregateFn::kAvg; }

}  // namespace oxvane::query
