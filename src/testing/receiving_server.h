#pragma once

// A loopback HTTP server that records every request it receives and answers
// each with the next status of a script (200 once the script is used up, or a
// handler of the test's own). For tests of code that sends HTTP requests.
// Header-only: a test binary that includes it links lib_http itself.

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/http/http.h"
#include "lib/http/server.h"

namespace oxvane::testing {

struct ReceivedRequest {
  std::string method;
  std::string target;
  std::string body;
  http::Headers headers;
  std::chrono::steady_clock::time_point at;
};

class ReceivingServer {
 public:
  // Answers with the status and extra headers a test chose for a request.
  using Responder = std::function<void(const ReceivedRequest&, http::ResponseWriter&)>;

  ReceivingServer()
      : server_([this](http::Request& req, http::ResponseWriter& w) { Serve(req, w); }) {
    Status st = server_.Listen("127.0.0.1", 0);
    if (!st.ok()) throw std::runtime_error(st.message());
    thread_ = std::thread([this] { (void)server_.Serve(); });
  }
  ~ReceivingServer() {
    server_.Shutdown();
    thread_.join();
  }

  int port() const { return server_.port(); }
  std::string URL(std::string_view path = "/hook") const {
    return "http://127.0.0.1:" + std::to_string(port()) + std::string(path);
  }

  // The statuses of the next answers, in order.
  void Script(std::vector<int> statuses) {
    std::lock_guard lock(mu_);
    statuses_.assign(statuses.begin(), statuses.end());
  }
  void Respond(Responder r) {
    std::lock_guard lock(mu_);
    responder_ = std::move(r);
  }

  std::vector<ReceivedRequest> Requests() const {
    std::lock_guard lock(mu_);
    return received_;
  }
  // Waits until at least `n` requests arrived; false on timeout.
  bool WaitFor(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return received_.size() >= n; });
  }

 private:
  void Serve(http::Request& req, http::ResponseWriter& w) {
    ReceivedRequest r{req.method, req.target, {}, req.headers, std::chrono::steady_clock::now()};
    Result<std::string> body = req.ReadBody(16 << 20);
    if (body.ok()) r.body = std::move(body).value();
    Responder responder;
    int status = 200;
    {
      std::lock_guard lock(mu_);
      responder = responder_;
      if (!statuses_.empty()) {
        status = statuses_.front();
        statuses_.pop_front();
      }
      received_.push_back(r);
    }
    cv_.notify_all();
    if (responder) return responder(r, w);
    w.WriteHeader(status);
    if (status != 204 && status != 304) w.Write("ignored answer body");
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::deque<int> statuses_;               // guarded by mu_
  Responder responder_;                    // guarded by mu_
  std::vector<ReceivedRequest> received_;  // guarded by mu_
  http::Server server_;                    // its own synchronisation
  std::thread thread_;                     // started and joined by the owning thread
};

}  // namespace oxvane::testing
