#include "lib/http/server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "testing/http_client.h"

namespace oxvane::http {
namespace {

using ::oxvane::testing::HttpClient;
using ::oxvane::testing::HttpResponse;
using ::testing::HasSubstr;

// A server on a free loopback port, serving on its own thread for one test.
class TestServer {
 public:
  explicit TestServer(Handler handler, ServerOptions options = {})
      : server_(std::move(handler), options) {
    Status s = server_.Listen("127.0.0.1", 0);
    EXPECT_TRUE(s.ok()) << s.message();
    thread_ = std::thread([this] { serve_status_ = server_.Serve(); });
  }
  ~TestServer() {
    server_.Shutdown();
    thread_.join();
    EXPECT_TRUE(serve_status_.Is(kErrServerClosed)) << serve_status_.message();
  }
  int port() const { return server_.port(); }
  HttpClient Connect() {
    auto c = HttpClient::Connect(port());
    EXPECT_TRUE(c.ok()) << c.status().message();
    return std::move(*c);
  }
  // A connection from the loopback address `source` (127.0.0.2, ...).
  HttpClient ConnectFrom(const std::string& source) {
    auto c = HttpClient::Connect(port(), "127.0.0.1", source);
    EXPECT_TRUE(c.ok()) << c.status().message();
    return std::move(*c);
  }

 private:
  Server server_;
  std::thread thread_;
  Status serve_status_;
};

// At most `server` connections, `per_address` of them from one address; a
// connection stalled in its headers stays for `header_limit`.
ServerOptions Capped(size_t server, size_t per_address, std::chrono::milliseconds header_limit) {
  ServerOptions opts;
  opts.max_connections = server;
  opts.max_connections_per_address = per_address;
  opts.read_header_timeout = header_limit;
  return opts;
}

HttpResponse MustDo(HttpClient& c, std::string_view method, std::string_view target,
                    std::string_view body = {}, const std::vector<std::string>& headers = {}) {
  auto r = c.Do(method, target, body, headers);
  EXPECT_TRUE(r.ok()) << r.status().message();
  return r.ok() ? *r : HttpResponse{};
}

// Echoes the request: method, paths, query and the body it read.
void Echo(Request& req, ResponseWriter& w) {
  auto body = req.ReadBody(1 << 20);
  w.Header().Set("Content-Type", "text/plain");
  w.Header().Set("X-Remote", req.remote_addr);
  w.WriteHeader(200);
  w.Write(req.method + " " + req.raw_path + " " + req.path + " ?" + req.raw_query +
          " q=" + req.Query("q") + " len=" + std::to_string(req.content_length()) +
          " body=" + (body.ok() ? *body : "ERR " + body.status().message()));
}

TEST(ServerTest, KeepAliveServesSeveralRequestsOnOneConnection) {
  TestServer srv(Echo);
  HttpClient c = srv.Connect();
  for (int i = 0; i < 3; ++i) {
    HttpResponse r = MustDo(c, "GET", "/a%2Fb/c?q=x%20y&z=1");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "GET /a%2Fb/c /a/b/c ?q=x%20y&z=1 q=x y len=0 body=");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_EQ(r.Header("Content-Type"), "text/plain");
    EXPECT_THAT(r.Header("X-Remote"), HasSubstr("127.0.0.1:"));
    EXPECT_FALSE(r.Header("Date").empty());
    EXPECT_FALSE(r.HasHeader("Connection"));
  }
  HttpResponse r = MustDo(c, "POST", "/p", "hello");
  EXPECT_EQ(r.body, "POST /p /p ? q= len=5 body=hello");
}

TEST(ServerTest, PipelinedRequestsAreAnsweredInOrder) {
  TestServer srv(Echo);
  HttpClient c = srv.Connect();
  ASSERT_TRUE(c.SendRaw("POST /1 HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc"
                        "GET /2 HTTP/1.1\r\nHost: x\r\n\r\n")
                  .ok());
  auto r1 = c.ReadResponse();
  auto r2 = c.ReadResponse();
  ASSERT_TRUE(r1.ok() && r2.ok());
  EXPECT_THAT(r1->body, HasSubstr("POST /1 /1 ? q= len=3 body=abc"));
  EXPECT_THAT(r2->body, HasSubstr("GET /2"));
}

TEST(ServerTest, ConnectionCloseIsHonoured) {
  TestServer srv(Echo);
  {
    HttpClient c = srv.Connect();
    HttpResponse r = MustDo(c, "GET", "/", {}, {"Connection: close"});
    EXPECT_EQ(r.Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2)));
  }
  {
    // HTTP/1.0 closes unless asked to keep the connection.
    HttpClient c = srv.Connect();
    ASSERT_TRUE(c.SendRaw("GET /old HTTP/1.0\r\n\r\n").ok());
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->status, 200);
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2)));
  }
  {
    HttpClient c = srv.Connect();
    ASSERT_TRUE(c.SendRaw("GET /old HTTP/1.0\r\nConnection: keep-alive\r\n\r\n").ok());
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r->Header("Connection"), "keep-alive");
    EXPECT_EQ(MustDo(c, "GET", "/again").status, 200);
  }
}

