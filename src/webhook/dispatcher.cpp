#include "webhook/dispatcher.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/crypto/hash.h"
#include "lib/crypto/secret.h"
#include "lib/json/json.h"

namespace oxvane::webhook {

struct Dispatcher::Delivery {
  std::shared_ptr<const std::string> body;  // shared by every delivery of the event
  metastore::Webhook hook;
  std::string target;                    // DeliveryTarget of the hook's URL
  std::optional<std::string> signature;  // set at the first attempt
  size_t attempts = 0;
  std::optional<int64_t> status;
  std::optional<std::string> error;
};

std::string DeliveryTarget(std::string_view url) {
  size_t scheme = url.find("://");
  if (scheme == std::string_view::npos) return std::string(url);
  size_t start = scheme + 3;
  size_t end = url.find_first_of("/?#", start);
  std::string_view authority = url.substr(start, end == std::string_view::npos ? end : end - start);
  // Credentials are no part of where a delivery goes.
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return ToLower(std::string(url.substr(0, start)) + std::string(authority));
}

std::string Sign(std::string_view secret, std::string_view body) {
  return "sha256=" + crypto::HexEncode(crypto::HmacSha256(secret, body));
}

std::string BuildPayload(std::string_view event, const records::EventTable& table,
                         const boost::json::value& record, std::string_view timestamp) {
  std::string out = "{\"event\":";
  json::AppendString(&out, event);
  out += ",\"table\":{\"schema_name\":";
  json::AppendString(&out, table.schema_name);
  out += ",\"table_name\":";
  json::AppendString(&out, table.table_name);
  out += "},\"record\":";
  json::WriteTo(&out, record);
  out += ",\"timestamp\":";
  json::AppendString(&out, timestamp);
  out += "}";
  return out;
}

std::shared_ptr<httpclient::Client> NewDeliveryClient(const TargetRule& rule) {
  httpclient::Options o;
  o.dial_timeout = std::chrono::seconds(5);
  o.total_timeout = std::chrono::seconds(10);
  o.max_body_bytes = 0;  // answers are not read
  o.resolve = rule.resolver();
  o.check = [&rule](const httpclient::IPAddress& a, std::string_view host) {
    return rule.CheckDial(a, host);
  };
  return httpclient::NewCurlClient(std::move(o));
}

Dispatcher::Dispatcher(metastore::WebhookRepo& webhooks, std::string enc_key,
                       std::shared_ptr<httpclient::Client> client, DispatcherOptions options)
    : webhooks_(webhooks),
      enc_key_(std::move(enc_key)),
      client_(std::move(client)),
      options_(std::move(options)),
      stop_ctx_(Context::Background().WithCancel()) {
  size_t n = std::max<size_t>(1, options_.workers);
  for (size_t i = 0; i < n; ++i) workers_.emplace_back([this] { Work(); });
}

Dispatcher::~Dispatcher() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stop_ctx_.Cancel();
  wake_.notify_all();
  for (std::thread& t : workers_) t.join();
}

void Dispatcher::Fire(std::string_view data_source_id, std::string_view event,
                      const boost::json::value& record, const records::EventTable& table,
                      const metastore::User* /*user*/) {
  // Not the request's context: the listing must not fail because the caller
  // went away.
  Result<std::vector<metastore::Webhook>> hooks =
      webhooks_.ListEnabledForDataSource(Context::Background(), data_source_id);
  if (!hooks.ok()) {
    log::Printf("webhook: listing the webhooks of data source {} failed, {} event dropped: {}",
                data_source_id, event, hooks.status());
    return;
  }
  std::shared_ptr<const std::string> body;
  std::vector<std::unique_ptr<Delivery>> matched;
  for (metastore::Webhook& h : *hooks) {
    bool wants_event = std::find(h.events.begin(), h.events.end(), event) != h.events.end();
    bool wants_table = h.table_ids.empty() || std::find(h.table_ids.begin(), h.table_ids.end(),
                                                        table.id) != h.table_ids.end();
    if (!wants_event || !wants_table) continue;
    if (!body) {
      // One timestamp and one body per event, whatever the number of matches.
      body = std::make_shared<const std::string>(BuildPayload(event, table, record, NowText()));
    }
    auto d = std::make_unique<Delivery>();
    d->body = body;
    d->target = DeliveryTarget(h.target_url);
    d->hook = std::move(h);
    matched.push_back(std::move(d));
  }
  std::vector<std::unique_ptr<Delivery>> dropped;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    for (std::unique_ptr<Delivery>& d : matched) {
      auto lane = lanes_.find(d->target);
      if ((lane == lanes_.end() ? 0 : lane->second.admitted) >= options_.queue_capacity) {
        dropped.push_back(std::move(d));
        continue;
      }
      if (lane == lanes_.end()) lane = lanes_.emplace(d->target, Lane{}).first;
      ++lane->second.admitted;
      lane->second.waiting.emplace(Clock::now(), std::move(d));
      wake_.notify_one();
    }
  }
  // Outside the lock: the store is written, and the workers go on meanwhile.
  for (const std::unique_ptr<Delivery>& d : dropped) {
    const std::string why = fmt::format("delivery queue full ({} deliveries) for {}",
                                        options_.queue_capacity, d->target);
    log::Printf("webhook: {} -- {} event for webhook {} dropped", why, event, d->hook.id);
    d->error = fmt::format("{} event dropped: {}", event, why);
    Finish(*d);
  }
}

