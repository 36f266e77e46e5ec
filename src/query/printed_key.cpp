/*
 * Renders database values and JSON values as comparable text. The two PrintedKey overloads pick a
 * form by the kind held, and both send doubles through PrintedFloat, which is what makes a key
 * from JSON and one from a table print alike. A change to one overload's form must be made in the
 * other too, or equal keys stop matching.
 */
#include "query/printed_key.h"

#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "lib/json/json.h"

namespace oxvane::query {
namespace {

std::string PrintedTime(SystemTime t) {
  using namespace std::chrono;
  // floor, unlike a plain cast, rounds down before 1970 as well, so nanos is never negative: half
  // a second before the epoch gives second -1 and 500000000 nanoseconds.
  auto secs = floor<seconds>(t);
  auto nanos = duration_cast<nanoseconds>(t - secs).count();
  std::time_t tt = system_clock::to_time_t(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  std::string out = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", tm.tm_year + 1900,
                                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (nanos != 0) {
    // Padding to nine digits keeps the leading zeros that give the fraction its size: 1 becomes
    // 000000001, and 250000000 is trimmed to 25.
    std::string frac = fmt::format("{:09d}", nanos);
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    out += "." + frac;
  }
  // Times travel in UTC through the whole system.
  out += " +0000 UTC";
  return out;
}

}  // namespace

std::string PrintedFloat(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string_view text(buf, sci.ptr - buf);
  // Shortest scientific form: mantissa, 'e', sign, at least two exponent digits.
  size_t e = text.find('e');
  // Reading starts two characters after 'e' because from_chars does not accept a plus sign; the
  // sign is applied below.
  int exponent = 0;
  std::from_chars(text.data() + e + 2, text.data() + text.size(), exponent);
  if (text[e + 1] == '-') exponent = -exponent;
  // 999999 is 9.99999e+05 and goes on to the fixed form; 1000000 is 1e+06 and returns here.
  if (exponent < -4 || exponent >= 6) return std::string(text);
  auto fixed = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fixed.ptr - buf);
}

std::string PrintedKey(const sql::Value& v) {
  struct Visitor {
    std::string operator()(const sql::Null&) const { return "<nil>"; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return std::to_string(i); }
    std::string operator()(uint64_t u) const { return std::to_string(u); }
    std::string operator()(double d) const { return PrintedFloat(d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const SystemTime& t) const { return PrintedTime(t); }
  };
  return std::visit(Visitor{}, v);
}

std::string PrintedKey(const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      return "<nil>";
    case boost::json::kind::bool_:
      return v.get_bool() ? "true" : "false";
    case boost::json::kind::int64:
      return std::to_string(v.get_int64());
    case boost::json::kind::uint64:
      return std::to_string(v.get_uint64());
    case boost::json::kind::double_:
      return PrintedFloat(v.get_double());
    case boost::json::kind::string:
      return std::string(v.get_string());
    case boost::json::kind::array:
    case boost::json::kind::object:
      return json::Write(v);
  }
  return {};
}

}  // namespace oxvane::query
