#include "metastore/endpoint_auth.h"

#include <string>

#include <gtest/gtest.h>

namespace oxvane::metastore {
namespace {

// Requests name a mode exactly; a stored text naming neither reads as the
// mode that asks for sign-in.
TEST(EndpointAuthTest, NamesReadExactlyAndStoredTextFailsClosed) {
  using A = EndpointAuth;
  struct Case {
    std::string_view text;
    std::optional<EndpointAuth> want;
    EndpointAuth stored;
  };
  const Case cases[] = {
      {"public", A::kPublic, A::kPublic},
      {"authenticated", A::kAuthenticated, A::kAuthenticated},
      {"Public", std::nullopt, A::kAuthenticated},
      {"AUTHENTICATED", std::nullopt, A::kAuthenticated},
      {"public ", std::nullopt, A::kAuthenticated},
      {"anonymous", std::nullopt, A::kAuthenticated},
      {"", std::nullopt, A::kAuthenticated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.text));
    EXPECT_EQ(ParseEndpointAuth(c.text), c.want);
    EXPECT_EQ(StoredEndpointAuth(c.text), c.stored);
    if (c.want) {
      EXPECT_EQ(ToString(*c.want), c.text);
    }
  }
}

}  // namespace
}  // namespace oxvane::metastore