bool Dispatcher::WaitIdle(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, timeout, [&] { return lanes_.empty(); });
}

void Dispatcher::Work() {
  std::unique_lock lock(mu_);
  const size_t per_target = std::max<size_t>(1, options_.per_target);
  while (true) {
    if (stopping_) return;
    // Turns go round the targets, starting after the one served last: the
    // first whose earliest delivery is due and that has room for one more
    // attempt. Otherwise the earliest due time of any lane is waited for (a
    // copy: the wait releases the lock, and another worker may take it,
    // freeing its node, while we sleep).
    const Clock::time_point now = Clock::now();
    auto pick = lanes_.end();
    std::optional<Clock::time_point> next_due;
    auto it = lanes_.upper_bound(last_served_);
    for (size_t seen = 0; seen < lanes_.size(); ++seen, ++it) {
      if (it == lanes_.end()) it = lanes_.begin();
      Lane& lane = it->second;
      if (lane.waiting.empty()) continue;
      const Clock::time_point due = lane.waiting.begin()->first;
      if (due > now) {
        if (!next_due || due < *next_due) next_due = due;
        continue;
      }
      if (lane.running < per_target) {
        pick = it;
        break;
      }
    }
    if (pick == lanes_.end()) {
      // Woken early by a new delivery or by an attempt that ended.
      if (next_due) {
        wake_.wait_until(lock, *next_due);
      } else {
        wake_.wait(lock);
      }
      continue;
    }
    Lane& lane = pick->second;
    std::unique_ptr<Delivery> d = std::move(lane.waiting.begin()->second);
    lane.waiting.erase(lane.waiting.begin());
    ++lane.running;
    last_served_ = pick->first;
    lock.unlock();
    bool done = Attempt(*d);
    if (done) Finish(*d);
    lock.lock();
    // The lane is still there: it holds this delivery. Lanes of other
    // targets may have come or gone meanwhile, which moves no other lane.
    --lane.running;
    // A delivery to the same target may be waiting for this one.
    wake_.notify_all();
    if (done) {
      if (--lane.admitted == 0) {
        lanes_.erase(pick);
        if (lanes_.empty()) idle_.notify_all();
      }
      continue;
    }
    auto pause = options_.retry_backoff[d->attempts - 1];
    lane.waiting.emplace(Clock::now() + pause, std::move(d));
  }
}

bool Dispatcher::Attempt(Delivery& d) {
  const metastore::Webhook& h = d.hook;
  if (d.attempts == 0 && !h.encrypted_secret.empty()) {
    Result<std::string> secret = crypto::DecryptSecret(enc_key_, h.encrypted_secret);
    if (!secret.ok()) {
      // Never sent unsigned: a receiver that checks signatures would reject
      // it, and one that does not would trust an unverifiable call.
      log::Printf("webhook {}: signing secret cannot be decrypted ({}) -- delivery not sent", h.id,
                  secret.status());
      d.error = secret.status().Wrap("decrypt signing secret").message();
      return true;
    }
    d.signature = Sign(*secret, *d.body);
  }
  ++d.attempts;
  httpclient::Request req{"POST", h.target_url, {{"Content-Type", "application/json"}}, *d.body};
  if (d.signature) req.headers.emplace_back("X-Webhook-Signature", *d.signature);
  Result<httpclient::Response> r = client_->Do(stop_ctx_, req);
  if (!r.ok()) {
    d.status.reset();
    d.error = r.status().message();
    if (r.status().Is(httpclient::kErrInvalidRequest)) return true;
  } else {
    d.status = r->status;
    if (r->status >= 200 && r->status <= 299) {
      d.error.reset();
      return true;
    }
    d.error = fmt::format("target responded {}", r->status);
  }
  return d.attempts > options_.retry_backoff.size() || stop_ctx_.Done();
}

void Dispatcher::Finish(const Delivery& d) {
  if (stop_ctx_.Done()) return;
  // The outcome is the delivery's only trace; a failure to store it has no
  // one to be reported to.
  (void)webhooks_.RecordDeliveryResult(Context::Background(), d.hook.id, d.status, d.error,
                                       NowText());
}

}  // namespace oxvane::webhook
