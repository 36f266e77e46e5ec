#include "webhook/target_rule.h"

#include <utility>

#include "lib/base/strings.h"

namespace oxvane::webhook {
namespace {

bool InV4(const httpclient::IPAddress& a, uint8_t b0, uint8_t b1, int prefix_bits) {
  uint32_t addr = (uint32_t{a.bytes[0]} << 24) | (uint32_t{a.bytes[1]} << 16) |
                  (uint32_t{a.bytes[2]} << 8) | a.bytes[3];
  uint32_t net = (uint32_t{b0} << 24) | (uint32_t{b1} << 16);
  uint32_t mask = prefix_bits == 0 ? 0 : ~uint32_t{0} << (32 - prefix_bits);
  return (addr & mask) == (net & mask);
}

bool AllZero(const httpclient::IPAddress& a, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i) {
    if (a.bytes[i] != 0) return false;
  }
  return true;
}

// "a loopback", "an unspecified".
std::string WithArticle(AddressClass c) {
  std::string_view name = ToString(c);
  bool vowel = !name.empty() && std::string_view("aeiou").find(name[0]) != std::string_view::npos;
  return std::string(vowel ? "an " : "a ") + std::string(name);
}

}  // namespace

AddressClass Classify(const httpclient::IPAddress& a) {
  if (a.v4) {
    if (InV4(a, 169, 254, 16)) return AddressClass::kLinkLocal;
    if (InV4(a, 127, 0, 8)) return AddressClass::kLoopback;
    if (InV4(a, 10, 0, 8) || InV4(a, 172, 16, 12) || InV4(a, 192, 168, 16)) {
      return AddressClass::kPrivate;
    }
    if (InV4(a, 0, 0, 8)) return AddressClass::kUnspecified;
    if (InV4(a, 100, 64, 10)) return AddressClass::kShared;
    if (InV4(a, 224, 0, 4)) return AddressClass::kMulticast;
    return AddressClass::kPublic;
  }
  const auto& b = a.bytes;
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return AddressClass::kLinkLocal;
  if (AllZero(a, 0, 15) && b[15] == 1) return AddressClass::kLoopback;
  if (AllZero(a, 0, 16)) return AddressClass::kUnspecified;
  if ((b[0] & 0xfe) == 0xfc) return AddressClass::kPrivate;
  if (b[0] == 0xff) return AddressClass::kMulticast;
  return AddressClass::kPublic;
}

std::string_view ToString(AddressClass c) {
  switch (c) {
    case AddressClass::kPublic:
      return "public";
    case AddressClass::kLinkLocal:
      return "link-local";
    case AddressClass::kLoopback:
      return "loopback";
    case AddressClass::kPrivate:
      return "private";
    case AddressClass::kUnspecified:
      return "unspecified";
    case AddressClass::kShared:
      return "shared";
    case AddressClass::kMulticast:
      return "multicast";
  }
  return "public";
}

TargetRule::TargetRule(std::function<bool()> private_allowed, httpclient::Resolver resolve)
    : private_allowed_(std::move(private_allowed)),
      resolve_(resolve ? std::move(resolve) : httpclient::Resolver(httpclient::SystemResolve)) {}

std::optional<AddressClass> TargetRule::Refusal(const httpclient::IPAddress& a) const {
  AddressClass c = Classify(a);
  if (c == AddressClass::kLinkLocal) return c;
  if (c == AddressClass::kPublic) return std::nullopt;
  if (!private_allowed_ || private_allowed_()) return std::nullopt;
  return c;
}

Status TargetRule::ValidateTargetHost(const Context& ctx, std::string_view host) const {
  Result<std::vector<httpclient::IPAddress>> addrs = resolve_(ctx, host);
  if (!addrs.ok()) {
    return addrs.status().Wrap(fmt::format("could not resolve target_url host {}", Quote(host)));
  }
  for (const httpclient::IPAddress& a : *addrs) {
    std::optional<AddressClass> refused = Refusal(a);
    if (!refused) continue;
    if (*refused == AddressClass::kLinkLocal) {
      return Errorf(
          "target_url host {} resolves to a link-local address ({}) -- webhooks may not target "
          "link-local addresses (this includes cloud metadata endpoints)",
          Quote(host), a.ToString());
    }
    return Errorf(
        "target_url host {} resolves to {} address ({}) -- webhooks may not target {} addresses "
        "while private targets are not allowed",
        Quote(host), WithArticle(*refused), a.ToString(), ToString(*refused));
  }
  return Status();
}

Status TargetRule::CheckDial(const httpclient::IPAddress& a, std::string_view host) const {
  std::optional<AddressClass> refused = Refusal(a);
  if (!refused) return Status();
  return Errorf("refusing to dial {} address {} (resolved from {})", ToString(*refused),
                a.ToString(), Quote(host));
}

}  // namespace oxvane::webhook

namespace oxvane::webhook {
namespace {

const char kNotURL[] = "target_url is not a valid URL";
const char kNotHTTP[] = "target_url must use http or https";

bool IsSchemeChar(char c, bool first) {
  bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  if (first) return alpha;
  return alpha || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

}  // namespace

Result<std::string> TargetURLHost(std::string_view url) {
  for (unsigned char c : url) {
    if (c <= 0x20 || c == 0x7f) return Status::Error(kNotURL);
  }
  if (url.starts_with("/")) return Status::Error(kNotHTTP);
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return Status::Error(kNotURL);
  for (size_t i = 0; i < colon; ++i) {
    if (!IsSchemeChar(url[i], i == 0)) return Status::Error(kNotURL);
  }
  std::string scheme = ToLower(url.substr(0, colon));
  if (scheme != "http" && scheme != "https") return Status::Error(kNotHTTP);
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return Status::Error(kNotURL);
  rest.remove_prefix(2);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  if (authority.starts_with("[")) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return Status::Error(kNotURL);
    host = authority.substr(1, close - 1);
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return Status::Error(kNotURL);
      port = after.substr(1);
    }
    if (!httpclient::ParseIP(host)) return Status::Error(kNotURL);
  } else if (size_t c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || !AllDigits(port) || port.size() > 5) return Status::Error(kNotURL);
  return std::string(host);
}

Status ValidateTargetURL(const Context& ctx, const TargetRule& rule, std::string_view url) {
  OX_ASSIGN_OR_RETURN(std::string host, TargetURLHost(url));
  return rule.ValidateTargetHost(ctx, host);
}

}  // namespace oxvane::webhook
