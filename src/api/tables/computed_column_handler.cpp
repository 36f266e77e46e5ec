/*
 * Serves the HTTP routes that add, edit and preview a table's computed columns: formulas, lookups,
 * rollups and child-record lists. An add loads the path's table, reads the body, takes the data
 * source's structure turn, checks the name and the connection, then creates the column together
 * with its definition. An edit loads the path's column, checks its kind, then puts the new
 * settings through the same checks before replacing the old ones. Formulas also pass a cycle check
 * over the table's formulas. A preview stores no definition; it runs the expression through the
 * record-list path on an extended copy of the table's model.
 */
#include "api/tables/computed_column_handler.h"

#include <set>
#include <string>
#include <vector>

#include "api/datasources/structure_turn.h"
#include "api/tables/column_answer.h"
#include "api/tables/column_name_check.h"
#include "api/tables/record_list_steps.h"
#include "api/tables/table_request_steps.h"
#include "auth/context.h"
#include "auth/read_access.h"
#include "compute/formula.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/expr/expr.h"
#include "metastore/audit_log_repo.h"
#include "metastore/common.h"
#include "metastore/field_kind.h"
#include "query/aggregate_fn.h"
#include "records/list_plan.h"
#include "schema/ui_type.h"
#include "security/middleware.h"
#include "wire/json_body.h"
#include "wire/write.h"

