/*
 * Converts a database value to JSON by visiting whichever kind it holds, one overload for each.
 */
#include "query/json_value.h"

#include "lib/base/time.h"

namespace oxvane::query {

boost::json::value JsonValueOf(const sql::Value& v) {
  struct Visitor {
    boost::json::value operator()(const sql::Null&) const { return nullptr; }
    boost::json::value operator()(bool b) const { return b; }
    boost::json::value operator()(int64_t i) const { return i; }
    boost::json::value operator()(uint64_t u) const { return u; }
    // The word has to be tried first: JSON has no number for NaN or the infinities, so only finite
    // values may go on as doubles.
    boost::json::value operator()(double d) const {
      if (auto word = sql::NonFiniteWord(d)) return boost::json::string(*word);
      return d;
    }
    boost::json::value operator()(const std::string& s) const { return boost::json::string(s); }
    boost::json::value operator()(const SystemTime& t) const {
      return boost::json::string(FormatRFC3339Nano(t));
    }
  };
  return std::visit(Visitor{}, v);
}

}  // namespace oxvane::query
