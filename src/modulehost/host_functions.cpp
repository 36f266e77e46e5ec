// The host functions of field-type modules, in "extism:host/user".

#include <boost/json.hpp>

#include "lib/base/log.h"
#include "lib/json/json.h"
#include "modulehost/plugin_module.h"

namespace oxvane::modulehost {
namespace {

namespace bj = boost::json;
// Has the shape that ErrorAnswer builds, written out because its text is fixed.
constexpr std::string_view kNoProvider = R"({"error":"no query provider bound for this call"})";

std::string ErrorAnswer(std::string message) {
  bj::object o;
  o["error"] = std::move(message);
  return json::Write(o);
}

// The answer to one read_related_table request, never failing: every problem
// becomes an {"error": ...} answer.
std::string Answer(wasm::HostCall& call, uint64_t offset) {
  // The cast is unchecked, so a binding that is not null must be a QueryProvider.
  auto* provider = static_cast<QueryProvider*>(call.binding());
  if (provider == nullptr) return std::string(kNoProvider);
  Result<std::string> request = call.memory().ReadBlock(offset);
  if (!request.ok()) return ErrorAnswer("unreadable request: " + request.status().message());
  Result<json::Value> doc = json::Parse(*request);
  if (!doc.ok()) return ErrorAnswer("invalid request JSON: " + doc.status().message());
  if (!doc->is_object()) return ErrorAnswer("invalid request JSON: the request must be an object");
  // A request without "filter_values", or with null there, still goes to the provider, with an
  // empty key list.
  std::vector<bj::value> keys;
  if (const bj::value* fv = doc->get_object().if_contains("filter_values");
      fv != nullptr && !fv->is_null()) {
    if (!fv->is_array()) {
      return ErrorAnswer("invalid request JSON: \"filter_values\" must be a list");
    }
    keys.assign(fv->get_array().begin(), fv->get_array().end());
  }
  Result<std::map<std::string, bj::value>> values = provider->ReadKeyedValues(call.context(), keys);
  if (!values.ok()) return ErrorAnswer(values.status().message());
  bj::object map;
  // The provider's map becomes one JSON object: a map of r1 to 5 is answered as
  // {"values":{"r1":5}}. The values are moved out, as the map is not read again.
  for (auto& [k, v] : *values) map[k] = std::move(v);
  bj::object answer;
  answer["values"] = std::move(map);
  return json::Write(answer);
}

}  // namespace

// kind and id are moved into the closure, so the returned function owns its log prefix and needs
// nothing of the caller's.
wasm::HostFunction LogHostFunction(std::string kind, std::string id) {
  using wasm::FuncType;
  using wasm::ValType;
  return {"log", FuncType{{ValType::kI64}, {}},
          [kind = std::move(kind), id = std::move(id)](
              wasm::HostCall& call, std::span<const uint64_t> a) -> Result<uint64_t> {
            // The argument is an offset into the module's memory, not the text itself. An
            // unreadable message is logged as such and the call still succeeds, so a bad log call
            // does not stop the module.
            Result<std::string> msg = call.memory().ReadBlock(a[0]);
            if (msg.ok()) {
              log::Printf("{}[{}]: {}", kind, id, *msg);
            } else {
              log::Printf("{}[{}]: log call with unreadable message: {}", kind, id, msg.status());
            }
            // The function is declared without results, so this 0 only says that the call went
            // well.
            return uint64_t{0};
          }};
}

// The log function is offered whatever the manifest says, read_related_table only when the
// manifest has that capability.
std::vector<wasm::HostFunction> BuildHostFunctions(const Manifest& manifest) {
  using wasm::FuncType;
  using wasm::ValType;
  std::vector<wasm::HostFunction> fns;
  // The lambda below captures this copy by value, so it can be called after manifest is gone.
  const std::string id = manifest.id;
  fns.push_back(LogHostFunction("modulehost", id));
  if (manifest.HasCapability("read_related_table")) {
    fns.push_back({"read_related_table", FuncType{{ValType::kI64}, {ValType::kI64}},
                   [id](wasm::HostCall& call, std::span<const uint64_t> a) -> Result<uint64_t> {
                     // Encoding a JSON value cannot fail here, unlike decoding the request.
                     Result<uint64_t> offset = call.memory().WriteBlock(Answer(call, a[0]));
                     if (!offset.ok()) {
                       // No answer block exists: the plug-in gets the null offset.
                       log::Printf("modulehost[{}]: read_related_table: write response: {}", id,
                                   offset.status());
                       return uint64_t{0};
                     }
                     return offset;
                   }});
  }
  return fns;
}

}  // namespace oxvane::modulehost
