#pragma once

// Helpers for unit tests of handlers and middleware: an in-memory response
// writer and requests filled the way the server fills them.

#include <string>
#include <string_view>

#include "lib/http/http.h"

namespace oxvane::http {

// Records an answer. Like the server, it fixes the headers at the first
// WriteHeader/Write: later changes through Header() do not show in headers().
class ResponseRecorder : public ResponseWriter {
 public:
  Headers& Header() override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  void Flush() override;
  int Status() const override { return status_; }

  // The status as a client would see it: 200 when the handler set none.
  int code() const { return status_ == 0 ? 200 : status_; }
  // The headers as sent (or as set so far, before anything was sent).
  const Headers& headers() const { return headers_; }
  const std::string& body() const { return body_; }
  bool flushed() const { return flushed_; }

 private:
  Headers headers_;
  std::optional<Headers> late_headers_;
  int status_ = 0;
  std::string body_;
  bool flushed_ = false;
};

// A request for `target` (origin-form, e.g. "/api/v1/x?y=1") with raw_path,
// path, raw_query, headers, a Host of "example.com" unless `headers` has one,
// remote_addr "192.0.2.1:1234", a cancellable ctx and `body` with its length.
Request MakeRequest(std::string_view method, std::string_view target, std::string body = {},
                    Headers headers = {});

}  // namespace oxvane::http
