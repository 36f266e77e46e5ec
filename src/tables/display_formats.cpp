/*
 * Decides whether a display format may be set on a column and rewrites its JSON configuration into
 * a text with a fixed key order. CheckColumnFormat tests the format name, then the fit with the
 * column, then the configuration, and the first failure is the one reported. ValidateFormatConfig
 * opens a ConfigReader on the raw text and passes it to the builder for that format, which starts
 * from defaults, overwrites them with the members present, checks them against the constant tables
 * and writes the result through Member. FormatConfigJSON sends stored text through the same
 * validation before it is shown.
 */
#include "tables/display_formats.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "metastore/field_kind.h"
#include "schema/ui_type.h"

namespace oxvane::tables {
namespace {

// The comparison is exact and case-sensitive: "KB" is a data size unit, "kb" is not. None of the
// tables holds an empty string, so an empty value is not found in them.
template <size_t N>
bool In(const std::array<std::string_view, N>& set, std::string_view v) {
  return std::find(set.begin(), set.end(), v) != set.end();
}

// A name added here also needs its own branch in ValidateFormatConfig, because a known name that
// matches no branch there is handled as "number_format".
constexpr std::array<std::string_view, 13> kDisplayFormats{
    "plain", "label", "tags",   "date_format", "number_format", "markdown", "email",
    "phone", "url",   "button", "data_size",   "color",         "duration"};
constexpr std::array<std::string_view, 11> kLabelColorNames{"gray",   "red",    "orange", "amber",
                                                            "yellow", "green",  "teal",   "blue",
                                                            "indigo", "purple", "pink"};
constexpr std::array<std::string_view, 2> kLinkTargets{"_self", "_blank"};
constexpr std::array<std::string_view, 4> kDurationUnits{"s", "min", "h", "d"};
constexpr std::array<std::string_view, 4> kDataSizeUnits{"KB", "MB", "GB", "TB"};
constexpr std::array<std::string_view, 5> kDateFormatNames{"iso", "de", "us", "gb", "long"};
constexpr std::array<std::string_view, 2> kTimeFormatNames{"24h", "12h"};
constexpr std::array<std::string_view, 4> kNumberStyles{"plain", "currency", "percent",
                                                        "temperature"};
constexpr std::array<std::string_view, 2> kTemperatureUnits{"celsius", "fahrenheit"};
constexpr std::array<std::string_view, 24> kCurrencyCodes{
    "EUR", "USD", "GBP", "JPY", "CHF", "CAD", "AUD", "CNY", "INR", "SEK", "NOK", "DKK",
    "PLN", "CZK", "HUF", "RUB", "BRL", "MXN", "ZAR", "TRY", "KRW", "SGD", "HKD", "NZD"};

// "#" and exactly six hexadecimal digits.
bool IsHexColor(std::string_view s) {
  // The length test comes first, so s[0] is not read on an empty string. "#1a2B3c" passes, while
  // the short form "#fff" fails on its length.
  if (s.size() != 7 || s[0] != '#') return false;
  return std::all_of(s.begin() + 1, s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

bool IsAnyText(schema::UIType t) {
  return t == schema::UIType::kText || t == schema::UIType::kLongText;
}
bool IsDateOrTime(schema::UIType t) {
  return t == schema::UIType::kDate || t == schema::UIType::kDateTime;
}

// Reads one configuration object into typed fields over their defaults, with
// the decoding rules of request bodies: keys match exactly or without regard to
// ASCII case (later members win), unknown keys are ignored, null leaves the
// default, a member of the wrong JSON type fails.
class ConfigReader {
 public:
  // `raw` empty or null reads as an empty object.
  static Result<ConfigReader> Open(std::string_view raw) {
    ConfigReader r;
    // Blank text is not valid JSON, so it has to be caught before the parser would reject it. The
    // reader then holds no members and each getter leaves its default in place.
    if (TrimSpace(raw).empty()) return r;
    Result<json::Value> v = json::Parse(raw);
    if (!v.ok()) return v.status();
    if (v->is_null()) return r;
    if (!v->is_object()) return Status::Error("format_config must be a JSON object");
    // Moves the members out of the parsed value, so the reader owns them and does not depend on
    // `v` or `raw` afterwards.
    r.object_ = std::move(v->get_object());
    return r;
  }

  // `out` is written only when a non-null member matches, so callers put the default there first.
  // With {"target":"_self","Target":"_blank"} both members match and "_blank" remains. A wrong
  // type in the first still fails, even if the second is valid.
  Status Text(std::string_view key, std::string* out) const {
    return Each(key, [&](const json::Value& v) -> Status {
      if (!v.is_string()) return Mismatch(key, "a string");
      *out = std::string(v.get_string());
      return {};
    });
  }
  Status Bool(std::string_view key, bool* out) const {
    return Each(key, [&](const json::Value& v) -> Status {
      if (!v.is_bool()) return Mismatch(key, "a boolean");
      *out = v.get_bool();
      return {};
    });
  }
  Status Int(std::string_view key, int64_t* out) const {
    return Each(key, [&](const json::Value& v) -> Status {
      // A value held as unsigned here did not fit int64_t, so it is reported as out of range
      // instead of as a wrong type. A fraction such as 2.5 is neither and gives "expected an
      // integer".
      if (v.is_int64()) {
        *out = v.get_int64();
      } else if (v.is_uint64()) {
        return Status::Error(fmt::format("{}: number out of range", key));
      } else {
        return Mismatch(key, "an integer");
      }
      return {};
    });
  }
  // Fills a local map and assigns it whole, so a mismatch leaves `out` as it was, and a second
  // matching member replaces the first map instead of merging with it. The keys inside the object
  // are taken exactly, without case folding.
  Status TextMap(std::string_view key, std::map<std::string, std::string>* out) const {
    return Each(key, [&](const json::Value& v) -> Status {
      if (!v.is_object()) return Mismatch(key, "an object of strings");
      std::map<std::string, std::string> m;
      for (const auto& member : v.get_object()) {
        if (member.value().is_null()) {
          // A null entry becomes an empty string instead of being skipped, so the caller's checks
          // still see its key.
          m[std::string(member.key())] = "";
        } else if (member.value().is_string()) {
          m[std::string(member.key())] = std::string(member.value().get_string());
        } else {
          // The error names the inner key too: {"colors":{"a":1}} gives "colors.a: expected a
          // string".
          return Mismatch(fmt::format("{}.{}", key, std::string_view(member.key())), "a string");
        }
      }
      *out = std::move(m);
      return {};
    });
  }
  Status TextList(std::string_view key, std::vector<std::string>* out) const {
    return Each(key, [&](const json::Value& v) -> Status {
      if (!v.is_array()) return Mismatch(key, "an array of strings");
      std::vector<std::string> list;
      for (const json::Value& e : v.get_array()) {
        // A null element keeps its place as an empty string, so the list length still matches the
        // input.
        if (e.is_null()) {
          list.emplace_back();
        } else if (e.is_string()) {
          list.emplace_back(e.get_string());
        } else {
          return Mismatch(key, "an array of strings");
        }
      }
      *out = std::move(list);
      return {};
    });
  }

 private:
  static Status Mismatch(std::string_view key, std::string_view want) {
    return Status::Error(fmt::format("{}: expected {}", key, want));
  }
  // Calls `fn` for every non-null member matching `key`, in document order.
  template <typename Fn>
  Status Each(std::string_view key, Fn fn) const {
    for (const auto& member : object_) {
      // Nulls are dropped here, so the callbacks need no null case. A later null also does not
      // reset a value that an earlier member has set.
      if (!EqualFold(member.key(), key) || member.value().is_null()) continue;
      if (Status st = fn(member.value()); !st.ok()) return st;
    }
    return {};
  }

  json::Object object_;
};

// Appends `"key":` and the JSON text of the value.
void Member(std::string* out, std::string_view key, const json::Value& value) {
  // Relies on `out` starting as "{": length 1 means no member has been written yet, and any
  // greater length calls for a comma.
  if (out->size() > 1) out->push_back(',');
  json::WriteTo(out, json::Value(key));
  out->push_back(':');
  json::WriteTo(out, value);
}

Status NotIn(std::string_view what, std::string_view value) {
  return Status::Error(fmt::format("unknown {}: {}", what, Quote(value)));
}

Result<std::string> LinkConfig(const ConfigReader& r) {
  std::string target = "_blank";
  // A missing target keeps "_blank", so {} becomes {"target":"_blank"}. An explicit empty string
  // does overwrite the default and is then refused as unknown.
  OX_RETURN_IF_ERROR_WRAP(r.Text("target", &target), "invalid format_config");
  if (!In(kLinkTargets, target)) return NotIn("target", target);
  std::string out = "{";
  Member(&out, "target", json::Value(target));
  return out + "}";
}

Result<std::string> ButtonConfig(const ConfigReader& r) {
  std::string label, target = "_blank";
  OX_RETURN_IF_ERROR_WRAP(r.Text("label", &label), "invalid format_config");
  OX_RETURN_IF_ERROR_WRAP(r.Text("target", &target), "invalid format_config");
  // Trimming serves only this test; the label is stored with the blanks it came with.
  if (TrimSpace(label).empty()) return Status::Error("label is required");
  if (!In(kLinkTargets, target)) return NotIn("target", target);
  std::string out = "{";
  Member(&out, "label", json::Value(label));
  Member(&out, "target", json::Value(target));
  return out + "}";
}

Result<std::string> LabelConfig(const ConfigReader& r) {
  std::map<std::string, std::string> colors;  // sorted: the order of checks and output
  std::vector<std::string> order;
  OX_RETURN_IF_ERROR_WRAP(r.TextMap("colors", &colors), "invalid format_config");
  OX_RETURN_IF_ERROR_WRAP(r.TextList("order", &order), "invalid format_config");
  for (const auto& [value, color] : colors) {
    // An empty key sorts first in the map, so it is reported before any color error.
    if (value.empty()) return Status::Error("label value cannot be empty");
    // A null color was read as an empty string and is refused here, since it is neither a name nor
    // a hex color.
    if (!In(kLabelColorNames, color) && !IsHexColor(color)) return NotIn("label color", color);
  }
  // An empty order counts as none given: it is neither checked nor written out.
  if (!order.empty()) {
    // Equal sizes, known values and no repeats together prove that order is a permutation of the
    // keys in colors. For colors a and b, the order [a, a] passes the size and membership tests
    // and is caught by the repeat test.
    if (order.size() != colors.size()) {
      return Status::Error("order must list exactly the same values as colors");
    }
    // Holds views into the strings of `order`, which must not change while this set is in use.
    std::set<std::string_view> seen;
    for (const std::string& v : order) {
      if (!colors.count(v)) {
        return Status::Error(fmt::format("order references unknown value {}", Quote(v)));
      }
      if (!seen.insert(v).second) {
        return Status::Error(fmt::format("order lists value {} more than once", Quote(v)));
      }
    }
  }
  json::Object c;
  for (const auto& [value, color] : colors) c[value] = color;  // the writer sorts keys
  std::string out = "{";
  Member(&out, "colors", c);
  if (!order.empty()) {
    json::Array list;
    for (const std::string& v : order) list.emplace_back(v);
    Member(&out, "order", list);
  }
  return out + "}";
}

// `unit` arrives holding the format's default and is overwritten only when the configuration names
// one. `what` serves only to word the error.
template <size_t N>
Result<std::string> UnitConfig(const ConfigReader& r, std::string unit,
                               const std::array<std::string_view, N>& units,
                               std::string_view what) {
  OX_RETURN_IF_ERROR_WRAP(r.Text("unit", &unit), "invalid format_config");
  if (!In(units, unit)) return NotIn(what, unit);
  std::string out = "{";
  Member(&out, "unit", json::Value(unit));
  return out + "}";
}

Result<std::string> DateConfig(const ConfigReader& r) {
  std::string date_format = "iso", time_format = "24h";
  OX_RETURN_IF_ERROR_WRAP(r.Text("date_format", &date_format), "invalid format_config");
  OX_RETURN_IF_ERROR_WRAP(r.Text("time_format", &time_format), "invalid format_config");
  if (!In(kDateFormatNames, date_format)) return NotIn("date_format", date_format);
  if (!time_format.empty() && !In(kTimeFormatNames, time_format)) {
    return NotIn("time_format", time_format);
  }
  std::string out = "{";
  Member(&out, "date_format", json::Value(date_format));
  if (!time_format.empty()) Member(&out, "time_format", json::Value(time_format));
  return out + "}";
}

Result<std::string> NumberConfig(const ConfigReader& r) {
  std::string style = "plain", currency, temperature_unit;
  int64_t decimals = 2;
  bool thousands_separator = true;
  // Each read runs only if the ones before it succeeded, so `read` keeps the first error and a
  // single wrap covers all five.
  Status read = r.Text("style", &style);
  if (read.ok()) read = r.Int("decimals", &decimals);
  if (read.ok()) read = r.Text("currency", &currency);
  if (read.ok()) read = r.Text("temperature_unit", &temperature_unit);
  if (read.ok()) read = r.Bool("thousands_separator", &thousands_separator);
  OX_RETURN_IF_ERROR_WRAP(read, "invalid format_config");
  if (!In(kNumberStyles, style)) return NotIn("number style", style);
  // Both ends are allowed, so 0 and 6 pass while -1 and 7 are refused.
  if (decimals < 0 || decimals > 6) {
    return Status::Error(fmt::format("decimals out of range: {}", decimals));
  }
  if (style == "currency") {
    // The default is filled in only for this style, so a plain number does not gain a currency
    // key. {"style":"currency"} becomes
    // {"style":"currency","decimals":2,"currency":"EUR","thousands_separator":true}.
    if (currency.empty()) currency = "EUR";
    if (!In(kCurrencyCodes, currency)) return NotIn("currency", currency);
  }
  if (style == "temperature") {
    if (temperature_unit.empty()) temperature_unit = "celsius";
    if (!In(kTemperatureUnits, temperature_unit))
      return NotIn("temperature_unit", temperature_unit);
  }
  std::string out = "{";
  Member(&out, "style", json::Value(style));
  Member(&out, "decimals", json::Value(decimals));
  if (!currency.empty()) Member(&out, "currency", json::Value(currency));
  if (!temperature_unit.empty()) Member(&out, "temperature_unit", json::Value(temperature_unit));
  Member(&out, "thousands_separator", json::Value(thousands_separator));
  return out + "}";
}

}  // namespace

bool IsDisplayFormat(std::string_view name) { return In(kDisplayFormats, name); }

// A name that matches no branch is accepted. That is right for "plain", which fits every column,
// but it means the name itself must be checked beforehand, as CheckColumnFormat does.
Status CheckFormatFitsColumn(std::string_view format, std::optional<metastore::FieldKind> kind,
                             schema::UIType type) {
  auto refuse = [](std::string_view message) { return Status::Error(std::string(message)); };
  const bool text = type == schema::UIType::kText;
  if (format == "label" || format == "tags") {
    // Only label and tags take both text types; the other text formats take exactly one of them.
    if (!IsAnyText(type)) return refuse("label/tags formatting only applies to text columns");
  } else if (format == "color") {
    if (!text) return refuse("color formatting only applies to text columns");
  } else if (format == "email" || format == "phone" || format == "url") {
    if (!text) return refuse("email/phone/url formatting only applies to text columns");
  } else if (format == "markdown") {
    if (type != schema::UIType::kLongText) {
      return refuse("markdown formatting only applies to long_text columns");
    }
  } else if (format == "button") {
    // An empty `kind` compares unequal to kFormula, so a column whose kind is not known cannot
    // become a button.
    if (kind != metastore::FieldKind::kFormula || !text) {
      return refuse("button formatting only applies to text-typed formula columns");
    }
  } else if (format == "duration" || format == "data_size" || format == "number_format") {
    if (!schema::IsNumeric(type)) {
      return refuse(fmt::format("{} formatting only applies to number/decimal columns", format));
    }
  } else if (format == "date_format") {
    if (!IsDateOrTime(type)) {
      return refuse("date_format formatting only applies to date/datetime columns");
    }
  }
  return {};
}

Result<std::string> ValidateFormatConfig(std::string_view format, std::string_view raw) {
  // Returns before any parsing, so even malformed text yields "{}" for these formats.
  if (format == "plain" || format == "tags" || format == "color" || format == "markdown") {
    return std::string("{}");
  }
  // Must come before the dispatch below, whose last return takes any name still left to be
  // "number_format".
  if (!IsDisplayFormat(format)) {
    return Status::Error(fmt::format("unsupported display_format: {}", Quote(format)));
  }
  Result<ConfigReader> reader = ConfigReader::Open(raw);
  if (!reader.ok()) return reader.status().Wrap("invalid format_config");
  const ConfigReader& r = *reader;
  if (format == "url" || format == "email" || format == "phone") return LinkConfig(r);
  if (format == "button") return ButtonConfig(r);
  if (format == "label") return LabelConfig(r);
  // The second argument is the default unit and has to be in the table that follows it, or an
  // empty configuration would be refused.
  if (format == "duration") return UnitConfig(r, "s", kDurationUnits, "duration unit");
  if (format == "data_size") return UnitConfig(r, "MB", kDataSizeUnits, "data size unit");
  if (format == "date_format") return DateConfig(r);
  return NumberConfig(r);  // "number_format", the last known name
}

std::string DefaultNumberFormatConfig(schema::UIType ui_type) {
  switch (ui_type) {
    case schema::UIType::kNumber:
      // Written by hand in the key order NumberConfig produces, so a change of its keys or their
      // order must be repeated in both texts. The 0 has to be explicit because NumberConfig itself
      // defaults to 2 decimals.
      return R"({"style":"plain","decimals":0,"thousands_separator":true})";
    case schema::UIType::kDecimal:
      return R"({"style":"plain","decimals":2,"thousands_separator":true})";
    default:
      return {};
  }
}

Result<std::string> CheckColumnFormat(std::string_view format, std::string_view raw_config,
                                      std::optional<metastore::FieldKind> kind,
                                      schema::UIType ui_type) {
  // Tested before the fit, because CheckFormatFitsColumn lets unknown names through. It also means
  // an unknown name is answered here, not with ValidateFormatConfig's "unsupported
  // display_format".
  if (!IsDisplayFormat(format)) {
    return Status::Error("unknown display_format: " + Quote(format));
  }
  OX_RETURN_IF_ERROR(CheckFormatFitsColumn(format, kind, ui_type));
  Result<std::string> stored = ValidateFormatConfig(format, raw_config);
  // Builds a new error from the message alone, so the client-facing wording is all that is carried
  // over.
  if (!stored.ok()) return Status::Error(stored.status().message());
  return stored;
}

std::string FormatConfigJSON(std::string_view format, std::string_view stored) {
  if (stored.empty()) return "{}";
  if (Result<std::string> canonical = ValidateFormatConfig(format, stored); canonical.ok()) {
    return std::move(*canonical);
  }
  // Reached only when the text fails its format's check. For "duration", {"unit":"week"} is an
  // unknown unit but still an object, so it is shown as it reads; [1] or broken JSON becomes {}.
  Result<json::Value> v = json::Parse(stored);
  if (!v.ok() || !v->is_object()) return "{}";
  return json::Write(*v);
}

}  // namespace oxvane::tables
