/*
 * Converts one SQL cell between the forms its callers need: integer, double, bool, text and the
 * lighter CellView. The readers hand the Value to std::visit with a local visitor and report no
 * failure: a cell that does not fit clamps or falls back to zero, false or empty text, and the
 * AsOpt variants serve callers who must tell Null apart. ViewOf and AssignCell are opposites, and
 * QueryCells uses ViewOf to pass whole rows to a callback.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/sql/sql.h"

namespace oxvane::sql {

namespace {

// Succeeds only when from_chars consumes the text to its end, so "12abc", "4.5", an empty cell and
// a number beyond int64 give nullopt. from_chars skips no blanks itself, hence the trim, and it
// refuses a leading '+'.
std::optional<int64_t> ParseInt(std::string_view s) {
  s = TrimSpace(s);
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<double> ParseDouble(std::string_view s) {
  s = TrimSpace(s);
  double v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Saturating conversion: NaN gives 0, out-of-range values clamp, fractions truncate.
int64_t DoubleToInt(double d) {
  if (std::isnan(d)) return 0;
  // The bound is 2^63, which a double holds exactly while INT64_MAX is not representable, so >=
  // has to clamp here. Casting a double that is out of range would be undefined.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// duration_cast drops the fraction toward zero, so 1.5 s before the epoch gives -1, not -2.
int64_t UnixSeconds(SystemTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

int64_t AsInt(const Value& v) {
  struct Visitor {
    int64_t operator()(const Null&) const { return 0; }
    int64_t operator()(bool b) const { return b ? 1 : 0; }
    int64_t operator()(int64_t i) const { return i; }
    int64_t operator()(uint64_t u) const {
      return u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())
                 ? std::numeric_limits<int64_t>::max()
                 : static_cast<int64_t>(u);
    }
    int64_t operator()(double d) const { return DoubleToInt(d); }
    // Integer parsing goes first to keep full precision. What it refuses goes through double:
    // "4.5" gives 4, and "9223372036854775808" clamps to INT64_MAX.
    int64_t operator()(const std::string& s) const {
      if (auto i = ParseInt(s)) return *i;
      if (auto d = ParseDouble(s)) return DoubleToInt(*d);
      return 0;
    }
    int64_t operator()(const SystemTime& t) const { return UnixSeconds(t); }
  };
  return std::visit(Visitor{}, v);
}

double AsDouble(const Value& v) {
  struct Visitor {
    double operator()(const Null&) const { return 0; }
    double operator()(bool b) const { return b ? 1 : 0; }
    double operator()(int64_t i) const { return static_cast<double>(i); }
    double operator()(uint64_t u) const { return static_cast<double>(u); }
    double operator()(double d) const { return d; }
    double operator()(const std::string& s) const { return ParseDouble(s).value_or(0); }
    double operator()(const SystemTime& t) const { return static_cast<double>(UnixSeconds(t)); }
  };
  return std::visit(Visitor{}, v);
}

bool AsBool(const Value& v) {
  struct Visitor {
    bool operator()(const Null&) const { return false; }
    bool operator()(bool b) const { return b; }
    bool operator()(int64_t i) const { return i != 0; }
    bool operator()(uint64_t u) const { return u != 0; }
    bool operator()(double d) const { return d != 0; }
    // Numeric text counts as true when it is nonzero, so "0" and "0.0" are false. Other text must
    // be "true" or "t"; "yes" reads as false.
    bool operator()(const std::string& s) const {
      if (auto i = ParseInt(s)) return *i != 0;
      if (auto d = ParseDouble(s)) return *d != 0;
      return EqualFold(TrimSpace(s), "true") || EqualFold(TrimSpace(s), "t");
    }
    bool operator()(const SystemTime&) const { return true; }
  };
  return std::visit(Visitor{}, v);
}

std::optional<std::string_view> NonFiniteWord(double d) {
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "Infinity" : "-Infinity";
  return std::nullopt;
}

CellView ViewOf(const Value& v) {
  struct Visitor {
    CellView operator()(const Null&) const { return {}; }
    CellView operator()(bool b) const { return {.kind = CellView::Kind::kBool, .b = b}; }
    CellView operator()(int64_t i) const { return {.kind = CellView::Kind::kInt, .i = i}; }
    CellView operator()(uint64_t u) const { return {.kind = CellView::Kind::kUint, .u = u}; }
    CellView operator()(double d) const { return {.kind = CellView::Kind::kDouble, .d = d}; }
    CellView operator()(const std::string& s) const {
      return {.kind = CellView::Kind::kText, .text = s};
    }
    CellView operator()(const SystemTime& t) const {
      return {.kind = CellView::Kind::kTime, .time = t};
    }
  };
  return std::visit(Visitor{}, v);
}

// Moves v into storage the caller owns before taking the view, since the parameter itself is gone
// once the function returns. Leave *held unchanged for as long as the view is in use.
CellView HoldCell(Value v, Value* held) {
  *held = std::move(v);
  return ViewOf(*held);
}

// Reverse of ViewOf: the kind picks the one field that is read. Text goes through AssignText so
// that a string already in *v can reuse its buffer.
void AssignCell(const CellView& c, Value* v) {
  using Kind = CellView::Kind;
  switch (c.kind) {
    case Kind::kNull:
      *v = Null{};
      return;
    case Kind::kBool:
      *v = c.b;
      return;
    case Kind::kInt:
      *v = c.i;
      return;
    case Kind::kUint:
      *v = c.u;
      return;
    case Kind::kDouble:
      *v = c.d;
      return;
    case Kind::kText:
      AssignText(v, c.text);
      return;
    case Kind::kTime:
      *v = c.time;
      return;
  }
}

Status Executor::QueryCells(const Context& ctx, std::string_view sql, const Args& args,
                            const CellsFn& fn) {
  // One vector serves all rows and is refilled for the next one, so fn must copy whatever it wants
  // to keep. The lambda captures by reference, which relies on QueryEach making its calls before
  // it returns.
  std::vector<CellView> cells;
  return QueryEach(ctx, sql, args,
                   [&](const std::vector<std::string>& columns, const Row& row) -> Status {
                     cells.clear();
                     for (const Value& v : row.values) cells.push_back(ViewOf(v));
                     return fn(columns, cells);
                   });
}

// Assigns into the held string if there is one; otherwise emplace switches the variant to text.
// The returned reference lasts until *v takes another alternative.
std::string& AssignText(Value* v, std::string_view s) {
  if (auto* held = std::get_if<std::string>(v)) return held->assign(s);
  return v->emplace<std::string>(s);
}

// Null gives "" just as an empty string does; AsOptText keeps the two apart.
std::string AsText(const Value& v) {
  struct Visitor {
    std::string operator()(const Null&) const { return {}; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(int64_t i) const { return fmt::format("{}", i); }
    std::string operator()(uint64_t u) const { return fmt::format("{}", u); }
    std::string operator()(double d) const { return fmt::format("{}", d); }
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(const SystemTime& t) const { return FormatRFC3339Nano(t); }
  };
  return std::visit(Visitor{}, v);
}

std::optional<std::string> AsOptText(const Value& v) {
  if (IsNull(v)) return std::nullopt;
  return AsText(v);
}

std::optional<int64_t> AsOptInt(const Value& v) {
  if (IsNull(v)) return std::nullopt;
  return AsInt(v);
}

}  // namespace oxvane::sql
