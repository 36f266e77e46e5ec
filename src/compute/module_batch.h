#pragma once

// The "evaluate_batch" exchange with a field-type module, shared by the kinds
// that read related rows: one call per column and page carrying one key per
// record, answered with one value per record.

#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "modulehost/module.h"

namespace oxvane::compute {

// The module registered for `ui_type` when it exports "evaluate_batch", else
// nullptr (also without a registry).
modulehost::Module* BatchModule(const modulehost::Registry* registry, std::string_view ui_type);

// Sends {"fk_values": keys} with `provider` bound and returns the answer's
// "values", which holds exactly one entry per key. Errors: the call's own,
// "unmarshal response: ...", "module returned <n> values for <m> records".
Result<boost::json::array> CallEvaluateBatch(const Context& ctx, modulehost::Module& module,
                                             const boost::json::array& fk_values,
                                             modulehost::QueryProvider& provider);

// An entry of a list-valued kind: null gives an empty list; anything else must
// be a list of objects ("unmarshal value <index>: ...").
Result<boost::json::array> ObjectListEntry(const boost::json::value& entry, size_t index);

// "<kind> module: evaluate_batch(<column>): <error> (falling back to native
// evaluation for this column)".
void LogModuleFallback(std::string_view kind, std::string_view column, const Status& st);

// A provider's answer as the module host hands it on.
using ProviderValues = std::map<std::string, boost::json::value>;

// The entries of a map from printed key to anything a JSON value is built from.
template <typename Map>
ProviderValues ToProviderValues(Map&& map) {
  ProviderValues out;
  for (auto& [k, v] : map) out.emplace(k, boost::json::value(std::move(v)));
  return out;
}

// Answers a module's "read_related_table" with `read` over the keys it asks
// for, each once and never null (no key: an empty answer). `read` runs under
// the evaluation's own context, which it captures.
class KeysProvider : public modulehost::QueryProvider {
 public:
  using Read = std::function<Result<ProviderValues>(const std::vector<boost::json::value>& keys)>;
  explicit KeysProvider(Read read) : read_(std::move(read)) {}
  Result<ProviderValues> ReadKeyedValues(const Context& ctx,
                                         const std::vector<boost::json::value>& keys) override;

 private:
  Read read_;
};

}  // namespace oxvane::compute
