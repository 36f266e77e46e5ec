/*
 * Drives the dispatcher against a migrated test database and either loopback HTTP servers or a
 * client that holds requests back. The usual path is to store a webhook, start a dispatcher, fire
 * an event, wait until it is idle, and only then read what the receiver got and what outcome was
 * stored. The wait is needed because worker threads do the sending. It is also enough, because a
 * worker stores the outcome before it removes the delivery from its lane.
 */
#include "webhook/dispatcher.h"

#include <openssl/hmac.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <regex>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/crypto/secret.h"
#include "lib/json/json.h"
#include "testing/meta_db.h"
#include "testing/receiving_server.h"

namespace oxvane::webhook {
namespace {

using httpclient::IPAddress;
using httpclient::ParseIP;
using ::testing::HasSubstr;

// AddHook encrypts secrets with this key and Start hands the same one to the dispatcher; with two
// different keys a signed delivery would end in a decryption error.
const std::string kKey(32, 'k');
// The id "tbl-1" is what a webhook's table list is matched against; the two names only go into the
// payload.
const records::EventTable kTable{"tbl-1", "main", "orders"};

// A fixed table instead of a name server.
Result<std::vector<IPAddress>> TestResolver(const Context&, std::string_view host) {
  if (std::optional<IPAddress> lit = ParseIP(host)) return std::vector<IPAddress>{*lit};
  if (host == "hooks.test") return std::vector<IPAddress>{*ParseIP("127.0.0.1")};
  // The link-local address comes first, so a delivery to this name succeeds only if the client
  // goes on to the second address.
  if (host == "metadata-first.test") {
    return std::vector<IPAddress>{*ParseIP("169.254.169.254"), *ParseIP("127.0.0.1")};
  }
  return Errorf("lookup {}: no such host", host);
}

// Computes the signature with OpenSSL directly and not through Sign, so a mistake in Sign cannot
// appear on both sides of the comparison. SHA-256 gives 32 bytes, hence 64 hex digits.
std::string IndependentSignature(const std::string& secret, const std::string& body) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(body.data()), body.size(), mac, &len);
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", mac[i]);
  return "sha256=" + hex;
}

// Holds what a dispatcher refers to but does not own. Each test keeps its dispatcher in a local
// variable, so the workers are joined before repo_ and rule_ are destroyed.
class DispatcherTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    repo_ = std::make_unique<metastore::WebhookRepo>(db_);
    // The rule gets a function and not a value, so a test can change private_allowed_ after this
    // point. The flag is atomic because dial checks run on worker threads.
    rule_ = std::make_unique<TargetRule>([this] { return private_allowed_.load(); }, TestResolver);
  }
  // The sink set by CaptureLog refers to this fixture, so it has to be gone before the fixture is.
  void TearDown() override { log::SetSinkForTesting({}); }

  // Without a client of the test's own, deliveries go through the real delivery client and its
  // dial checks.
  std::unique_ptr<Dispatcher> Start(std::shared_ptr<httpclient::Client> client = nullptr,
                                    DispatcherOptions o = FastOptions()) {
    return std::make_unique<Dispatcher>(*repo_, kKey, client ? client : NewDeliveryClient(*rule_),
                                        o);
  }
  static DispatcherOptions FastOptions() {
    DispatcherOptions o;
    // Three pauses keep the limit of four attempts but take 360 ms together, where the default
    // ones take 21 s.
    o.retry_backoff = {std::chrono::milliseconds(60), std::chrono::milliseconds(120),
                       std::chrono::milliseconds(180)};
    return o;
  }

  // The defaults give an unsigned, enabled webhook for created records. An empty table list
  // matches every table, and an empty secret leaves encrypted_secret unset, so no signature header
  // is sent.
  metastore::Webhook AddHook(std::string id, std::string url, std::string secret = "",
                             std::vector<std::string> events = {"record.created"},
                             std::vector<std::string> tables = {}, bool enabled = true,
                             std::string data_source = "ds-1") {
    metastore::Webhook w;
    w.id = std::move(id);
    w.data_source_id = std::move(data_source);
    w.target_url = std::move(url);
    w.events = std::move(events);
    w.table_ids = std::move(tables);
    if (!secret.empty()) w.encrypted_secret = metastore::Must(crypto::EncryptSecret(kKey, secret));
    w.enabled = enabled;
    w.created_at = w.updated_at = "2026-12-16T00:00:00Z";
    EXPECT_TRUE(repo_->Create(ctx_, w).ok());
    return w;
  }
  metastore::Webhook Stored(const std::string& id) {
    auto w = metastore::Must(repo_->Get(ctx_, id));
    EXPECT_TRUE(w.has_value());
    // A missing webhook has already failed the check above; the default value lets the test go on
    // without reading an empty optional.
    return w.value_or(metastore::Webhook{});
  }
  void CaptureLog() {
    log::SetSinkForTesting([this](std::string_view line) {
      // Lines can come from worker threads, such as a failed decryption, and from the thread that
      // calls Fire, such as a full queue.
      std::lock_guard lock(log_mu_);
      log_.emplace_back(line);
    });
  }
  std::string LogText() {
    std::lock_guard lock(log_mu_);
    return Join(log_, "\n");
  }

  std::unique_ptr<metastore::WebhookRepo> repo_;
  std::atomic<bool> private_allowed_{true};
  std::unique_ptr<TargetRule> rule_;
  std::mutex log_mu_;
  std::vector<std::string> log_;  // guarded by log_mu_
  // The keys are out of order and one value holds <, > and &, so the body shows both the sorting
  // and the escaping.
  json::Value record_ = json::Object{{"zeta", 1}, {"alpha", "<b>&"}, {"id", 7}};
};

