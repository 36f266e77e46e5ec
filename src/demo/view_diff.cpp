/*
 * Normalises both objects, then gives each wanted key one of three comparisons and returns the
 * failing keys sorted.
 */
#include "demo/view_diff.h"

#include <algorithm>

#include "demo/values.h"

namespace oxvane::demo {

std::vector<std::string> ViewDiff(const json::Object& want, const json::Object& have) {
  const json::Value w = Normalize(want);
  const json::Value h = Normalize(have);
  const json::Object& wo = w.get_object();
  const json::Object& ho = h.get_object();
  std::vector<std::string> keys;
  for (const auto& kv : wo) {
    const json::Value* server = ho.if_contains(kv.key());
    bool same = false;
    // Tested before emptiness on purpose: a wanted {} here matches whatever settings the server
    // holds, while under another key it matches only an empty or absent value.
    if (kv.key() == "module_config") {
      same = kv.value().is_object() ? IncludesKeys(kv.value().get_object(), server)
                                    : DeepEqual(kv.value(), server != nullptr ? *server : nullptr);
    } else if (IsEmpty(kv.value())) {
      same = server == nullptr || IsEmpty(*server);
    } else {
      same = server != nullptr && DeepEqual(kv.value(), *server);
    }
    if (!same) keys.emplace_back(kv.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

}  // namespace oxvane::demo
