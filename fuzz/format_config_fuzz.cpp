// Feeds arbitrary configurations to the display-format check: an accepted
// configuration must be stored as a JSON object that checks again to the same
// text, and whatever passes as a plain type name must carry no SQL beyond it.

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/json/json.h"
#include "modulehost/exports.h"
#include "tables/display_formats.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxvane;
  static constexpr std::string_view kFormats[] = {
      "plain", "label", "tags",   "date_format", "number_format", "markdown", "email",
      "phone", "url",   "button", "data_size",   "color",         "duration", "unknown"};
  if (size == 0) return 0;
  const std::string_view format = kFormats[data[0] % std::size(kFormats)];
  const std::string_view raw(reinterpret_cast<const char*>(data + 1), size - 1);

  Result<std::string> stored = tables::ValidateFormatConfig(format, raw);
  if (stored.ok()) {
    Result<json::Value> parsed = json::Parse(*stored);
    if (!parsed.ok() || !parsed->is_object()) std::abort();
    Result<std::string> again = tables::ValidateFormatConfig(format, *stored);
    if (!again.ok() || *again != *stored) std::abort();
  }

  if (modulehost::IsSafeNativeType(raw)) {
    for (char c : raw) {
      const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                           (c >= '0' && c <= '9') || c == '_' || c == ' ' || c == '(' || c == ')' ||
                           c == ',' || c == '[' || c == ']';
      if (!allowed) std::abort();
    }
  }
  return 0;
}
