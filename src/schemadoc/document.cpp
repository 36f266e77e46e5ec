/*
 * Turns parsed JSON into a Document and rewrites the column references held in module settings.
 * ReadDocument goes down from tables to columns and views, with one reader per level that ReadList
 * applies to the elements of an array. Scalars go through the BodyFields getters, which remember a
 * failure, so a reader makes all its gets and then asks ok() once. The first failure becomes a
 * Status naming a key and ends the whole read. MapModuleConfigColumns stands apart from the
 * reading: the export calls it to turn IDs into names, the import to turn names into IDs.
 */
#include "schemadoc/document.h"

#include <fmt/format.h>

#include "wire/json_body.h"

namespace oxvane::schemadoc {
namespace {

Status Mismatch(std::string_view key) {
  return Status::Error(fmt::format("json: cannot read {}", key));
}

// The objects of the array under `key`, each read by `read`; absent or null
// give none. Elements must be objects or null (an empty object).
template <typename T, typename Read>
Result<std::vector<T>> ReadList(const wire::BodyFields& f, std::string_view key, Read read) {
  std::vector<T> out;
  const json::Value* v = f.Find(key);
  if (v == nullptr || v->is_null()) return out;
  if (!v->is_array()) return Mismatch(key);
  out.reserve(v->get_array().size());
  for (const json::Value& e : v->get_array()) {
    if (!e.is_object() && !e.is_null()) return Mismatch(key);
    // A null element is read like an object without keys, so `[null]` gives one item of defaults
    // and not an empty list. The first item that fails ends the loop, and the items read before it
    // are dropped.
    OX_ASSIGN_OR_RETURN(T item, read(wire::BodyFields(e)));
    out.push_back(std::move(item));
  }
  return out;
}

// Reads `key` into an OmitEmpty member through BodyFields' own getters.
template <typename T>
bool GetInto(const wire::BodyFields& f, std::string_view key, json::OmitEmpty<T>* out) {
  return f.Get(key, &out->value);
}

Result<DocumentView> ReadView(const wire::BodyFields& f) {
  DocumentView v;
  f.Get("name", &v.name);
  f.Get("view_type", &v.view_type);
  GetInto(f, "is_default", &v.is_default);
  GetInto(f, "position", &v.position);
  GetInto(f, "group_by", &v.group_by);
  GetInto(f, "page_size", &v.page_size);
  GetInto(f, "summaries", &v.summaries);
  GetInto(f, "module_config", &v.module_config);
  // Judges all the gets above at once, so a wrong type in any of them is reported under "views"
  // and not under its own key.
  if (!f.ok()) return Mismatch("views");
  if (const json::Value* filters = f.Find("filters"); filters != nullptr) v.filters = *filters;
  // Both returns of the lambda spell out Result<SortEntry>, because a lambda without a declared
  // return type must return the same type everywhere.
  OX_ASSIGN_OR_RETURN(v.sorts.value, ReadList<SortEntry>(f, "sorts", [](const wire::BodyFields& e) {
                        SortEntry s;
                        e.Get("Column", &s.Column);
                        e.Get("Desc", &s.Desc);
                        if (!e.ok()) return Result<SortEntry>(Mismatch("sorts"));
                        return Result<SortEntry>(std::move(s));
                      }));
  OX_ASSIGN_OR_RETURN(v.columns.value,
                      ReadList<ViewColumnEntry>(f, "columns", [](const wire::BodyFields& e) {
                        ViewColumnEntry c;
                        e.Get("name", &c.name);
                        e.Get("visible", &c.visible);
                        if (!e.ok()) return Result<ViewColumnEntry>(Mismatch("columns"));
                        return Result<ViewColumnEntry>(std::move(c));
                      }));
  return v;
}

Result<DocumentColumn> ReadColumn(const wire::BodyFields& f) {
  DocumentColumn c;
  f.Get("name", &c.name);
  f.Get("field_kind", &c.field_kind);
  GetInto(f, "display_name", &c.display_name);
  GetInto(f, "is_display_column", &c.is_display_column);
  GetInto(f, "display_format", &c.display_format);
  GetInto(f, "expression", &c.expression);
  GetInto(f, "lookup_fk_column_name", &c.lookup_fk_column_name);
  GetInto(f, "lookup_target_column_name", &c.lookup_target_column_name);
  GetInto(f, "rollup_child_schema_name", &c.rollup_child_schema_name);
  GetInto(f, "rollup_child_table_name", &c.rollup_child_table_name);
  GetInto(f, "rollup_child_fk_column_name", &c.rollup_child_fk_column_name);
  GetInto(f, "rollup_target_column_name", &c.rollup_target_column_name);
  GetInto(f, "rollup_aggregate_fn", &c.rollup_aggregate_fn);
  GetInto(f, "links_is_side_a", &c.links_is_side_a);
  GetInto(f, "links_target_schema_name", &c.links_target_schema_name);
  GetInto(f, "links_target_table_name", &c.links_target_table_name);
  GetInto(f, "links_reverse_column_name", &c.links_reverse_column_name);
  GetInto(f, "links_junction_schema_name", &c.links_junction_schema_name);
  GetInto(f, "links_junction_table_name", &c.links_junction_table_name);
  GetInto(f, "links_junction_column_a_name", &c.links_junction_column_a_name);
  GetInto(f, "links_junction_column_b_name", &c.links_junction_column_b_name);
  GetInto(f, "attachment_max_file_size_bytes", &c.attachment_max_file_size_bytes);
  GetInto(f, "attachment_allowed_mime_types", &c.attachment_allowed_mime_types);
  if (!f.ok()) return Mismatch("columns");
  // Any JSON value; its text is this writer's own, so it may stand raw.
  if (const json::Value* config = f.Find("format_config");
      config != nullptr && !config->is_null()) {
    // The text is written anew from the parsed value, so the keys may change order:
    // `{"b":1,"a":[2]}` becomes `{"a":[2],"b":1}`. A null config leaves the member empty.
    c.format_config = json::RawText{json::Write(*config)};
  }
  return c;
}

Result<DocumentTable> ReadTable(const wire::BodyFields& f) {
  DocumentTable t;
  f.Get("schema_name", &t.schema_name);
  f.Get("table_name", &t.table_name);
  if (!f.ok()) return Mismatch("tables");
  OX_ASSIGN_OR_RETURN(t.columns, ReadList<DocumentColumn>(f, "columns", ReadColumn));
  OX_ASSIGN_OR_RETURN(t.views.value, ReadList<DocumentView>(f, "views", ReadView));
  return t;
}

}  // namespace

Result<Document> ReadDocument(const json::Value& v) {
  if (!v.is_object() && !v.is_null()) return Mismatch("document");
  wire::BodyFields f(v);
  Document doc;
  const json::Value* tables = f.Find("tables");
  // Keeps an absent or null list apart from an empty one: `"tables":[]` sets doc.tables to an
  // empty vector, while the other two leave it unset. ReadList alone would give an empty vector
  // for all three.
  if (tables != nullptr && !tables->is_null()) {
    OX_ASSIGN_OR_RETURN(doc.tables, ReadList<DocumentTable>(f, "tables", ReadTable));
  }
  return doc;
}

std::string MapModuleConfigColumns(std::string_view value, const ReferenceLookup& lookup) {
  // Tried before any splitting, so a reference that itself holds a comma, such as a column named
  // "a,b", is converted as one.
  if (std::optional<std::string> whole = lookup(value)) return std::move(*whole);
  if (value.find(',') == std::string_view::npos) return std::string(value);
  std::string out;
  size_t start = 0;
  // For "c1,c2" the first round finds the comma at 2, takes "c1" and sets start to 3; the second
  // finds none, takes "c2" and leaves. A trailing comma gives one more, empty part: with "c1,"
  // start equals the size, which substr still allows.
  while (true) {
    const size_t comma = value.find(',', start);
    const std::string_view part = value.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    std::optional<std::string> mapped = lookup(part);
    // One unknown part drops what `out` has gathered, so the result is never half converted.
    if (!mapped) return std::string(value);
    if (start != 0) out.push_back(',');
    out += *mapped;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace oxvane::schemadoc
