#include "lib/http/testing.h"

namespace oxvane::http {

Request MakeRequest(std::string_view method, std::string_view target, std::string body,
                    Headers headers) {
  Request req;
  req.method = std::string(method);
  req.target = std::string(target);
  size_t q = target.find('?');
  req.raw_path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) req.raw_query = std::string(target.substr(q + 1));
  req.path = PathUnescape(req.raw_path).value_or(req.raw_path);
  if (!headers.Has("Host")) headers.Add("Host", "example.com");
  req.headers = std::move(headers);
  req.remote_addr = "192.0.2.1:1234";
  req.ctx = Context::Background().WithCancel();
  int64_t length = static_cast<int64_t>(body.size());
  req.SetBody(StringBody(std::move(body)), length);
  return req;
}

}  // namespace oxvane::http
