/*
 * Turns the relative, hand-written tables into the JSON fields each record should have on the day
 * of a run. Each builder walks one table in order and pairs a row's key with its fields;
 * InvoiceRecords also nests the line items under their invoice. Dates go through the Clock passed
 * in, and list numbers and keys become record IDs through the small helpers at the top. Nothing is
 * written here and no state is kept between calls, so builders can be called in whatever order the
 * caller needs. Avatar colours, teams and cover colours are not put into the fields.
 */
#include "demo/record_fields.h"

#include <cmath>

#include <fmt/format.h>

#include "demo/record_data.h"
#include "demo/values.h"

namespace oxvane::demo {
namespace {

// ClientNo checks the range first, so a wrong client number stops the run instead of producing an
// ID; PersonId does the same through PersonNo.
std::string ClientId(int n) { return RecId("clients", ClientNo(n).firm.key); }
std::string PersonId(int n) { return RecId("people", PersonNo(n).key); }
// Does not look the key up, and neither does TaskId: a misspelt key still gives an ID, but one
// that no row of the table has.
std::string ProjectId(std::string_view key) { return RecId("projects", key); }
std::string TaskId(std::string_view key) { return RecId("tasks", key); }

json::Value Text(std::string_view s) { return json::Value(s); }

}  // namespace

// Scales to cents, rounds to a whole number and scales back: 3 x 0.333 = 0.999 becomes 99.9, then
// 100, then 1.00.
double LineAmount(double quantity, double unit_price) {
  return std::round(quantity * unit_price * 100) / 100;
}

std::vector<WantedRecord> ClientRecords(const Clock& clock) {
  std::vector<WantedRecord> out;
  int position = 0;
  for (const ClientData& c : Clients()) {
    json::Object f;
    f["name"] = Text(c.firm.name);
    f["industry"] = Text(c.industry);
    f["email"] = fmt::format("{}@{}", c.email_local, c.firm.domain);
    f["phone"] = Text(c.phone);
    f["website"] = fmt::format("https://www.{}", c.firm.domain);
    f["brand_color"] = Text(c.brand_color);
    f["notes"] = Text(c.notes);
    f["active"] = c.active;
    // The table counts days as a positive number, so the sign is turned to reach into the past:
    // 900 becomes day -900. joined_on works the same way.
    f["client_since"] = clock.Day(-c.days_as_client);
    // Whole bytes, whatever the binary form of the gigabytes.
    f["hosting_storage_bytes"] = std::round(c.storage_gb * 1e9);
    f["external_id"] = RecId("external", c.firm.key);
    json::Object meta;
    // Follows the row's position, so reordering the clients changes it, while external_id follows
    // the firm's key and stays.
    meta["crm_id"] = fmt::format("CRM-{:04d}", 1001 + position);
    meta["tier"] = Text(c.tier);
    meta["newsletter"] = c.active;
    f["metadata"] = std::move(meta);
    out.push_back({std::string(c.firm.key), std::move(f)});
    ++position;
  }
  return out;
}

std::vector<WantedRecord> PersonRecords(const Clock& clock) {
  std::vector<WantedRecord> out;
  for (const PersonData& p : People()) {
    json::Object f;
    f["name"] = Text(p.name);
    f["role"] = Text(p.role);
    f["email"] = fmt::format("{}@{}", p.email_local, kAgencyDomain);
    f["hourly_rate"] = p.hourly_rate;
    f["skills"] = Text(p.skills);
    f["joined_on"] = clock.Day(-p.days_since_joining);
    f["bio"] = Text(p.bio);
    out.push_back({std::string(p.key), std::move(f)});
  }
  return out;
}

std::vector<WantedRecord> ProjectRecords(const Clock& clock) {
  std::vector<WantedRecord> out;
  for (const ProjectData& p : Projects()) {
    json::Object f;
    f["name"] = Text(p.name);
    f["status"] = Text(p.status);
    f["budget"] = p.budget;
    f["start_date"] = clock.Day(p.start);
    f["end_date"] = clock.Day(p.end);
    f["description"] = Text(p.description);
    f["client_id"] = ClientId(p.client);
    out.push_back({std::string(p.key), std::move(f)});
  }
  return out;
}

std::vector<WantedRecord> TaskRecords(const Clock& clock) {
  std::vector<WantedRecord> out;
  // Raised before use, so the first task gets 1.
  double position = 0;
  for (const TaskData& t : Tasks()) {
    json::Object f;
    f["title"] = Text(t.title);
    f["status"] = Text(t.status);
    f["priority"] = Text(t.priority);
    f["sort_order"] = ++position;
    f["start_date"] = clock.Day(t.start);
    // A milestone sends an explicit null, unlike the parent below, which is left out. Both
    // branches are json::Value because the conditional needs one common type.
    f["due_date"] = t.due ? json::Value(clock.Day(*t.due)) : json::Value(nullptr);
    f["progress"] = t.progress;
    f["estimate_hours"] = t.estimate_hours;
    f["color"] = Text(t.color);
    f["description"] = Text(t.description);
    f["project_id"] = ProjectId(t.project);
    f["assignee_id"] = PersonId(t.assignee);
    // Left out rather than null, so a parent or predecessor set by hand stays.
    if (!t.parent.empty()) f["parent_id"] = TaskId(t.parent);
    if (!t.predecessor.empty()) f["predecessor_id"] = TaskId(t.predecessor);
    out.push_back({std::string(t.key), std::move(f)});
  }
  return out;
}

// Week 0 is the most recent and higher weeks reach further back.
std::vector<WantedRecord> TimeEntryRecords(const Clock& clock) {
  std::vector<WantedRecord> out;
  const std::span<const TimeEntryRow> rows = TimeEntryPattern();
  for (int w = 0; w < kTimeEntryWeeks; ++w) {
    for (int j = 0; j < static_cast<int>(rows.size()); ++j) {
      const TimeEntryRow& row = rows[static_cast<size_t>(j)];
      const int n = 12 * w + j + 1;
      // Gives half-hour steps from 1.5 to 7. For j = 5 and w = 1, 38 % 12 = 2, so 2.5 hours. As 7
      // and 12 share no factor, the twelve rows of a week get twelve different lengths, 51 hours
      // in all.
      const double hours = ((7 * j + 3 * w) % 12) * 0.5 + 1.5;
      json::Object f;
      f["description"] = Text(row.description);
      f["task_id"] = TaskId(row.task);
      f["person_id"] = PersonId(row.person);
      f["project_id"] = ProjectId(row.project);
      // The + 1 keeps offsets before the run day, from -1 to -19. For w = 1 and j = 6 the offset
      // is -9 and the start 13:00.
      f["started_at"] = clock.At(clock.Workday(-(7 * w + (j % 5) + 1)), 9 + 2 * (j % 4), 0);
      f["hours"] = hours;
      f["duration_ms"] = hours * 3600 * 1000;
      // The dashboard entry is billable only in the most recent week, w = 0.
      f["billable"] = !(row.project == "dashboard" && w >= 1);
      out.push_back({fmt::format("entry-{:02d}", n), std::move(f)});
    }
  }
  return out;
}

std::vector<WantedInvoice> InvoiceRecords(const Clock& clock) {
  std::vector<WantedInvoice> out;
  for (const InvoiceData& inv : Invoices()) {
    WantedInvoice wi;
    wi.invoice.key = std::string(inv.key);
    // Refers into wi, so it must not be used once wi has been moved into the result.
    json::Object& f = wi.invoice.fields;
    f["status"] = Text(inv.status);
    f["issued_on"] = clock.Day(inv.issued);
    f["due_on"] = clock.Day(inv.issued + kInvoiceTermDays);
    f["notes"] = Text(inv.notes);
    f["client_id"] = ClientId(inv.client);
    f["project_id"] = ProjectId(inv.project);
    // Raised before use, so the items of inv-shop-1 are inv-shop-1-1 and inv-shop-1-2.
    int l = 0;
    for (const InvoiceLine& line : inv.lines) {
      json::Object item;
      item["description"] = Text(line.description);
      item["quantity"] = line.quantity;
      item["unit_price"] = line.unit_price;
      item["amount"] = LineAmount(line.quantity, line.unit_price);
      wi.items.push_back({fmt::format("{}-{}", inv.key, ++l), std::move(item)});
    }
    out.push_back(std::move(wi));
  }
  return out;
}

std::vector<WantedRecord> MeetingRecords(const Clock& clock) {
  std::vector<WantedRecord> out;
  for (const MeetingData& m : Meetings()) {
    const int day = clock.Workday(m.day);
    // Minutes since midnight, split again below: 15:00 plus 90 minutes is 990, which gives 16 and
    // 30.
    const int end = 60 * m.start_hour + m.minutes;
    json::Object f;
    f["title"] = Text(m.title);
    f["location"] = Text(m.location);
    f["notes"] = Text(m.notes);
    f["project_id"] = ProjectId(m.project);
    f["starts_at"] = clock.At(day, m.start_hour, 0);
    f["ends_at"] = clock.At(day, end / 60, end % 60);
    out.push_back({std::string(m.key), std::move(f)});
  }
  return out;
}

// Takes no Clock because wiki pages carry no dates.
std::vector<WantedRecord> WikiPageRecords() {
  std::vector<WantedRecord> out;
  double position = 0;
  for (const WikiPageData& p : WikiPages()) {
    json::Object f;
    f["title"] = Text(p.title);
    f["document"] = Text(p.document);
    f["sort_order"] = ++position;
    // Always sent: null on the root page takes a parent set by hand away again.
    f["parent_id"] =
        p.parent.empty() ? json::Value(nullptr) : json::Value(RecId("wiki_pages", p.parent));
    out.push_back({std::string(p.key), std::move(f)});
  }
  return out;
}

std::vector<WantedRecord> BlogPostRecords(const Clock& clock) {
  std::vector<WantedRecord> out;
  for (const BlogPostData& p : BlogPosts()) {
    json::Object f;
    f["title"] = Text(p.title);
    f["teaser"] = Text(p.teaser);
    f["body"] = Text(p.body);
    f["tags"] = Text(p.tags);
    // Written for the draft too; only the published flag sets it apart.
    f["published_on"] = clock.Day(p.published_on);
    f["published"] = p.published;
    out.push_back({std::string(p.key), std::move(f)});
  }
  return out;
}

}  // namespace oxvane::demo
