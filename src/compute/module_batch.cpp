#include "compute/module_batch.h"

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace oxvane::compute {

namespace bj = boost::json;

modulehost::Module* BatchModule(const modulehost::Registry* registry, std::string_view ui_type) {
  if (registry == nullptr) return nullptr;
  modulehost::Module* m = registry->Lookup(ui_type);
  if (m == nullptr || !m->HasFunction("evaluate_batch")) return nullptr;
  return m;
}

Result<bj::array> CallEvaluateBatch(const Context& ctx, modulehost::Module& module,
                                    const bj::array& fk_values,
                                    modulehost::QueryProvider& provider) {
  bj::object request;
  request["fk_values"] = fk_values;
  OX_ASSIGN_OR_RETURN(std::string out, module.CallWithQueryProvider(
                                           ctx, "evaluate_batch", json::Write(request), provider));
  Result<bj::value> parsed = json::Parse(out);
  if (!parsed.ok()) return parsed.status().Wrap("unmarshal response");
  const bj::object* obj = parsed->if_object();
  if (obj == nullptr) return Errorf("unmarshal response: the answer is not a JSON object");
  bj::array values;
  if (auto it = obj->find("values"); it != obj->end() && !it->value().is_null()) {
    if (!it->value().is_array()) return Errorf("unmarshal response: \"values\" is not a list");
    values = it->value().get_array();
  }
  if (values.size() != fk_values.size()) {
    return Errorf("module returned {} values for {} records", values.size(), fk_values.size());
  }
  return values;
}

Result<bj::array> ObjectListEntry(const bj::value& entry, size_t index) {
  if (entry.is_null()) return bj::array();
  if (!entry.is_array()) return Errorf("unmarshal value {}: not a list", index);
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
