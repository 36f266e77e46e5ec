#pragma once

// A small blocking HTTP/1.1 client for tests over loopback: send raw bytes or a
// request, read one answer at a time (Content-Length, chunked or until close),
// keep the connection for the next request.

#include <chrono>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::testing {

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool chunked = false;

  // First value of header `name` (case-insensitive), or "".
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  HttpClient() = default;
  ~HttpClient();
  HttpClient(HttpClient&& other) noexcept;
  HttpClient& operator=(HttpClient&& other) noexcept;

  // Connects to 127.0.0.1:`port` (or `host`), from the local address
  // `source` when one is given (any of 127.0.0.0/8 on loopback).
  static Result<HttpClient> Connect(int port, std::string host = "127.0.0.1",
                                    std::string source = {});

  // Every read gives up after this long (default 5 s).
  void set_timeout(std::chrono::milliseconds t) { timeout_ = t; }

  Status SendRaw(std::string_view bytes);
  // Sends a request with Host, Content-Length (when a body is given) and the
  // extra header lines ("Name: value").
  Status Send(std::string_view method, std::string_view target, std::string_view body = {},
              const std::vector<std::string>& header_lines = {});
  // Reads one answer; `head` for the answer to a HEAD request (no body).
  Result<HttpResponse> ReadResponse(bool head = false);
  // Send + ReadResponse.
  Result<HttpResponse> Do(std::string_view method, std::string_view target,
                          std::string_view body = {},
                          const std::vector<std::string>& header_lines = {});
  // Raw bytes up to and including `marker` (waits for them).
  Result<std::string> ReadRawUntil(std::string_view marker);
  // Raw bytes up to the peer's close (or the timeout).
  Result<std::string> ReadUntilClose();
  // Whether the server closed the connection within `wait` (nothing left to read).
  bool WaitClosed(std::chrono::milliseconds wait);
  void Close();

 private:
  Result<std::string> ReadLine();
  Status ReadExactly(size_t n, std::string* out);
  Status Fill();

  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds timeout_{5000};
};

}  // namespace oxvane::testing
