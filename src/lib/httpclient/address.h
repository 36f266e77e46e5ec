#pragma once

// IP addresses as the outgoing client resolves and dials them. An IPv4-mapped
// IPv6 address (::ffff:a.b.c.d) is held as the IPv4 address it carries, so
// every rule about IPv4 ranges sees it as such.

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace oxvane::httpclient {

struct IPAddress {
  bool v4 = true;
  // IPv4 in the first four bytes; IPv6 in all sixteen.
  std::array<uint8_t, 16> bytes{};

  // Dotted quad, or the RFC 5952 text of an IPv6 address (no brackets).
  std::string ToString() const;
  bool operator==(const IPAddress&) const = default;
};

// A literal address ("127.0.0.1", "::1", "::ffff:10.0.0.1"); nullopt for
// anything else (host names, addresses with brackets or zones).
std::optional<IPAddress> ParseIP(std::string_view text);
// The address of an AF_INET or AF_INET6 socket address; nullopt for others.
std::optional<IPAddress> FromSockaddr(const sockaddr* sa);

// Resolves a host name to its IPv4 and IPv6 addresses, in resolver order,
// without repeats. A literal resolves to itself without a lookup.
using Resolver = std::function<Result<std::vector<IPAddress>>(const Context&, std::string_view)>;

// The system resolver (getaddrinfo). Errors: "lookup <host>: <reason>".
Result<std::vector<IPAddress>> SystemResolve(const Context& ctx, std::string_view host);

}  // namespace oxvane::httpclient
