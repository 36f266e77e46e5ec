/*
 * Writes database values as JSON text straight into the caller's string. Both entry points end in
 * one switch over the cell's kind, so owned values and driver cells print alike.
 */
#include "records/record.h"

#include <charconv>

#include "lib/base/time.h"
#include "lib/json/json.h"
#include "lib/sql/sql.h"

namespace oxvane::records {

namespace {
template <typename I>
void AppendInt(std::string* out, I i) {
  // A 64-bit integer takes at most 20 characters, sign included. to_chars adds no terminator, so
  // the length comes from r.ptr.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out->append(buf, static_cast<size_t>(r.ptr - buf));
}
}  // namespace

void AppendRecordCell(std::string* out, const sql::CellView& c) {
  using Kind = sql::CellView::Kind;
  switch (c.kind) {
    case Kind::kNull:
      out->append("null");
      return;
    case Kind::kBool:
      out->append(c.b ? "true" : "false");
      return;
    case Kind::kInt:
      AppendInt(out, c.i);
      return;
    case Kind::kUint:
      AppendInt(out, c.u);
      return;
    case Kind::kDouble:
      // JSON has no number for NaN or the infinities, so they go out as a quoted word.
      if (auto word = sql::NonFiniteWord(c.d)) return json::AppendString(out, *word);
      json::AppendDouble(out, c.d);
      return;
    case Kind::kText:
      json::AppendString(out, c.text);
      return;
    case Kind::kTime:
      // Digits, '-', ':', '.', 'T' and 'Z': nothing to escape.
      out->push_back('"');
      AppendRFC3339Nano(out, c.time);
      out->push_back('"');
      return;
  }
}

void AppendRecordValue(std::string* out, const sql::Value& v) {
  AppendRecordCell(out, sql::ViewOf(v));
}

}  // namespace oxvane::records