namespace oxvane::handlers {

namespace {

// Handed to LoadPathColumn by the four update handlers, so an unknown column gets the same message
// whatever kind the route edits.
constexpr std::string_view kColumnNotOnTable = "column not found on this table";

// The names the compiled form of `expression` uses, in the order of its text
// (from `compiled` when given, as evaluation takes it); none when it does not
// compile.
std::vector<FormulaNameAnswer> FormulaNamesOf(std::string_view expression,
                                              compute::CompiledFormulaCache* compiled) {
  // A one-entry local cache stands in when the caller has no shared one, so both cases go through
  // Get. The shared pointer keeps the compiled formula alive while its names are copied out below.
  compute::CompiledFormulaCache once(1);
  std::shared_ptr<const compute::CompiledFormula> c =
      (compiled != nullptr ? *compiled : once).Get(expression);
  std::vector<FormulaNameAnswer> out;
  if (c->program == nullptr) return out;
  for (const expr::NameUse& u : expr::NameUses(*c->program)) {
    // A negative argument count becomes an absent args, while 0 stays 0, so the answer keeps the
    // two cases apart.
    out.push_back({.name = u.name,
                   .args = u.args < 0 ? std::nullopt : std::optional<int64_t>(u.args),
                   .from = static_cast<int64_t>(u.from),
                   .to = static_cast<int64_t>(u.to)});
  }
  return out;
}

// The IDs of the columns the expression's compiled program reads, in the
// program's order; empty, never absent, when it reads none.
std::vector<std::string> ReferencedColumnIDs(std::string_view expression,
                                             const std::vector<metastore::MetaColumn>& columns,
                                             compute::CompiledFormulaCache* compiled) {
  // Matching goes by column_name and not by the effective name, so where the two differ, the
  // effective name yields no ID here.
  std::set<std::string, std::less<>> names;
  for (const metastore::MetaColumn& c : columns) names.insert(c.column_name);
  std::vector<std::string> ids;
  for (const std::string& name : compute::ReferencedColumnNames(expression, names, compiled)) {
    for (const metastore::MetaColumn& c : columns) {
      // The first column with the name wins and the search stops, so a referenced name adds at
      // most one ID.
      if (c.column_name == name) {
        ids.push_back(c.id);
        break;
      }
    }
  }
  return ids;
}

// 400 `circular_reference` when the formula named `name` lies on, or behind, a
// reference cycle of `defs`.
Status RejectIfCircular(const std::vector<metastore::FormulaDef>& defs, std::string_view name,
                        compute::CompiledFormulaCache* compiled) {
  // The cyclic entries are indexes into defs, so the list must not be reordered between the call
  // and the lookup. With a = b + 1 stored, editing b to a * 2 puts both in the cycle, and the
  // match on b refuses the edit. A cycle among other formulas that does not touch the named one is
  // passed over, so it cannot block an unrelated change. The caller must have put the candidate
  // into defs, or nothing matches and the check passes.
  for (size_t i : compute::OrderFormulaDefs(defs, compiled).cyclic) {
    if (defs[i].column_name == name) {
      return wire::Fail(wire::kCircularReference,
                        "this formula creates a circular reference with another formula column");
    }
  }
  return Status();
}

// Turns the request's text into the typed function before any foreign key is looked at. The
// handlers use the typed value to choose the UI type and store the request's own text in the
// definition.
Result<query::AggregateFn> CheckAggregate(std::string_view fn) {
  std::optional<query::AggregateFn> typed = query::ParseAggregateFn(fn);
  if (!typed) {
    return wire::Fail(wire::kInvalidField,
                      "aggregate_fn must be one of: SUM, COUNT, AVG, MIN, MAX");
  }
  return *typed;
}

// A count is a number whatever it counts, so COUNT over a text column gives kNumber. The other
// functions keep the target's type: MAX over a date column is still shown as a date.
schema::ColumnUIType RollupUIType(const metastore::MetaColumn& target, query::AggregateFn fn) {
  return fn == query::AggregateFn::kCount ? schema::ColumnUIType(schema::UIType::kNumber)
                                          : target.ui_type;
}

// The path lookup does not ask for a kind, so every update handler calls this right after it.
// Without it a lookup's ID sent to the rollup route would get a rollup's settings.
Status CheckKind(const metastore::MetaColumn& column, metastore::FieldKind kind,
                 std::string_view message) {
  if (column.field_kind != kind) return wire::Fail(wire::kInvalidField, std::string(message));
  return Status();
}

// The name check has already passed when this runs, but the store can still report a duplicate,
// for instance when another writer took the name in between. That case gets the same code and text
// as the earlier check, so a client handles one answer; other errors become kCreateFailed.
Status CreateFailed(const Status& st, std::string_view name) {
  if (st.Is(metastore::kErrDuplicateColumnName)) {
    return wire::Fail(wire::kAlreadyExists, "column " + Quote(name) + " already exists");
  }
  return wire::Fail(wire::kCreateFailed, st);
}

// A column name no other column of `columns` has and no expression can name
// (an identifier holds no space), so the previewed formula reads only what a
// stored one would.
std::string PreviewColumnName(const std::vector<metastore::MetaColumn>& columns) {
  // Both names of a column count as taken, because the preview's records are later keyed by
  // effective name and a clash would mix two values. With "formula preview" and "formula preview
  // 2" in use, the first two rounds fail and the third returns "formula preview 3". The loop ends
  // because the list of columns is finite.
  std::string name = "formula preview";
  for (int n = 2;; ++n) {
    bool taken = false;
    for (const metastore::MetaColumn& c : columns) {
      taken = taken || c.column_name == name || c.EffectiveName() == name;
    }
    if (!taken) return name;
    name = "formula preview " + std::to_string(n);
  }
}

}  // namespace

ComputedColumnHandler::ComputedColumnHandler(Deps deps) : d_(std::move(deps)) {}

// Follows the link outward: the foreign key lies on this table and the target on the table it
// points to. The target column is returned because its UI type becomes the lookup's. A failed read
// is answered as kLookupFailed, while a missing or unsuitable column is the request's fault and
// answered as kInvalidField.
Result<metastore::MetaColumn> ComputedColumnHandler::CheckLookupTarget(
    const http::Request& req, std::string_view table_id, std::string_view fk_column_id,
    std::string_view target_column_id) {
  auto fk = d_.meta_repo.GetColumn(req.ctx, fk_column_id);
  if (!fk.ok()) return wire::Fail(wire::kLookupFailed, fk.status());
  // The owner is compared as well as the existence, so a valid column ID from another table is
  // refused.
  if (!*fk || (*fk)->meta_table_id != table_id) {
    return wire::Fail(wire::kInvalidField, "fk_column_id must be a column of this table");
  }
  // The flag alone is not enough: a key without its target table or target column is refused too.
  // The comparison with the target's table below dereferences fk_target_table_id and relies on
  // this check having run.
  if (!(*fk)->is_foreign_key || !(*fk)->fk_target_table_id || !(*fk)->fk_target_column) {
    return wire::Fail(wire::kInvalidField, "fk_column_id is not a recognized foreign key");
  }
  auto target = d_.meta_repo.GetColumn(req.ctx, target_column_id);
  if (!target.ok()) return wire::Fail(wire::kLookupFailed, target.status());
  // Being on the linked table is not enough, since a computed column there is refused as well; a
  // lookup therefore reads a stored value and not another lookup or formula.
  if (!*target || (*target)->meta_table_id != *(*fk)->fk_target_table_id ||
      !(*target)->IsRealColumn()) {
    return wire::Fail(wire::kInvalidField,
                      "target_column_id must be a physical column of the linked table");
  }
  return std::move(**target);
}

// Follows the link inward: the key lies on the child table and must point at this one. To total
// orders on a customers table, it would be the orders column that refers to customers. The key's
// own table is not compared with this one, so a key from a table to itself passes. The returned
// column tells the later checks which table is the child.
Result<metastore::MetaColumn> ComputedColumnHandler::CheckChildForeignKey(
    const http::Request& req, std::string_view table_id, std::string_view child_fk_column_id) {
  auto fk = d_.meta_repo.GetColumn(req.ctx, child_fk_column_id);
  if (!fk.ok()) return wire::Fail(wire::kLookupFailed, fk.status());
  // The order of the tests matters: the column must exist before its fields are read, and the
  // target table must be set before it is compared. All these cases share one message, so the
  // answer does not tell an unknown ID from a wrong one.
  if (!*fk || !(*fk)->is_foreign_key || !(*fk)->fk_target_table_id ||
      *(*fk)->fk_target_table_id != table_id || !(*fk)->fk_target_column) {
    return wire::Fail(wire::kInvalidField,
                      "child_fk_column_id must be a foreign key pointing back at this table");
  }
  return std::move(**fk);
}

// Takes the child table from the foreign key's own meta_table_id, so child_fk must have come
// through CheckChildForeignKey first. A target on the parent table, or a computed one on the
// child, is refused.
Result<metastore::MetaColumn> ComputedColumnHandler::CheckChildTarget(
    const http::Request& req, const metastore::MetaColumn& child_fk,
    std::string_view target_column_id) {
  auto target = d_.meta_repo.GetColumn(req.ctx, target_column_id);
  if (!target.ok()) return wire::Fail(wire::kLookupFailed, target.status());
  if (!*target || (*target)->meta_table_id != child_fk.meta_table_id ||
      !(*target)->IsRealColumn()) {
    return wire::Fail(wire::kInvalidField,
                      "target_column_id must be a physical column of the child table");
  }
  return std::move(**target);
}

// Settles which child columns are shown and in which order. The result is what gets stored, so an
// empty request is saved as the full list of IDs it stood for at that time.
Result<std::vector<std::string>> ComputedColumnHandler::ChildShownColumns(
    const http::Request& req, const metastore::MetaColumn& child_fk,
    const std::vector<std::string>& requested) {
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, child_fk.meta_table_id);
  if (!columns.ok()) return wire::Fail(wire::kLookupFailed, columns.status());
  std::vector<std::string> shown;
  // With nothing requested, the physical columns come in the order of the listing. A child table
  // without any gives an empty list and no error.
  if (requested.empty()) {
    for (const metastore::MetaColumn& c : *columns) {
      if (c.IsRealColumn()) shown.push_back(c.id);
    }
    return shown;
  }
  // The caller's order is kept, and so are repeats: a request for c3, c1, c3 gives three entries.
  // One bad ID refuses the whole request instead of being dropped, so the caller never gets fewer
  // columns than asked for.
  for (const std::string& id : requested) {
    bool stored = false;
    for (const metastore::MetaColumn& c : *columns) {
      if (c.id == id && c.IsRealColumn()) stored = true;
    }
    if (!stored) {
      return wire::Fail(wire::kInvalidField,
                        "column_ids must all be physical columns of the child table");
    }
    shown.push_back(id);
  }
  return shown;
}

