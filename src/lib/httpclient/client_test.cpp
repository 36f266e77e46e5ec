#include "lib/httpclient/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "lib/base/strings.h"
#include "testing/receiving_server.h"

namespace oxvane::httpclient {
namespace {

using ::testing::HasSubstr;

TEST(ParseIPTest, LiteralsAndMappedAddresses) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
    const char* canonical;
  };
  const Case cases[] = {
      {"127.0.0.1", true, true, "127.0.0.1"},
      {"::1", true, false, "::1"},
      {"::ffff:127.0.0.1", true, true, "127.0.0.1"},
      {"::ffff:169.254.169.254", true, true, "169.254.169.254"},
      {"::FFFF:a9fe:a9fe", true, true, "169.254.169.254"},
      {"fe80::1", true, false, "fe80::1"},
      {"2001:db8::", true, false, "2001:db8::"},
      {"[::1]", false, false, ""},
      {"localhost", false, false, ""},
      {"127.1", false, false, ""},
      {"", false, false, ""},
  };
  for (const Case& c : cases) {
    std::optional<IPAddress> a = ParseIP(c.text);
    ASSERT_EQ(a.has_value(), c.ok) << c.text;
    if (!a) continue;
    EXPECT_EQ(a->v4, c.v4) << c.text;
    EXPECT_EQ(a->ToString(), c.canonical) << c.text;
  }
}

// Every name resolves to 127.0.0.1 without asking any name server; a name
// ending in ".invalid" fails like an unknown host.
Result<std::vector<IPAddress>> LoopbackResolver(const Context&, std::string_view host) {
  if (std::optional<IPAddress> lit = ParseIP(host)) return std::vector<IPAddress>{*lit};
  if (host.ends_with(".invalid")) return Errorf("lookup {}: Name or service not known", host);
  if (host == "empty.test") return std::vector<IPAddress>{};
  return std::vector<IPAddress>{*ParseIP("127.0.0.1")};
}

Options TestOptions() {
  Options o;
  o.resolve = LoopbackResolver;
  o.max_body_bytes = 1 << 20;
  return o;
}

Request Post(std::string url, std::string body) {
  return Request{"POST", std::move(url), {{"Content-Type", "application/json"}}, std::move(body)};
}

TEST(CurlClientTest, SendsTheExactBodyAndReturnsEveryStatus) {
  testing::ReceivingServer server;
  auto client = NewCurlClient(TestOptions());
  const std::string body = std::string("{\"a\":\"\\u003c\\u0000\"}") + std::string(3000, 'x');
  for (int status : {200, 201, 204, 304, 404, 500}) {
    server.Script({status});
    Result<Response> r = client->Do(Context::Background(), Post(server.URL(), body));
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->status, status);
  }
  auto got = server.Requests();
  ASSERT_EQ(got.size(), 6u);
  for (const auto& g : got) {
    EXPECT_EQ(g.method, "POST");
    EXPECT_EQ(g.body, body);
    EXPECT_EQ(g.headers.Get("Content-Type"), "application/json");
    EXPECT_FALSE(g.headers.Has("Expect"));
  }
}

TEST(CurlClientTest, NamesAreResolvedByTheResolverAndPinned) {
  testing::ReceivingServer server;
  auto client = NewCurlClient(TestOptions());
  std::string url = "http://receiver.test:" + std::to_string(server.port()) + "/x";
  Result<Response> r = client->Do(Context::Background(), Request{"GET", url, {}, {}});
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "ignored answer body");
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].headers.Get("Host"),
            "receiver.test:" + std::to_string(server.port()));
}

TEST(CurlClientTest, RefusedAddressesAreNeverDialled) {
  testing::ReceivingServer server;
  Options o = TestOptions();
  o.check = [](const IPAddress& a, std::string_view host) {
    if (a == *ParseIP("127.0.0.1")) {
      return Errorf("refusing to dial loopback address {} (resolved from {})", a.ToString(),
                    Quote(host));
    }
    return Status();
  };
  auto client = NewCurlClient(o);
  const std::string port = std::to_string(server.port());
  // A mapped literal is the IPv4 address it carries.
  for (std::string url :
       {"http://127.0.0.1:" + port + "/", "http://[::ffff:127.0.0.1]:" + port + "/",
        "http://named.test:" + port + "/"}) {
    Result<Response> r = client->Do(Context::Background(), Post(url, "{}"));
    ASSERT_FALSE(r.ok()) << url;
    EXPECT_TRUE(r.status().Is(kErrTransport)) << r.status().message();
    EXPECT_THAT(r.status().message(), HasSubstr("refusing to dial loopback address 127.0.0.1"));
    EXPECT_THAT(r.status().message(), HasSubstr("Post \"http://"));
  }
  EXPECT_TRUE(server.Requests().empty());
}

