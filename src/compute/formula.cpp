/*
 * Computes formula columns over a page of records and writes each result back into its record,
 * where later formulas can read it. Expressions are compiled through a cache, and the names a
 * compiled program reads decide the order in which formulas run. EvaluateFormulas then takes one
 * of two paths: a module that evaluates one column over all records per call, or the native VM,
 * which takes one record through all formulas. A column whose module call fails falls back to the
 * VM. Formulas that do not compile, fail while running, give too large a value or depend on a
 * cycle yield null.
 */
#include "compute/formula.h"

#include "compute/compiled_formula_cache.h"
#include "compute/parse_float.h"

#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <unordered_map>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/expr/expr.h"
#include "lib/expr/json.h"
#include "lib/json/json.h"
#include "modulehost/exports.h"
#include "modulehost/module.h"
#include "schema/ui_type.h"

namespace oxvane::compute {

namespace {

// ---- The four added functions ----------------------------------------------

const std::string& TextArg(std::span<const expr::Value> args, const char* fn) {
  // These checks rely on expr::Fail not returning: args[0] is read right after the count has been
  // tested.
  if (args.size() != 1) expr::Fail(fmt::format("{}: expected 1 argument, got {}", fn, args.size()));
  if (args[0].kind() != expr::Kind::kString)
    expr::Fail(fmt::format("{}: expected text, got {}", fn, expr::TypeName(args[0])));
  return args[0].as_string();
}

// Both branches arrive as finished values, so choosing one here saves no work in the other. The
// condition has to be a real boolean; a number or null is refused, not read as true or false.
expr::Value If(expr::Vm&, std::span<const expr::Value> args) {
  if (args.size() != 3) expr::Fail(fmt::format("IF: expected 3 arguments, got {}", args.size()));
  if (args[0].kind() != expr::Kind::kBool)
    expr::Fail(fmt::format("IF: condition must be a boolean, got {}", expr::TypeName(args[0])));
  return args[0].as_bool() ? args[1] : args[2];
}
// Counts the bytes of the string, not its characters: "é" in UTF-8 gives 2.
expr::Value Len(expr::Vm&, std::span<const expr::Value> args) {
  return expr::Value::Int(static_cast<int64_t>(TextArg(args, "LEN").size()));
}
expr::Value Upper(expr::Vm& vm, std::span<const expr::Value> args) {
  return vm.MakeString(expr::UpperCase(TextArg(args, "UPPER")));
}
expr::Value Lower(expr::Vm& vm, std::span<const expr::Value> args) {
  return vm.MakeString(expr::LowerCase(TextArg(args, "LOWER")));
}

// Names match in this exact case. The array lives as long as the program, so pointers to its
// elements can be kept in slots and values.
const expr::NativeFunction kAddedFunctions[] = {
    {"IF", If},
    {"LEN", Len},
    {"UPPER", Upper},
    {"LOWER", Lower},
};

const expr::NativeFunction* AddedFunction(std::string_view name) {
  for (const auto& f : kAddedFunctions)
    if (name == f.name) return &f;
  return nullptr;
}

// ---- Environment values ----------------------------------------------------

enum class ColumnClass { kOther, kNumeric, kTemporal };

using ColumnClasses = std::unordered_map<std::string, ColumnClass>;

// Columns of other types are left out, and ClassOf reports those as kOther. If a name occurs
// twice, numeric wins over temporal in either order, because only the numeric branch overwrites.
ColumnClasses ClassifyColumns(const std::vector<metastore::MetaColumn>& columns) {
  ColumnClasses out;
  for (const auto& c : columns) {
    const schema::UIType type = c.ui_type.type();
    if (schema::IsNumeric(type)) {
      out[c.column_name] = ColumnClass::kNumeric;
    } else if (type == schema::UIType::kDate || type == schema::UIType::kDateTime) {
      out.emplace(c.column_name, ColumnClass::kTemporal);
    }
  }
  return out;
}

ColumnClass ClassOf(const ColumnClasses& classes, std::string_view name) {
  auto it = classes.find(std::string(name));
  return it == classes.end() ? ColumnClass::kOther : it->second;
}

// coerceFloat64 on a record value: numeric text becomes a number.
boost::json::value CoerceFloat64(const boost::json::value& v) {
  // Text that is no number stays text, so "12.50" becomes 12.5 and "n/a" is passed on unchanged.
  if (v.is_string()) {
    if (auto d = ParseFloat64(v.get_string())) return *d;
  }
  return v;
}

// A record value as a formula sees it. Numeric columns read numeric text as
// numbers; date and time columns read their RFC 3339 text as times, since
// records carry driver times as text.
expr::Value EnvValue(const boost::json::value& v, ColumnClass cls, bool coerce_numeric) {
  // The column's class decides, not the look of the text: "12.5" is a number in a numeric column
  // and stays text elsewhere. Text that does not parse for its class falls through to the plain
  // JSON conversion.
  if (v.is_string()) {
    if (cls == ColumnClass::kNumeric && coerce_numeric) {
      if (auto d = ParseFloat64(v.get_string())) return expr::Value::Float(*d);
    } else if (cls == ColumnClass::kTemporal) {
      if (auto t = ParseRFC3339(v.get_string())) {
        auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch());
        return expr::Value::Time(ns.count(), 0);
      }
    }
  }
  return expr::FromJson(v);
}

// What one slot of a program reads, decided once per page.
struct SlotSource {
  std::string name;
  const expr::NativeFunction* added = nullptr;
  ColumnClass cls = ColumnClass::kOther;
};

// The evaluation order of `defs` when definition k names the columns
// `references(k, known)` of `known` (the definitions' own columns).
FormulaOrder OrderByReferences(
    const std::vector<metastore::FormulaDef>& defs,
    const std::function<
        std::vector<std::string>(size_t, const std::set<std::string, std::less<>>&)>& references) {
  // Positions are indexes into `defs`, and the resulting order is given in them too. If two
  // definitions share a column name, references go to the later one.
  std::map<std::string, size_t, std::less<>> position;
  std::set<std::string, std::less<>> known;
  for (size_t i = 0; i < defs.size(); ++i) {
    position[defs[i].column_name] = i;
    known.insert(defs[i].column_name);
  }
  std::vector<std::vector<size_t>> dependents(defs.size());
  std::vector<size_t> open(defs.size(), 0);
  for (size_t k = 0; k < defs.size(); ++k) {
    for (const std::string& name : references(k, known)) {
      // A formula that names its own column does not wait for itself and so is not cyclic. It
      // reads whatever the record holds there before the formula runs.
      if (name == defs[k].column_name) continue;
      // The find is not checked, so `references` may return only names out of `known`. A name
      // returned twice is entered twice in both tables, and the count still comes down to zero.
      dependents[position.find(name)->second].push_back(k);
      ++open[k];
    }
  }
  // Starts with the formulas that wait for nothing. With a = b + 1 at index 0 and b = 2 at index
  // 1, open is {1, 0}; index 1 is queued first, finishing it brings open[0] to 0, and the order is
  // 1, 0.
  std::deque<size_t> queue;
  for (size_t i = 0; i < defs.size(); ++i)
    if (open[i] == 0) queue.push_back(i);
  std::vector<bool> marked(defs.size(), false);
  FormulaOrder out;
  while (!queue.empty()) {
    size_t d = queue.front();
    queue.pop_front();
    marked[d] = true;
    out.order.push_back(d);
    for (size_t dep : dependents[d])
      if (--open[dep] == 0) queue.push_back(dep);
  }
  // What was never queued is in a cycle or depends on one. If a reads b, b reads a and c reads a,
  // all three end up here.
  for (size_t i = 0; i < defs.size(); ++i)
    if (!marked[i]) out.cyclic.push_back(i);
  return out;
}

}  // namespace

