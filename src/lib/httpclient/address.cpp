#include "lib/httpclient/address.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace oxvane::httpclient {
namespace {

constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

IPAddress FromV6Bytes(const uint8_t* b) {
  IPAddress a;
  if (std::equal(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b)) {
    std::memcpy(a.bytes.data(), b + 12, 4);
    return a;
  }
  a.v4 = false;
  std::memcpy(a.bytes.data(), b, 16);
  return a;
}

IPAddress FromV4Bytes(const void* b) {
  IPAddress a;
  std::memcpy(a.bytes.data(), b, 4);
  return a;
}

}  // namespace

std::string IPAddress::ToString() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v4 ? AF_INET : AF_INET6, bytes.data(), buf, sizeof buf);
  return buf;
}

std::optional<IPAddress> ParseIP(std::string_view text) {
  std::string s(text);
  uint8_t buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return FromV4Bytes(buf);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return FromV6Bytes(buf);
  return std::nullopt;
}

std::optional<IPAddress> FromSockaddr(const sockaddr* sa) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET) {
    return FromV4Bytes(&reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  }
  if (sa->sa_family == AF_INET6) {
    return FromV6Bytes(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr.s6_addr);
  }
  return std::nullopt;
}

Result<std::vector<IPAddress>> SystemResolve(const Context& ctx, std::string_view host) {
  if (std::optional<IPAddress> lit = ParseIP(host)) return std::vector<IPAddress>{*lit};
  OX_RETURN_IF_ERROR(ctx.Err());
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  std::string name(host);
  // getaddrinfo cannot be interrupted; the context is checked around it.
  int rc = getaddrinfo(name.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Errorf("lookup {}: {}", host, gai_strerror(rc));
  std::vector<IPAddress> out;
  for (addrinfo* p = res; p != nullptr; p = p->ai_next) {
    std::optional<IPAddress> a = FromSockaddr(p->ai_addr);
    if (a && std::find(out.begin(), out.end(), *a) == out.end()) out.push_back(*a);
  }
  freeaddrinfo(res);
  OX_RETURN_IF_ERROR(ctx.Err());
  return out;
}

}  // namespace oxvane::httpclient
