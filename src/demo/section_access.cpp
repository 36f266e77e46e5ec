#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "demo/seeder.h"
#include "lib/base/strings.h"

namespace oxvane::demo {

namespace {

// A group of the demo workspace and its level ("write", "read" or "none") per
// table name; tables it does not name keep whatever the group has for them.
struct GroupPermissions {
  std::string_view name;
  std::map<std::string, std::string> tables;
};

// In ascending order of group names, the order the section takes them.
const std::vector<GroupPermissions>& DemoGroupPermissions() {
  static const std::vector<GroupPermissions> kGroups = {
      {"Finance",
       {{"clients", "read"},
        {"invoice_items", "write"},
        {"invoices", "write"},
        {"people", "read"},
        {"projects", "read"},
        {"services", "read"},
        {"time_entries", "read"}}},
      {"Marketing",
       {{"blog_posts", "write"},
        {"clients", "read"},
        {"contacts", "write"},
        {"wiki_pages", "read"}}},
      {"Project team",
       {{"blog_posts", "read"},
        {"clients", "read"},
        {"contacts", "read"},
        {"invoice_items", "none"},
        {"invoices", "none"},
        {"meetings", "write"},
        {"people", "read"},
        {"projects", "write"},
        {"services", "read"},
        {"tasks", "write"},
        {"time_entries", "write"},
        {"wiki_pages", "write"}}},
  };
  return kGroups;
}

// The level of each table ID in the "permissions" list of an answer.
std::map<std::string, std::string, std::less<>> LevelsOf(const std::vector<json::Object>& list) {
  std::map<std::string, std::string, std::less<>> out;
  for (const json::Object& p : list) out[Str(p, "meta_table_id")] = Str(p, "permission");
  return out;
}

std::vector<json::Object> PermissionList(const json::Value& answer) {
  std::vector<json::Object> out;
  const json::Value* list = Member(answer, "permissions");
  if (list == nullptr || !list->is_array()) return out;
  for (const json::Value& p : list->get_array()) {
    if (p.is_object()) out.push_back(p.get_object());
  }
  return out;
}

// The ID of the group `name`, created when no group has exactly that name.
std::string EnsureGroup(Seeder& s, std::string_view name) {
  const std::vector<json::Object> groups = s.client().ListOf("/groups", "groups");
  if (const json::Object* g = FindByField(groups, "name", name)) {
    s.report().Add("Gruppe", name, kUnchanged);
    return Str(*g, "id");
  }
  json::Value created = s.client().Call("POST", "/groups", json::Object{{"name", name}});
  s.report().Add("Gruppe", name, kCreated);
  return Str(created, "id");
}

// Brings the owner's table levels at `route` to `wanted` (table name to
// level) in one write when any differs; levels the answer does not show as
// sent become problems.
void EnsurePermissions(Seeder& s, std::string_view route, std::string_view kind,
                       std::string_view owner, const std::map<std::string, std::string>& wanted) {
  const auto current = LevelsOf(s.client().ListOf(route, "permissions"));
  json::Array entries;
  std::vector<std::string> changed;
  std::vector<std::string> table_ids;
  // The map's order is the ascending order of table names.
  for (const auto& [table, level] : wanted) {
    const std::string id = s.table(table).id;
    entries.push_back(json::Object{{"meta_table_id", id}, {"permission", level}});
    auto it = current.find(id);
    if (it == current.end() || it->second != level) changed.push_back(table);
    table_ids.push_back(id);
  }
  const std::string label = fmt::format("{} ({} Tabellen)", owner, wanted.size());
  if (changed.empty()) {
    s.report().Add(kind, label, kUnchanged);
    return;
  }
  // All of the group's wanted levels travel together, not only the changed
  // ones: the answer then shows the whole wanted state to check against.
  json::Value answer = s.client().Call("PUT", route, json::Object{{"permissions", entries}});
  s.report().Add(kind, fmt::format("{} [{}]", label, Join(changed, ", ")), kUpdated);
  const auto stored = LevelsOf(PermissionList(answer));
  size_t i = 0;
  for (const auto& [table, level] : wanted) {
    auto it = stored.find(table_ids[i++]);
    const std::string have = it == stored.end() ? "" : it->second;
    if (have != level) {
      s.report().Problemf("ERWARTET: {} {} auf {} = {}, Server: {}", kind, owner, table, level,
                          Quote(have));
    }
  }
}

}  // namespace

void Seeder::SeedAccess() {
  for (const GroupPermissions& g : DemoGroupPermissions()) {
    const std::string id = EnsureGroup(*this, g.name);
    EnsurePermissions(*this, "/groups/" + id + "/table-permissions", "Gruppenrechte", g.name,
                      g.tables);
  }
}

}  // namespace oxvane::demo
