// Fuzzes the `where` parameter of the record routes: the parser and validator,
// then, for every tree they accept, the in-memory evaluation and the page and
// count statements of all three dialects. Aborts when:
//   - an accepted tree holds a node deeper than the allowed nesting, a leaf on a
//     column outside the filterable set, or an unknown operator;
//   - validating an accepted tree again changes it;
//   - a page or count statement cannot be built from an accepted tree.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json/json.h"
#include "query/dialect.h"
#include "query/filter_op.h"
#include "query/read_statements.h"
#include "records/in_memory.h"
#include "records/params.h"

namespace {

using oxvane::query::FilterNode;
using oxvane::records::NameSet;

const NameSet& Filterable() {
  static const NameSet set{"a", "b", "name", "Menge", "\"q\""};
  return set;
}

void CheckTree(const FilterNode& node, int depth) {
  if (depth > oxvane::records::kMaxFilterDepth) std::abort();
  if (node.IsGroup()) {
    for (const auto& c : *node.children) CheckTree(c, depth + 1);
    return;
  }
  if (node.column.empty()) return;
  if (!Filterable().contains(node.column)) std::abort();
  // The reader types the operator; it must still be one of the named ones.
  if (static_cast<size_t>(node.op) >= oxvane::query::kFilterOpNames.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = oxvane::records::ParseWhere(text, Filterable());
  if (!tree.ok()) return 0;
  CheckTree(*tree, 0);
  auto again = oxvane::records::ValidateFilterNode(Filterable(), 0, *tree);
  if (!again.ok() || !(*again == *tree)) std::abort();

  static const oxvane::records::Record record =
      oxvane::json::Parse(R"({"a":1,"b":"x","name":null,"Menge":[1,2]})")->as_object();
  (void)oxvane::records::EvaluateFilterNode(record, *tree);

  for (const char* type : {"postgres", "mysql", "sqlite"}) {
    auto d = *oxvane::query::DialectFor(type);
    if (!oxvane::query::BuildSelectRecords(d, "s", "t", {"a"}, *tree, {}, 10, 5).ok()) std::abort();
    if (!oxvane::query::BuildCountRecords(d, "s", "t", *tree).ok()) std::abort();
  }
  return 0;
}