TEST(CurlClientTest, RedirectsPassTheCheckOnEveryHop) {
  testing::ReceivingServer first;
  testing::ReceivingServer second;
  const std::string second_port = std::to_string(second.port());
  Options o = TestOptions();
  o.check = [](const IPAddress& a, std::string_view host) {
    if (host == "blocked.test") return Errorf("refusing to dial {} for {}", a.ToString(), host);
    return Status();
  };
  auto client = NewCurlClient(o);
  struct Case {
    int status;
    std::string location;
    bool ok;
    const char* method_at_second;  // nullptr: the second server sees nothing
    bool body_kept;
  };
  const Case cases[] = {
      {302, "http://blocked.test:" + second_port + "/in", false, nullptr, false},
      {307, "http://blocked.test:" + second_port + "/in", false, nullptr, false},
      {302, "http://allowed.test:" + second_port + "/in", true, "GET", false},
      {303, "http://allowed.test:" + second_port + "/in", true, "GET", false},
      {307, "http://allowed.test:" + second_port + "/in", true, "POST", true},
      {308, "http://allowed.test:" + second_port + "/in", true, "POST", true},
  };
  for (const Case& c : cases) {
    size_t before = second.Requests().size();
    first.Respond([&](const testing::ReceivedRequest&, http::ResponseWriter& w) {
      w.Header().Set("Location", c.location);
      w.WriteHeader(c.status);
    });
    Result<Response> r = client->Do(Context::Background(), Post(first.URL("/out"), "payload"));
    ASSERT_EQ(r.ok(), c.ok) << c.status << " " << c.location << " " << r.status().message();
    auto got = second.Requests();
    if (c.method_at_second == nullptr) {
      EXPECT_EQ(got.size(), before);
      EXPECT_THAT(r.status().message(), HasSubstr("refusing to dial 127.0.0.1 for blocked.test"));
      continue;
    }
    ASSERT_EQ(got.size(), before + 1);
    EXPECT_EQ(r->status, 200);
    EXPECT_EQ(r->url, c.location);
    EXPECT_EQ(got.back().method, c.method_at_second);
    EXPECT_EQ(got.back().body, c.body_kept ? "payload" : "");
  }
}

TEST(CurlClientTest, RedirectLoopsStop) {
  testing::ReceivingServer server;
  server.Respond([&](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    w.Header().Set("Location", "/again");
    w.WriteHeader(302);
  });
  Options o = TestOptions();
  o.max_redirects = 3;
  Result<Response> r =
      NewCurlClient(o)->Do(Context::Background(), Request{"GET", server.URL(), {}, {}});
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("stopped after 3 redirects"));
  EXPECT_EQ(server.Requests().size(), 4u);
}

TEST(CurlClientTest, RequestsThatCannotBeSent) {
  testing::ReceivingServer server;
  server.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    w.Header().Set("Location", "ftp://127.0.0.1/x");
    w.WriteHeader(302);
  });
  auto client = NewCurlClient(TestOptions());
  struct Case {
    std::string url;
    const ErrorKind* kind;
    const char* text;
  };
  const Case cases[] = {
      {"ftp://127.0.0.1/x", &kErrInvalidRequest, "unsupported protocol scheme \"ftp\""},
      {"/just/a/path", &kErrInvalidRequest, "parse \"/just/a/path\""},
      {"http://no-such-host.invalid/hook", &kErrTransport,
       "resolve host \"no-such-host.invalid\": lookup no-such-host.invalid"},
      {"http://empty.test/hook", &kErrTransport, "no addresses found for host \"empty.test\""},
      // The request was sound; only the answer pointed somewhere unusable.
      {server.URL("/moved"), &kErrTransport, "unsupported protocol scheme \"ftp\""},
  };
  for (const Case& c : cases) {
    Result<Response> r = client->Do(Context::Background(), Post(c.url, "{}"));
    ASSERT_FALSE(r.ok()) << c.url;
    EXPECT_TRUE(r.status().Is(*c.kind)) << r.status().message();
    EXPECT_THAT(r.status().message(), HasSubstr(c.text));
  }
}

TEST(CurlClientTest, TimeLimitAndBodyLimitHold) {
  testing::ReceivingServer server;
  server.Respond([](const testing::ReceivedRequest& r, http::ResponseWriter& w) {
    if (r.target == "/slow") std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.WriteHeader(200);
    w.Write("0123456789");
  });
  Options o = TestOptions();
  o.total_timeout = std::chrono::milliseconds(300);
  o.max_body_bytes = 5;
  auto client = NewCurlClient(o);
  auto start = std::chrono::steady_clock::now();
  Result<Response> slow =
      client->Do(Context::Background(), Request{"GET", server.URL("/slow"), {}, {}});
  EXPECT_FALSE(slow.ok());
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  Result<Response> big =
      client->Do(Context::Background(), Request{"GET", server.URL("/big"), {}, {}});
  ASSERT_FALSE(big.ok());
  EXPECT_THAT(big.status().message(), HasSubstr("answer body exceeds 5 bytes"));

  // Without body reading the status still arrives.
  o.max_body_bytes = 0;
  o.total_timeout = std::chrono::seconds(5);
  Result<Response> unread =
      NewCurlClient(o)->Do(Context::Background(), Request{"GET", server.URL("/big"), {}, {}});
  ASSERT_TRUE(unread.ok()) << unread.status().message();
  EXPECT_EQ(unread->status, 200);
  EXPECT_EQ(unread->body, "");
}

