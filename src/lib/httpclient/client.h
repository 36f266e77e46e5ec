#pragma once

// The one outgoing HTTP client. Every caller that reaches another host
// (webhook deliveries, documents, plug-in hosts, the remote proxy) goes through
// `Client`, so tests can put a failing or recording one in its place.
//
// The libcurl implementation resolves each host itself, asks a dial check about
// every resolved address, and pins the connection to the addresses it allowed;
// redirects are followed hop by hop under the same check, so neither a name
// that resolves differently nor a redirect can reach a refused address.
// Environment proxy settings are never used.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/httpclient/address.h"

namespace oxvane::httpclient {

// The request cannot be sent as given (a URL the client cannot use): sending it
// again cannot succeed.
inline const ErrorKind kErrInvalidRequest{"invalid request"};
// The exchange failed on the way (name resolution, dial, timeout, I/O).
inline const ErrorKind kErrTransport{"transport failure"};

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Request {
  std::string method = "GET";
  std::string url;  // absolute http or https URL
  Headers headers;
  std::string body;
};

struct Response {
  int status = 0;
  Headers headers;   // of the final answer, in arrival order
  std::string body;  // empty unless Options::max_body_bytes allows reading it
  std::string url;   // the final URL after redirects
};

// Whether one resolved address of `host` may be dialled: OK, or the refusal,
// whose text becomes the request's error when no address is left.
using DialCheck = std::function<Status(const IPAddress& address, std::string_view host)>;

struct Options {
  // Per connection attempt (name resolution excluded).
  std::chrono::milliseconds dial_timeout{5000};
  // The whole exchange, redirects and reading the answer included.
  std::chrono::milliseconds total_timeout{10000};
  int max_redirects = 10;
  // 0: the answer's body is not read (the transfer ends after its headers).
  // Otherwise a longer body fails the request.
  size_t max_body_bytes = 0;
  Resolver resolve;  // empty: SystemResolve
  DialCheck check;   // empty: every address may be dialled
};

class Client {
 public:
  virtual ~Client() = default;
  // Any final status is a success here; errors are transport failures, named
  // like `POST "http://host/path": <cause>`.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
};

std::shared_ptr<Client> NewCurlClient(Options options);

}  // namespace oxvane::httpclient