TEST(ServerTest, HandlerAskingToCloseClosesAfterTheAnswer) {
  TestServer srv([](Request&, ResponseWriter& w) {
    w.Header().Set("Connection", "close");
    w.Write("bye");
  });
  HttpClient c = srv.Connect();
  HttpResponse r = MustDo(c, "GET", "/");
  EXPECT_EQ(r.body, "bye");
  EXPECT_EQ(r.Header("Connection"), "close");
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2)));
}

TEST(ServerTest, ChunkedRequestBody) {
  TestServer srv(Echo);
  HttpClient c = srv.Connect();
  ASSERT_TRUE(c.SendRaw("POST /c HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                        "5\r\nhello\r\n1;ext=1\r\n \r\n5\r\nworld\r\n0\r\nTrailer: v\r\n\r\n")
                  .ok());
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->body, "POST /c /c ? q= len=-1 body=hello world");
  EXPECT_EQ(MustDo(c, "GET", "/next").status, 200);  // still in step after the trailer
}

TEST(ServerTest, BodyLimitFailsReadsPastItWithOrWithoutLength) {
  TestServer srv([](Request& req, ResponseWriter& w) {
    req.LimitBody(10);
    auto body = req.ReadBody(1 << 20);
    if (!body.ok()) {
      w.WriteHeader(body.status().Is(kErrBodyTooLarge) ? 413 : 500);
      w.Write(body.status().message());
      return;
    }
    w.Write(*body);
  });
  HttpClient c = srv.Connect();
  EXPECT_EQ(MustDo(c, "POST", "/", "0123456789").body, "0123456789");
  HttpResponse big = MustDo(c, "POST", "/", "0123456789X");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.body, kErrBodyTooLarge.text());

  HttpClient c2 = srv.Connect();
  ASSERT_TRUE(c2.SendRaw("POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
                         "6\r\n012345\r\n6\r\n6789AB\r\n0\r\n\r\n")
                  .ok());
  auto r = c2.ReadResponse();
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 413);
}

TEST(ServerTest, LargeUnreadBodyClosesTheConnectionAfterTheAnswer) {
  TestServer srv([](Request&, ResponseWriter& w) { w.Write("ignored body"); });
  HttpClient c = srv.Connect();
  std::string small(1000, 'x');
  EXPECT_EQ(MustDo(c, "POST", "/", small).body, "ignored body");
  EXPECT_EQ(MustDo(c, "GET", "/").status, 200);  // a small rest is drained

  std::string big(2 << 20, 'x');
  HttpResponse r = MustDo(c, "POST", "/", big);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Connection"), "close");
}

TEST(ServerTest, OversizedHeadersGet431AndClose) {
  struct Case {
    size_t max_header_bytes;
    std::string line;
  };
  for (const Case& tc : std::vector<Case>{
           {4096, "X-Big: " + std::string(8000, 'a')},
           // Within the header limit, but one value (or name) longer than the
           // parser can hold.
           {1 << 20, "X-Big: " + std::string(70000, 'a')},
           {1 << 20, std::string(70000, 'n') + ": v"},
       }) {
    ServerOptions opts;
    opts.max_header_bytes = tc.max_header_bytes;
    TestServer srv(Echo, opts);
    HttpClient c = srv.Connect();
    auto r = c.Do("GET", "/", {}, {tc.line});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 431) << tc.line.size();
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2)));
  }
  // Just under the limit passes.
  ServerOptions opts;
  opts.max_header_bytes = 4096;
  TestServer srv(Echo, opts);
  HttpClient c2 = srv.Connect();
  EXPECT_EQ(MustDo(c2, "GET", "/", {}, {"X-Big: " + std::string(3900, 'a')}).status, 200);
}

TEST(ServerTest, MalformedRequestsGet400AndClose) {
  TestServer srv(Echo);
  for (std::string raw : std::vector<std::string>{
           "GARBAGE\r\n\r\n",
           "GET\r\n\r\n",
           "GET / HTTP/1.1 extra\r\nHost: x\r\n\r\n",
           "GET / HTTP/1.1\r\n\r\n",                        // no Host
           "GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n",  // two Hosts
           "GET /%zz HTTP/1.1\r\nHost: x\r\n\r\n",          // bad escape
           "GET nope HTTP/1.1\r\nHost: x\r\n\r\n",
           "GET / HTTP/1.1\r\nHost: x\r\nBad Header: v\r\n\r\n",
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabc",
           "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n",
           "GET / HTTP/2.0\r\nHost: x\r\n\r\n",
           std::string("GET /\0 HTTP/1.1\r\nHost: x\r\n\r\n", 27),
           // Unknown body framing is refused, never guessed.
           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\nGET /smuggled "
           "HTTP/1.1\r\n",
           "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 3\r\n\r\n"
           "3\r\nabc\r\n0\r\n\r\n",
       }) {
    HttpClient c = srv.Connect();
    ASSERT_TRUE(c.SendRaw(raw).ok());
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok()) << Quote(raw) << ": " << r.status().message();
    EXPECT_EQ(r->status, raw.find("gzip") != std::string::npos ? 501 : 400) << Quote(raw);
    EXPECT_EQ(r->Header("Connection"), "close");
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2))) << Quote(raw);
  }
}

