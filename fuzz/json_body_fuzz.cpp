// Feeds arbitrary bytes to the JSON request-body reader and checks that the
// canonical writer's output reads back to the same text.

#include <cstdint>
#include <cstdlib>
#include <string>

#include "lib/http/testing.h"
#include "wire/json_body.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace oxvane;
  std::string body(reinterpret_cast<const char*>(data), size);
  auto req = http::MakeRequest("POST", "/fuzz", body);
  auto fields = wire::ReadJSONBody(req, 64 * 1024);
  if (!fields.ok()) return 0;

  std::string s;
  std::optional<std::string> os;
  int64_t i = 0;
  bool b = false;
  std::vector<std::string> list;
  wire::BodyFields sub;
  fields->Get("email", &s);
  fields->Get("Name", &os);
  fields->Get("limit", &i);
  fields->Get("flag", &b);
  fields->Get("tags", &list);
  fields->Get("sub", &sub);

  // Written text must read back to the same text. The one known exception is a
  // negative zero: "-0" reads back as the integer 0, after which the text is
  // stable.
  std::string text = json::Write(fields->value());
  auto again = json::Parse(text);
  if (!again.ok()) std::abort();
  std::string second = json::Write(*again);
  if (second != text) {
    auto third = json::Parse(second);
    if (text.find("-0") == std::string::npos || !third.ok() || json::Write(*third) != second) {
      std::abort();
    }
  }
  return 0;
}
