/*
 * Carries one batch exchange between a column kind and its module. CallEvaluateBatch sends the
 * page's keys, and the module's requests for related rows come back through KeysProvider, which
 * runs the read function the kind supplied. When the exchange fails, the kind logs it and runs its
 * own query.
 */
#include "compute/module_batch.h"

#include "compute/related_rows.h"
#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "modulehost/exports.h"

namespace oxvane::compute {

namespace bj = boost::json;

modulehost::Module* BatchModule(const modulehost::Registry* registry, std::string_view ui_type) {
  return modulehost::FindExport(registry, ui_type, "evaluate_batch");
}

Result<bj::array> CallEvaluateBatch(const Context& ctx, modulehost::Module& module,
                                    const bj::array& fk_values,
                                    modulehost::QueryProvider& provider) {
  bj::object request;
  request["fk_values"] = fk_values;
  // The key count goes along as the expected number of values, which lets callers index the answer
  // by record.
  OX_ASSIGN_OR_RETURN(std::vector<bj::value> values,
                      modulehost::EvaluateBatch(module, ctx, request, fk_values.size(), &provider));
  return bj::array(std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
}

Result<ProviderValues> KeysProvider::ReadKeyedValues(const Context&,
                                                     const std::vector<bj::value>& keys) {
  // Keys 5, null and 5.0 reach the read function as the single key 5.
  std::vector<bj::value> unique = UniqueKeys(keys);
  if (unique.empty()) return ProviderValues{};
  return read_(unique);
}

Result<bj::array> ObjectListEntry(const bj::value& entry, size_t index) {
  if (entry.is_null()) return bj::array();
  if (!entry.is_array()) return Errorf("unmarshal value {}: not a list", index);
  // Every item is checked here, so callers may use get_object on the entries without testing
  // again.
  for (const auto& item : entry.get_array()) {
    if (!item.is_object())
      return Errorf("unmarshal value {}: a list entry is not an object", index);
  }
  return entry.get_array();
}

void LogModuleFallback(std::string_view kind, std::string_view column, const Status& st) {
  log::Printf(
      "{} module: evaluate_batch({}): {} (falling back to native evaluation for this column)", kind,
      Quote(column), st.message());
}

}  // namespace oxvane::compute
