#pragma once

// The ResponseWriter of one request on a server connection. Internal.
//
// The answer is buffered: when the handler returns without flushing and the
// body stayed small, it goes out in one write with a Content-Length. Flush(),
// or a body that grows past kMaxBuffered, sends the headers and streams the
// rest: with the Content-Length the handler set, else chunked (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0).

#include <string>

#include "lib/http/http.h"
#include "lib/http/socket.h"

namespace oxvane::http {

class ConnWriter final : public ResponseWriter {
 public:
  static constexpr size_t kMaxBuffered = 64 * 1024;

  // `version` is 10 or 11; `keep_alive` what the request allows.
  ConnWriter(Socket* socket, bool head, int version, bool keep_alive)
      : socket_(socket), head_(head), version_(version), keep_alive_(keep_alive) {
    // The security headers, the type and a few a handler sets, without
    // growing the list field by field.
    headers_.Reserve(12);
  }

  Headers& Header() override;
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  // Takes the text as the buffer when nothing is buffered yet.
  void WriteOwned(std::string data) override;
  void Flush() override;
  int Status() const override { return status_; }

  // Completes the answer after the handler returned.
  void Finish();
  // The connection must close after this answer (called before Finish).
  void CloseAfter() { keep_alive_ = false; }
  // Whether any byte of the answer went to the socket.
  bool committed() const { return committed_; }
  // Whether the connection may serve another request (valid after Finish).
  bool keep_alive() const { return keep_alive_ && !broken_; }
  bool broken() const { return broken_; }

 private:
  bool BodyAllowed() const;
  // Counts a body write; whether its bytes are to be kept.
  bool TakesBody(size_t n);
  // Sends what is buffered once it grew past kMaxBuffered.
  void SendWhenFull();
  void Commit();
  void SendChunk(bool last);
  void Send(std::string_view a, std::string_view b = {});
  void AppendHeaderBlock(std::string* out, std::optional<size_t> content_length, bool chunked);

  Socket* socket_;
  bool head_;
  int version_;
  bool keep_alive_;

  Headers headers_;
  // What Header() hands out once the status is fixed, so late changes do not
  // reach the wire (they would be lost in a streamed answer anyway).
  std::optional<Headers> late_headers_;
  int status_ = 0;
  std::string buf_;
  size_t body_bytes_ = 0;  // written by the handler, counted also when discarded
  bool committed_ = false;
  bool chunked_ = false;
  std::optional<size_t> declared_length_;  // streaming with the handler's length
  size_t sent_body_ = 0;
  bool broken_ = false;
  bool finished_ = false;
};

}  // namespace oxvane::http