// ---- Compile cache -----------------------------------------------------------

// What one request has taken from the shared cache, so that each text is
// looked up there once and its program stays alive while the request runs it.
struct FormulaCache::Impl {
  using Entry = CompiledFormula;
  explicit Impl(CompiledFormulaCache* shared_cache)
      : own(shared_cache == nullptr ? std::make_unique<CompiledFormulaCache>() : nullptr),
        shared(shared_cache != nullptr ? *shared_cache : *own) {}

  // Must stay declared before `shared`: members are initialized in declaration order, and `shared`
  // may refer to this object.
  std::unique_ptr<CompiledFormulaCache> own;  // only without a shared cache
  CompiledFormulaCache& shared;
  std::unordered_map<std::string, std::shared_ptr<const Entry>> entries;
  // Held only to keep the programs alive. Get does not search this list, so such a text goes to
  // the shared cache again each time.
  std::vector<std::shared_ptr<const Entry>> uncached;  // beyond kMaxEntries

  // The reference stays valid as long as this Impl, because one of the two containers keeps a
  // shared pointer to the entry. EvaluateNative stores plain pointers on the strength of that.
  const Entry& Get(std::string_view text) {
    auto it = entries.find(std::string(text));
    if (it != entries.end()) return *it->second;
    std::shared_ptr<const Entry> e = shared.Get(text);
    // Taken before the moves below, which leave `e` empty.
    const Entry& ref = *e;
    if (entries.size() < kMaxEntries) {
      entries.emplace(std::string(text), std::move(e));
    } else {
      uncached.push_back(std::move(e));
    }
    return ref;
  }
};

