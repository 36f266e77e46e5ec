#pragma once

// The wanted fields of every demo record, built from the record data for the
// day of a run: dates through the run's Clock, foreign keys as the RecId of
// the target record, numbers as floating point. Field names are the columns'
// stored names, which are also their names in record bodies (none of the
// written columns has a display name).

#include <string>
#include <vector>

#include "demo/clock.h"
#include "lib/json/json.h"

namespace oxvane::demo {

struct WantedRecord {
  std::string key;
  json::Object fields;
};

// An invoice and its items; each item's "invoice_id" is left to the caller,
// which sets it to the ID the invoice was written with.
struct WantedInvoice {
  WantedRecord invoice;
  std::vector<WantedRecord> items;
};

std::vector<WantedRecord> ClientRecords(const Clock& clock);
std::vector<WantedRecord> PersonRecords(const Clock& clock);
std::vector<WantedRecord> ProjectRecords(const Clock& clock);
std::vector<WantedRecord> TaskRecords(const Clock& clock);
std::vector<WantedRecord> TimeEntryRecords(const Clock& clock);
std::vector<WantedInvoice> InvoiceRecords(const Clock& clock);
std::vector<WantedRecord> MeetingRecords(const Clock& clock);
std::vector<WantedRecord> WikiPageRecords();
std::vector<WantedRecord> BlogPostRecords(const Clock& clock);

// quantity × unit price rounded to cents, halves away from zero.
double LineAmount(double quantity, double unit_price);

}  // namespace oxvane::demo
