/*
 * Runs the computed-column steps over a page of records and chains the filter rewriters. Each step
 * of Apply writes into the same records, so later steps can read what earlier ones filled in, and
 * the first error stops the chain. ResolveFilters passes one tree through its three rewriters in
 * the same way, each starting from the previous result.
 */
#include "compute/evaluator.h"

#include "compute/formula.h"
#include "compute/kinds.h"

namespace oxvane::compute {

Evaluator::Evaluator(EvaluatorDeps deps) : deps_(deps) {}
Evaluator::~Evaluator() = default;

Status Evaluator::Apply(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                        const records::TableModel& model, Records& records,
                        const records::TableReadAccess& access) const {
  // Returning here keeps an empty page from reading any metadata or sending statements.
  if (records.empty()) return Status();
  // Formulas of the page and of referenced display columns share one cache.
  FormulaCache cache(deps_.compiled_formulas);
  const records::ComputedDefs& defs = model.defs;
  const std::vector<metastore::MetaColumn>& columns = model.columns();

  OX_RETURN_IF_ERROR(EvaluateLookups(ctx, pool, dialect, deps_.meta, access, defs.lookups, records,
                                     deps_.modules));
  OX_RETURN_IF_ERROR(EvaluateRollups(ctx, pool, dialect, deps_.meta, access, defs.rollups, records,
                                     deps_.modules));
  // Formulas can use lookup and rollup values because those are already in the records; links,
  // child records and attachments are not there yet.
  OX_RETURN_IF_ERROR(EvaluateFormulas(ctx, columns, defs.formulas, records, deps_.modules, &cache));
  // Labels of MAX rollups may already stand under "_fk_display" from the rollup step, and the
  // foreign keys' labels join them.
  OX_RETURN_IF_ERROR(
      EvaluateFKDisplayValues(ctx, deps_, pool, dialect, columns, records, access, &cache));
  OX_RETURN_IF_ERROR(EvaluateLinks(ctx, deps_, pool, dialect, model, records, access, &cache));
  OX_RETURN_IF_ERROR(EvaluateChildRecordsDefs(ctx, pool, dialect, deps_.meta, access,
                                              defs.child_records, records, deps_.modules));
  return EvaluateAttachments(ctx, deps_, model, records);
}

Result<query::FilterNode> Evaluator::ResolveFilters(const Context& ctx, sql::Db& pool,
                                                    const query::Dialect& dialect,
                                                    const records::TableModel& model,
                                                    query::FilterNode filter,
                                                    const records::TableReadAccess& access) const {
  // The new tree replaces filter, so the lookup rewriter sees foreign-key leaves already turned
  // into key lists.
  OX_ASSIGN_OR_RETURN(filter, ResolveFKFilters(ctx, pool, dialect, model, filter, access));
  OX_ASSIGN_OR_RETURN(filter, ResolveLookupFilters(ctx, pool, dialect, model, filter, access));
  return ResolveLinksFilters(ctx, pool, dialect, model, filter, access);
}

}  // namespace oxvane::compute