// Checks that need no table state run before the structure turn, so a malformed body or expression
// does not hold up other changes. The column listing, the cycle check and the write then run
// inside it, since a formula added between them could close a cycle unseen.
Status ComputedColumnHandler::AddFormulaColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, expression;
  body.Get("name", &name);
  body.Get("expression", &expression);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty() || expression.empty()) {
    return wire::Fail(wire::kMissingField, "name and expression are required");
  }
  if (Status st = compute::ValidateExpression(expression, d_.modules, d_.compiled_formulas);
      !st.ok()) {
    return wire::Fail(wire::kInvalidExpression, st);
  }
  // The lock must stay in scope until the method returns. Releasing it before Create would let
  // another change slip in between the checks and the write that relies on them.
  OX_ASSIGN_OR_RETURN(datasource::StructureLock held,
                      LockStructure(req.ctx, d_.structure, table.data_source_id));
  OX_ASSIGN_OR_RETURN(std::vector<metastore::MetaColumn> columns,
                      LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name));
  // The listing was read before the new column exists, so the formula's own name yields no ID
  // here. A self-reference is a matter for the cycle check, which does get the new name.
  std::vector<std::string> refs = ReferencedColumnIDs(expression, columns, d_.compiled_formulas);
  auto formulas = d_.formulas.ListForTable(req.ctx, table.id);
  if (!formulas.ok()) return wire::Fail(wire::kLookupFailed, formulas.status());
  // This entry goes into the local copy of the list for the cycle check and is not written. It
  // therefore carries a name and an expression but no IDs; the definition to store is built
  // separately below.
  formulas->push_back({.id = {},
                       .meta_column_id = {},
                       .column_name = name,
                       .expression = expression,
                       .referenced_meta_column_ids = {}});
  OX_RETURN_IF_ERROR(RejectIfCircular(*formulas, name, d_.compiled_formulas));
  // meta_column_id stays empty because the column does not exist yet: Create receives the new
  // column and this definition together.
  metastore::FormulaDef def{.id = NewUUID(),
                            .meta_column_id = {},
                            .column_name = name,
                            .expression = expression,
                            .referenced_meta_column_ids = refs};
  // The UI type is kText for any expression, and the preview builds its column with the same type.
  // Change both together, or the preview will differ from what is stored.
  auto column = d_.column_writes.Create(
      req.ctx,
      metastore::NewComputedColumn(table.id, name, metastore::FieldKind::kFormula,
                                   schema::UIType::kText),
      def);
  if (!column.ok()) return CreateFailed(column.status(), name);
  // ToColumnAnswer is given the column alone, and the expression lives in the definition, so it is
  // added by hand.
  ColumnAnswer answer = ToColumnAnswer(*column);
  answer.expression = expression;
  return wire::Reply(w, 201, answer);
}