TEST(ServerTest, StalledHeadersDoNotBlockOthersAndAreCutOff) {
  ServerOptions opts;
  opts.read_header_timeout = std::chrono::milliseconds(300);
  TestServer srv(Echo, opts);
  HttpClient slow = srv.Connect();
  ASSERT_TRUE(slow.SendRaw("GET / HTTP/1.1\r\nHost: x\r\nX-Part").ok());

  HttpClient fast = srv.Connect();
  EXPECT_EQ(MustDo(fast, "GET", "/fast").status, 200);

  // Dribbling more bytes does not extend the deadline.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    (void)slow.SendRaw("a");
  }
  EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(3)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Reads the body and answers 400 with the read error, as a JSON handler does.
void ReadOrFail(Request& req, ResponseWriter& w) {
  auto body = req.ReadBody(1 << 20);
  w.WriteHeader(body.ok() ? 200 : 400);
  w.Write(body.ok() ? *body : body.status().message());
}

TEST(ServerTest, StalledBodiesEndByDeadlineWhileOthersAreServed) {
  ServerOptions opts;
  opts.body_read_timeout = std::chrono::milliseconds(300);
  opts.body_timeout = std::chrono::milliseconds(900);
  TestServer srv(ReadOrFail, opts);
  struct Case {
    std::string name;
    std::string head;
    std::string dribble;  // sent one byte every 100 ms
  };
  for (const Case& tc : std::vector<Case>{
           {"short body", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n123456789", ""},
           {"expect and silence",
            "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n", ""},
           {"chunked and silence",
            "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nab", ""},
           // Each byte comes in time, but the whole body does not.
           {"dribble", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n",
            std::string(30, 'd')},
       }) {
    SCOPED_TRACE(tc.name);
    auto start = std::chrono::steady_clock::now();
    HttpClient slow = srv.Connect();
    ASSERT_TRUE(slow.SendRaw(tc.head).ok());
    // The server goes on serving others meanwhile.
    HttpClient other = srv.Connect();
    EXPECT_EQ(MustDo(other, "POST", "/", "fine").body, "fine");
    for (char ch : tc.dribble) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!slow.SendRaw(std::string(1, ch)).ok()) break;
    }
    auto raw = slow.ReadRawUntil("i/o timeout");
    ASSERT_TRUE(raw.ok()) << raw.status().message();
    EXPECT_THAT(*raw, HasSubstr("HTTP/1.1 400"));
    EXPECT_TRUE(slow.WaitClosed(std::chrono::seconds(3)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
  }
}

// A body that keeps arriving, a byte well within each read's time-out, must
// still come at the minimum rate; one that does is read whole.
TEST(ServerTest, ABodyMustKeepTheMinimumRate) {
  ServerOptions opts;
  opts.body_read_timeout = std::chrono::seconds(5);
  opts.body_timeout = std::chrono::seconds(30);
  opts.min_body_rate = 100;
  opts.body_rate_window = std::chrono::milliseconds(500);
  TestServer srv(ReadOrFail, opts);
  struct Case {
    std::string name;
    size_t chunk;  // bytes sent every 100 ms, 40 chunks
    bool read;
  };
  for (const Case& tc :
       std::vector<Case>{{"a byte now and then", 1, false}, {"at twice the rate", 20, true}}) {
    SCOPED_TRACE(tc.name);
    const size_t length = tc.chunk * 40;
    auto start = std::chrono::steady_clock::now();
    HttpClient slow = srv.Connect();
    ASSERT_TRUE(slow.SendRaw(fmt::format("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n",
                                         length))
                    .ok());
    HttpClient other = srv.Connect();
    EXPECT_EQ(MustDo(other, "POST", "/", "fine").body, "fine");
    for (int i = 0; i < 40; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      if (!slow.SendRaw(std::string(tc.chunk, 'd')).ok()) break;
    }
    auto r = slow.ReadResponse();
    ASSERT_TRUE(r.ok()) << r.status().message();
    if (tc.read) {
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body, std::string(length, 'd'));
    } else {
      EXPECT_EQ(r->status, 400);
      EXPECT_EQ(r->body, "http: request body arrives too slowly");
      // Cut off after the first window or two, long before the body's end.
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4000 + 500));
    }
  }
}

// A client that resets its connection in the middle of a body is told as a
// failed read, not as one too slow for the minimum rate.
TEST(ServerTest, ABodyCutByAResetIsAFailedReadNotASlowOne) {
  ServerOptions opts;
  opts.min_body_rate = 1 << 20;  // far more than the client sends
  opts.body_rate_window = std::chrono::seconds(5);
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::string> seen;
  TestServer srv(
      [&](Request& req, ResponseWriter& w) {
        auto body = req.ReadBody(1 << 20);
        {
          std::lock_guard lock(mu);
          seen = body.ok() ? "read whole" : body.status().message();
        }
        cv.notify_all();
        w.WriteHeader(400);
      },
      opts);
  struct Fd {
    ~Fd() {
      if (fd >= 0) ::close(fd);
    }
    int fd;
  } sock{::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)};
  const int fd = sock.fd;
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(srv.port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
  const std::string head = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n12345";
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // The handler waits for the rest of the body by now; closing with a zero
  // linger resets the connection.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const linger reset{1, 0};
  ASSERT_EQ(::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
  ::close(std::exchange(sock.fd, -1));
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(4), [&] { return seen.has_value(); }));
  EXPECT_THAT(*seen, HasSubstr("read request body"));
  EXPECT_THAT(*seen, ::testing::Not(HasSubstr("too slowly")));
}

