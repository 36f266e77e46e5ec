#pragma once

// The records of the demo workspace as data: the agency's clients, team,
// projects and tasks, and their time entries, invoices, meetings, wiki pages
// and blog posts. Records are named by a key unique within their table (the
// record ID derives from it, RecId); people and clients are referred to by
// their number in their list (1 to 6), days are counted from the run day
// (negative: before it).

#include <optional>
#include <span>
#include <string_view>

#include "demo/names.h"

namespace oxvane::demo {

inline constexpr int kTeamSize = 6;
inline constexpr int kClientCount = 6;

struct ClientData {
  const ClientFirm& firm;  // key, name and domain
  std::string_view industry;
  std::string_view email_local;  // before "@" and the firm's domain
  std::string_view phone;
  std::string_view brand_color;
  std::string_view notes;  // Markdown
  bool active;
  int days_as_client;
  double storage_gb;
  std::string_view tier;
};

struct PersonData {
  std::string_view key;
  std::string_view name;
  std::string_view role;
  std::string_view email_local;  // before "@" and the agency's domain
  double hourly_rate;
  std::string_view skills;
  int days_since_joining;
  std::string_view bio;  // Markdown
  std::string_view avatar_color;
};

struct ProjectData {
  std::string_view key;
  int client;
  std::string_view name;
  std::string_view status;
  double budget;
  int start, end;
  std::string_view description;  // Markdown
  std::span<const int> team;     // people, in link order
  std::string_view cover_from, cover_to;
};

struct TaskData {
  std::string_view key;
  std::string_view project;
  std::string_view title;
  std::string_view status;
  std::string_view priority;
  int start;
  std::optional<int> due;  // none for milestones
  double progress;
  double estimate_hours;
  std::string_view parent;       // empty: none
  std::string_view predecessor;  // empty: none
  int assignee;
  std::string_view color;
  std::string_view description;  // empty when the task has none
};

// One row of the weekly pattern of time entries.
struct TimeEntryRow {
  std::string_view task;
  int person;
  std::string_view project;
  std::string_view description;
};
inline constexpr int kTimeEntryWeeks = 3;

struct InvoiceLine {
  std::string_view description;
  double quantity;
  double unit_price;
};

struct InvoiceData {
  std::string_view key;
  int client;
  std::string_view project;
  std::string_view status;
  int issued;
  std::string_view notes;  // empty when it has none
  std::span<const InvoiceLine> lines;
};
inline constexpr int kInvoiceTermDays = 14;

struct MeetingData {
  std::string_view key;
  std::string_view title;
  std::string_view project;
  std::string_view location;
  int day;
  int start_hour;
  int minutes;
  std::string_view notes;  // empty when it has none
};

struct WikiPageData {
  std::string_view key;
  std::string_view parent;  // empty for the root page
  std::string_view title;
  std::string_view document;  // Markdown, beginning with the page's heading
};

struct BlogPostData {
  std::string_view key;
  std::string_view title;
  std::string_view teaser;
  std::string_view body;  // Markdown
  std::string_view tags;
  int published_on;
  bool published;
  std::string_view cover_from, cover_to;
};

std::span<const ClientData> Clients();
std::span<const PersonData> People();
std::span<const ProjectData> Projects();
std::span<const TaskData> Tasks();
std::span<const TimeEntryRow> TimeEntryPattern();
std::span<const InvoiceData> Invoices();
std::span<const MeetingData> Meetings();
std::span<const WikiPageData> WikiPages();
std::span<const BlogPostData> BlogPosts();

// Client or person n (1 to 6).
const ClientData& ClientNo(int n);
const PersonData& PersonNo(int n);
// The project of that key; aborts the run when there is none (a fault in the
// data, not in the server).
const ProjectData& ProjectByKey(std::string_view key);

}  // namespace oxvane::demo
