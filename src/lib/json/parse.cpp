// The one translation unit that compiles Boost.JSON's sources.
#include <boost/json/src.hpp>

#include <algorithm>
#include <vector>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace oxvane::json {
namespace {

// Nesting allowed in one document; deep enough for any real payload, bounded so
// that a hostile body cannot exhaust the stack of code that walks values.
constexpr size_t kMaxDepth = 10000;

// Invalid UTF-8 inside strings is accepted and each bad byte becomes U+FFFD, so
// that a stray byte in user data does not make a whole body unreadable.
void RepairUTF8(Value& v) {
  std::vector<Value*> stack{&v};
  while (!stack.empty()) {
    Value* cur = stack.back();
    stack.pop_back();
    switch (cur->kind()) {
      case boost::json::kind::string: {
        auto& s = cur->get_string();
        std::string_view sv(s.data(), s.size());
        if (!IsValidUTF8(sv)) s = ToValidUTF8(sv);
        break;
      }
      case boost::json::kind::array:
        for (auto& e : cur->get_array()) stack.push_back(&e);
        break;
      case boost::json::kind::object: {
        auto& obj = cur->get_object();
        bool bad_key = std::any_of(obj.begin(), obj.end(), [](const auto& kv) {
          return !IsValidUTF8(std::string_view(kv.key()));
        });
        if (bad_key) {
          Object fixed;
          for (auto& kv : obj) {
            fixed[ToValidUTF8(std::string_view(kv.key()))] = std::move(kv.value());
          }
          obj = std::move(fixed);
        }
        for (auto& kv : obj) stack.push_back(&kv.value());
        break;
      }
      default:
        break;
    }
  }
}

}  // namespace

Result<Value> Parse(std::string_view text) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::system::error_code ec;
  Value v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec, {}, opts);
  if (ec) return Errorf("invalid JSON: {}", ec.message());
  RepairUTF8(v);
  return v;
}

}  // namespace oxvane::json