// Many connections from one address leave room for everybody else.
TEST(ServerTest, OneAddressCannotTakeEverySlot) {
  TestServer srv(Echo, Capped(8, 4, std::chrono::seconds(3)));
  // Silent connections stalled in their headers: none of them is idle.
  std::vector<HttpClient> silent;
  for (int i = 0; i < 4; ++i) {
    silent.push_back(srv.ConnectFrom("127.0.0.1"));
    ASSERT_TRUE(silent.back().SendRaw("GET / HTTP/1.1\r\nHost: x\r\n").ok());
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  for (int i = 0; i < 20; ++i) {
    HttpClient more = srv.ConnectFrom("127.0.0.1");
    auto r = more.Do("GET", "/more");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 503);
  }
  HttpClient other = srv.ConnectFrom("127.0.0.2");
  HttpResponse served = MustDo(other, "GET", "/other");
  EXPECT_EQ(served.status, 200);
  EXPECT_THAT(served.Header("X-Remote"), HasSubstr("127.0.0.2:"));
}

// A full server makes room by closing the oldest idle connection of the
// address that holds the most; an address at its own cap, one of its own.
TEST(ServerTest, AFullServerShedsTheOldestIdleConnectionOfTheBusiestAddress) {
  TestServer srv(Echo, Capped(4, 3, std::chrono::seconds(5)));
  HttpClient a1 = srv.ConnectFrom("127.0.0.1");
  EXPECT_EQ(MustDo(a1, "GET", "/").status, 200);
  HttpClient a2 = srv.ConnectFrom("127.0.0.1");
  EXPECT_EQ(MustDo(a2, "GET", "/").status, 200);
  HttpClient c1 = srv.ConnectFrom("127.0.0.3");
  EXPECT_EQ(MustDo(c1, "GET", "/").status, 200);
  HttpClient d1 = srv.ConnectFrom("127.0.0.4");
  ASSERT_TRUE(d1.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n").ok());
  // A connection counts as idle a moment after its answer reached the client.
  auto served = [&](const std::string& source) {
    for (int i = 0; i < 30; ++i) {
      HttpClient b = srv.ConnectFrom(source);
      auto r = b.Do("GET", "/healthz");
      if (r.ok() && r->status == 200) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  };
  EXPECT_TRUE(served("127.0.0.2"));
  EXPECT_TRUE(a1.WaitClosed(std::chrono::milliseconds(500)));
  EXPECT_FALSE(a2.WaitClosed(std::chrono::milliseconds(100)));
  EXPECT_FALSE(c1.WaitClosed(std::chrono::milliseconds(100)));
  EXPECT_EQ(MustDo(a2, "GET", "/again").status, 200);
}

// Behind a trusted proxy all connections come from it; the cap then counts the
// requests of each forwarded address.
TEST(ServerTest, BehindATrustedProxyRequestsAreCappedPerForwardedAddress) {
  ServerOptions opts;
  opts.max_connections = 16;
  opts.max_connections_per_address = 2;
  opts.client_address_from_proxy = true;
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> waiting{0};
  TestServer srv(
      [&](Request& req, ResponseWriter& w) {
        if (req.path == "/slow") {
          ++waiting;
          std::unique_lock lock(mu);
          cv.wait(lock, [&] { return release; });
        }
        w.WriteHeader(200);
        w.Write("ok");
      },
      opts);
  std::vector<HttpClient> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(srv.Connect());
    ASSERT_TRUE(held.back().Send("GET", "/slow", {}, {"X-Forwarded-For: 203.0.113.9"}).ok());
  }
  for (int i = 0; i < 50 && waiting.load() < 2; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_EQ(waiting.load(), 2);
  struct Case {
    std::string forwarded;
    int status;
  };
  // Only the last entry is the proxy's; the earlier ones the client wrote.
  for (const Case& c : std::vector<Case>{{"X-Forwarded-For: 203.0.113.9", 503},
                                         {"X-Forwarded-For: 10.1.1.1, 203.0.113.9", 503},
                                         {"X-Forwarded-For: 203.0.113.9, 198.51.100.7", 200},
                                         {"X-Forwarded-For: 198.51.100.7", 200}}) {
    SCOPED_TRACE(c.forwarded);
    // More connections from the proxy's own address than the cap are fine.
    HttpClient more = srv.Connect();
    EXPECT_EQ(MustDo(more, "GET", "/fast", {}, {c.forwarded}).status, c.status);
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  for (HttpClient& c : held) {
    auto r = c.ReadResponse();
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 200);
  }
  // The slots are given back with the answers.
  HttpClient again = srv.Connect();
  EXPECT_EQ(MustDo(again, "GET", "/fast", {}, {"X-Forwarded-For: 203.0.113.9"}).status, 200);
}

TEST(ServerTest, ClientThatNeverReadsIsCutOffByTheWriteDeadline) {
  ServerOptions opts;
  opts.write_timeout = std::chrono::milliseconds(300);
  opts.max_connections = 1;
  std::string answer(256 * 1024, 'w');
  TestServer srv([&](Request&, ResponseWriter& w) { w.Write(answer); }, opts);
  HttpClient flood = srv.Connect();
  std::string batch;
  for (int i = 0; i < 2000; ++i) batch += "GET /f HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(flood.SendRaw(batch).ok());
  // The flooder holds the only slot until its writes stall out; then the slot
  // is free again.
  bool served = false;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (!served && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    HttpClient c = srv.Connect();
    auto r = c.Do("GET", "/");
    served = r.ok() && r->status == 200;
  }
  EXPECT_TRUE(served);
}

TEST(ServerTest, ConnectionCapAnswersBusyOrTakesAnIdleConnection) {
  ServerOptions opts;
  opts.max_connections = 2;
  opts.read_header_timeout = std::chrono::milliseconds(800);
  TestServer srv(Echo, opts);
  {
    // Two connections stalled in their headers fill the cap: the next one is
    // told at once that the server is busy.
    HttpClient a = srv.Connect();
    HttpClient b = srv.Connect();
    ASSERT_TRUE(a.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n").ok());
    ASSERT_TRUE(b.SendRaw("GET / HTTP/1.1\r\nHost: x\r\n").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    auto start = std::chrono::steady_clock::now();
    HttpClient c = srv.Connect();
    auto r = c.Do("GET", "/healthz");
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, 503);
    EXPECT_EQ(r->Header("Retry-After"), "1");
    EXPECT_EQ(r->body, "503 Service Unavailable: busy\r\n");
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(300));
    // Once the header deadline has cut them off, the slots are free again.
    EXPECT_TRUE(a.WaitClosed(std::chrono::seconds(3)));
    EXPECT_TRUE(b.WaitClosed(std::chrono::seconds(3)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    HttpClient d = srv.Connect();
    EXPECT_EQ(MustDo(d, "GET", "/healthz").status, 200);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  {
    // Two idle keep-alive connections: a newcomer takes the place of one.
    HttpClient a = srv.Connect();
    HttpClient b = srv.Connect();
    EXPECT_EQ(MustDo(a, "GET", "/").status, 200);
    EXPECT_EQ(MustDo(b, "GET", "/").status, 200);
    // A connection counts as idle only once its thread is back waiting for
    // the next request, a moment after the answer reached the client; a
    // newcomer arriving in that moment is told busy, so it tries again.
    HttpClient c = srv.Connect();
    int status = MustDo(c, "GET", "/healthz").status;
    for (int i = 0; status == 503 && i < 30; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      c = srv.Connect();
      status = MustDo(c, "GET", "/healthz").status;
    }
    EXPECT_EQ(status, 200);
    bool a_closed = a.WaitClosed(std::chrono::milliseconds(300));
    bool b_closed = b.WaitClosed(std::chrono::milliseconds(300));
    EXPECT_NE(a_closed, b_closed);
  }
}

TEST(ServerTest, DrainLetsRunningRequestsFinishThenCutsOffTheRest) {
  struct Case {
    std::chrono::milliseconds handler_time;
    std::chrono::milliseconds grace;
    bool answered;
  };
  for (const Case& tc : std::vector<Case>{
           {std::chrono::milliseconds(300), std::chrono::seconds(3), true},
           {std::chrono::seconds(4), std::chrono::milliseconds(300), false},
       }) {
    std::atomic<bool> started{false};
    auto handler = [&](Request& req, ResponseWriter& w) {
      if (req.path == "/slow") {
        started = true;
        auto until = std::chrono::steady_clock::now() + tc.handler_time;
        while (std::chrono::steady_clock::now() < until && !req.ctx.Done()) {
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
      }
      w.Write("done");
    };
    Server server(handler);
    ASSERT_TRUE(server.Listen("127.0.0.1", 0).ok());
    std::thread serving([&] { EXPECT_TRUE(server.Serve().Is(kErrServerClosed)); });
    auto idle = HttpClient::Connect(server.port());
    auto busy = HttpClient::Connect(server.port());
    ASSERT_TRUE(idle.ok() && busy.ok());
    EXPECT_EQ(MustDo(*idle, "GET", "/").status, 200);
    ASSERT_TRUE(busy->Send("GET", "/slow").ok());
    while (!started) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    auto start = std::chrono::steady_clock::now();
    std::thread draining([&] { server.Drain(tc.grace); });
    // The idle connection is closed at once, new ones are refused.
    EXPECT_TRUE(idle->WaitClosed(std::chrono::milliseconds(200)));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto late = HttpClient::Connect(server.port());
    EXPECT_TRUE(!late.ok() || !late->Do("GET", "/").ok());
    auto r = busy->ReadResponse();
    EXPECT_EQ(r.ok(), tc.answered) << (r.ok() ? r->body : r.status().message());
    if (r.ok()) {
      EXPECT_EQ(r->body, "done");
      EXPECT_EQ(r->Header("Connection"), "close");
    }
    draining.join();
    auto took = std::chrono::steady_clock::now() - start;
    EXPECT_LT(took, std::min<std::chrono::milliseconds>(tc.handler_time, tc.grace) +
                        std::chrono::milliseconds(1500));
    serving.join();
  }
}

TEST(ServerTest, IdleKeepAliveConnectionIsClosed) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(200);
  TestServer srv(Echo, opts);
  HttpClient c = srv.Connect();
  EXPECT_EQ(MustDo(c, "GET", "/").status, 200);
  auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(3)));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(150));
}

// The wait between requests is bounded by the idle limit alone: the header
// and the body of the request that follows keep their own, longer limits,
// and a body byte later than the idle limit is still read.
TEST(ServerTest, TheIdleLimitEndsOnlyTheWaitBetweenRequests) {
  ServerOptions opts;
  opts.idle_timeout = std::chrono::milliseconds(200);
  opts.read_header_timeout = std::chrono::seconds(5);
  opts.body_read_timeout = std::chrono::seconds(5);
  TestServer srv(ReadOrFail, opts);
  HttpClient c = srv.Connect();
  EXPECT_EQ(MustDo(c, "POST", "/", "first").body, "first");
  ASSERT_TRUE(c.SendRaw("POST / HTTP/1.1\r\nHost: x\r\n").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(c.SendRaw("Content-Length: 6\r\n\r\nsec").ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_TRUE(c.SendRaw("ond").ok());
  auto second = c.ReadResponse();
  ASSERT_TRUE(second.ok()) << second.status().message();
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(second->body, "second");
  // Waiting idle again, the connection is closed by the idle limit.
  EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(3)));
}

TEST(ServerTest, FlushedChunksArriveWhileTheHandlerRuns) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  TestServer srv([&](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Write("first");
    w.Flush();
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(5), [&] { return release; });
    w.Write("second");
  });
  HttpClient c = srv.Connect();
  ASSERT_TRUE(c.Send("GET", "/stream").ok());
  // The head and the first chunk arrive while the handler still waits.
  auto head = c.ReadRawUntil("first\r\n");
  ASSERT_TRUE(head.ok()) << head.status().message();
  EXPECT_THAT(*head, HasSubstr("Transfer-Encoding: chunked\r\n"));
  EXPECT_THAT(*head, HasSubstr("Content-Type: text/event-stream\r\n"));
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  auto rest = c.ReadRawUntil("0\r\n\r\n");
  ASSERT_TRUE(rest.ok()) << rest.status().message();
  EXPECT_EQ(*rest, "6\r\nsecond\r\n0\r\n\r\n");
  EXPECT_EQ(MustDo(c, "GET", "/again").status, 200);
}