// Replaces the expression and leaves the name as it is, so no name check is needed. The IDs of the
// referenced columns are worked out afresh from the new text and written with it.
Status ComputedColumnHandler::UpdateFormulaColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, d_.meta_repo, kColumnNotOnTable));
  OX_RETURN_IF_ERROR(CheckKind(column, metastore::FieldKind::kFormula,
                               "only formula columns can have their expression edited"));
  OX_ASSIGN_OR_RETURN(std::string expression, ReadExpression(req));
  if (Status st = compute::ValidateExpression(expression, d_.modules, d_.compiled_formulas);
      !st.ok()) {
    return wire::Fail(wire::kInvalidExpression, st);
  }
  // The cycle check reads the table's formulas and the write comes after it:
  // in the data source's structure turn, as for an added formula, so that two
  // edits that each close a cycle with the other cannot both pass it.
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(datasource::StructureLock held,
                      LockStructure(req.ctx, d_.structure, table.data_source_id));
  // Listed after the turn is taken, so the reference IDs are matched against the columns as they
  // stand at the write and not as they stood when the request came in.
  auto columns = d_.meta_repo.ListColumnsForTable(req.ctx, column.meta_table_id);
  if (!columns.ok()) return wire::Fail(wire::kListColumnsFailed, columns.status());
  std::vector<std::string> refs = ReferencedColumnIDs(expression, *columns, d_.compiled_formulas);
  auto formulas = d_.formulas.ListForTable(req.ctx, column.meta_table_id);
  if (!formulas.ok()) return wire::Fail(wire::kLookupFailed, formulas.status());
  // The new text takes the place of the stored one in the local list. Appending it, as the add
  // does, would leave the old expression in the check and could report a cycle that this very edit
  // removes.
  for (metastore::FormulaDef& f : *formulas) {
    if (f.meta_column_id == column.id) f.expression = expression;
  }
  OX_RETURN_IF_ERROR(RejectIfCircular(*formulas, column.column_name, d_.compiled_formulas));
  if (Status st = d_.formulas.UpdateExpression(req.ctx, column.id, expression, refs); !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  return wire::NoContent(w);
}

