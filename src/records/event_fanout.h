#pragma once

// Hands each record event to several subscribers, in the order given (the
// composition root puts webhook deliveries first, then script hooks). Null
// entries are skipped. The subscribers must outlive the fan-out.

#include <string_view>
#include <utility>
#include <vector>

#include "records/seams.h"

namespace oxvane::records {

class EventFanOut final : public RecordEvents {
 public:
  explicit EventFanOut(std::vector<RecordEvents*> subscribers)
      : subscribers_(std::move(subscribers)) {}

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
