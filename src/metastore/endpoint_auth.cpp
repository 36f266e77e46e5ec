/*
 * Reads an endpoint's access mode from text, either strictly or with kAuthenticated standing in
 * for text that names no mode.
 */
#include "metastore/endpoint_auth.h"

#include "lib/base/enum_names.h"

namespace oxvane::metastore {

std::optional<EndpointAuth> ParseEndpointAuth(std::string_view text) {
  return EnumNamed<EndpointAuth>(kEndpointAuthNames, text);
}

EndpointAuth StoredEndpointAuth(std::string_view text) {
  return ParseEndpointAuth(text).value_or(EndpointAuth::kAuthenticated);
}

}  // namespace oxvane::metastore
