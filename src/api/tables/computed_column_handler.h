#pragma once

// The column endpoints that add and re-point the metadata-only computed
// columns of a table: formulas, lookups, rollups and child records. Nothing
// here touches the user database; the evaluator computes the values on read.
//
// Built once at start and shared by every request thread; keeps no state of
// its own. Everything in Deps must outlive it. The router puts the
// administrator guard in front of every route. A new column's name check and
// its write run under the data source's structure lock, so no column of the
// same name comes in between.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "api/tables/column_answer.h"
#include "compute/compiled_formula_cache.h"
#include "datasource/structure_changes.h"
#include "lib/http/http.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "metastore/child_records_def_repo.h"
#include "metastore/computed_column_repo.h"
#include "metastore/formula_def_repo.h"
#include "metastore/meta_repo.h"
#include "recordstore/record_store.h"
#include "security/settings.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::handlers {

// One name an expression's compiled program uses: a variable (`args` null)
// or a called function with its number of arguments, at the bytes
// [from, to) of the expression's UTF-8 text.
struct FormulaNameAnswer {
  std::string name;
  std::optional<int64_t> args;
  int64_t from = 0;
  int64_t to = 0;
};
BOOST_DESCRIBE_STRUCT(FormulaNameAnswer, (), (name, args, from, to))

// One record of a preview: its key columns under the list's names and the
// formula's value as the list writes the cell (null after a run error).
struct FormulaPreviewRow {
  json::Value key;  // an object
  json::Value value;
};
BOOST_DESCRIBE_STRUCT(FormulaPreviewRow, (), (key, value))

// The answer of a formula preview: the refusal the add route would answer
// (null when it would store the expression), the names the program uses in
// the order of the text (none when it does not compile), and the values on
// the first records of the list (none when refused).
struct FormulaPreviewAnswer {
  std::optional<std::string> error;
  std::vector<FormulaNameAnswer> names;
  std::vector<FormulaPreviewRow> rows;
};
BOOST_DESCRIBE_STRUCT(FormulaPreviewAnswer, (), (error, names, rows))

// The records a preview computes, and the longest it may take to read and
// compute them.
inline constexpr int64_t kFormulaPreviewRows = 5;
inline constexpr std::chrono::seconds kFormulaPreviewTimeLimit{10};

class ComputedColumnHandler {
 public:
  struct Deps {
    metastore::MetaRepo& meta_repo;
    metastore::FormulaDefRepo& formulas;
    metastore::ChildRecordsDefRepo& child_records;
    // A computed column with its definition.
    metastore::ComputedColumnRepo& column_writes;
    // The structure lock of a table's data source.
    datasource::StructureChanges& structure;
    // Field-type modules; a "formula" module decides which expressions may be
    // stored. Null: none.
    const modulehost::Registry* modules = nullptr;
    // Where an accepted expression is kept compiled for its first evaluation.
    // Null: checked without keeping it.
    compute::CompiledFormulaCache* compiled_formulas = nullptr;
    // The live security settings (request-body cap); null: the defaults.
    const security::Store* security = nullptr;
    // Where a preview reads the table's first records; null: previews show
    // no records.
    const recordstore::RecordStore* records = nullptr;
  };

  explicit ComputedColumnHandler(Deps deps);
  ComputedColumnHandler(const ComputedColumnHandler&) = delete;
  ComputedColumnHandler& operator=(const ComputedColumnHandler&) = delete;

  // POST /tables/{tableId}/columns/formula, /lookup, /rollup, /child-records:
  // 201 column answer (the formula's with its expression).
  Status AddFormulaColumn(http::Request& req, http::ResponseWriter& w);
  Status AddLookupColumn(http::Request& req, http::ResponseWriter& w);
  Status AddRollupColumn(http::Request& req, http::ResponseWriter& w);
  Status AddChildRecordsColumn(http::Request& req, http::ResponseWriter& w);
  // PUT /tables/{tableId}/columns/{columnId}/formula, /lookup, /rollup,
  // /child-records: 204.
  Status UpdateFormulaColumn(http::Request& req, http::ResponseWriter& w);
  Status UpdateLookupColumn(http::Request& req, http::ResponseWriter& w);
  Status UpdateRollupColumn(http::Request& req, http::ResponseWriter& w);
  Status UpdateChildRecordsColumn(http::Request& req, http::ResponseWriter& w);
  // POST /tables/{tableId}/columns/formula/preview, body {"expression"}: 200
  // FormulaPreviewAnswer; nothing is stored. The values are those of a formula
  // column with this expression on the first kFormulaPreviewRows records of
  // the list in its default order, read as the caller's list reads them.
  // Errors: 400 `missing_field`, the table's (404 "table not found", 500
  // `lookup_failed`, `list_columns_failed`, 409 `no_columns`), the data
  // source's, 502 `query_failed`, 500 `compute_failed`.
  Status PreviewFormula(http::Request& req, http::ResponseWriter& w);

 private:
  // The foreign key of a lookup on `table_id` and the target it shows: 400
  // `invalid_field` unless the key is this table's and the target a stored
  // column of the key's target table; 500 `lookup_failed`.
  Result<metastore::MetaColumn> CheckLookupTarget(const http::Request& req,
                                                  std::string_view table_id,
                                                  std::string_view fk_column_id,
                                                  std::string_view target_column_id);
  // A child table's foreign key that points back at `table_id`: 400
  // `invalid_field` otherwise; 500 `lookup_failed`.
  Result<metastore::MetaColumn> CheckChildForeignKey(const http::Request& req,
                                                     std::string_view table_id,
                                                     std::string_view child_fk_column_id);
  // A stored column of the child table that `child_fk` belongs to: 400
  // `invalid_field` otherwise; 500 `lookup_failed`.
  Result<metastore::MetaColumn> CheckChildTarget(const http::Request& req,
                                                 const metastore::MetaColumn& child_fk,
                                                 std::string_view target_column_id);
  // The shown columns of a child-records column: the requested IDs, each a
  // stored column of the child table, or all of them when none are requested.
  Result<std::vector<std::string>> ChildShownColumns(const http::Request& req,
                                                     const metastore::MetaColumn& child_fk,
                                                     const std::vector<std::string>& requested);
  // The body's non-empty "expression" (400 missing_field or invalid_body).
  Result<std::string> ReadExpression(http::Request& req) const;
  // The values of `expression` on the first records of the path's table.
  Result<std::vector<FormulaPreviewRow>> PreviewRows(const http::Request& req,
                                                     std::string_view expression);

  Deps d_;
};

}  // namespace oxvane::handlers
