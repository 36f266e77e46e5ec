#pragma once

// An in-memory response writer: serves a request on a handler without a
// network (the demo seeder's in-process transport, and tests of handlers and
// middleware).

#include <optional>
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

}  // namespace oxvane::http