TEST_F(DispatcherTest, BodyIsCanonicalAndSignatureCoversItsExactBytes) {
  testing::ReceivingServer receiver;
  AddHook("w1", receiver.URL(), "s3cret");
  auto d = Start();
  d->Fire("ds-1", "record.created", record_, kTable, nullptr);
  ASSERT_TRUE(d->WaitIdle(std::chrono::seconds(10)));
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 1u);
  const std::string& body = got[0].body;
  std::smatch m;
  ASSERT_TRUE(std::regex_match(
      body, m,
      std::regex(
          R"(\{"event":"record.created","table":\{"schema_name":"main","table_name":"orders"\},)"
          R"("record":\{"alpha":"\\u003cb\\u003e\\u0026","id":7,"zeta":1\},)"
          R"("timestamp":"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ"\})")))
      << body;
  // The signature is recomputed over the bytes as received, so any change to the body after
  // signing would show.
  EXPECT_EQ(got[0].headers.Get("X-Webhook-Signature"), IndependentSignature("s3cret", body));
  EXPECT_THAT(got[0].headers.Get("X-Webhook-Signature"),
              ::testing::MatchesRegex("sha256=[0-9a-f]{64}"));
  EXPECT_EQ(got[0].headers.Get("Content-Type"), "application/json");

  metastore::Webhook w = Stored("w1");
  EXPECT_EQ(w.last_status_code, 200);
  EXPECT_FALSE(w.last_error.has_value());
  ASSERT_TRUE(w.last_triggered_at.has_value());
  EXPECT_TRUE(ParseRFC3339(*w.last_triggered_at).has_value());
}

TEST_F(DispatcherTest, RetriesAfterEachPauseWithTheSameBytes) {
  testing::ReceivingServer receiver;
  // Three failures use up the three pauses, and the fourth attempt is the last one allowed.
  receiver.Script({500, 500, 500, 200});
  AddHook("w1", receiver.URL(), "k");
  auto d = Start();
  d->Fire("ds-1", "record.created", record_, kTable, nullptr);
  ASSERT_TRUE(d->WaitIdle(std::chrono::seconds(10)));
  auto got = receiver.Requests();
  ASSERT_EQ(got.size(), 4u);
  const std::chrono::milliseconds pauses[] = {std::chrono::milliseconds(60),
                                              std::chrono::milliseconds(120),
                                              std::chrono::milliseconds(180)};
  for (size_t i = 1; i < got.size(); ++i) {
    EXPECT_EQ(got[i].body, got[0].body);
    EXPECT_EQ(got[i].headers.Get("X-Webhook-Signature"), got[0].headers.Get("X-Webhook-Signature"));
    // Only a lower bound is checked, as a busy machine may add any delay. The pause starts when
    // the attempt has ended, so the second request comes at least 60 ms after the first.
    EXPECT_GE(got[i].at - got[i - 1].at, pauses[i - 1]) << "before attempt " << i + 1;
  }
  metastore::Webhook w = Stored("w1");
  EXPECT_EQ(w.last_status_code, 200);
  // The errors kept by the three failed attempts are cleared by the success.
  EXPECT_FALSE(w.last_error.has_value());
}

