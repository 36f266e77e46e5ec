#include "records/record.h"

#include <charconv>

#include "lib/base/time.h"
#include "lib/json/json.h"
#include "lib/sql/sql.h"

namespace oxvane::records {

namespace {
template <typename I>
void AppendInt(std::string* out, I i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out->append(buf, r.ptr);
}
}  // namespace

void AppendRecordValue(std::string* out, const sql::Value& v) {
  struct Visitor {
    std::string* out;
    void operator()(const sql::Null&) const { out->append("null"); }
    void operator()(bool b) const { out->append(b ? "true" : "false"); }
    void operator()(int64_t i) const { AppendInt(out, i); }
    void operator()(uint64_t u) const { AppendInt(out, u); }
    void operator()(double d) const {
      if (auto word = sql::NonFiniteWord(d)) return json::AppendString(out, *word);
      json::AppendDouble(out, d);
    }
    void operator()(const std::string& s) const { json::AppendString(out, s); }
    void operator()(const SystemTime& t) const { json::AppendString(out, FormatRFC3339Nano(t)); }
  };
  std::visit(Visitor{out}, v);
}

}  // namespace oxvane::records