TEST(CurlClientTest, EnvironmentProxyIsIgnored) {
  testing::ReceivingServer server;
  // A proxy that would swallow the request: nothing listens on port 1.
  setenv("http_proxy", "http://127.0.0.1:1", 1);
  setenv("HTTP_PROXY", "http://127.0.0.1:1", 1);
  Result<Response> r =
      NewCurlClient(TestOptions())->Do(Context::Background(), Post(server.URL(), "{}"));
  unsetenv("http_proxy");
  unsetenv("HTTP_PROXY");
  ASSERT_TRUE(r.ok()) << r.status().message();
  EXPECT_EQ(server.Requests().size(), 1u);
}

TEST(CurlClientTest, CancelledContextStopsTheRequest) {
  testing::ReceivingServer server;
  server.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    w.WriteHeader(200);
  });
  Context ctx = Context::Background().WithCancel();
  std::thread canceller([ctx] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ctx.Cancel();
  });
  Result<Response> r = NewCurlClient(TestOptions())->Do(ctx, Request{"GET", server.URL(), {}, {}});
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.status().message(), HasSubstr("context canceled"));
}

// Relays a body both ways: the request body is pulled piece by piece, the
// answer is handed on in pieces, and the limits end a stalled exchange.
TEST(CurlClientTest, StreamRelaysBothWaysAndLimitsHold) {
  testing::ReceivingServer server;
  server.Respond([](const testing::ReceivedRequest& r, http::ResponseWriter& w) {
    w.Header().Set("X-Seen", std::to_string(r.body.size()));
    w.WriteHeader(r.method == "PUT" ? 201 : 200);
    for (int i = 0; i < 4; ++i) {
      w.Write(std::string(64 * 1024, static_cast<char>('a' + i)));
      w.Flush();
    }
  });
  auto client = NewCurlClient(TestOptions());
  const std::string upload(300 * 1000, 'u');
  for (int64_t length : {static_cast<int64_t>(upload.size()), int64_t{-1}}) {
    size_t offset = 0;
    StreamRequest req;
    req.method = "PUT";
    req.url = server.URL("/up");
    req.content_length = length;
    req.read_body = [&](char* buf, size_t n) -> Result<size_t> {
      size_t k = std::min(n, upload.size() - offset);
      std::copy_n(upload.data() + offset, k, buf);
      offset += k;
      return k;
    };
    int status = 0;
    std::string seen, body;
    size_t pieces = 0;
    StreamSink sink{[&](int s, const Headers& h) {
                      status = s;
                      for (const auto& [k, v] : h) {
                        if (EqualFold(k, "X-Seen")) seen = v;
                      }
                    },
                    [&](std::string_view d) {
                      ++pieces;
                      body.append(d);
                      return true;
                    }};
    Status streamed = client->Stream(Context::Background(), req, StreamLimits{}, sink);
    ASSERT_TRUE(streamed.ok()) << streamed.message();
    EXPECT_EQ(status, 201);
    EXPECT_EQ(seen, std::to_string(upload.size()));
    ASSERT_EQ(body.size(), 4u * 64 * 1024);
    EXPECT_EQ(body.back(), 'd');
    EXPECT_GT(pieces, 1u);
  }

  // Headers that never come, and a body that stops midway.
  struct Case {
    std::string name;
    bool send_head;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{"no headers", false, "no answer headers within 500 ms"},
                                         {"idle body", true, "nothing moved for 1000 ms"}}) {
    SCOPED_TRACE(c.name);
    server.Respond([&](const testing::ReceivedRequest&, http::ResponseWriter& w) {
      if (c.send_head) {
        w.WriteHeader(200);
        w.Write("start");
        w.Flush();
      }
      std::this_thread::sleep_for(std::chrono::seconds(4));
    });
    StreamRequest req;
    req.url = server.URL("/stall");
    StreamLimits limits;
    limits.header_timeout = std::chrono::milliseconds(500);
    limits.idle_timeout = std::chrono::seconds(1);
    bool headed = false;
    const auto start = std::chrono::steady_clock::now();
    Status st = client->Stream(Context::Background(), req, limits,
                               StreamSink{[&](int, const Headers&) { headed = true; },
                                          [](std::string_view) { return true; }});
    EXPECT_THAT(st.message(), HasSubstr(c.error));
    EXPECT_EQ(headed, c.send_head);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(3500));
  }
}

}  // namespace
}  // namespace oxvane::httpclient
