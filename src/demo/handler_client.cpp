/*
 * Answers client requests by calling an HTTP handler directly in the process, with no socket in
 * between. Each call splits the URL into host and target, builds the request a server would hand
 * over, lets the handler write into a recorder and copies the recording into the client's
 * response. An undecodable path is answered before the handler runs, and an exception becomes
 * either a 500 or a transport error.
 */
#include <exception>
#include <utility>

#include "demo/client.h"
#include "lib/base/log.h"
#include "lib/http/recorder.h"

namespace oxvane::demo {

namespace {

class HandlerTransport final : public httpclient::Client {
 public:
  explicit HandlerTransport(http::Handler handler) : handler_(std::move(handler)) {}

  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& in) override {
    httpclient::Response out;
    out.url = in.url;

    std::string_view url = in.url;
    std::string host;
    std::string_view target = "/";
    if (size_t scheme = url.find("://"); scheme != std::string_view::npos) {
      std::string_view rest = url.substr(scheme + 3);
      size_t end = rest.find_first_of("/?");
      host = std::string(rest.substr(0, end));
      if (end != std::string_view::npos) target = rest.substr(end);
    } else if (!url.empty() && url.front() == '/') {
      target = url;
    }

    http::Request req;
    req.method = in.method;
    // The target is never empty here, so front() has a character to read. A bare query gains its
    // slash: "?x=1" becomes "/?x=1".
    std::string origin_form =
        target.front() == '?' ? "/" + std::string(target) : std::string(target);
    req.target = origin_form;
    // Split before decoding, so that an escaped "%3F" stays part of the path instead of starting a
    // query.
    size_t q = origin_form.find('?');
    req.raw_path = origin_form.substr(0, q);
    if (q != std::string::npos) req.raw_query = origin_form.substr(q + 1);
    std::optional<std::string> path = http::PathUnescape(req.raw_path);
    if (!path) {
      // As the server answers a target it cannot decode.
      out.status = 400;
      out.body = "invalid request target";
      return out;
    }
    req.path = std::move(*path);
    for (const auto& [name, value] : in.headers) req.headers.Add(name, value);
    // Runs after the header copy, so a Host given by the caller wins over the one in the URL.
    if (!req.headers.Has("Host") && !host.empty()) req.headers.Set("Host", host);
    req.remote_addr = "127.0.0.1:0";
    // A child of the caller's context: its cancellation and deadline reach the
    // handler, and work the handler started ends with the request, as on a
    // connection. The request's own values start empty.
    req.ctx = ctx.WithCancel();
    req.SetBody(http::StringBody(in.body), static_cast<int64_t>(in.body.size()));

    http::ResponseRecorder rec;
    bool complete = true;
    std::string failure;
    try {
      handler_(req, rec);
    } catch (const std::exception& e) {
      complete = false;
      failure = e.what();
    } catch (...) {
      complete = false;
      failure = "unknown exception";
    }
    req.ctx.Cancel();
    if (!complete) {
      log::Printf("http: panic serving {}: {}", req.remote_addr, failure);
      // A non-zero status means the handler had begun its answer, so the caller gets an error
      // rather than a clean 500 that hides the partial output.
      if (rec.Status() != 0) {
        return Status::Of(httpclient::kErrTransport,
                          fmt::format("{} {}: answer broken off: {}", in.method, in.url, failure));
      }
      out.status = 500;
      out.body = "Internal Server Error";
      return out;
    }
    out.status = rec.code();
    for (const auto& field : rec.headers().fields()) out.headers.push_back(field);
    out.body = rec.body();
    return out;
  }

 private:
  // The one thing calls share; request and recorder are local to each call.
  http::Handler handler_;
};

}  // namespace

std::shared_ptr<httpclient::Client> HandlerClient(http::Handler handler) {
  return std::make_shared<HandlerTransport>(std::move(handler));
}

}  // namespace oxvane::demo