TEST(ServerTest, LargeAnswersStreamAndSmallOnesCarryLength) {
  std::string big(200 * 1024, 'b');
  TestServer srv([&](Request& req, ResponseWriter& w) {
    if (req.path == "/big") {
      for (size_t i = 0; i < big.size(); i += 1000) w.Write(std::string_view(big).substr(i, 1000));
    } else if (req.path == "/big-owned") {
      w.WriteOwned(big);
    } else if (req.path == "/owned-after") {
      // Owned text after a copied write goes after it.
      w.Write("head:");
      w.WriteOwned("tail");
      w.WriteOwned("!");
    } else if (req.path == "/declared") {
      w.Header().Set("Content-Length", "10");
      w.Write("0123456789");
      w.Flush();
    } else {
      w.WriteOwned("small");
    }
  });
  HttpClient c = srv.Connect();
  HttpResponse r = MustDo(c, "GET", "/big");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, big);
  r = MustDo(c, "GET", "/big-owned");
  EXPECT_TRUE(r.chunked);
  EXPECT_EQ(r.body, big);
  r = MustDo(c, "GET", "/owned-after");
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_EQ(r.body, "head:tail!");
  EXPECT_EQ(MustDo(c, "HEAD", "/small").Header("Content-Length"), "5");
  r = MustDo(c, "GET", "/declared");
  EXPECT_FALSE(r.chunked);
  EXPECT_EQ(r.Header("Content-Length"), "10");
  EXPECT_EQ(r.body, "0123456789");
  r = MustDo(c, "GET", "/small");
  EXPECT_EQ(r.Header("Content-Length"), "5");
  EXPECT_EQ(r.body, "small");
}

