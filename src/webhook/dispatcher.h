#pragma once

// Delivers record events to the webhooks of their data source: one signed JSON
// POST per matching webhook, up to four attempts, the outcome of the last
// attempt stored on the webhook.
//
// Fire runs on the request's thread and only lists the enabled webhooks,
// serialises the payload once and queues one delivery per match; a bounded
// pool of workers sends them. Pauses between attempts hold no worker: a
// delivery waiting for its next attempt sits in its queue until it is due.
// Each target (scheme, host and port of a webhook's URL) has a queue of its
// own, and the workers take turns among the targets with a due delivery, so
// a target with a long backlog delays no other target's deliveries. At most
// `per_target` attempts to one target are under way at once: a target that
// hangs holds that many workers (each for at most the client's 10 s) and
// every other target is served by the rest. A target's queue holds at most
// `queue_capacity` deliveries (waiting, paused or running); an event that
// finds it full is dropped for that webhook alone, logged and stored as the
// webhook's last outcome, so a slow target never blocks a record request nor
// takes room from another target.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <boost/json/value.hpp>

#include "lib/base/context.h"
#include "lib/httpclient/client.h"
#include "metastore/webhook_repo.h"
#include "records/seams.h"
#include "webhook/target_rule.h"

namespace oxvane::webhook {

inline constexpr size_t kDefaultWorkers = 16;
inline constexpr size_t kDefaultPerTarget = 2;
inline constexpr size_t kDefaultQueueCapacity = 1000;

struct DispatcherOptions {
  size_t workers = kDefaultWorkers;
  // Attempts to one target under way at once.
  size_t per_target = kDefaultPerTarget;
  // Deliveries one target's queue holds.
  size_t queue_capacity = kDefaultQueueCapacity;
  // The pauses before the second, third and fourth attempt.
  std::vector<std::chrono::milliseconds> retry_backoff = {
      std::chrono::seconds(1), std::chrono::seconds(5), std::chrono::seconds(15)};
};

// The target of a webhook URL for the per-target limit: its scheme, host and
// port as written, in lower case ("https://hooks.example:8443"); the URL
// itself when it has no "://".
std::string DeliveryTarget(std::string_view url);

// "sha256=" and the lower-case hex HMAC-SHA-256 of `body` under `secret`.
std::string Sign(std::string_view secret, std::string_view body);

// The request body: {"event","table":{"schema_name","table_name"},"record",
// "timestamp"} in this order, compact, the record's keys in ascending order.
std::string BuildPayload(std::string_view event, const records::EventTable& table,
                         const boost::json::value& record, std::string_view timestamp);

// The delivery client: 10 s per exchange, 5 s per dial, no proxy, every
// connection through the rule's dial check. `rule` must outlive it.
std::shared_ptr<httpclient::Client> NewDeliveryClient(const TargetRule& rule);

class Dispatcher final : public records::RecordEvents {
 public:
  // `webhooks` must outlive the dispatcher. `enc_key` decrypts stored secrets.
  Dispatcher(metastore::WebhookRepo& webhooks, std::string enc_key,
             std::shared_ptr<httpclient::Client> client, DispatcherOptions options = {});
  // Stops the workers; deliveries not finished by then are abandoned.
  ~Dispatcher() override;
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  void Fire(std::string_view data_source_id, std::string_view event,
            const boost::json::value& record, const records::EventTable& table,
            const metastore::User* user) override;

  // Waits until no delivery is queued, paused or running; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

 private:
  struct Delivery;
  using Clock = std::chrono::steady_clock;
  // One target's deliveries: due time -> delivery, equal times in order.
  struct Lane {
    std::multimap<Clock::time_point, std::unique_ptr<Delivery>> waiting;
    size_t admitted = 0;  // waiting, paused or running
    size_t running = 0;   // attempts under way
  };

  void Work();
  // One attempt; true when the delivery is finished.
  bool Attempt(Delivery& d);
  void Finish(const Delivery& d);

  // Set at construction and only read afterwards: no lock. The repository
  // and the client do their own locking.
  metastore::WebhookRepo& webhooks_;
  const std::string enc_key_;
  const std::shared_ptr<httpclient::Client> client_;
  const DispatcherOptions options_;
  const Context stop_ctx_;  // cancelled by the destructor; a context is thread-safe

  std::mutex mu_;
  std::condition_variable wake_;  // waited on with mu_
  std::condition_variable idle_;  // waited on with mu_
  // Guarded by mu_: target -> its deliveries; a target with none has no lane,
  // so no lane left means every delivery is finished.
  std::map<std::string, Lane, std::less<>> lanes_;
  std::string last_served_;  // guarded by mu_; the target of the last turn
  bool stopping_ = false;    // guarded by mu_
  // Filled by the constructor and joined by the destructor, the only two
  // that touch it: no lock.
  std::vector<std::thread> workers_;
};

}  // namespace oxvane::webhook
