#pragma once

// Formula columns: computed columns whose value is an Expr expression over the
// other values of the same record (column names, never display names). The four
// operations below are the only way the rest of the system touches formulas.

#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "compute/record.h"
#include "lib/base/context.h"
#include "lib/base/status.h"
#include "metastore/formula_def_repo.h"
#include "metastore/meta_repo.h"

namespace oxvane::modulehost {
class Registry;
}

namespace oxvane::compute {

class CompiledFormulaCache;

// The compiled expressions one request has taken from the shared cache
// (compiled_formula_cache.h), keyed by expression text, so a request that
// evaluates the same formulas more than once (a page and its summaries, a
// referenced table's display formula) looks each text up once and keeps its
// program alive while it runs. Not thread-safe: one per request. Entries are
// kept for the cache's lifetime; it holds at most kMaxEntries texts and looks
// up afresh beyond that. Without a shared cache it compiles into one of its
// own, which lives as long as it does.
class FormulaCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  // `shared` may be null.
  explicit FormulaCache(CompiledFormulaCache* shared = nullptr);
  ~FormulaCache();
  FormulaCache(const FormulaCache&) = delete;
  FormulaCache& operator=(const FormulaCache&) = delete;

  // The number of texts held.
  size_t size() const;

  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  std::unique_ptr<Impl> impl_;
};

// Decides whether an expression may be stored for a formula column. With a
// "formula" module that exports "validate_definition" the module decides
// ("invalid formula: <call error>"); otherwise the expression must compile
// (undefined names and unknown functions allowed) and the error is the
// compiler's, naming the position of the fault. A text compiled here is kept
// in `compiled` (when given), so the text saved is the text the next page
// evaluates without compiling it again.
Status ValidateExpression(std::string_view expression, const modulehost::Registry* registry,
                          CompiledFormulaCache* compiled = nullptr);

// The names of `known` that the expression's compiled program reads, each
// once, in the program's slot order; the program taken from `compiled` when
// given (as evaluation takes it), else compiled now. Words in string literals,
// member names after a dot and map keys are not read; a text that does not
// compile reads nothing.
std::vector<std::string> ReferencedColumnNames(std::string_view expression,
                                               const std::set<std::string, std::less<>>& known,
                                               CompiledFormulaCache* compiled = nullptr);

// Positions into the definition list: `order` is the evaluation order, `cyclic`
// (in list order) the definitions on a reference cycle or depending on one.
struct FormulaOrder {
  std::vector<size_t> order;
  std::vector<size_t> cyclic;
};
// The programs come from `compiled` when given, else are compiled now.
FormulaOrder OrderFormulaDefs(const std::vector<metastore::FormulaDef>& defs,
                              CompiledFormulaCache* compiled = nullptr);

// Most bytes one formula value may hold (a text's bytes; a list's or map's
// texts, keys and eight bytes an element); a larger value is null.
inline constexpr size_t kMaxFormulaValueBytes = size_t{64} << 10;

// Writes one value per formula into every record, in place, in dependency order
// (later formulas see earlier results). `columns` is the table's column list:
// formulas read numeric columns' text as numbers and date and time columns'
// RFC 3339 text as times (the records keep their values). A run error, a
// non-finite result, a value larger than kMaxFormulaValueBytes or a definition
// that no longer compiles gives null for that column (the last two with one
// log line per column and call); cyclic formulas are null; other columns and
// records still get their values. With a "formula" module exporting
// "evaluate_batch" each column goes through the module first and falls back
// to native evaluation. `cache` may be null (the call compiles for itself). Errors: the context's,
// checked between records and before each module call (values written stay).
Status EvaluateFormulas(const Context& ctx, const std::vector<metastore::MetaColumn>& columns,
                        const std::vector<metastore::FormulaDef>& defs, Records& records,
                        const modulehost::Registry* registry, FormulaCache* cache = nullptr);

}  // namespace oxvane::compute