TEST(ServerTest, HeadSendsHeadersOnly) {
  TestServer srv([](Request&, ResponseWriter& w) {
    w.Header().Set("Content-Type", "application/json");
    w.Write("{\"status\":\"ok\"}\n");
  });
  HttpClient c = srv.Connect();
  HttpResponse r = MustDo(c, "HEAD", "/healthz");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "16");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  // No body bytes were sent: the next answer parses cleanly.
  EXPECT_EQ(MustDo(c, "GET", "/healthz").body, "{\"status\":\"ok\"}\n");
}

TEST(ServerTest, StatusesWithoutBodyAndDefaults) {
  TestServer srv([](Request& req, ResponseWriter& w) {
    if (req.path == "/204") {
      w.WriteHeader(204);
      w.Write("dropped");
    } else if (req.path == "/late") {
      w.WriteHeader(201);
      w.Header().Set("X-Late", "1");  // after the status: not sent
      w.WriteHeader(500);             // ignored
    } else if (req.path == "/inject") {
      w.Header().Set("X-Bad", "a\r\nSet-Cookie: evil=1");
    }
  });
  HttpClient c = srv.Connect();
  HttpResponse r = MustDo(c, "GET", "/204");
  EXPECT_EQ(r.status, 204);
  EXPECT_FALSE(r.HasHeader("Content-Length"));
  r = MustDo(c, "GET", "/late");
  EXPECT_EQ(r.status, 201);
  EXPECT_FALSE(r.HasHeader("X-Late"));
  EXPECT_EQ(r.Header("Content-Length"), "0");
  r = MustDo(c, "GET", "/none");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.Header("Content-Length"), "0");
  r = MustDo(c, "GET", "/inject");
  EXPECT_FALSE(r.HasHeader("Set-Cookie"));
  EXPECT_EQ(r.Header("X-Bad"), "a  Set-Cookie: evil=1");
}

