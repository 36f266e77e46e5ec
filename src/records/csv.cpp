/*
 * Turns record values into CSV text in three separate steps: choosing the columns, printing a
 * cell, and quoting the printed field. ResolveExportColumns returns pointers into the caller's
 * column list, which must outlive the result and not be resized meanwhile. FormatCSVCell does no
 * quoting, so its text has to pass through AppendCSVField, which in turn writes neither separators
 * nor line ends.
 */
#include "records/csv.h"

#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "query/printed_key.h"

namespace oxvane::records {
namespace {

std::string PrintedOrEmpty(const boost::json::value* v) {
  if (v == nullptr || v->is_null()) return "";
  return query::PrintedKey(*v);
}

// A byte below 0x80 is a whole character and is settled without decoding; only other lead bytes
// are decoded and compared with the Unicode space characters.
bool StartsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  unsigned char c = static_cast<unsigned char>(s.front());
  if (c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r') return true;
  if (c < 0x80) return false;
  size_t len = 1;
  int cp = DecodeRune(s, 0, &len);
  return cp == 0x85 || cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) ||
         cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000;
}

}  // namespace

std::vector<const metastore::MetaColumn*> ResolveExportColumns(
    const std::vector<metastore::MetaColumn>& columns,
    const std::vector<metastore::ViewColumn>& view_columns) {
  std::vector<const metastore::MetaColumn*> out;
  if (view_columns.empty()) {
    for (const auto& c : columns) out.push_back(&c);
    return out;
  }
  std::set<std::string_view> mentioned;
  // Hidden entries are gathered too, so that the last loop does not bring a hidden column back as
  // one the view never mentioned.
  for (const auto& vc : view_columns) mentioned.insert(vc.column_id);
  for (const auto& vc : view_columns) {
    if (!vc.visible) continue;
    auto it = std::find_if(columns.begin(), columns.end(),
                           [&](const metastore::MetaColumn& c) { return c.id == vc.column_id; });
    if (it != columns.end()) out.push_back(&*it);
  }
  for (const auto& c : columns) {
    if (!mentioned.contains(c.id)) out.push_back(&c);
  }
  return out;
}

std::vector<std::string> ChildRecordsCSVColumnOrder(const boost::json::object& child_row) {
  std::vector<std::string> keys;
  for (const auto& kv : child_row) {
    if (kv.key() != "__pk") keys.emplace_back(kv.key());
  }
  std::sort(keys.begin(), keys.end());
  return keys;
}

std::string FormatCSVCell(const boost::json::value& v, std::optional<metastore::FieldKind> kind) {
  if (v.is_null()) return "";
  if (v.is_array()) {
    const auto& list = v.get_array();
    std::string out;
    // Without a kind the list is treated as physical and ends up in the printed form below, so
    // [1,2] stays "[1,2]".
    switch (kind.value_or(metastore::FieldKind::kPhysical)) {
      case metastore::FieldKind::kLinks:
        for (size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out.append(", ");
          const auto* o = list[i].if_object();
          out.append(PrintedOrEmpty(o ? o->if_contains("label") : nullptr));
        }
        return out;
      case metastore::FieldKind::kAttachment:
        for (size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out.append(", ");
          const auto* o = list[i].if_object();
          out.append(PrintedOrEmpty(o ? o->if_contains("original_filename") : nullptr));
        }
        return out;
      case metastore::FieldKind::kChildRecords:
        for (size_t i = 0; i < list.size(); ++i) {
          if (i > 0) out.append(" | ");
          const auto* row = list[i].if_object();
          // The separator is already written at this point, so a row that is not an object leaves
          // an empty place between two bars.
          if (row == nullptr) continue;
          bool first = true;
          for (const auto& key : ChildRecordsCSVColumnOrder(*row)) {
            if (!first) out.append(", ");
            first = false;
            out.append(key);
            out.append(": ");
            out.append(PrintedOrEmpty(row->if_contains(key)));
          }
        }
        return out;
      case metastore::FieldKind::kPhysical:
      case metastore::FieldKind::kAutoNumber:
      case metastore::FieldKind::kFormula:
      case metastore::FieldKind::kLookup:
      case metastore::FieldKind::kRollup:
        break;
    }
  }
  return query::PrintedKey(v);
}

void AppendCSVField(std::string* out, std::string_view field) {
  // Trailing white space does not cause quoting, only leading. A field of just \. is quoted
  // because PostgreSQL's COPY can take it for the end of the data.
  bool quote = field.find_first_of(",\"\r\n") != std::string_view::npos || StartsWithSpace(field) ||
               field == "\\.";
  if (!quote) {
    out->append(field);
    return;
  }
  out->push_back('"');
  for (char c : field) {
    // A quote inside a quoted field is doubled: say "hi" becomes "say ""hi""".
    if (c == '"') out->push_back('"');
    out->push_back(c);
  }
  out->push_back('"');
}

}  // namespace oxvane::records
