#pragma once

// A value of a closed vocabulary as a stored row holds it: parsed once where
// the row is read and switched over as its enum everywhere else. A stored text
// that names no value (written by hand, or by a later version) is kept as it
// was read, so it is shown and written back unchanged, and it equals no value.

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "lib/base/enum_names.h"

namespace oxvane {

// `kNames` is the vocabulary's name table (values 0, 1, ... in its order, as
// EnumNamed reads it).
template <typename Enum, const auto& kNames>
class StoredEnum {
 public:
  // No value and an empty text: what an unset field reads as.
  StoredEnum() = default;
  // Implicit, so a known value goes wherever the stored form is expected.
  StoredEnum(Enum value) : value_(value) {}  // NOLINT(google-explicit-constructor)

  // The value `text` names exactly (letter case counts), else `text` kept.
  static StoredEnum FromText(std::string_view text) {
    StoredEnum out;
    out.value_ = EnumNamed<Enum>(kNames, text);
    if (!out.value_) out.other_ = std::string(text);
    return out;
  }

  // nullopt for a text that names no value.
  const std::optional<Enum>& value() const { return value_; }
  // The text to store and show: the value's name, else the text read.
  std::string_view text() const {
    return value_ ? kNames[static_cast<size_t>(*value_)] : std::string_view(other_);
  }

  bool operator==(const StoredEnum&) const = default;
  bool operator==(Enum value) const { return value_ == value; }

 private:
  std::optional<Enum> value_;
  std::string other_;  // only without a value
};

}  // namespace oxvane
