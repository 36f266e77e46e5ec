#pragma once

// Records: structs described with BOOST_DESCRIBE_STRUCT, written as JSON
// objects whose keys are the member names in the order the struct declares them
// (the members of described bases first). The struct states the order once;
// nothing else repeats it.
//
//   struct UserAnswer {
//     std::string id;
//     std::string email;
//     std::string role;
//     std::string created_at;
//   };
//   BOOST_DESCRIBE_STRUCT(UserAnswer, (), (id, email, role, created_at))
//
//   json::Write(UserAnswer{...})  // {"id":...,"email":...,"role":...,"created_at":...}
//
// Member types and how they are written:
//   bool, integers, floating point   as the one writer prints them
//   std::string, std::string_view    escaped text
//   enums                            the text of `ToString(e)`, found by ADL
//   std::optional<T>                 null when empty (a missing value)
//   std::vector<T>                   an array ([] when empty)
//   std::map<std::string, T>         an object in ascending byte order of keys
//   json::Value                      as json::Write writes it (maps sorted)
//   another described struct         a nested object in its declared order
//   json::OmitEmpty<T>               left out when empty, else as T
//
// Text and numbers go through the same escaping and number rules as
// json::Write, so both forms of an answer read the same way.

#include <concepts>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>
#include <boost/mp11/algorithm.hpp>

#include "lib/json/json.h"

namespace oxvane::json {

// A member that is left out of its object while it is empty: an empty text,
// list or map, an empty optional, zero or false.
template <typename T>
struct OmitEmpty {
  T value{};

  OmitEmpty() = default;
  OmitEmpty(T v) : value(std::move(v)) {}  // NOLINT: implicit by design
  OmitEmpty& operator=(T v) {
    value = std::move(v);
    return *this;
  }
};

// A struct described with BOOST_DESCRIBE_STRUCT.
template <typename T>
concept Record = boost::describe::has_describe_members<T>::value && std::is_class_v<T>;

namespace record_internal {

template <typename T>
struct IsOptional : std::false_type {};
template <typename T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <typename T>
struct IsVector : std::false_type {};
template <typename T, typename A>
struct IsVector<std::vector<T, A>> : std::true_type {};
template <typename T>
struct IsTextMap : std::false_type {};
template <typename T, typename C, typename A>
struct IsTextMap<std::map<std::string, T, C, A>> : std::true_type {};
template <typename T>
struct IsOmitEmpty : std::false_type {};
template <typename T>
struct IsOmitEmpty<OmitEmpty<T>> : std::true_type {};

template <typename T>
void Append(std::string* out, const T& v);

template <typename T>
bool IsEmpty(const T& v) {
  if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, Value>) {
    return v.is_null();
  } else {
    return v.empty();
  }
}

// Writes the members of `v` (bases first), each preceded by a comma unless it
// is the first one written.
template <typename T>
void AppendMembers(std::string* out, const T& v, bool* first) {
  using Bases = boost::describe::describe_bases<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Bases>([&](auto base) {
    using B = typename decltype(base)::type;
    AppendMembers<B>(out, static_cast<const B&>(v), first);
  });
  using Members = boost::describe::describe_members<T, boost::describe::mod_public>;
  boost::mp11::mp_for_each<Members>([&](auto member) {
    const auto& field = v.*member.pointer;
    using F = std::remove_cvref_t<decltype(field)>;
    if constexpr (IsOmitEmpty<F>::value) {
      if (IsEmpty(field.value)) return;
    }
    if (!*first) out->push_back(',');
    *first = false;
    AppendString(out, member.name);
    out->push_back(':');
    if constexpr (IsOmitEmpty<F>::value) {
      Append(out, field.value);
    } else {
      Append(out, field);
    }
  });
}

template <typename T>
void Append(std::string* out, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    out->append(v ? "true" : "false");
  } else if constexpr (std::is_integral_v<T>) {
    out->append(std::to_string(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    AppendDouble(out, static_cast<double>(v));
  } else if constexpr (std::is_convertible_v<const T&, std::string_view>) {
    AppendString(out, std::string_view(v));
  } else if constexpr (std::is_enum_v<T>) {
    AppendString(out, std::string_view(ToString(v)));
  } else if constexpr (std::is_same_v<T, Value>) {
    WriteTo(out, v);
  } else if constexpr (IsOptional<T>::value) {
    if (v.has_value()) {
      Append(out, *v);
    } else {
      out->append("null");
    }
  } else if constexpr (IsVector<T>::value) {
    out->push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out->push_back(',');
      first = false;
      Append(out, e);
    }
    out->push_back(']');
  } else if constexpr (IsTextMap<T>::value) {
    out->push_back('{');
    bool first = true;
    for (const auto& [key, value] : v) {
      if (!first) out->push_back(',');
      first = false;
      AppendString(out, key);
      out->push_back(':');
      Append(out, value);
    }
    out->push_back('}');
  } else if constexpr (Record<T>) {
    out->push_back('{');
    bool first = true;
    AppendMembers(out, v, &first);
    out->push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "json: this member type has no JSON form");
  }
}

}  // namespace record_internal

// The canonical text of a record (no trailing line feed).
template <Record T>
void WriteTo(std::string* out, const T& v) {
  record_internal::Append(out, v);
}

template <Record T>
std::string Write(const T& v) {
  std::string out;
  WriteTo(&out, v);
  return out;
}

}  // namespace oxvane::json
