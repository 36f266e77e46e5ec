/*
 * Brings single records and their links to a wanted state over the API, so a repeated run sends
 * only what differs. EnsureRecord reads the record by its fixed ID, then creates it, patches it or
 * leaves it alone, and passes the answer to a write on to VerifyRecord. EnsureRecordLinks needs
 * the record to exist already, because it starts from the links that GetRecord shows.
 */
#include "demo/record_ops.h"

#include <algorithm>

#include <fmt/format.h>

#include "demo/values.h"
#include "lib/http/http.h"

namespace oxvane::demo {
namespace {

constexpr std::string_view kRecordKind = "Datensatz";
constexpr std::string_view kLinkKind = "Verknüpfung";

// Returns a reference into v, or to a static empty object that lives as long as the program. The
// caller must keep v alive while using it.
const json::Object& AsObject(const json::Value& v) {
  static const json::Object kEmpty;
  return v.is_object() ? v.get_object() : kEmpty;
}

json::Value FieldOf(const json::Object& o, std::string_view key) {
  const json::Value* v = o.if_contains(key);
  return v != nullptr ? *v : json::Value(nullptr);
}

// Every field sent that the answer shows differently is a problem; the next
// run tries again.
void VerifyRecord(Seeder& s, const Table& t, std::string_view key, const json::Object& sent,
                  const json::Value& answer) {
  const json::Object& have = AsObject(answer);
  for (const std::string& field : DiffFields(sent, have)) {
    s.report().Problemf("ERWARTET: {}/{}.{} = {}, Server: {}", t.name, key, field,
                        PlainText(FieldOf(sent, field)), PlainText(FieldOf(have, field)));
  }
}

}  // namespace

std::string RecordPath(const Table& t, std::string_view id) {
  return fmt::format("{}/records/{}", t.Route(), http::PathEscape(id));
}

json::Object GetRecord(Seeder& s, const Table& t, std::string_view id) {
  // The return by value copies the object before the temporary answer behind the reference is
  // gone.
  return AsObject(s.client().Get(RecordPath(t, id)));
}

std::string EnsureRecord(Seeder& s, const Table& t, std::string_view key,
                         const json::Object& want) {
  const std::string id = RecId(t.name, key);
  const std::string path = RecordPath(t, id);
  const std::string label = fmt::format("{}/{}", t.name, key);
  json::Value stored;
  if (std::optional<ApiError> err = s.client().Try("GET", path, nullptr, &stored)) {
    if (err->status != 404) Abort(err->ToStatus());
    // The ID goes only into the copy that is sent; VerifyRecord gets want, so the ID is not
    // compared.
    json::Object body = want;
    body["id"] = id;
    const json::Value answer = s.client().Call("POST", t.Route() + "/records", json::Value(body));
    s.report().Add(kRecordKind, label, kCreated);
    VerifyRecord(s, t, key, want, answer);
    return id;
  }
  const std::vector<std::string> differing = DiffFields(want, AsObject(stored));
  if (differing.empty()) {
    s.report().Add(kRecordKind, label, kUnchanged);
    return id;
  }
  json::Object patch;
  // Both sides treat a missing field as null, so a wanted null is sent as an explicit null and
  // clears the stored value.
  for (const std::string& field : differing) patch[field] = FieldOf(want, field);
  const json::Value answer = s.client().Call("PATCH", path, json::Value(patch));
  s.report().Add(kRecordKind, fmt::format("{} [{}]", label, fmt::join(differing, ", ")), kUpdated);
  // Checks only the patched fields, as the others already matched.
  VerifyRecord(s, t, key, patch, answer);
  return id;
}

void EnsureRecordLinks(Seeder& s, const Table& t, std::string_view key, std::string_view column,
                       const std::vector<std::string>& target_ids) {
  const std::string id = RecId(t.name, key);
  const json::Object record = GetRecord(s, t, id);
  std::vector<std::string> linked;
  // A missing or null cell counts as no links, so every target is then posted.
  if (const json::Value* cell = record.if_contains(t.Key(column)); cell && cell->is_array()) {
    for (const json::Value& entry : cell->get_array()) {
      if (entry.is_object()) linked.push_back(PlainText(FieldOf(entry.get_object(), "id")));
    }
  }
  bool added = false;
  const std::string route = fmt::format("{}/links/{}", RecordPath(t, id), t.ColId(column));
  for (const std::string& target : target_ids) {
    if (std::find(linked.begin(), linked.end(), target) != linked.end()) continue;
    json::Object body;
    body["target_id"] = target;
    s.client().Call("POST", route, json::Value(body));
    // Remembering the new link keeps a target listed twice from being posted twice.
    linked.push_back(target);
    added = true;
  }
  // One line per record and column; the number is that of the wanted targets, not of the links
  // added.
  s.report().Add(kLinkKind, fmt::format("{}/{}.{} ({})", t.name, key, column, target_ids.size()),
                 added ? kCreated : kUnchanged);
}

}  // namespace oxvane::demo
