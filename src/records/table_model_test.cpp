/*
 * Checks that each kind of definition adds to a model's estimated size. A model without
 * definitions sets the baseline, then each case adds a single definition carrying one large string
 * and must raise the estimate by at least that string's length.
 */
#include "records/table_model.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace oxvane::records {
namespace {

// What a model's cache counts grows with every definition the model holds:
// a bound that counted the columns alone would let definitions fill memory.
TEST(TableModelBytesTest, DefinitionsCount) {
  // 65,536 bytes, large enough that a definition's fixed struct size cannot make up for a text the
  // sum leaves out.
  const std::string big(64 << 10, 'x');
  struct Case {
    std::string kind;
    std::function<void(ComputedDefs&)> add;
  };
  const std::vector<Case> cases = {
      {"lookup", [&](ComputedDefs& d) { d.lookups.push_back({.target_column_name = big}); }},
      {"rollup", [&](ComputedDefs& d) { d.rollups.push_back({.target_column_name = big}); }},
      {"formula", [&](ComputedDefs& d) { d.formulas.push_back({.expression = big}); }},
      {"formula references",
       [&](ComputedDefs& d) { d.formulas.push_back({.referenced_meta_column_ids = {big}}); }},
      {"link", [&](ComputedDefs& d) { d.links.push_back({.junction_column_a_name = big}); }},
      {"child records", [&](ComputedDefs& d) { d.child_records.push_back({.column_name = big}); }},
      {"child records column",
       [&](ComputedDefs& d) {
         d.child_records.push_back({.columns = {{.target_column_name = big}}});
       }},
      {"attachment",
       [&](ComputedDefs& d) { d.attachments.push_back({.allowed_mime_types = {big}}); }},
  };
  std::vector<metastore::MetaColumn> columns(1);
  columns[0].column_name = "id";
  // Built from the same table and column as the cases below, so the definition is the sole
  // difference between the two estimates.
  const size_t bare =
      TableModelBytes(TableModel::Build(metastore::MetaTable{.id = "t"}, columns, {}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    ComputedDefs defs;
    c.add(defs);
    const size_t with =
        TableModelBytes(TableModel::Build(metastore::MetaTable{.id = "t"}, columns, defs));
    // A lower bound, because the definition's struct is counted on top of the string.
    EXPECT_GE(with, bare + big.size());
  }
}

}  // namespace
}  // namespace oxvane::records
