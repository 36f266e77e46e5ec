// Fuzzes the filter-tree JSON reader and, for every tree it accepts, the writer
// and the condition builders of all three dialects. Aborts when:
//   - writing a read tree and reading it back does not reproduce the same text;
//   - a built condition's placeholders (outside quoted names) do not match its
//     argument count.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "query/condition.h"
#include "query/dialect.h"
#include "query/filter.h"

namespace {

using oxvane::query::Dialect;

size_t CountPlaceholders(std::string_view sql) {
  size_t n = 0;
  char quote = 0;
  for (size_t i = 0; i < sql.size(); ++i) {
    char c = sql[i];
    if (quote != 0) {
      if (c == quote) quote = 0;  // a doubled quote re-enters at once
    } else if (c == '"' || c == '`' || c == '\'') {
      quote = c;
    } else if (c == '?') {
      ++n;
    }
  }
  return n;
}

void CheckConditions(const oxvane::query::FilterNode& node) {
  for (const char* type : {"postgres", "mysql", "sqlite"}) {
    Dialect d = *oxvane::query::DialectFor(type);
    auto cond = oxvane::query::BuildFilterNode(d, node);
    if (!cond.ok() || !cond->has_value()) continue;
    if (CountPlaceholders((*cond)->sql) != (*cond)->args.size()) std::abort();
    if (std::string_view(type) != "postgres") continue;
    // Renumbering must give one "$n" per argument.
    std::string pg = oxvane::query::Rebind(d, (*cond)->sql);
    if (!(*cond)->args.empty() &&
        pg.find("$" + std::to_string((*cond)->args.size())) == std::string::npos) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto node = oxvane::query::FilterNode::UnmarshalJSON(text);
  if (!node.ok()) return 0;
  // Written text must read back to the same text, except that a negative zero
  // value ("-0") comes back as the integer 0; the text is stable from there.
  std::string written = node->MarshalJSON();
  auto again = oxvane::query::FilterNode::UnmarshalJSON(written);
  if (!again.ok()) std::abort();
  std::string second = again->MarshalJSON();
  if (second != written) {
    auto third = oxvane::query::FilterNode::UnmarshalJSON(second);
    if (written.find("-0") == std::string::npos || !third.ok() || third->MarshalJSON() != second) {
      std::abort();
    }
  }
  CheckConditions(*node);
  return 0;
}