TEST(ServerTest, HandlerExceptionsAreContained) {
  std::vector<std::string> lines;
  std::mutex mu;
  log::SetSinkForTesting([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  TestServer srv([](Request& req, ResponseWriter& w) {
    if (req.path == "/late") {
      w.Write("partial");
      w.Flush();
    }
    throw std::runtime_error("boom");
  });
  {
    HttpClient c = srv.Connect();
    HttpResponse r = MustDo(c, "GET", "/early");
    EXPECT_EQ(r.status, 500);
    EXPECT_TRUE(c.WaitClosed(std::chrono::seconds(2)));
  }
  {
    HttpClient c = srv.Connect();
    auto r = c.Do("GET", "/late");
    EXPECT_FALSE(r.ok());  // the chunked answer is cut off
  }
  HttpClient c = srv.Connect();
  EXPECT_EQ(MustDo(c, "GET", "/early").status, 500);  // the server still serves
  log::SetSinkForTesting({});
  std::lock_guard lock(mu);
  ASSERT_FALSE(lines.empty());
  EXPECT_THAT(lines[0], HasSubstr("boom"));
}

TEST(ServerTest, ExpectContinueIsAnsweredWhenTheBodyIsRead) {
  TestServer srv(Echo);
  HttpClient c = srv.Connect();
  ASSERT_TRUE(c.SendRaw("POST /e HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                        "Expect: 100-continue\r\n\r\n")
                  .ok());
  auto interim = c.ReadRawUntil("\r\n\r\n");
  ASSERT_TRUE(interim.ok());
  EXPECT_EQ(*interim, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.SendRaw("hi").ok());
  auto r = c.ReadResponse();
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_THAT(r->body, HasSubstr("body=hi"));
}

TEST(ServerTest, RequestContextEndsWithTheRequest) {
  std::mutex mu;
  Context seen = Context::Background();
  TestServer srv([&](Request& req, ResponseWriter& w) {
    EXPECT_FALSE(req.ctx.Done());
    std::lock_guard lock(mu);
    seen = req.ctx;
    w.Write("x");
  });
  HttpClient c = srv.Connect();
  EXPECT_EQ(MustDo(c, "GET", "/").status, 200);
  std::lock_guard lock(mu);
  EXPECT_TRUE(seen.Done());
}

TEST(ServerTest, ListenReportsAPortInUse) {
  Server a([](Request&, ResponseWriter&) {});
  ASSERT_TRUE(a.Listen("127.0.0.1", 0).ok());
  Server b([](Request&, ResponseWriter&) {});
  Status s = b.Listen("127.0.0.1", a.port());
  EXPECT_FALSE(s.ok());
  EXPECT_THAT(s.message(), HasSubstr("bind"));
  EXPECT_THAT(s.message(), HasSubstr(std::to_string(a.port())));
}

TEST(ServerTest, AllInterfacesListenerAcceptsLoopback) {
  Server s([](Request&, ResponseWriter& w) { w.Write("any"); });
  ASSERT_TRUE(s.Listen("", 0).ok());
  std::thread t([&] { (void)s.Serve(); });
  auto c = HttpClient::Connect(s.port());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(MustDo(*c, "GET", "/").body, "any");
  s.Shutdown();
  t.join();
}

}  // namespace
}  // namespace oxvane::http

namespace oxvane::http {
namespace {

// A handler that waits for its context; it records how the wait ended.
struct Waiter {
  std::atomic<int> outcome{0};  // 1: cancelled, 2: timed out
  void operator()(Request& req, ResponseWriter& w) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!req.ctx.Done() && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    outcome = req.ctx.Done() ? 1 : 2;
    w.WriteHeader(200);
  }
};

TEST(ServerTest, AClientThatGoesAwayCancelsTheRequestContext) {
  auto waiter = std::make_shared<Waiter>();
  TestServer srv([waiter](Request& req, ResponseWriter& w) { (*waiter)(req, w); });
  {
    HttpClient c = srv.Connect();
    ASSERT_TRUE(c.Send("GET", "/slow").ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    c.Close();
  }
  for (int i = 0; i < 300 && waiter->outcome == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(waiter->outcome, 1);

  // A client that stays gets its answer with the context alive.
  auto quick = std::make_shared<std::atomic<bool>>(false);
  TestServer srv2([quick](Request& req, ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    *quick = !req.ctx.Done();
    w.WriteHeader(204);
  });
  HttpClient c2 = srv2.Connect();
  EXPECT_EQ(MustDo(c2, "GET", "/").status, 204);
  EXPECT_TRUE(*quick);
}

// Memory goes back to the system once a burst of connections has ended, also
// when the last ones close right after a partial trim (no later event then).
TEST(ServerTest, MemoryIsReleasedWhenTheLastConnectionOfABurstCloses) {
  std::mutex mu;
  std::condition_variable cv;
  int trims = 0;
  ServerOptions options;
  options.release_memory = [&] {
    std::lock_guard lock(mu);
    ++trims;
    cv.notify_all();
  };
  auto wait_for_trims = [&](int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return trims >= n; });
  };
  TestServer srv([](Request&, ResponseWriter& w) { w.WriteHeader(204); }, options);

  std::vector<HttpClient> clients;
  for (int i = 0; i < 16; ++i) {
    clients.push_back(srv.Connect());
    EXPECT_EQ(MustDo(clients.back(), "GET", "/").status, 204);
  }
  // A quarter of the peak still open: the partial trim.
  for (int i = 0; i < 12; ++i) clients[i].Close();
  EXPECT_TRUE(wait_for_trims(1));
  // The rest closes at once, well within the minimum time between trims.
  for (int i = 12; i < 16; ++i) clients[i].Close();
  EXPECT_TRUE(wait_for_trims(2)) << "the end of the burst was not trimmed";
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(trims, 2);
  }
}

// What the threads of a burst free as they exit (a script context, say) is
// handed back by the trim at the burst's end: it runs once every other thread
// of the burst has ended, whatever order their ends come in.
TEST(ServerTest, TheTrimAtTheEndOfABurstFollowsTheEndsOfItsThreads) {
  constexpr int kConnections = 4;  // fewer than a partial trim needs
  // Per-thread state that takes a while to go as its thread exits.
  struct SlowToFree {
    std::atomic<int>* freed = nullptr;
    ~SlowToFree() {
      if (freed == nullptr) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      ++*freed;
    }
  };
  static std::atomic<int> freed{0};
  freed = 0;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> freed_at_trims;
  ServerOptions options;
  options.release_memory = [&] {
    std::lock_guard lock(mu);
    freed_at_trims.push_back(freed.load());
    cv.notify_all();
  };
  TestServer srv(
      [](Request&, ResponseWriter& w) {
        thread_local SlowToFree state;
        state.freed = &freed;
        w.WriteHeader(204);
      },
      options);
  std::vector<HttpClient> clients;
  for (int i = 0; i < kConnections; ++i) {
    clients.push_back(srv.Connect());
    EXPECT_EQ(MustDo(clients.back(), "GET", "/").status, 204);
  }
  for (HttpClient& c : clients) c.Close();
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return !freed_at_trims.empty(); }));
  // The trimming thread's own state is still there; the others' is gone.
  EXPECT_EQ(freed_at_trims.front(), kConnections - 1);
}

