#pragma once

// Connections to other Oxvane instances: the base-URL rules applied when one is
// saved, the name rule that keeps it safe to send in a header, and the status
// check that asks the remote instance who it is.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/httpclient/client.h"
#include "lib/json/record.h"
#include "webhook/target_rule.h"

namespace oxvane::remote {

// The base URL a connection stores: scheme, "://", host with its port as
// written, and the path without trailing "/"; "https://" is assumed when the
// text names no scheme. Errors: "url is required", "invalid url: ...", "url
// must use http or https", "url has no host", "url must not contain
// credentials -- put the API token into the token field".
Result<std::string> NormalizeURL(std::string_view text);

// Plain http:// to a host that is not local (exactly "localhost", a name
// ending in ".localhost", or a loopback literal).
bool InsecureNonLocal(std::string_view url);

// Whether two stored base URLs reach the same server: scheme, host (letters
// in either case) and port (the scheme's own when none is written) agree. A
// text that is no URL is on no server: false.
bool SameServer(std::string_view a, std::string_view b);

// A connection name travels in the X-Oxvane-Remote answer header, so control
// characters (CR and LF among them) are refused when it is saved.
Status ValidateName(std::string_view trimmed_name);
// The header form of a name: printable ASCII stays, "%" and every other byte
// (UTF-8 of non-ASCII letters, and control bytes of names stored before the
// rule) are percent-encoded, so the value can never split the header block.
std::string HeaderValue(std::string_view name);

// The error_code values of a failed status check that are no API error of this
// instance: the remote could not be asked, or answered as no instance does.
// The other values are catalogue codes (wire::kInvalidURL, kInvalidToken,
// kNotAdmin, kOutdatedRemote).
inline constexpr std::string_view kCheckUnreachable = "unreachable";
inline constexpr std::string_view kCheckUnexpectedStatus = "unexpected_status";
inline constexpr std::string_view kCheckNotOxvane = "not_oxvane";

// The outcome of a status check, in answer order.
struct RemoteStatus {
  bool ok = false;
  json::OmitEmpty<std::string> error_code;
  json::OmitEmpty<std::string> message;
  json::OmitEmpty<std::string> version;
  bool admin_enabled = false;
  bool versions_match = false;
};
BOOST_DESCRIBE_STRUCT(RemoteStatus, (),
                      (ok, error_code, message, version, admin_enabled, versions_match))

inline constexpr std::chrono::seconds kCheckTimeout{15};
inline constexpr size_t kCheckBodyBytes = 64 * 1024;

// GET <base_url>/api/v1/system with the token: "ok" only when the remote answers
// 200 with an object whose "version" is a string and whose "admin_enabled", if
// present, is a boolean. At most kCheckBodyBytes of the answer are read. Never
// fails: problems are reported inside the result.
RemoteStatus Check(const Context& ctx, httpclient::Client& client, std::string_view base_url,
                   std::string_view token, std::string_view local_version);

// The client that reaches remote instances: every dial passes `rule`
// (link-local always refused; private and loopback targets only while the
// rule's live setting allows them), no environment proxy, no redirects
// followed. Both the status check and the proxy stream through it.
std::shared_ptr<httpclient::Client> NewRemoteClient(const webhook::TargetRule& rule);

}  // namespace oxvane::remote
