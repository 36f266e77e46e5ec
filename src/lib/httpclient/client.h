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

// One exchange streamed both ways, for relaying: the request body is pulled
// from `read_body` as it is sent, the answer is handed on as it arrives.
// Redirects are not followed (the answer is relayed as it is).
struct StreamRequest {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Reads up to n bytes into buf; 0 at the end. Empty: no body.
  std::function<Result<size_t>(char* buf, size_t n)> read_body;
  int64_t content_length = -1;  // -1: unknown (sent chunked)
};

struct StreamLimits {
  // From the start until the answer's headers have arrived.
  std::chrono::milliseconds header_timeout{std::chrono::seconds(300)};
  // No byte moved in either direction for this long.
  std::chrono::milliseconds idle_timeout{std::chrono::seconds(120)};
  // The whole exchange, both bodies included.
  std::chrono::milliseconds total_timeout{std::chrono::minutes(30)};
};

struct StreamSink {
  // The answer's status and headers, once, before any body byte.
  std::function<void(int status, const Headers& headers)> on_head;
  // A piece of the answer's body; false stops the transfer (not an error).
  std::function<bool(std::string_view data)> on_data;
};

class Client {
 public:
  virtual ~Client() = default;
  // Any final status is a success here; errors are transport failures, named
  // like `POST "http://host/path": <cause>`.
  virtual Result<Response> Do(const Context& ctx, const Request& req) = 0;
  // OK once the answer was relayed (or the sink stopped it). An error after
  // on_head was called means the body broke off midway.
  virtual Status Stream(const Context& ctx, const StreamRequest& req, const StreamLimits& limits,
                        const StreamSink& sink) {
    (void)ctx, (void)req, (void)limits, (void)sink;
    return Status::Of(kErrInvalidRequest, "streaming is not supported by this client");
  }
};

std::shared_ptr<Client> NewCurlClient(Options options);

}  // namespace oxvane::httpclient
