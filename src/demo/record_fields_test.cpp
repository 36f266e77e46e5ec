/*
 * Checks the wanted demo records as plain data, with no server: how many there are, how they point
 * at each other, and which dates and amounts they hold. The tests build a Clock for a fixed run
 * day, pass it to the record builders and read the JSON fields back through S and D. Date texts go
 * through DayNumber and Weekday, so they can be compared as whole days with the clock's own day.
 * Where weekends matter, the check runs for seven run days in a row, because an offset that is
 * fine on a Monday may hit a Saturday on another day.
 */
#include "demo/record_fields.h"

#include <chrono>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "demo/record_data.h"
#include "demo/values.h"
#include "lib/base/time.h"

namespace oxvane::demo {
namespace {

// A clock late in the UTC day, so a run day taken from anything but the UTC
// date would show.
Clock ClockOn(int64_t y, unsigned m, unsigned d) {
  // The time of day is 23 × 3600 + 59 × 60 = 86340 seconds, that is 23:59:00 UTC, one minute
  // before the date changes.
  const int64_t days = DaysFromCivil(y, m, d);
  return Clock(SystemTime(std::chrono::seconds(days * 86400 + 23 * 3600 + 59 * 60)));
}

// 2026-12-14 is a Monday; the week around it covers every weekday.
std::vector<Clock> AWeekOfRunDays() {
  std::vector<Clock> out;
  // Seven run days in a row carry a date at a fixed offset across all seven weekdays, so each such
  // offset meets a Saturday and a Sunday once.
  for (unsigned d = 14; d <= 20; ++d) out.push_back(ClockOn(2026, 12, d));
  return out;
}

// Turns a date or date-time text into days since 1970-01-01, the same unit as Clock::today(). Text
// that does not parse gives INT64_MIN, which lies far below any run day and so fails a lower bound
// instead of passing as an early date.
int64_t DayNumber(std::string_view text) {
  std::optional<SystemTime> t = ParseTime(text);
  if (!t) return INT64_MIN;
  return std::chrono::duration_cast<std::chrono::seconds>(t->time_since_epoch()).count() / 86400;
}

// 0 Sunday ... 6 Saturday.
int Weekday(int64_t day) { return static_cast<int>(((day % 7) + 11) % 7); }

std::string S(const json::Object& o, std::string_view key) { return Str(o, key); }
// Gives -1 when the field is missing or is not stored as a double. A number stored as a JSON
// integer therefore also fails the comparisons below, which expect values of zero or more.
double D(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr && v->is_double() ? v->get_double() : -1;
}

TEST(RecordFieldsTest, EveryTableHasItsRecordsUnderUniqueKeys) {
  const Clock c = ClockOn(2026, 12, 14);
  struct Case {
    const char* table;
    std::vector<WantedRecord> records;
    size_t want;
  };
  // The items of all invoices go into one list because they share one table, so their keys must be
  // unique across invoices and not just within one.
  std::vector<WantedRecord> invoices;
  std::vector<WantedRecord> invoice_items;
  for (WantedInvoice& inv : InvoiceRecords(c)) {
    invoices.push_back(inv.invoice);
    for (WantedRecord& i : inv.items) invoice_items.push_back(i);
  }
  // The wanted sizes add up to 130, the number of records that a first full run reports as
  // created.
  const Case cases[] = {
      {"clients", ClientRecords(c), 6},          {"people", PersonRecords(c), 6},
      {"projects", ProjectRecords(c), 6},        {"tasks", TaskRecords(c), 22},
      {"time_entries", TimeEntryRecords(c), 36}, {"invoices", invoices, 8},
      {"invoice_items", invoice_items, 14},      {"meetings", MeetingRecords(c), 18},
      {"wiki_pages", WikiPageRecords(), 9},      {"blog_posts", BlogPostRecords(c), 5},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.table);
    EXPECT_EQ(k.records.size(), k.want);
    std::set<std::string> keys;
    for (const WantedRecord& r : k.records) {
      EXPECT_TRUE(keys.insert(r.key).second) << "duplicate key " << r.key;
      // EnsureRecord derives the ID from table and key and puts it into the POST body itself, so
      // the wanted fields must not bring one.
      EXPECT_FALSE(r.fields.contains("id")) << r.key;
    }
  }
}

TEST(RecordFieldsTest, ForeignKeysNameRecordsThatTheSeederWrites) {
  const Clock c = ClockOn(2026, 12, 14);
  // Holds IDs and not keys, because the foreign key fields carry the result of RecId.
  std::map<std::string, std::set<std::string>> ids;  // table -> record IDs
  auto collect = [&](std::string_view table, const std::vector<WantedRecord>& records) {
    for (const WantedRecord& r : records) ids[std::string(table)].insert(RecId(table, r.key));
  };
  collect("clients", ClientRecords(c));
  collect("people", PersonRecords(c));
  collect("projects", ProjectRecords(c));
  collect("tasks", TaskRecords(c));
  collect("wiki_pages", WikiPageRecords());
  const std::map<std::string, std::string> targets = {
      {"client_id", "clients"}, {"project_id", "projects"}, {"assignee_id", "people"},
      {"person_id", "people"},  {"task_id", "tasks"},       {"predecessor_id", "tasks"}};
  std::vector<std::vector<WantedRecord>> all = {ProjectRecords(c), TaskRecords(c),
                                                TimeEntryRecords(c), MeetingRecords(c)};
  for (WantedInvoice& inv : InvoiceRecords(c)) all.push_back({inv.invoice});
  for (const std::vector<WantedRecord>& records : all) {
    for (const WantedRecord& r : records) {
      for (const auto& [field, table] : targets) {
        // A relation that a record does not have is left out of its fields, so a missing field is
        // no error here.
        if (!r.fields.contains(field)) continue;
        // A table that was not collected above would give an empty set, so the check fails for it
        // instead of throwing.
        EXPECT_TRUE(ids[table].contains(S(r.fields, field))) << r.key << "." << field;
      }
    }
  }
  // Parents come before their children, so a record never points ahead.
  std::set<std::string> seen;
  for (const WantedRecord& t : TaskRecords(c)) {
    for (const char* f : {"parent_id", "predecessor_id"}) {
      if (t.fields.contains(f)) {
        EXPECT_TRUE(seen.contains(S(t.fields, f))) << t.key << "." << f;
      }
    }
    // Inserted only after the check, so a task that names itself as parent or predecessor fails
    // too.
    seen.insert(RecId("tasks", t.key));
  }
}

TEST(RecordFieldsTest, DatesFollowTheUtcRunDay) {
  const Clock c = ClockOn(2026, 12, 14);
  const std::vector<WantedRecord> clients = ClientRecords(c);
  // The first check ties the field to its offset from the run day, the second pins the calendar
  // date, so a mistake inside Day() cannot hide behind itself.
  EXPECT_EQ(S(clients[0].fields, "client_since"), c.Day(-900));
  EXPECT_EQ(S(clients[0].fields, "client_since"), "2024-06-27");
  EXPECT_EQ(D(clients[0].fields, "hosting_storage_bytes"), 12.5e9);
  EXPECT_EQ(S(clients[0].fields, "external_id"), RecId("external", "kettle"));
  EXPECT_EQ(S(clients[0].fields, "email"), "hello@copperkettle.example");
  EXPECT_EQ(S(clients[0].fields, "website"), "https://www.copperkettle.example");
  const json::Object& meta = clients[5].fields.at("metadata").get_object();
  EXPECT_EQ(S(meta, "crm_id"), "CRM-1006");
  EXPECT_EQ(S(meta, "tier"), "bronze");
  EXPECT_FALSE(meta.at("newsletter").get_bool());
  EXPECT_FALSE(clients[5].fields.at("active").get_bool());

  const std::vector<WantedRecord> projects = ProjectRecords(c);
  EXPECT_EQ(projects[0].key, "shop");
  // 60 days before the run day; the end date is 30 days after it.
  EXPECT_EQ(S(projects[0].fields, "start_date"), "2026-10-15");
  EXPECT_EQ(S(projects[0].fields, "end_date"), "2027-01-13");
  EXPECT_EQ(S(PersonRecords(c)[0].fields, "joined_on"), c.Day(-1600));
}

TEST(RecordFieldsTest, TasksLeaveOutMissingRelationsAndClearMilestoneDueDates) {
  const Clock c = ClockOn(2026, 12, 14);
  const std::vector<WantedRecord> tasks = TaskRecords(c);
  struct Case {
    const char* key;
    bool has_parent, has_predecessor, has_due;
  };
  const Case cases[] = {
      {"shop-discovery", false, false, true},   {"shop-design", false, true, true},
      {"shop-design-wire", true, false, true},  {"shop-design-visual", true, true, true},
      {"shop-golive", false, true, false},      {"portal-pilot", false, true, false},
      {"festival-release", false, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.key);
    auto it = std::find_if(tasks.begin(), tasks.end(), [&](auto& t) { return t.key == k.key; });
    ASSERT_NE(it, tasks.end());
    EXPECT_EQ(it->fields.contains("parent_id"), k.has_parent);
    EXPECT_EQ(it->fields.contains("predecessor_id"), k.has_predecessor);
    // The due date must be present even when it is null. EnsureRecord compares only the fields it
    // is given, so an explicit null clears a date set by hand, while a left-out parent_id leaves
    // the stored one alone.
    ASSERT_TRUE(it->fields.contains("due_date"));
    EXPECT_EQ(it->fields.at("due_date").is_null(), !k.has_due);
  }
  // The order is numbered from 1 through the whole list and does not start again for each project.
  for (size_t i = 0; i < tasks.size(); ++i) EXPECT_EQ(D(tasks[i].fields, "sort_order"), i + 1.0);
  int milestones = 0;
  // The bool counts as 0 or 1, so the sum is the number of tasks whose due date is null.
  for (const WantedRecord& t : tasks) milestones += t.fields.at("due_date").is_null();
  EXPECT_EQ(milestones, 3);
}

TEST(RecordFieldsTest, TimeEntriesLieOnWorkingDaysOfTheLastThreeWeeks) {
  for (const Clock& c : AWeekOfRunDays()) {
    SCOPED_TRACE(c.Day(0));
    const std::vector<WantedRecord> entries = TimeEntryRecords(c);
    ASSERT_EQ(entries.size(), 36u);
    for (size_t i = 0; i < entries.size(); ++i) {
      const json::Object& f = entries[i].fields;
      const std::string started = S(f, "started_at");
      const int64_t day = DayNumber(started);
      // For 2026-12-14 the day number is 20801: 20801 % 7 = 4 and (4 + 11) % 7 = 1, a Monday. The
      // 11 puts day 0, a Thursday, at 4 and keeps the result from going negative for days before
      // 1970.
      EXPECT_NE(Weekday(day), 0) << started;
      EXPECT_NE(Weekday(day), 6) << started;
      // The run day and the 20 days before it make three weeks. The near end is really reached: on
      // a Monday run the Sunday entry moves forward onto the run day itself.
      EXPECT_GE(day, c.today() - 20) << started;
      EXPECT_LE(day, c.today()) << started;
      // The first ten characters are the date, so the rest is the time of day, written without a
      // zone.
      EXPECT_THAT(started.substr(10),
                  ::testing::AnyOf("T09:00:00", "T11:00:00", "T13:00:00", "T15:00:00"));
      const double hours = D(f, "hours");
      EXPECT_GE(hours, 1.5);
      EXPECT_LE(hours, 7);
      // For example 1.5 hours must give 5,400,000 milliseconds.
      EXPECT_EQ(D(f, "duration_ms"), hours * 3600 * 1000);
      const bool dashboard = S(f, "project_id") == RecId("projects", "dashboard");
      // An entry is free of charge only when both hold: it belongs to the dashboard project and it
      // comes after the first twelve, which make up the latest week. Dashboard entries of that
      // week are still billable.
      EXPECT_EQ(f.at("billable").get_bool(), !(dashboard && i >= 12)) << entries[i].key;
    }
  }
}

TEST(RecordFieldsTest, TimeEntriesMoveOffWeekendsToTheNearestWorkingDay) {
  // Run day Monday 2026-12-14: one day back is Sunday and moves forward onto
  // the Monday itself; two days back is Saturday and moves to Friday.
  const Clock monday = ClockOn(2026, 12, 14);
  const std::vector<WantedRecord> entries = TimeEntryRecords(monday);
  struct Case {
    const char* key;
    const char* started_at;
    double hours;
  };
  // The expected values fit a day that repeats every five entries and a start time that repeats
  // every four: j 5 gives 5 mod 4 = 1, so 11:00, and j 11 gives 3, so 15:00.
  const Case cases[] = {
      {"entry-01", "2026-12-14T09:00:00", 1.5},  // j 0: 1 day back, Sunday -> Monday
      {"entry-02", "2026-12-11T11:00:00", 5},    // j 1: 2 days back, Saturday -> Friday
      {"entry-03", "2026-12-11T13:00:00", 2.5},  // j 2: 3 days back, a Friday
      {"entry-06", "2026-12-14T11:00:00", 7},    // j 5: j mod 5 = 0 again
      {"entry-13", "2026-12-07T09:00:00", 3},    // week 1, j 0: 8 days back, Sunday -> Monday
      {"entry-36", "2026-11-27T15:00:00", 7},    // week 2, j 11: 16 days back, Saturday -> Friday
  };
  for (const Case& k : cases) {
    auto it = std::find_if(entries.begin(), entries.end(), [&](auto& e) { return e.key == k.key; });
    ASSERT_NE(it, entries.end()) << k.key;
    EXPECT_EQ(S(it->fields, "started_at"), k.started_at) << k.key;
    EXPECT_EQ(D(it->fields, "hours"), k.hours) << k.key;
  }
}

TEST(RecordFieldsTest, InvoiceLinesAddUpToTheTotals) {
  const Clock c = ClockOn(2026, 12, 14);
  const std::vector<WantedInvoice> invoices = InvoiceRecords(c);
  const double totals[] = {9700, 7200, 7080, 5610, 3800, 5250, 3400, 3450};
  // An assert and not an expect, because the loop below indexes totals by the invoice number.
  ASSERT_EQ(invoices.size(), std::size(totals));
  for (size_t i = 0; i < invoices.size(); ++i) {
    const WantedInvoice& inv = invoices[i];
    SCOPED_TRACE(inv.invoice.key);
    double sum = 0;
    for (size_t l = 0; l < inv.items.size(); ++l) {
      const json::Object& f = inv.items[l].fields;
      // Line numbers start at 1, so the first line of inv-shop-2 has the key inv-shop-2-1. The key
      // feeds the record ID, so changing the scheme would make a later run create new items.
      EXPECT_EQ(inv.items[l].key, inv.invoice.key + "-" + std::to_string(l + 1));
      EXPECT_EQ(D(f, "amount"), LineAmount(D(f, "quantity"), D(f, "unit_price")));
      // A line does not name its invoice in its fields; the two belong together only through
      // WantedInvoice.
      EXPECT_FALSE(f.contains("invoice_id"));
      sum += D(f, "amount");
    }
    EXPECT_EQ(sum, totals[i]);
    EXPECT_EQ(
        DayNumber(S(inv.invoice.fields, "due_on")) - DayNumber(S(inv.invoice.fields, "issued_on")),
        14);
  }
  EXPECT_EQ(D(invoices[1].items[1].fields, "amount"), 2400);  // 2 × 1200
  EXPECT_EQ(S(invoices[1].invoice.fields, "notes"), "");

  struct Case {
    double quantity, unit_price, want;
  };
  // Amounts are rounded to two decimals with halves going away from zero: 0.5 × 0.25 = 0.125
  // becomes 0.13 and -0.125 becomes -0.13. 0.125 is exact in binary, so this is a true half. 3 ×
  // 33.333 = 99.999 rounds up to 100.
  const Case cases[] = {
      {2, 1200, 2400},     {24, 95, 2280},  {0.5, 0.25, 0.13},
      {-0.5, 0.25, -0.13}, {1, 10.004, 10}, {3, 33.333, 100},
  };
  for (const Case& k : cases) {
    EXPECT_DOUBLE_EQ(LineAmount(k.quantity, k.unit_price), k.want)
        << k.quantity << " x " << k.unit_price;
  }
}

TEST(RecordFieldsTest, MeetingsEndOnTheirStartDayAfterTheirDuration) {
  const Clock c = ClockOn(2026, 12, 14);
  const std::vector<WantedRecord> meetings = MeetingRecords(c);
  struct Case {
    const char* key;
    const char *starts, *ends;
  };
  const Case cases[] = {
      {"m-shop-review1", "2026-11-23T15:00:00", "2026-11-23T16:30:00"},  // 21 days back, 90 min
      {"m-shop-golive", "2027-01-13T08:00:00", "2027-01-13T12:00:00"},   // 240 minutes
      {"m-shop-weekly2", "2026-12-14T09:00:00", "2026-12-14T09:30:00"},  // the run day
      {"m-portal-kickoff", "2026-11-13T09:00:00",
       "2026-11-13T12:00:00"},  // 30 days back is a Saturday: the Friday before
  };
  for (const Case& k : cases) {
    auto it =
        std::find_if(meetings.begin(), meetings.end(), [&](auto& m) { return m.key == k.key; });
    ASSERT_NE(it, meetings.end()) << k.key;
    EXPECT_EQ(S(it->fields, "starts_at"), k.starts) << k.key;
    EXPECT_EQ(S(it->fields, "ends_at"), k.ends) << k.key;
  }
  // The fixed cases above cover one run day; this loop checks every meeting for each weekday the
  // run can fall on.
  for (const Clock& day : AWeekOfRunDays()) {
    for (const WantedRecord& m : MeetingRecords(day)) {
      const int64_t start = DayNumber(S(m.fields, "starts_at"));
      EXPECT_NE(Weekday(start), 0) << m.key << " " << day.Day(0);
      EXPECT_NE(Weekday(start), 6) << m.key << " " << day.Day(0);
      // The weekend shift must move start and end together, or a meeting would end on another day
      // than it began.
      EXPECT_EQ(DayNumber(S(m.fields, "ends_at")), start) << m.key;
    }
  }
}

TEST(RecordFieldsTest, WikiTreeAndBlogDates) {
  const std::vector<WantedRecord> pages = WikiPageRecords();
  ASSERT_TRUE(pages[0].fields.contains("parent_id"));
  // The root carries an explicit null parent, so EnsureRecord compares that field as well instead
  // of leaving it out.
  EXPECT_TRUE(pages[0].fields.at("parent_id").is_null());
  EXPECT_TRUE(S(pages[0].fields, "document").starts_with("# " + std::string(kAgencyName) + "\n"));
  for (size_t i = 1; i < pages.size(); ++i) {
    const std::string parent = S(pages[i].fields, "parent_id");
    bool earlier = false;
    // Looks only at pages before this one, so each parent is already written when its child is
    // sent and the tree cannot contain a cycle.
    for (size_t j = 0; j < i; ++j) earlier |= RecId("wiki_pages", pages[j].key) == parent;
    EXPECT_TRUE(earlier) << pages[i].key;
    EXPECT_TRUE(S(pages[i].fields, "document").starts_with("# " + S(pages[i].fields, "title")))
        << pages[i].key;
  }
  for (size_t i = 0; i < pages.size(); ++i) EXPECT_EQ(D(pages[i].fields, "sort_order"), i + 1.0);

  const Clock c = ClockOn(2026, 12, 14);
  for (const WantedRecord& p : BlogPostRecords(c)) {
    const bool draft = p.key == "post-draft";
    EXPECT_EQ(p.fields.at("published").get_bool(), !draft) << p.key;
    const int64_t day = DayNumber(S(p.fields, "published_on"));
    if (draft) {
      // The draft's date lies a week ahead and moves with the run day, while published posts must
      // lie strictly before it.
      EXPECT_EQ(day, c.today() + 7);
    } else {
      EXPECT_LT(day, c.today()) << p.key;
    }
  }
}

}  // namespace
}  // namespace oxvane::demo
