/*
 * Answers the paged list and the single record as JSON. Both load the table, then open its data
 * source, and differ in between: the list builds a plan that a list run executes, while the single
 * read checks the key column and the requested fields. Each step returns early with its own error,
 * so a response is written only once the whole result is in hand.
 */
#include "api/tables/record_handler.h"

#include <utility>

#include "api/tables/record_list_steps.h"
#include "auth/read_access.h"
#include "lib/json/json.h"
#include "records/write_values.h"
#include "wire/write.h"

namespace oxvane::handlers {

RecordHandler::RecordHandler(Deps deps) : d_(std::move(deps)) {}

Status RecordHandler::Records(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(ListedTable t, LoadListedTable(req, d_.store, records::Purpose::kList));
  OX_ASSIGN_OR_RETURN(records::ListPlan plan,
                      PlanListRequest(req, d_.views, t, records::Purpose::kList));
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource src, OpenListedSource(ctx, d_.store, t.table));
  OX_ASSIGN_OR_RETURN(recordstore::RecordListAnswer answer,
                      d_.store
                          .ListRun(*t.model, records::Purpose::kList, src,
                                   auth::ReadAccessFromContext(req), d_.bounds)
                          .Run(ctx, plan));
  // Room for the page and the few keys around it, so the page's text is
  // copied once.
  std::string text;
  text.reserve(answer.records.text.size() + 512);
  json::WriteTo(&text, answer);
  wire::WriteJSONText(w, 200, std::move(text));
  return Status();
}

Status RecordHandler::GetRecord(http::Request& req, http::ResponseWriter& w) {
  const Context& ctx = req.ctx;
  OX_ASSIGN_OR_RETURN(ListedTable t, LoadListedTable(req, d_.store, records::Purpose::kList));
  const records::TableColumns& cols = t.columns;
  // The path carries one key value, so the table must have a single key column to match it
  // against. This is checked before the source is opened.
  auto pk = metastore::SinglePrimaryKeyColumn(cols.all);
  if (!pk.ok()) return wire::Fail(wire::kNotReadable, pk.status());
  auto fields = records::ParseFields(req.Query("fields"), cols);
  if (!fields.ok()) return wire::Fail(wire::kInvalidFields, fields.status());
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource src, OpenListedSource(ctx, d_.store, t.table));
  const std::optional<records::FieldSelection>& sel = *fields;
  // A selection of stored columns only is read as it is stored.
  const bool narrow = sel.has_value() && !sel->needs_compute;
  auto key = records::KeyField(src.dialect, *pk, req.Param("pk"));
  if (!key.ok()) return wire::Fail(wire::kInvalidField, key.status());
  // Get reports through this the step it failed in. It starts as kQuery, so a failure that leaves
  // it unset is answered as a failed query.
  recordstore::ReadStep step = recordstore::ReadStep::kQuery;
  auto row = d_.store.Get(ctx, *t.model, *src.pool, src.dialect, *key,
                          narrow ? sel->physical : cols.real_columns,
                          narrow ? nullptr : &auth::ReadAccessFromContext(req), &step);
  if (!row.ok()) {
    switch (step) {
      case recordstore::ReadStep::kBuild:
        return wire::Fail(wire::kQueryBuildFailed, row.status());
      case recordstore::ReadStep::kCompute:
        return wire::Fail(wire::kComputeFailed, row.status());
      case recordstore::ReadStep::kQuery:
        break;
    }
    return wire::Fail(wire::kQueryFailed, row.status());
  }
  // A read that succeeds but holds no record means the key matched nothing, which is kept distinct
  // from the failures above.
  if (!*row) return wire::Fail(wire::kNotFound, "record not found");
  records::Record& r = **row;
  // Renaming comes before the projection, so Project sees the record under its effective names.
  records::ApplyEffectiveColumnNames(r, cols.all);
  if (sel) sel->Project(r);
  wire::WriteJSON(w, 200, json::Value(std::move(r)));
  return Status();
}

}  // namespace oxvane::handlers