// What a handler holds (in the composition root: every service, with their
// worker threads) must be gone when the server is: a connection thread that
// outlives it would release them during the process's exit, after the
// libraries' own exit-time cleanup.
TEST(ServerTest, NoConnectionThreadOutlivesTheServer) {
  auto held = std::make_shared<int>(0);
  std::mutex mu;
  std::condition_variable cv;
  int trims = 0;
  ServerOptions options;
  // The trim at the end of the burst runs on the last connection's thread,
  // after its connection is gone; a slow one keeps that thread on.
  options.release_memory = [&] {
    int now;
    {
      std::lock_guard lock(mu);
      now = ++trims;
      cv.notify_all();
    }
    if (now == 2) std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  {
    TestServer srv([held](Request&, ResponseWriter& w) { w.WriteHeader(204); }, options);
    std::vector<HttpClient> clients;
    for (int i = 0; i < 16; ++i) {
      clients.push_back(srv.Connect());
      EXPECT_EQ(MustDo(clients.back(), "GET", "/").status, 204);
    }
    for (int i = 0; i < 12; ++i) clients[i].Close();
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return trims >= 1; }));
    }
    for (int i = 12; i < 16; ++i) clients[i].Close();
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return trims >= 2; }));
  }
  EXPECT_EQ(held.use_count(), 1) << "a connection thread still holds the handler";
}

}  // namespace
}  // namespace oxvane::http