TEST_F(DispatcherTest, LastAttemptDecidesTheStoredOutcome) {
  testing::ReceivingServer receiver;
  const std::string port = std::to_string(receiver.port());
  receiver.Respond([&](const testing::ReceivedRequest& r, http::ResponseWriter& w) {
    if (r.target == "/moved") {
      // The link-local address is written as an IPv4-mapped IPv6 one, so the dial check must cover
      // redirects and see through that spelling.
      w.Header().Set("Location", "http://[::ffff:169.254.169.254]:" + port + "/meta");
      return w.WriteHeader(302);
    }
    if (r.target == "/to-ftp") {
      w.Header().Set("Location", "ftp://127.0.0.1/x");
      return w.WriteHeader(302);
    }
    if (r.target == "/notmod") return w.WriteHeader(304);
    if (r.target == "/missing") return w.WriteHeader(404);
    w.WriteHeader(200);
  });
  struct Case {
    std::string url;
    bool private_allowed;
    // Empty when the last attempt ended without an answer the client accepted, as after a refused
    // dial.
    std::optional<int64_t> status;
    std::string error;  // substring of the stored error
    size_t requests;    // arriving at the receiver, over all attempts
  };
  // The number at the end counts arrivals, not attempts to send. A redirect arrives once for each
  // of the four attempts before its next hop is refused, while a target refused at the dial gives
  // 0.
  const Case cases[] = {
      {receiver.URL("/missing"), true, 404, "target responded 404", 4},
      {receiver.URL("/notmod"), true, 304, "target responded 304", 4},
      {receiver.URL("/moved"), true, std::nullopt,
       "refusing to dial link-local address 169.254.169.254 (resolved from "
       "\"::ffff:169.254.169.254\")",
       4},
      {receiver.URL("/ok"), false, std::nullopt,
       "refusing to dial loopback address 127.0.0.1 (resolved from \"127.0.0.1\")", 0},
      {"http://[::ffff:127.0.0.1]:" + port + "/ok", false, std::nullopt,
       "refusing to dial loopback address 127.0.0.1", 0},
      {"http://hooks.test:" + port + "/ok", false, std::nullopt,
       "refusing to dial loopback address 127.0.0.1 (resolved from \"hooks.test\")", 0},
      // Numeric spellings of an address are that address.
      {"http://2130706433:" + port + "/ok", false, std::nullopt,
       "refusing to dial loopback address 127.0.0.1", 0},
      {"http://0xa9fea9fe:" + port + "/ok", true, std::nullopt,
       "refusing to dial link-local address 169.254.169.254", 0},
      {"http://no-such-host.invalid/hook", true, std::nullopt,
       "resolve host \"no-such-host.invalid\": lookup no-such-host.invalid", 0},
      {"ftp://127.0.0.1/hook", true, std::nullopt, "unsupported protocol scheme \"ftp\"", 0},
      // A redirect to an unusable URL is the answer's fault and is tried again.
      {receiver.URL("/to-ftp"), true, std::nullopt, "unsupported protocol scheme \"ftp\"", 4},
      // The link-local address is skipped and the next one used.
      {"http://metadata-first.test:" + port + "/ok", true, 200, "", 1},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // No worker reads the flag during the change: the dispatcher of the previous case was
    // destroyed at the end of its turn.
    private_allowed_ = c.private_allowed;
    // The receiver keeps its requests over all cases, so each case counts only what was added.
    size_t before = receiver.Requests().size();
    std::string id = "w" + std::to_string(++n);
    // Earlier webhooks stay stored and enabled; a data source for each case keeps this event from
    // reaching them.
    AddHook(id, c.url, "", {"record.created"}, {}, true, "ds-" + id);
    auto d = Start();
    d->Fire("ds-" + id, "record.created", record_, kTable, nullptr);
    ASSERT_TRUE(d->WaitIdle(std::chrono::seconds(20)));
    metastore::Webhook w = Stored(id);
    EXPECT_EQ(w.last_status_code, c.status);
    if (c.error.empty()) {
      // The streamed text is evaluated only if the check fails, and then the optional does hold a
      // value.
      EXPECT_FALSE(w.last_error.has_value()) << *w.last_error;
    } else {
      EXPECT_THAT(w.last_error.value_or(""), HasSubstr(c.error));
    }
    // An outcome is stored even for deliveries that never reached the receiver.
    EXPECT_TRUE(w.last_triggered_at.has_value());
    EXPECT_EQ(receiver.Requests().size() - before, c.requests);
  }
}

