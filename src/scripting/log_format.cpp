/*
 * Renders plain JSON values as text through one recursive function, Append, which adds to a
 * caller's string so that nested values need no temporaries. The public functions differ only in
 * how they join several values.
 */
#include "scripting/log_format.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace oxvane::scripting {
namespace {

void Append(std::string* out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      *out += "<nil>";
      return;
    case boost::json::kind::bool_:
      *out += v.get_bool() ? "true" : "false";
      return;
    case boost::json::kind::int64:
      *out += fmt::format("{}", v.get_int64());
      return;
    case boost::json::kind::uint64:
      *out += fmt::format("{}", v.get_uint64());
      return;
    case boost::json::kind::double_: {
      const double d = v.get_double();
      // Handled apart because fmt would write "nan" and "inf" instead of these spellings.
      if (std::isnan(d)) {
        *out += "NaN";
      } else if (std::isinf(d)) {
        *out += d > 0 ? "+Inf" : "-Inf";
      } else {
        *out += fmt::format("{}", d);
      }
      return;
    }
    case boost::json::kind::string:
      // No quotes or escapes, also inside arrays: ["a b"] and ["a","b"] both give "[a b]", so the
      // text cannot be parsed back.
      out->append(v.get_string().data(), v.get_string().size());
      return;
    case boost::json::kind::array: {
      *out += '[';
      bool first = true;
      for (const auto& item : v.get_array()) {
        if (!first) *out += ' ';
        first = false;
        Append(out, item);
      }
      *out += ']';
      return;
    }
    case boost::json::kind::object: {
      // Sorts pointers to the members, which avoids copying values and makes the text independent
      // of insertion order: {"b":1,"a":[2,3]} gives "map[a:[2 3] b:1]".
      std::vector<const boost::json::key_value_pair*> kvs;
      for (const auto& kv : v.get_object()) kvs.push_back(&kv);
      std::sort(kvs.begin(), kvs.end(),
                [](const auto* a, const auto* b) { return a->key() < b->key(); });
      *out += "map[";
      bool first = true;
      for (const auto* kv : kvs) {
        if (!first) *out += ' ';
        first = false;
        out->append(kv->key().data(), kv->key().size());
        *out += ':';
        Append(out, kv->value());
      }
      *out += ']';
      return;
    }
  }
}

}  // namespace

std::string FormatValue(const boost::json::value& v) {
  std::string out;
  Append(&out, v);
  return out;
}

std::string FormatLogLine(const std::vector<boost::json::value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    // Text on either side suppresses the blank: 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !args[i].is_string() && !args[i - 1].is_string()) out += ' ';
    Append(&out, args[i]);
  }
  return out;
}

std::string FormatTestLogLine(const std::vector<boost::json::value>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    Append(&out, args[i]);
  }
  return out;
}

}  // namespace oxvane::scripting
