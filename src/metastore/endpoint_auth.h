#pragma once

// Who may call a custom endpoint: anyone, or only a signed-in caller.

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace oxvane::metastore {

enum class EndpointAuth { kPublic, kAuthenticated };

inline constexpr std::array<std::string_view, 2> kEndpointAuthNames = {"public", "authenticated"};

inline std::string_view ToString(EndpointAuth auth) {
  return kEndpointAuthNames[static_cast<size_t>(auth)];
}

// The mode named exactly by `text` ("public", "authenticated"), or nullopt.
std::optional<EndpointAuth> ParseEndpointAuth(std::string_view text);

// The mode of a stored row's text: a text naming neither mode asks for a
// signed-in caller, so that a damaged row never opens an endpoint to anyone.
EndpointAuth StoredEndpointAuth(std::string_view text);

}  // namespace oxvane::metastore
