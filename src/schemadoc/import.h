#pragma once

// The schema import: a schema document read into an existing data source.
// For every document table the data source has (matched by schema and table
// name), existing columns (matched by column name) get the document's display
// settings, missing formula, lookup, rollup, links and attachment columns are
// created, and saved views (matched by name) are created or overwritten. It
// never changes the user's database, never creates tables or junction tables
// and never deletes anything.
//
// Everything the document brings passes the checks its own endpoint makes:
// formulas must compile, display formats must fit their column and have a
// valid configuration, view filters, sorts, grouping, summaries, column lists
// and module settings pass the saved-view check. What fails is skipped with a
// warning, and each skipped step is undone whole (no column record without its
// definition); a display setting that cannot be written is a warning too. A
// view without a type is a "grid" view, whether it is created or overwrites
// one. The import runs in one metadata transaction: it is stored
// completely or, when the transaction cannot be completed, not at all. Imports
// are serialised, so two imports into one data source never interleave.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/describe.hpp>

#include "compute/compiled_formula_cache.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/sql/sql.h"
#include "schemadoc/document.h"

namespace oxvane::modulehost {
class Registry;
}
namespace oxvane::tables {
class ViewModuleRegistry;
}

namespace oxvane::schemadoc {

// Listing the data source's tables failed; the message is the store's text.
inline const ErrorKind kErrTableListFailed{"schema import: listing the tables failed"};
// The transaction could not be begun or committed; nothing was stored.
inline const ErrorKind kErrImportNotStored{"schema import: not stored"};

struct ImportResult {
  int64_t tables_matched = 0;   // found in the data source and read
  int64_t tables_skipped = 0;   // not found, or not readable
  int64_t columns_created = 0;  // a link counts once, for this table's column
  int64_t columns_updated = 0;  // existing columns with at least one setting written
  int64_t views_created = 0;
  int64_t views_updated = 0;
  std::optional<std::vector<std::string>> warnings;  // in the order met; null: none
};
BOOST_DESCRIBE_STRUCT(ImportResult, (),
                      (tables_matched, tables_skipped, columns_created, columns_updated,
                       views_created, views_updated, warnings))

class Importer {
 public:
  struct Deps {
    std::shared_ptr<sql::Db> meta_db;
    // Field-type modules; a "formula" module may judge expressions. Null: none.
    const modulehost::Registry* field_types = nullptr;
    // Where an accepted expression is kept compiled for its first evaluation.
    // Null: checked without keeping it.
    compute::CompiledFormulaCache* compiled_formulas = nullptr;
    // View modules that check module settings. Null: none (settings of every
    // type but those without module are dropped, as the view endpoints do).
    const tables::ViewModuleRegistry* view_modules = nullptr;
  };
  explicit Importer(Deps deps) : d_(std::move(deps)) {}
  Importer(const Importer&) = delete;
  Importer& operator=(const Importer&) = delete;

  // Imports `doc` into the data source. Problems with the document's contents
  // are warnings in the result; errors are kErrTableListFailed and
  // kErrImportNotStored (also when the context ends before the commit).
  Result<ImportResult> Import(const Context& ctx, std::string_view data_source_id,
                              const Document& doc);

 private:
  Deps d_;  // set at construction and only read: no lock
  // One import at a time: imports take the metadata write lock for their
  // whole run anyway, and waiting here instead of on the database's busy
  // timeout means a long import never makes the next one fail. Guards no
  // field.
  std::mutex mu_;
};

}  // namespace oxvane::schemadoc