TEST_F(DispatcherTest, OnlyEnabledWebhooksOfTheEventAndTableAreCalled) {
  testing::ReceivingServer receiver;
  AddHook("all", receiver.URL("/all"), "", {"record.created", "record.updated", "record.deleted"});
  AddHook("created", receiver.URL("/created"), "", {"record.created"});
  // The table of the event is second in the list, so the whole list has to be searched.
  AddHook("scoped", receiver.URL("/scoped"), "", {"record.updated"}, {"tbl-2", "tbl-1"});
  AddHook("other-table", receiver.URL("/other-table"), "", {"record.updated"}, {"tbl-2"});
  AddHook("disabled", receiver.URL("/disabled"), "", {"record.updated"}, {}, false);
  // Event names are compared exactly, so this spelling does not match.
  AddHook("case", receiver.URL("/case"), "", {"Record.Updated"});
  AddHook("elsewhere", receiver.URL("/elsewhere"), "", {"record.updated"}, {}, true, "ds-2");
  auto d = Start();
  d->Fire("ds-1", "record.updated", record_, kTable, nullptr);
  ASSERT_TRUE(d->WaitIdle(std::chrono::seconds(10)));
  std::vector<std::string> targets;
  for (const auto& r : receiver.Requests()) targets.push_back(r.target);
  // Several workers may send at once, so the order of arrival is not fixed.
  std::sort(targets.begin(), targets.end());
  EXPECT_EQ(targets, (std::vector<std::string>{"/all", "/scoped"}));
  // Without a secret there is nothing to sign with.
  for (const auto& r : receiver.Requests()) EXPECT_FALSE(r.headers.Has("X-Webhook-Signature"));
  // Both got the same bytes (one timestamp per event).
  EXPECT_EQ(receiver.Requests()[0].body, receiver.Requests()[1].body);
  // A webhook that does not match is left untouched in the store, not marked as skipped.
  EXPECT_FALSE(Stored("created").last_triggered_at.has_value());
}

TEST_F(DispatcherTest, SecretThatCannotBeDecryptedIsNeverSentUnsigned) {
  testing::ReceivingServer receiver;
  metastore::Webhook w = AddHook("w1", receiver.URL(), "s");
  // This key is as long as kKey but differs from it, so the stored secret is well formed and yet
  // cannot be decrypted by the dispatcher. The update must come before Fire, which reads the
  // webhook from the store.
  w.encrypted_secret = metastore::Must(crypto::EncryptSecret(std::string(32, 'x'), "other key"));
  OX_ASSERT_OK(repo_->Update(ctx_, w));
  CaptureLog();
  auto d = Start();
  d->Fire("ds-1", "record.created", record_, kTable, nullptr);
  ASSERT_TRUE(d->WaitIdle(std::chrono::seconds(10)));
  EXPECT_TRUE(receiver.Requests().empty());
  metastore::Webhook stored = Stored("w1");
  // The delivery ends before its first request, so there is no status to store, only an error.
  EXPECT_FALSE(stored.last_status_code.has_value());
  EXPECT_THAT(stored.last_error.value_or(""), HasSubstr("decrypt signing secret: decrypt:"));
  EXPECT_THAT(LogText(), HasSubstr("webhook w1: signing secret cannot be decrypted"));
}

