#include "compute/evaluator.h"

#include "compute/formula.h"
#include "compute/kinds.h"

namespace oxvane::compute {

Evaluator::Evaluator(EvaluatorDeps deps) : deps_(deps) {}
Evaluator::~Evaluator() = default;

Status Evaluator::Apply(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
                        std::string_view table_id,
                        const std::vector<metastore::MetaColumn>& columns, Records& records,
                        const records::TableReadAccess& access) const {
  if (records.empty()) return Status();
  // Formulas of the page and of referenced display columns share one cache.
  FormulaCache cache(deps_.compiled_formulas);

  OX_ASSIGN_OR_RETURN(std::vector<metastore::LookupDef> lookups,
                      deps_.lookup_defs.ListForTable(ctx, table_id));
  OX_RETURN_IF_ERROR(
      EvaluateLookups(ctx, pool, dialect, deps_.meta, access, lookups, records, deps_.modules));

  OX_ASSIGN_OR_RETURN(std::vector<metastore::RollupDef> rollups,
                      deps_.rollup_defs.ListForTable(ctx, table_id));
  OX_RETURN_IF_ERROR(
      EvaluateRollups(ctx, pool, dialect, deps_.meta, access, rollups, records, deps_.modules));

  OX_ASSIGN_OR_RETURN(std::vector<metastore::FormulaDef> formulas,
                      deps_.formula_defs.ListForTable(ctx, table_id));
  OX_RETURN_IF_ERROR(EvaluateFormulas(ctx, columns, formulas, records, deps_.modules, &cache));

  OX_RETURN_IF_ERROR(
      EvaluateFKDisplayValues(ctx, deps_, pool, dialect, columns, records, access, &cache));
  // The caller's column list is the table's: links and attachments need not
  // read it again.
  OX_RETURN_IF_ERROR(
      EvaluateLinks(ctx, deps_, pool, dialect, table_id, columns, records, access, &cache));
  OX_RETURN_IF_ERROR(EvaluateChildRecords(ctx, deps_, pool, dialect, table_id, records, access));
  return EvaluateAttachments(ctx, deps_, table_id, columns, records);
}

Result<query::FilterNode> Evaluator::ResolveFilters(
    const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
    const metastore::MetaTable& table, const std::vector<metastore::MetaColumn>& columns,
    query::FilterNode filter, const records::TableReadAccess& access) const {
  OX_ASSIGN_OR_RETURN(filter, ResolveFKFilters(ctx, pool, dialect, columns, filter, access));
  OX_ASSIGN_OR_RETURN(filter, ResolveLookupFilters(ctx, pool, dialect, table.id, filter, access));
  return ResolveLinksFilters(ctx, pool, dialect, table.id, filter, &columns, access);
}

}  // namespace oxvane::compute
