#pragma once

// The computed-field evaluator: one long-lived service, shared by all requests,
// that fills every computed column of a page of records in the fixed order
// lookups, rollups, formulas, foreign-key display values, links, child records,
// attachments, and rewrites filters on foreign-key, lookup and links columns
// into key lists.
//
// It is the record routes' computed-column seam (records::ComputedColumns).
//
// It reads no definitions itself: each call takes the table's model
// (records::TableModel), and the models of the tables a page shows values of
// come from the shared records::TableModels.
//
// Thread-safe: it holds only references to repositories and the table models
// (themselves safe for concurrent use), the immutable module registry and the
// shared formula cache (safe for concurrent use); every call's other state
// lives on the caller's stack.

#include <memory>
#include <string_view>
#include <vector>

#include "compute/compiled_formula_cache.h"
#include "compute/record.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/status.h"
#include "lib/sql/sql.h"
#include "metastore/attachment_file_repo.h"
#include "metastore/meta_repo.h"
#include "query/dialect.h"
#include "query/filter.h"
#include "records/seams.h"
#include "records/table_model.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::compute {

// A filter leaf whose key list would hold more than kMaxKeyListRows keys. The
// message names the leaf's column; callers answer it as a request the server
// cannot narrow down by itself.
inline const ErrorKind kErrKeyListTooLong{"filter matches too many related rows"};

// Most keys one rewritten filter leaf lists; reaching more fails with
// kErrKeyListTooLong rather than dropping matches.
inline constexpr size_t kMaxKeyListRows = 1'000'000;

// Most child rows listed per parent record, and most linked rows per record in
// one links column; further rows are left out of the answer.
inline constexpr size_t kMaxChildRowsPerRecord = 1000;
inline constexpr size_t kMaxLinksPerRecord = 1000;

// What the evaluator reads: the catalogue, the models of the tables a page
// shows values of (a computed display column's definitions), the attachment
// files and the field-type modules. Every member outlives the evaluator.
struct EvaluatorDeps {
  const metastore::MetaRepo& meta;
  const records::TableModels& models;
  metastore::AttachmentFileRepo& attachment_files;
  // May be null: no modules.
  const modulehost::Registry* modules = nullptr;
  // The compiled formulas shared by all requests; null: each call compiles
  // the formulas it evaluates.
  CompiledFormulaCache* compiled_formulas = nullptr;
};

class Evaluator final : public records::ComputedColumns {
 public:
  explicit Evaluator(EvaluatorDeps deps);
  ~Evaluator() override;
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // Fills the page's computed columns in place, by the columns and
  // definitions of `model` (the table's). No records: returns at once. The
  // first failing step's error ends the call (values written before stay);
  // values of a table `access` does not let the caller read are left out
  // (null, or no label); a definition the database cannot evaluate (a
  // vanished column, a refused aggregate) leaves its column null or empty with
  // one log line instead.
  Status Apply(const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
               const records::TableModel& model, Records& records,
               const records::TableReadAccess& access) const override;

  // The three rewriters below in their order.
  Result<query::FilterNode> ResolveFilters(const Context& ctx, sql::Db& pool,
                                           const query::Dialect& dialect,
                                           const records::TableModel& model,
                                           query::FilterNode filter,
                                           const records::TableReadAccess& access) const override;

  // The filter rewriters, run in this order on a tree whose column names are
  // database names of the table of `model`. Each returns a new tree (the
  // given one is not changed) in which the leaves it understands test stored
  // columns of the filtered table against explicit key lists read through
  // `pool`; an error gives no tree. Key lists hold each key once and never
  // null. A leaf on a table `access` does not let the caller read tests what
  // the caller sees: a foreign key's stored key, a lookup's or links column's
  // null.

  // Leaves on foreign-key columns compare the referenced row's stored display
  // value.
  Result<query::FilterNode> ResolveFKFilters(
      const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
      const records::TableModel& model, const query::FilterNode& tree,
      const records::TableReadAccess& access = records::ReadsEveryTable()) const;
  // Leaves on lookup columns compare the referenced row's column; null tests
  // test the foreign key.
  Result<query::FilterNode> ResolveLookupFilters(
      const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
      const records::TableModel& model, const query::FilterNode& tree,
      const records::TableReadAccess& access = records::ReadsEveryTable()) const;
  // Leaves on links columns match records with at least one linked row whose
  // key or stored display value matches; null tests test for any link.
  Result<query::FilterNode> ResolveLinksFilters(
      const Context& ctx, sql::Db& pool, const query::Dialect& dialect,
      const records::TableModel& model, const query::FilterNode& tree,
      const records::TableReadAccess& access = records::ReadsEveryTable()) const;

  const EvaluatorDeps& deps() const { return deps_; }

 private:
  EvaluatorDeps deps_;
};

}  // namespace oxvane::compute
