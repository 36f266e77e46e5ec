#pragma once

// The record routes' view of the computed-field evaluator.

#include "compute/evaluator.h"
#include "records/seams.h"

namespace oxvane::server {

// Fills computed columns with Apply and rewrites filters with the foreign-key,
// lookup and links resolvers, in that order. Holds a reference to the
// evaluator, which must outlive it.
class EvaluatorColumns final : public records::ComputedColumns {
 public:
  explicit EvaluatorColumns(const compute::Evaluator& evaluator) : evaluator_(evaluator) {}

  Status Apply(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
               std::string_view table_id, const std::vector<metastore::MetaColumn>& columns,
               records::Records& records) const override {
    return evaluator_.Apply(ctx, pool, dialect, table_id, columns, records);
  }

  Result<query::FilterNode> ResolveFilters(const Context& ctx, sql::Db& pool,
                                           const query::Dialect& dialect,
                                           const metastore::MetaTable& table,
                                           const std::vector<metastore::MetaColumn>& columns,
                                           query::FilterNode filter) const override {
    OX_ASSIGN_OR_RETURN(filter, evaluator_.ResolveFKFilters(ctx, pool, dialect, columns, filter));
    OX_ASSIGN_OR_RETURN(filter,
                        evaluator_.ResolveLookupFilters(ctx, pool, dialect, table.id, filter));
    return evaluator_.ResolveLinksFilters(ctx, pool, dialect, table.id, filter);
  }

 private:
  const compute::Evaluator& evaluator_;
};

}  // namespace oxvane::server
