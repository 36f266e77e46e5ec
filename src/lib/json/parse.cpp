// The one translation unit that compiles Boost.JSON's sources.
#include <boost/json/src.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <system_error>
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

// Builds the value as Boost's own parser does, except for numbers with a
// fraction or exponent (or too large for 64 bits): Boost's conversion of those
// can be off by an ulp or more, so a value read and written again would drift.
// Their text is converted again with the correctly rounded std::from_chars.
class Builder {
 public:
  static constexpr size_t max_object_size = Object::max_size();
  static constexpr size_t max_array_size = Array::max_size();
  static constexpr size_t max_key_size = boost::json::string::max_size();
  static constexpr size_t max_string_size = boost::json::string::max_size();

  Builder() { stack_.reset(); }

  Value Release() { return stack_.release(); }

  bool on_document_begin(boost::json::error_code&) { return true; }
  bool on_document_end(boost::json::error_code&) { return true; }
  bool on_object_begin(boost::json::error_code&) { return true; }
  bool on_object_end(size_t n, boost::json::error_code&) {
    stack_.push_object(n);
    return true;
  }
  bool on_array_begin(boost::json::error_code&) { return true; }
  bool on_array_end(size_t n, boost::json::error_code&) {
    stack_.push_array(n);
    return true;
  }
  bool on_key_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_key(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_key(s);
    return true;
  }
  bool on_string_part(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_chars(s);
    return true;
  }
  bool on_string(boost::json::string_view s, size_t, boost::json::error_code&) {
    stack_.push_string(s);
    return true;
  }
  bool on_number_part(boost::json::string_view s, boost::json::error_code&) {
    number_.append(s.data(), s.size());
    return true;
  }
  bool on_int64(int64_t i, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_int64(i);
    return true;
  }
  bool on_uint64(uint64_t u, boost::json::string_view, boost::json::error_code&) {
    number_.clear();
    stack_.push_uint64(u);
    return true;
  }
  bool on_double(double approx, boost::json::string_view s, boost::json::error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number_.empty()) {
      number_.append(text);
      text = number_;
    }
    auto d = ToDouble(text, approx);
    number_.clear();
    if (!d) {
      out_of_range_ = true;
      ec = std::make_error_code(std::errc::result_out_of_range);
      return false;
    }
    stack_.push_double(*d);
    return true;
  }
  bool on_bool(bool b, boost::json::error_code&) {
    stack_.push_bool(b);
    return true;
  }
  bool on_null(boost::json::error_code&) {
    stack_.push_null();
    return true;
  }
  bool on_comment_part(boost::json::string_view, boost::json::error_code&) { return true; }
  bool on_comment(boost::json::string_view, boost::json::error_code&) { return true; }

  // Whether parsing stopped at a number beyond the range of a double.
  bool out_of_range() const { return out_of_range_; }

 private:
  // The nearest double to the JSON number `text`, or nullopt when its magnitude
  // is beyond the largest double (a stored infinity would come back as null).
  // Numbers too small to represent become zero of their sign. `approx` is
  // Boost's reading, good enough to tell overflow from underflow.
  static std::optional<double> ToDouble(std::string_view text, double approx) {
    double d = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), d);
    if (ec == std::errc() && ptr == text.data() + text.size()) return d;
    if (ec == std::errc::result_out_of_range && std::fabs(approx) < 1.0) {
      return text.front() == '-' ? -0.0 : 0.0;
    }
    if (ec == std::errc::result_out_of_range) return std::nullopt;
    return approx;  // not reached: the parser has checked the syntax
  }

  boost::json::value_stack stack_;
  std::string number_;
  bool out_of_range_ = false;
};

}  // namespace

namespace {

Result<Value> ParseText(std::string_view text, bool first_only) {
  boost::json::parse_options opts;
  opts.max_depth = kMaxDepth;
  opts.allow_invalid_utf8 = true;
  boost::json::basic_parser<Builder> parser(opts);
  boost::json::error_code ec;
  size_t used = parser.write_some(false, text.data(), text.size(), ec);
  if (!ec && used < text.size() && !first_only) ec = boost::json::error::extra_data;
  if (ec && parser.handler().out_of_range()) return Errorf("invalid JSON: number out of range");
  if (ec) return Errorf("invalid JSON: {}", ec.message());
  Value v = parser.handler().Release();
  RepairUTF8(v);
  return v;
}

}  // namespace

Result<Value> Parse(std::string_view text) { return ParseText(text, false); }

Result<Value> ParseFirst(std::string_view text) { return ParseText(text, true); }

}  // namespace oxvane::json