// Reads the one-field body shared by the formula edit and the preview. A body that fails to parse,
// a field of the wrong form and an empty expression all end the request here, before any
// validation of the formula itself.
Result<std::string> ComputedColumnHandler::ReadExpression(http::Request& req) const {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string expression;
  body.Get("expression", &expression);
  if (!body.ok()) return wire::InvalidBody();
  if (expression.empty()) return wire::Fail(wire::kMissingField, "expression is required");
  return expression;
}

// An expression that fails validation is an expected outcome while a formula is being typed, so it
// is answered 200 with the error in the body. An empty expression or an unreadable body still
// fails the request.
Status ComputedColumnHandler::PreviewFormula(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(std::string expression, ReadExpression(req));
  FormulaPreviewAnswer answer;
  // The same check the add route makes, so an answer without an error is an
  // expression the add route stores.
  if (Status st = compute::ValidateExpression(expression, d_.modules, d_.compiled_formulas);
      !st.ok()) {
    answer.error = st.message();
  }
  // Filled whether or not validation passed: an expression that compiles but is refused for
  // another reason still lists its names, and one that does not compile gives an empty list.
  answer.names = FormulaNamesOf(expression, d_.compiled_formulas);
  // Rows need both a valid expression and a record service. When either is lacking, the answer
  // goes out without them, and a failure while reading or computing rows fails the request instead
  // of setting the error field.
  if (!answer.error && d_.records != nullptr) {
    OX_ASSIGN_OR_RETURN(answer.rows, PreviewRows(req, expression));
  } else {
    // The path's table is still the one answered for: 404 when it is unknown.
    OX_RETURN_IF_ERROR(LoadPathTable(req, d_.meta_repo).status());
  }
  return wire::Reply(w, 200, answer);
}

