#pragma once

// Hands each record event to several subscribers in a fixed order (the
// composition root: webhook deliveries first, then script hooks).

#include <vector>

#include "records/seams.h"

namespace oxvane::records {

class FanOut final : public RecordEvents {
 public:
  // Subscribers are borrowed and must outlive the fan-out; null ones are skipped.
  FanOut() = default;
  explicit FanOut(std::vector<RecordEvents*> subscribers) : subscribers_(std::move(subscribers)) {}

  // Appends a subscriber; only while nothing fires yet (start-up).
  void Add(RecordEvents* subscriber) { subscribers_.push_back(subscriber); }

  void Fire(std::string_view data_source_id, std::string_view event,
            const boost::json::value& record, const EventTable& table,
            const metastore::User* user) override {
    for (RecordEvents* s : subscribers_) {
      if (s != nullptr) s->Fire(data_source_id, event, record, table, user);
    }
  }

 private:
  std::vector<RecordEvents*> subscribers_;
};

}  // namespace oxvane::records
