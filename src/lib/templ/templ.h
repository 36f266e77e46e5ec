#pragma once

// Django-style document templates: `{{ value|filter:arg }}`, `{% tag %}`,
// `{# comment #}`. Printed values are HTML-escaped unless marked safe
// (`safe`, `{% autoescape off %}`, `RenderOptions::safe_keys`); the
// template's own string literals count as safe, as in Django. The tags that reach other files or
// templates (include, ssi, import, extends) are refused when parsing, so a
// template sees nothing but the context it is rendered with.
//
// Names resolve through the scopes of for, with, set and macro calls, then
// the context. `set` binds in the innermost scope (a loop body, a with block,
// a macro call), so a name set inside a loop is gone after it. A macro sees
// its arguments and the context, not the names of its caller. JSON null and
// undefined names print as nothing; lists and objects print as compact JSON.
// Beyond Django, expressions take + - * / % (Python's meanings) and macro
// calls `name(args)`, and `split`, `float` and `integer` are filters.
//
// Both sides are bounded: parsing by the size of the source and the nesting
// of blocks and expressions, rendering by the output size, the loop
// iterations, the bytes built on the way and the depth of macro calls; an
// excess is an error, never an unbounded allocation or recursion.
//
// A parsed Template is immutable and may be rendered by any number of threads
// at the same time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "lib/base/result.h"

namespace oxvane::templ {

struct Limits {
  size_t max_source_bytes = 1 << 20;  // a longer source is refused
  int max_nesting = 64;               // blocks inside blocks, and expression depth; chains
                                      // of operators, filters and attributes up to 4 times it
};

struct RenderOptions {
  // The time `{% now %}` shows; unset: the clock when rendering starts.
  std::optional<std::chrono::system_clock::time_point> now;
  size_t max_output_bytes = 16 << 20;        // of the result and of any captured part
  uint64_t max_loop_iterations = 1'000'000;  // all iterations of all loops together
  uint64_t max_built_bytes = 256ull << 20;   // every byte written or built by filters
  int max_call_depth = 32;                   // nested macro calls
  // Top-level names whose text values count as safe HTML: printed without
  // escaping, as `|safe` would (the caller vouches for them, e.g. sanitized
  // Markdown).
  std::set<std::string, std::less<>> safe_keys;
};

struct Program;  // the parsed form; private to the engine

class Template {
 public:
  // Errors: "line N: <what>" for a syntax error, a banned or unknown tag or
  // filter, a source or nesting beyond `limits`.
  static Result<Template> Parse(std::string_view source, const Limits& limits = {});

  // Renders with `context` (an object whose keys are the top-level names; any
  // other value gives an empty top level). Errors name the line of the tag or
  // variable that failed; exceeding a bound of `options` is an error.
  Result<std::string> Render(const boost::json::value& context,
                             const RenderOptions& options = {}) const;

 private:
  explicit Template(std::shared_ptr<const Program> p) : program_(std::move(p)) {}
  std::shared_ptr<const Program> program_;
};

}  // namespace oxvane::templ
