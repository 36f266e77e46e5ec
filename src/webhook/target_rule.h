#pragma once

// Which network addresses a webhook may reach. Checked when a webhook is saved
// (ValidateTargetHost, every resolved address) and again for every connection a
// delivery opens (CheckDial, through the delivery client's dial check), so a
// name that later resolves elsewhere, or a redirect, cannot reach a refused
// address either.
//
// Link-local addresses (cloud metadata endpoints among them) are refused
// always; loopback, private, unspecified (0.0.0.0/8, ::), shared
// (100.64.0.0/10) and multicast addresses only while private targets are not
// allowed. IPv4-mapped IPv6 addresses count as the IPv4 address they carry.

#include <functional>
#include <optional>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/status.h"
#include "lib/httpclient/address.h"

namespace oxvane::webhook {

enum class AddressClass {
  kPublic,
  kLinkLocal,
  kLoopback,
  kPrivate,
  kUnspecified,
  kShared,
  kMulticast,
};

AddressClass Classify(const httpclient::IPAddress& a);
// "link-local", "loopback", "private", "unspecified", "shared", "multicast", "public".
std::string_view ToString(AddressClass c);

class TargetRule {
 public:
  // `private_allowed` is asked on every check (the live security setting);
  // empty: private targets are allowed. `resolve` empty: the system resolver.
  explicit TargetRule(std::function<bool()> private_allowed,
                      httpclient::Resolver resolve = httpclient::Resolver());

  // The class that refuses `a`, or nullopt when it may be reached.
  std::optional<AddressClass> Refusal(const httpclient::IPAddress& a) const;

  // The save-time check of a target host (no port, no brackets): every address
  // it resolves to must be allowed.
  Status ValidateTargetHost(const Context& ctx, std::string_view host) const;

  // The dial check for one resolved address of `host`.
  Status CheckDial(const httpclient::IPAddress& a, std::string_view host) const;

  const httpclient::Resolver& resolver() const { return resolve_; }

 private:
  std::function<bool()> private_allowed_;
  httpclient::Resolver resolve_;
};

}  // namespace oxvane::webhook

namespace oxvane::webhook {

// The host of a webhook target URL (without port and IPv6 brackets). Errors:
// "target_url is not a valid URL", "target_url must use http or https" (also
// for a bare absolute path).
Result<std::string> TargetURLHost(std::string_view url);

// TargetURLHost, then the rule's ValidateTargetHost on the host.
Status ValidateTargetURL(const Context& ctx, const TargetRule& rule, std::string_view url);

}  // namespace oxvane::webhook