// Computes the expression over a few of the table's rows by building a second model that has one
// extra formula column. The loaded model's columns and definitions are copied first, so the one
// other requests may share is left unchanged.
Result<std::vector<FormulaPreviewRow>> ComputedColumnHandler::PreviewRows(
    const http::Request& req, std::string_view expression) {
  OX_ASSIGN_OR_RETURN(ListedTable t, LoadListedTable(req, *d_.records, records::Purpose::kList));
  // The table's model with the expression as one more formula column: every
  // other computed column is filled as the list fills it, so the formula
  // reads what a stored one would, lookups and rollups through the caller's
  // access to their source tables.
  std::vector<metastore::MetaColumn> columns = t.model->columns();
  // The name is chosen from the columns before they are moved into the new model. The column is
  // kept in its own variable because its effective name is needed again to pick the value out of
  // the finished records.
  metastore::MetaColumn preview =
      metastore::NewComputedColumn(t.table.id, PreviewColumnName(columns),
                                   metastore::FieldKind::kFormula, schema::UIType::kText);
  records::ComputedDefs defs = t.model->defs;
  // The shared column ID ties the definition to the preview column; both must be added, since the
  // model is built from the two lists together.
  defs.formulas.push_back({.id = NewUUID(),
                           .meta_column_id = preview.id,
                           .column_name = preview.column_name,
                           .expression = std::string(expression),
                           .referenced_meta_column_ids = {}});
  columns.push_back(preview);
  const records::TableModel model =
      records::TableModel::Build(t.table, std::move(columns), std::move(defs));
  const records::TableColumns& cols = model.For(records::Purpose::kList);

  records::ListParams params;
  // The row limit is given twice, as text to the planner and as a number to ReadRows. Both come
  // from the same constant and have to stay equal.
  params.limit = std::to_string(kFormulaPreviewRows);
  // Answers success with no view, so the plan is made without any view's settings and the sample
  // comes from the plain table.
  auto no_view = []() -> Result<std::optional<metastore::View>> {
    return std::optional<metastore::View>();
  };
  OX_ASSIGN_OR_RETURN(records::ListPlan plan,
                      records::PlanList(cols, params, no_view, records::Purpose::kList));
  // The limit starts here and covers opening the source, reading the rows and computing them,
  // since all three take ctx and not req.ctx. A slow formula or source thus cannot hold the
  // request beyond it.
  const Context ctx = req.ctx.WithTimeout(kFormulaPreviewTimeLimit);
  OX_ASSIGN_OR_RETURN(datasource::OpenedSource src, OpenListedSource(ctx, *d_.records, t.table));
  // The run is given the extended model. With the loaded one it would have no definition for the
  // preview column, and the value looked up at the end would be missing.
  recordstore::RecordListRun run =
      d_.records->ListRun(model, records::Purpose::kList, src, auth::ReadAccessFromContext(req));
  auto page = run.ReadRows(ctx, plan.db_filter, run.PageSorts(plan),
                           static_cast<uint64_t>(kFormulaPreviewRows), 0);
  if (!page.ok()) return wire::Fail(wire::kQueryFailed, page.status());
  // Fills the computed columns into the rows just read, so it must follow ReadRows and come before
  // the renaming below.
  if (Status st = run.Compute(ctx, *page); !st.ok()) return wire::Fail(wire::kComputeFailed, st);

  std::vector<FormulaPreviewRow> rows;
  rows.reserve(page->size());
  for (records::Record& r : *page) {
    // The lookups below go by effective name, so the renaming must come first. A column stored as
    // cust_id with the effective name Customer is found under Customer from here on.
    records::ApplyEffectiveColumnNames(r, cols.all);
    // The key holds one entry for each primary key column, so a two-column key gives two entries
    // and a table without a primary key gives an empty object. A key value missing from the record
    // is sent as null.
    json::Object key;
    for (const metastore::MetaColumn& c : cols.all) {
      if (!c.is_primary_key) continue;
      const json::Value* v = r.if_contains(c.EffectiveName());
      key[c.EffectiveName()] = v != nullptr ? *v : json::Value();
    }
    // A record without the formula's value still gives a row, with null, so the answer has as many
    // rows as the page.
    const json::Value* v = r.if_contains(preview.EffectiveName());
    rows.push_back({.key = std::move(key), .value = v != nullptr ? *v : json::Value()});
  }
  return rows;
}

// The foreign key and the target are looked up inside the structure turn, after the name check. A
// request with both a taken name and a bad key is therefore answered with the name conflict.
Status ComputedColumnHandler::AddLookupColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, fk_column_id, target_column_id;
  body.Get("name", &name);
  body.Get("fk_column_id", &fk_column_id);
  body.Get("target_column_id", &target_column_id);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty() || fk_column_id.empty() || target_column_id.empty()) {
    return wire::Fail(wire::kMissingField, "name, fk_column_id and target_column_id are required");
  }
  OX_ASSIGN_OR_RETURN(datasource::StructureLock held,
                      LockStructure(req.ctx, d_.structure, table.data_source_id));
  // The check is run for its status alone; the column listing it returns is not needed, since the
  // connection check fetches its two columns by ID.
  OX_RETURN_IF_ERROR(LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name).status());
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn target,
                      CheckLookupTarget(req, table.id, fk_column_id, target_column_id));
  metastore::LookupDef def;
  def.id = NewUUID();
  def.fk_meta_column_id = fk_column_id;
  def.target_meta_column_id = target_column_id;
  // The lookup takes over the target's UI type, so a looked-up date is shown as a date.
  auto column = d_.column_writes.Create(
      req.ctx,
      metastore::NewComputedColumn(table.id, name, metastore::FieldKind::kLookup, target.ui_type),
      def);
  if (!column.ok()) return CreateFailed(column.status(), name);
  return wire::Reply(w, 201, ToColumnAnswer(*column));
}