FormulaCache::FormulaCache(CompiledFormulaCache* shared) : impl_(std::make_unique<Impl>(shared)) {}
// Defined here because destroying the unique_ptr needs the complete Impl type.
FormulaCache::~FormulaCache() = default;
size_t FormulaCache::size() const { return impl_->entries.size(); }

namespace {

using Entry = FormulaCache::Impl::Entry;

// The compiled form of `text`: from `cache` when given, else compiled now (an
// entry outlives the cache it came from).
std::shared_ptr<const CompiledFormula> CompiledFrom(CompiledFormulaCache* cache,
                                                    std::string_view text) {
  if (cache != nullptr) return cache->Get(text);
  CompiledFormulaCache once(1);
  return once.Get(text);
}

// The names of `known` the compiled program reads, in slot order. Words inside string literals,
// member names after a dot and map keys are no names of the program; a text that does not compile
// reads nothing (its value is null whatever the other columns hold).
std::vector<std::string> NamesReadBy(const Entry& e,
                                     const std::set<std::string, std::less<>>& known) {
  std::vector<std::string> out;
  if (e.program == nullptr) return out;
  for (const std::string& n : e.names.names()) {
    if (known.contains(n)) out.push_back(n);
  }
  return out;
}

// Element k describes slot k of the program, so the order of names() has to be kept.
std::vector<SlotSource> SlotSources(const Entry& e, const ColumnClasses& classes) {
  std::vector<SlotSource> out;
  for (const std::string& n : e.names.names())
    out.push_back(SlotSource{n, AddedFunction(n), ClassOf(classes, n)});
  return out;
}

// A value of exactly kMaxFormulaValueBytes is still accepted.
bool TooLarge(const boost::json::value& v) {
  return json::ValueBytes(v, kMaxFormulaValueBytes) > kMaxFormulaValueBytes;
}

void LogTooLarge(const metastore::FormulaDef& def) {
  log::Printf("compute: formula {} gave a value over {} KiB (such values are null)",
              Quote(def.column_name), kMaxFormulaValueBytes >> 10);
}

// One column's values as they are written: null for a value too large, with
// one log line for the column.
void BoundValues(const metastore::FormulaDef& def, std::vector<boost::json::value>& values) {
  bool logged = false;
  for (auto& v : values) {
    if (!TooLarge(v)) continue;
    v = nullptr;
    if (!logged) LogTooLarge(def);
    logged = true;
  }
}

// Runs one compiled expression over environments built from `copies`: their
// keys, then the added functions.
Result<std::vector<boost::json::value>> EvaluateBatchNative(
    const Context& ctx, const Entry& e, const ColumnClasses& classes,
    const std::vector<boost::json::object>& copies) {
  // The caller has to make sure that e.program is not null. The answer holds one value per copy in
  // the same order, and a run error makes only that record's value null; the call as a whole fails
  // only when the context has ended.
  std::vector<SlotSource> sources = SlotSources(e, classes);
  std::vector<expr::Value> slots(sources.size());
  expr::Vm vm;
  std::vector<boost::json::value> out;
  out.reserve(copies.size());
  for (const auto& copy : copies) {
    OX_RETURN_IF_ERROR(ctx.Err());
    for (size_t k = 0; k < sources.size(); ++k) {
      const SlotSource& s = sources[k];
      // An added function comes before a column of the same name here: in a table with a column
      // UPPER, the name still means the function.
      if (s.added != nullptr) {
        slots[k] = expr::Value::Func(s.added);
      } else if (const auto* v = copy.if_contains(s.name)) {
        // The copies are numeric-converted already.
        slots[k] = EnvValue(*v, s.cls, false);
      } else {
        slots[k] = expr::Value();
      }
    }
    auto r = vm.Run(*e.program, slots);
    out.push_back(r.ok() ? expr::ToJson(*r) : boost::json::value(nullptr));
  }
  return out;
}

// Decoded JSON numbers are 64-bit floats, as a module's answer is read.
void NumbersToFloat(boost::json::value& v) {
  // Integers beyond 2^53 can lose their last digits: 9007199254740993 becomes 9007199254740992.
  if (v.is_int64()) {
    v = static_cast<double>(v.get_int64());
  } else if (v.is_uint64()) {
    v = static_cast<double>(v.get_uint64());
  } else if (v.is_array()) {
    for (auto& i : v.get_array()) NumbersToFloat(i);
  } else if (v.is_object()) {
    for (auto& kv : v.get_object()) NumbersToFloat(kv.value());
  }
}

Result<std::vector<boost::json::value>> EvaluateBatchViaModule(
    modulehost::Module& module, std::string_view expression,
    const std::vector<boost::json::object>& copies) {
  boost::json::array records;
  records.reserve(copies.size());
  for (const auto& c : copies) {
    // JSON has no form for these; the request cannot be encoded.
    for (const auto& kv : c) {
      // The error makes the caller evaluate this column natively, where infinities and NaN are
      // ordinary floats.
      if (kv.value().is_double() && !std::isfinite(kv.value().get_double())) {
        expr::Value f = expr::Value::Float(kv.value().get_double());
        return Status::Error("marshal request: json: unsupported value: " + expr::FormatValue(f));
      }
    }
    records.push_back(c);
  }
  boost::json::object req;
  req["expression"] = boost::json::string(expression);
  req["records"] = std::move(records);
  // The module runs under a background context, so the request's end is not passed on to it;
  // EvaluateViaModule checks its own context around the calls. One value per copy is needed, as
  // the caller indexes the answer by record.
  OX_ASSIGN_OR_RETURN(
      std::vector<boost::json::value> values,
      modulehost::EvaluateBatch(module, Context::Background(), req, copies.size(), nullptr));
  for (auto& v : values) NumbersToFloat(v);
  return values;
}

void LogUncompilable(const metastore::FormulaDef& def, const Status& error) {
  log::Printf("compute: compile formula {}: {} (its values are null)", Quote(def.column_name),
              error.message());
}

void NullCyclic(const std::vector<metastore::FormulaDef>& defs, const std::vector<size_t>& cyclic,
                Record& record) {
  // No evaluated formula has read these columns, since whatever depends on a cyclic formula is
  // itself in `cyclic`. The nulls can therefore be written last.
  for (size_t i : cyclic) record[defs[i].column_name] = nullptr;
}

// Goes column by column: one call evaluates a formula over all records, and its values must be
// stored before the next formula in order is sent.
Status EvaluateViaModule(const Context& ctx, modulehost::Module& module,
                         const ColumnClasses& classes,
                         const std::vector<metastore::FormulaDef>& defs, Records& records,
                         FormulaCache& cache) {
  FormulaOrder ord = OrderFormulaDefs(defs, &cache.impl().shared);
  std::vector<boost::json::object> copies;
  copies.reserve(records.size());
  for (const Record& r : records) {
    // Numeric text is converted in a copy that serves as the formulas' input. The record keeps its
    // own value, so "12.50" is still shown as it was read.
    boost::json::object copy;
    copy.reserve(r.size());
    for (const auto& kv : r) {
      copy[kv.key()] = ClassOf(classes, kv.key()) == ColumnClass::kNumeric
                           ? CoerceFloat64(kv.value())
                           : kv.value();
    }
    copies.push_back(std::move(copy));
  }
  for (size_t idx : ord.order) {
    const auto& def = defs[idx];
    OX_RETURN_IF_ERROR(ctx.Err());
    std::vector<boost::json::value> values;
    auto via = EvaluateBatchViaModule(module, def.expression, copies);
    if (via.ok()) {
      values = std::move(via).value();
    } else {
      // Tells a cancelled request from a failing module: once the context has ended, its error is
      // returned and no native evaluation is started.
      OX_RETURN_IF_ERROR(ctx.Err());
      log::Printf(
          "formula module: evaluate_batch({}): {} (falling back to native evaluation for this "
          "column)",
          Quote(def.column_name), via.status().message());
      const Entry& e = cache.impl().Get(def.expression);
      if (e.program == nullptr) {
        LogUncompilable(def, e.error);
        values.assign(records.size(), nullptr);
      } else {
        OX_ASSIGN_OR_RETURN(values, EvaluateBatchNative(ctx, e, classes, copies));
      }
    }
    BoundValues(def, values);
    // The record takes the output and the copy makes it readable for later formulas. The copying
    // assignment has to come first, as the second one moves the value away.
    for (size_t i = 0; i < records.size(); ++i) {
      records[i][def.column_name] = values[i];
      copies[i][def.column_name] = std::move(values[i]);
    }
  }
  for (Record& r : records) NullCyclic(defs, ord.cyclic, r);
  return Status();
}

// Goes record by record, running all formulas in order on one record before the next, so that
// results can be handed on as VM values.
Status EvaluateNative(const Context& ctx, const ColumnClasses& classes,
                      const std::vector<metastore::FormulaDef>& defs, Records& records,
                      FormulaCache& cache) {
  // Everything is compiled before the first record: the order needs the names each program reads,
  // and a text that does not compile is logged once per formula, not once per record.
  std::vector<const Entry*> compiled(defs.size());
  for (size_t i = 0; i < defs.size(); ++i) {
    compiled[i] = &cache.impl().Get(defs[i].expression);
    if (compiled[i]->program == nullptr) LogUncompilable(defs[i], compiled[i]->error);
  }
  FormulaOrder ord =
      OrderByReferences(defs, [&](size_t k, const std::set<std::string, std::less<>>& known) {
        return NamesReadBy(*compiled[k], known);
      });
  std::vector<std::vector<SlotSource>> sources(defs.size());
  // Slot sources do not depend on the record and are worked out once. Cyclic and uncompilable
  // formulas keep an empty list, which is never read.
  for (size_t i : ord.order)
    if (compiled[i]->program) sources[i] = SlotSources(*compiled[i], classes);

  expr::Vm vm;
  std::vector<expr::Value> slots;
  // Results of the formulas that ran without error for the current record;
  // they shadow record values and the added functions.
  std::unordered_map<std::string, expr::Value> results;
  std::vector<bool> too_large(defs.size(), false);
  for (Record& record : records) {
    OX_RETURN_IF_ERROR(ctx.Err());
    // Without this, a formula that fails on one record would leave the previous record's result
    // for others to read.
    results.clear();
    for (size_t i : ord.order) {
      const auto& def = defs[i];
      if (compiled[i]->program == nullptr) {
        record[def.column_name] = nullptr;
        continue;
      }
      const auto& src = sources[i];
      slots.resize(src.size());
      for (size_t k = 0; k < src.size(); ++k) {
        const SlotSource& s = src[k];
        // An earlier result is used as the VM value it was, without a detour through JSON. A
        // formula that failed has no result, so its readers normally find the null just written to
        // the record.
        if (auto it = results.find(s.name); it != results.end()) {
          slots[k] = it->second;
        } else if (s.added != nullptr) {
          slots[k] = expr::Value::Func(s.added);
        } else if (const auto* v = record.if_contains(s.name)) {
          // Coerces here, unlike the batch version, because the records still hold numeric columns
          // as they were read.
          slots[k] = EnvValue(*v, s.cls, true);
        } else {
          slots[k] = expr::Value();
        }
      }
      auto r = vm.Run(*compiled[i]->program, slots);
      boost::json::value v = r.ok() ? expr::ToJson(*r) : boost::json::value(nullptr);
      if (TooLarge(v)) {
        // Later formulas see null too, as they would after a run error.
        v = nullptr;
        // Turning `r` into an error keeps the large value out of `results` below.
        r = Status::Error("value too large");
        if (!too_large[i]) LogTooLarge(def);
        too_large[i] = true;
      }
      record[def.column_name] = std::move(v);
      if (r.ok()) results[def.column_name] = std::move(r).value();
    }
    NullCyclic(defs, ord.cyclic, record);
  }
  return Status();
}

}  // namespace