// Holds the requests whose URL contains `held` (every request by default)
// until released or the dispatcher stops; answers the others at once.
class BlockingClient : public httpclient::Client {
 public:
  explicit BlockingClient(std::string held = "") : held_(std::move(held)) {}
  Result<httpclient::Response> Do(const Context& ctx, const httpclient::Request& r) override {
    std::unique_lock lock(mu_);
    ++calls_;
    if (r.url.find(held_) == std::string::npos) {
      ++answered_;
      cv_.notify_all();
      return httpclient::Response{200, {}, {}, {}};
    }
    // Counted before the wait, so the peak includes this request; the notification then wakes
    // WaitHeld.
    max_held_ = std::max(max_held_, ++held_now_);
    cv_.notify_all();
    // The wait gives up mu_, so other requests can enter and be counted while this one is held.
    cv_.wait(lock, [&] { return released_ || ctx.Done(); });
    --held_now_;
    return httpclient::Response{200, {}, {}, {}};
  }
  void Release() {
    std::lock_guard lock(mu_);
    // Stays set, so requests that come after the release pass straight through.
    released_ = true;
    cv_.notify_all();
  }
  int calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  // Waits until `n` requests that are not held were answered.
  bool WaitAnswered(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return answered_ >= n; });
  }
  // Waits until `n` requests are held at once.
  bool WaitHeld(int n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return held_now_ >= n; });
  }
  // The most requests held at once.
  int max_held() {
    std::lock_guard lock(mu_);
    return max_held_;
  }

 private:
  const std::string held_;
  std::mutex mu_;
  std::condition_variable cv_;  // waited on with mu_
  // All guarded by mu_.
  bool released_ = false;
  int calls_ = 0;
  int answered_ = 0;
  int held_now_ = 0;
  int max_held_ = 0;
};

TEST_F(DispatcherTest, FullQueueDropsEventsWithoutBlocking) {
  AddHook("w1", "http://127.0.0.1:9/unused");
  auto client = std::make_shared<BlockingClient>();
  DispatcherOptions o = FastOptions();
  o.workers = 1;
  // A running delivery still counts towards the capacity. The first two events fill the queue
  // whether or not the worker has taken one yet, and the other three of the five are dropped.
  o.queue_capacity = 2;
  CaptureLog();
  auto d = Start(client, o);
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 5; ++i) d->Fire("ds-1", "record.created", record_, kTable, nullptr);
  // The client is still holding its request here, so a Fire that waited for room in the queue
  // would not get this far.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  client->Release();
  ASSERT_TRUE(d->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(client->calls(), 2);
  std::string log = LogText();
  size_t drops = 0;
  // Each drop logs the phrase once, and searching on from p + 1 finds the next one. The first
  // search also checks that the capacity is in the text.
  for (size_t p = log.find("delivery queue full (2 deliveries)"); p != std::string::npos;
       p = log.find("delivery queue full", p + 1)) {
    ++drops;
  }
  EXPECT_EQ(drops, 3u);
}