// Replaces the connection as a whole: both IDs are required even when one of them stays the same,
// and they are checked as a pair, because a new foreign key may lead to a table that lacks the old
// target.
Status ComputedColumnHandler::UpdateLookupColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, d_.meta_repo, kColumnNotOnTable));
  OX_RETURN_IF_ERROR(CheckKind(column, metastore::FieldKind::kLookup,
                               "only lookup columns can have their connection edited"));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string fk_column_id, target_column_id;
  body.Get("fk_column_id", &fk_column_id);
  body.Get("target_column_id", &target_column_id);
  if (!body.ok()) return wire::InvalidBody();
  if (fk_column_id.empty() || target_column_id.empty()) {
    return wire::Fail(wire::kMissingField, "fk_column_id and target_column_id are required");
  }
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn target,
                      CheckLookupTarget(req, column.meta_table_id, fk_column_id, target_column_id));
  // The UI type is written along with the IDs, since the new target may have another type than the
  // old one.
  if (Status st = d_.column_writes.UpdateLookup(req.ctx, column.id, target.ui_type, fk_column_id,
                                                target_column_id);
      !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  return wire::NoContent(w);
}

// The checks build on each other: the child foreign key must point back at this table, and it then
// names the table on which the target must lie. Summing orders.amount for customers takes the
// orders column that refers to customers, then amount, then SUM.
Status ComputedColumnHandler::AddRollupColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, child_fk_column_id, target_column_id, aggregate_fn;
  body.Get("name", &name);
  body.Get("child_fk_column_id", &child_fk_column_id);
  body.Get("target_column_id", &target_column_id);
  body.Get("aggregate_fn", &aggregate_fn);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty() || child_fk_column_id.empty() || target_column_id.empty() ||
      aggregate_fn.empty()) {
    return wire::Fail(wire::kMissingField,
                      "name, child_fk_column_id, target_column_id and aggregate_fn are required");
  }
  // Checked before the structure turn because it depends on the request's text alone.
  OX_ASSIGN_OR_RETURN(query::AggregateFn fn, CheckAggregate(aggregate_fn));
  OX_ASSIGN_OR_RETURN(datasource::StructureLock held,
                      LockStructure(req.ctx, d_.structure, table.data_source_id));
  OX_RETURN_IF_ERROR(LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name).status());
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn child_fk,
                      CheckChildForeignKey(req, table.id, child_fk_column_id));
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn target,
                      CheckChildTarget(req, child_fk, target_column_id));
  metastore::RollupDef def;
  def.id = NewUUID();
  def.child_fk_meta_column_id = child_fk_column_id;
  def.target_meta_column_id = target_column_id;
  def.aggregate_fn = aggregate_fn;
  auto column = d_.column_writes.Create(
      req.ctx,
      metastore::NewComputedColumn(table.id, name, metastore::FieldKind::kRollup,
                                   RollupUIType(target, fn)),
      def);
  if (!column.ok()) return CreateFailed(column.status(), name);
  return wire::Reply(w, 201, ToColumnAnswer(*column));
}

// All three settings are required, as they are replaced together. The UI type is derived again
// each time: going from SUM to COUNT over the same price column changes it from the price's type
// to a number.
Status ComputedColumnHandler::UpdateRollupColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, d_.meta_repo, kColumnNotOnTable));
  OX_RETURN_IF_ERROR(CheckKind(column, metastore::FieldKind::kRollup,
                               "only rollup columns can have their connection edited"));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string child_fk_column_id, target_column_id, aggregate_fn;
  body.Get("child_fk_column_id", &child_fk_column_id);
  body.Get("target_column_id", &target_column_id);
  body.Get("aggregate_fn", &aggregate_fn);
  if (!body.ok()) return wire::InvalidBody();
  if (child_fk_column_id.empty() || target_column_id.empty() || aggregate_fn.empty()) {
    return wire::Fail(wire::kMissingField,
                      "child_fk_column_id, target_column_id and aggregate_fn are required");
  }
  OX_ASSIGN_OR_RETURN(query::AggregateFn fn, CheckAggregate(aggregate_fn));
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn child_fk,
                      CheckChildForeignKey(req, column.meta_table_id, child_fk_column_id));
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn target,
                      CheckChildTarget(req, child_fk, target_column_id));
  if (Status st = d_.column_writes.UpdateRollup(req.ctx, column.id, RollupUIType(target, fn),
                                                child_fk_column_id, target_column_id, aggregate_fn);
      !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  return wire::NoContent(w);
}