// If a module gives a verdict, that verdict decides and nothing is compiled here. Otherwise the
// result is the error kept with the compiled entry.
Status ValidateExpression(std::string_view expression, const modulehost::Registry* registry,
                          CompiledFormulaCache* compiled) {
  if (std::optional<Status> by_module = modulehost::ValidateDefinition(registry, expression))
    return by_module->Wrap("invalid formula");
  return CompiledFrom(compiled, expression)->error;
}

std::vector<std::string> ReferencedColumnNames(std::string_view expression,
                                               const std::set<std::string, std::less<>>& known,
                                               CompiledFormulaCache* compiled) {
  // The entry may be held by this temporary pointer alone, which lives to the end of the
  // statement. That is enough, since the names are returned as copies.
  return NamesReadBy(*CompiledFrom(compiled, expression), known);
}

// Without a cache every definition's text is compiled just for this call, once each.
FormulaOrder OrderFormulaDefs(const std::vector<metastore::FormulaDef>& defs,
                              CompiledFormulaCache* compiled) {
  return OrderByReferences(defs, [&](size_t k, const std::set<std::string, std::less<>>& known) {
    return ReferencedColumnNames(defs[k].expression, known, compiled);
  });
}

Status EvaluateFormulas(const Context& ctx, const std::vector<metastore::MetaColumn>& columns,
                        const std::vector<metastore::FormulaDef>& defs, Records& records,
                        const modulehost::Registry* registry, FormulaCache* cache) {
  if (defs.empty()) return Status();
  // Declared outside the choice below because `c` may refer to it until the evaluation ends.
  // Programs are then kept for this call only.
  FormulaCache local;
  FormulaCache& c = cache != nullptr ? *cache : local;
  ColumnClasses classes = ClassifyColumns(columns);
  if (modulehost::Module* module = modulehost::FindExport(registry, "formula", "evaluate_batch")) {
    return EvaluateViaModule(ctx, *module, classes, defs, records, c);
  }
  return EvaluateNative(ctx, classes, defs, records, c);
}

}  // namespace oxvane::compute
