#pragma once

// The computed-field evaluator: one long-lived service, shared by all requests,
// that fills every computed column of a page of records in the fixed order
// lookups, rollups, formulas, foreign-key display values, links, child records,
// attachments, and rewrites filters on foreign-key, lookup and links columns
// into key lists.

#include <memory>
#include <string_view>
#include <vector>

#include "compute/record.h"
#include "lib/base/context.h"
#include "lib/base/status.h"
#include "lib/sql/sql.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::compute {

struct EvaluatorDeps;  // the repositories and the module registry (may be null)

class Evaluator {
 public:
  explicit Evaluator(EvaluatorDeps deps);
  ~Evaluator();

  // Fills the page's computed columns in place. `columns` is the table's full
  // column list (ListColumnsForTable). No records: returns at once.
  Status Apply(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
               std::string_view table_id, const std::vector<metastore::MetaColumn>& columns,
               Records& records) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxvane::compute