// column_ids may be left empty and is not part of the required-field check; ChildShownColumns then
// puts in the child table's physical columns.
Status ComputedColumnHandler::AddChildRecordsColumn(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaTable table, LoadPathTable(req, d_.meta_repo));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string name, child_fk_column_id;
  std::vector<std::string> column_ids;
  body.Get("name", &name);
  body.Get("child_fk_column_id", &child_fk_column_id);
  body.Get("column_ids", &column_ids);
  if (!body.ok()) return wire::InvalidBody();
  if (name.empty() || child_fk_column_id.empty()) {
    return wire::Fail(wire::kMissingField, "name and child_fk_column_id are required");
  }
  OX_ASSIGN_OR_RETURN(datasource::StructureLock held,
                      LockStructure(req.ctx, d_.structure, table.data_source_id));
  OX_RETURN_IF_ERROR(LoadColumnsAndCheckName(req, d_.meta_repo, table.id, name).status());
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn child_fk,
                      CheckChildForeignKey(req, table.id, child_fk_column_id));
  OX_ASSIGN_OR_RETURN(std::vector<std::string> shown, ChildShownColumns(req, child_fk, column_ids));
  metastore::ChildRecordsDef def;
  def.id = NewUUID();
  def.child_fk_meta_column_id = child_fk_column_id;
  // The position is the index in shown, so IDs b, a are stored with positions 0 and 1 and keep the
  // requested order. The definition's ID has to be set before this loop because every entry
  // carries it.
  for (size_t i = 0; i < shown.size(); ++i) {
    def.columns.push_back({.id = NewUUID(),
                           .child_records_def_id = def.id,
                           .target_meta_column_id = shown[i],
                           .target_column_name = {},
                           .ordinal_position = static_cast<int64_t>(i)});
  }
  // The column's UI type is its kind's name: no built-in type shows child rows.
  const metastore::FieldKind kind = metastore::FieldKind::kChildRecords;
  auto column = d_.column_writes.Create(
      req.ctx,
      metastore::NewComputedColumn(table.id, name, kind,
                                   schema::ColumnUIType::FromText(metastore::ToString(kind))),
      def);
  if (!column.ok()) return CreateFailed(column.status(), name);
  return wire::Reply(w, 201, ToColumnAnswer(*column));
}

// An empty column_ids does not mean "leave as is": it resets the list to all the child table's
// physical columns. A caller that changes just the foreign key must send the wanted columns again,
// and they must belong to the new child table.
Status ComputedColumnHandler::UpdateChildRecordsColumn(http::Request& req,
                                                       http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn column,
                      LoadPathColumn(req, d_.meta_repo, kColumnNotOnTable));
  OX_RETURN_IF_ERROR(CheckKind(column, metastore::FieldKind::kChildRecords,
                               "only child_records columns can have their connection edited"));
  OX_ASSIGN_OR_RETURN(wire::BodyFields body,
                      wire::ReadJSONBody(req, security::BodyCap(req, d_.security)));
  std::string child_fk_column_id;
  std::vector<std::string> column_ids;
  body.Get("child_fk_column_id", &child_fk_column_id);
  body.Get("column_ids", &column_ids);
  if (!body.ok()) return wire::InvalidBody();
  if (child_fk_column_id.empty()) {
    return wire::Fail(wire::kMissingField, "child_fk_column_id is required");
  }
  OX_ASSIGN_OR_RETURN(metastore::MetaColumn child_fk,
                      CheckChildForeignKey(req, column.meta_table_id, child_fk_column_id));
  OX_ASSIGN_OR_RETURN(std::vector<std::string> shown, ChildShownColumns(req, child_fk, column_ids));
  // No UI type is passed, unlike in the lookup and rollup edits: it follows from the column's
  // kind, which an edit does not change.
  if (Status st = d_.child_records.Update(req.ctx, column.id, child_fk_column_id, shown);
      !st.ok()) {
    return wire::Fail(wire::kUpdateFailed, st);
  }
  return wire::NoContent(w);
}

}  // namespace oxvane::handlers
