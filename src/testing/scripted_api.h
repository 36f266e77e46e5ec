#pragma once

// Test support: an API handler that answers from a table of replies and
// keeps every request, for driving seeder steps without a server.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "lib/http/http.h"

namespace oxvane::demo {

struct Request {
  std::string method, target, body;
};

struct Reply {
  int status = 200;
  std::string body;
};

// Answers "METHOD target" (the target below "/api/v1") from `replies`
// (unlisted: 404) and keeps every request in `seen`.
class ScriptedApi {
 public:
  std::map<std::string, Reply> replies;
  std::vector<Request> seen;

  http::Handler Handler() {
    return [this](http::Request& req, http::ResponseWriter& w) {
      Result<std::string> body = req.ReadBody(1 << 20);
      const std::string target = req.target.substr(std::string_view("/api/v1").size());
      seen.push_back({req.method, target, body.ok() ? *body : ""});
      auto it = replies.find(req.method + " " + target);
      const Reply r =
          it != replies.end() ? it->second : Reply{404, R"({"error":{"code":"not_found"}})"};
      w.Header().Set("Content-Type", "application/json");
      w.WriteHeader(r.status);
      w.Write(r.body);
    };
  }

  // "METHOD target" of every request but the reads, in order.
  std::vector<std::string> Writes() const {
    std::vector<std::string> out;
    for (const Request& r : seen) {
      if (r.method != "GET") out.push_back(r.method + " " + r.target);
    }
    return out;
  }
};

}  // namespace oxvane::demo