TEST_F(DispatcherTest, AHangingTargetDelaysNoOtherTarget) {
  // Two webhooks on one hanging host (one target), many events for them
  // queued first, then one event for a healthy target.
  AddHook("hang-1", "https://slow.example/hang/1", "", {"record.created"});
  // Targets are compared in lower case and without the path, so both webhooks share one lane and
  // its limit of two attempts.
  AddHook("hang-2", "HTTPS://SLOW.example/hang/2", "", {"record.created"});
  AddHook("fine", "https://fine.example/ok", "", {"record.updated"});
  auto client = std::make_shared<BlockingClient>("/hang");
  DispatcherOptions o = FastOptions();
  // Of four workers the hanging target can hold two, which leaves two for the healthy one.
  o.workers = 4;
  o.per_target = 2;
  auto d = Start(client, o);
  // Ten events for two webhooks make 20 deliveries in the hanging lane, all queued ahead of the
  // healthy one.
  for (int i = 0; i < 10; ++i) d->Fire("ds-1", "record.created", record_, kTable, nullptr);
  d->Fire("ds-1", "record.updated", record_, kTable, nullptr);
  // Delivered while the hanging target holds its attempts, which never
  // become more than two however long it hangs.
  EXPECT_TRUE(client->WaitAnswered(1, std::chrono::seconds(5)));
  EXPECT_TRUE(client->WaitHeld(2, std::chrono::seconds(5)));
  // Gives a third attempt time to start if the limit did not hold. The peak is kept, so even a
  // short excess would be seen afterwards.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(client->max_held(), 2);
  // Must come before the wait below, since held deliveries keep their lane from emptying.
  client->Release();
  ASSERT_TRUE(d->WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(Stored("hang-1").last_status_code, 200);
  EXPECT_EQ(Stored("hang-2").last_status_code, 200);
  EXPECT_EQ(Stored("fine").last_status_code, 200);
}

// Over loopback: a receiver that hangs (it answers only when released, as a
// target slower than the client's timeout does) and a backlog for it that
// overflows its queue, then events for a healthy receiver of another data
// source. The healthy one gets every event at once; only the hanging one's
// overflow is dropped, and its webhook says so.
TEST_F(DispatcherTest, AHangingReceiverStarvesNoOtherReceiver) {
  testing::ReceivingServer hanging;
  testing::ReceivingServer healthy;
  std::mutex mu;
  std::condition_variable cv;
  bool released = false;  // guarded by mu
  hanging.Respond([&](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    std::unique_lock lock(mu);
    // The 20 s are longer than the client's 10 s, so without a release the sender gives up first;
    // the cap keeps the handler from waiting forever.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return released; });
    w.WriteHeader(200);
  });
  // The two webhooks have different data sources, so each event below makes exactly one delivery.
  AddHook("hang", hanging.URL(), "", {"record.created"}, {}, true, "ds-1");
  AddHook("fine", healthy.URL(), "", {"record.created"}, {}, true, "ds-2");
  DispatcherOptions o = FastOptions();
  o.queue_capacity = 100;
  CaptureLog();
  auto d = Start(nullptr, o);
  // No delivery to this target can finish before the release, so 100 of the 130 events are
  // admitted and 30 dropped.
  for (int i = 0; i < 130; ++i) d->Fire("ds-1", "record.created", record_, kTable, nullptr);
  EXPECT_TRUE(hanging.WaitFor(1));
  for (int i = 0; i < 50; ++i) d->Fire("ds-2", "record.created", record_, kTable, nullptr);
  EXPECT_TRUE(healthy.WaitFor(50, std::chrono::seconds(5))) << healthy.Requests().size();

  const std::string target = "http://127.0.0.1:" + std::to_string(hanging.port());
  // The target is scheme, host and port only; the path of the webhook's URL does not appear in the
  // message.
  const std::string full = "delivery queue full (100 deliveries) for " + target;
  std::string log = LogText();
  size_t drops = 0;
  for (size_t p = log.find(full + " -- record.created event for webhook hang dropped");
       p != std::string::npos; p = log.find(full, p + 1)) {
    ++drops;
  }
  EXPECT_EQ(drops, 30u);
  EXPECT_THAT(log, ::testing::Not(HasSubstr("webhook fine dropped")));
  // No attempt for this webhook has finished yet, so the stored outcome comes from a dropped
  // event.
  EXPECT_EQ(Stored("hang").last_error, "record.created event dropped: " + full);
  // At most two deliveries to one target run at once, so by the 50th arrival earlier ones have
  // already stored their 200.
  EXPECT_EQ(Stored("fine").last_status_code, 200);
  {
    std::lock_guard lock(mu);
    // Set under mu, so a handler that has just tested the flag and is about to sleep cannot miss
    // the notification.
    released = true;
  }
  cv.notify_all();
}

TEST(DeliveryTargetTest, SchemeHostAndPort) {
  EXPECT_EQ(DeliveryTarget("https://Hooks.Example:8443/a?b#c"), "https://hooks.example:8443");
  // User name and password are cut off, so URLs that differ only in them share a target.
  EXPECT_EQ(DeliveryTarget("http://user:pw@hooks.example/x"), "http://hooks.example");
  // The authority is not split at colons, so a bracketed IPv6 address keeps its port.
  EXPECT_EQ(DeliveryTarget("http://[::1]:9/x"), "http://[::1]:9");
  EXPECT_EQ(DeliveryTarget("http://hooks.example"), "http://hooks.example");
  EXPECT_EQ(DeliveryTarget("not a url"), "not a url");
}

TEST_F(DispatcherTest, FailedListingIsLogged) {
  CaptureLog();
  auto d = Start();
  // The closed database makes the listing fail. Fire logs this on the calling thread and queues
  // nothing, so the log can be read at once without waiting for the workers.
  db_->Close();
  d->Fire("ds-1", "record.deleted", record_, kTable, nullptr);
  EXPECT_THAT(LogText(), HasSubstr("webhook: listing the webhooks of data source ds-1 failed, "
                                   "record.deleted event dropped: list enabled webhooks:"));
}

}  // namespace
}  // namespace oxvane::webhook
