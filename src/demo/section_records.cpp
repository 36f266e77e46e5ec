#include <fmt/format.h>

#include "demo/record_data.h"
#include "demo/record_fields.h"
#include "demo/record_ops.h"
#include "demo/seeder.h"
#include "demo/values.h"

namespace oxvane::demo {

// Clients, people and projects first, so that every foreign key written after
// them points at a record that exists; tasks before the activity records that
// name them; an invoice before its items.
void Seeder::SeedRecords() {
  const Clock& c = clock();
  auto each = [this](std::string_view table_name, const std::vector<WantedRecord>& records) {
    const Table& t = table(table_name);
    for (const WantedRecord& r : records) EnsureRecord(*this, t, r.key, r.fields);
  };

  each("clients", ClientRecords(c));
  each("people", PersonRecords(c));
  each("projects", ProjectRecords(c));
  {
    const Table& projects = table("projects");
    for (const ProjectData& p : Projects()) {
      std::vector<std::string> team;
      for (int person : p.team) team.push_back(RecId("people", PersonNo(person).key));
      EnsureRecordLinks(*this, projects, p.key, "team", team);
    }
  }
  each("tasks", TaskRecords(c));
  each("time_entries", TimeEntryRecords(c));
  {
    const Table& invoices = table("invoices");
    const Table& items = table("invoice_items");
    for (WantedInvoice& inv : InvoiceRecords(c)) {
      const std::string invoice_id =
          EnsureRecord(*this, invoices, inv.invoice.key, inv.invoice.fields);
      for (WantedRecord& item : inv.items) {
        item.fields["invoice_id"] = invoice_id;
        EnsureRecord(*this, items, item.key, item.fields);
      }
    }
  }
  each("meetings", MeetingRecords(c));
  each("wiki_pages", WikiPageRecords());
  each("blog_posts", BlogPostRecords(c));
}

}  // namespace oxvane::demo
