/*
 * Checks which columns a formula reads, the order formulas run in, the values they write into
 * records and which expressions may be stored. The tests build columns, definitions and records
 * from short literals, pass them to the operation and read results back from the same records,
 * since evaluation works in place. Module behaviour comes from a fake that records its calls and
 * answers through a function set by the test, so a test can show both what was sent and whether
 * anything was sent. Captured log lines show which failures are reported and how often.
 */
#include "compute/formula.h"

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "compute/compiled_formula_cache.h"
#include "lib/base/log.h"
#include "lib/json/json.h"
#include "modulehost/module.h"
#include "testing/log_capture.h"
#include "testing/meta_db.h"

namespace oxvane::compute {
namespace {

using ::oxvane::testing::LogCapture;

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Sets just the name and the UI type; the type is what decides whether a column's text is read as
// a number, a time or plain text.
metastore::MetaColumn Col(std::string name, std::string ui_type) {
  metastore::MetaColumn c;
  c.column_name = std::move(name);
  c.ui_type = schema::ColumnUIType::FromText(ui_type);
  return c;
}

metastore::FormulaDef Def(std::string name, std::string expression) {
  metastore::FormulaDef d;
  // The id is built before the name is moved from; swapping these two lines would build it from a
  // moved-from string.
  d.id = "id-" + name;
  d.column_name = std::move(name);
  d.expression = std::move(expression);
  return d;
}

// The text must hold a JSON object, because the parsed value is taken as one directly.
Record Rec(std::string_view json_text) { return json::Parse(json_text)->as_object(); }

// The JSON text with the number kind shown, so 25.0 and 25 differ.
std::string Text(const boost::json::value& v) {
  // The writer prints a double 25.0 as 25, so without the prefix a float result and an integer one
  // would compare equal.
  if (v.is_double()) return "double:" + json::Write(v);
  return json::Write(v);
}

// A "formula" module whose exports are functions of the test.
class FakeModule : public modulehost::Module {
 public:
  // Empty by default, so a registered fake without exports leads to the native path until a test
  // adds a name.
  std::set<std::string, std::less<>> exports;
  // Must be set before a call can reach Call: an empty std::function throws. Tests that expect no
  // call leave it unset.
  std::function<Result<std::string>(std::string_view, std::string_view)> on_call;
  // Name and input of each Call, in call order, copied into strings because the arguments are
  // views.
  std::vector<std::pair<std::string, std::string>> calls;

  // Ends the test program if reached, so these tests also show that formula code does not read the
  // manifest.
  const modulehost::Manifest& GetManifest() const override { std::abort(); }
  bool HasFunction(std::string_view name) const override { return exports.count(name) > 0; }
  Result<std::string> Call(std::string_view name, std::string_view input) override {
    // Recorded before the answer is produced, so calls that fail are counted too.
    calls.emplace_back(name, input);
    return on_call(name, input);
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    return Status::Error("not used by formulas");
  }
};

// Offers one module under the UI type "formula" and null for other types. It does not own the
// module, which must outlive it; the tests declare the module first for that reason.
class FakeRegistry : public modulehost::Registry {
 public:
  explicit FakeRegistry(FakeModule* m) : module_(m) {}
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    return ui_type == "formula" ? module_ : nullptr;
  }
  std::vector<modulehost::Module*> Modules() const override { return {module_}; }

 private:
  FakeModule* module_;
};

TEST(ReferencedColumnNames, NamesTheCompiledProgramReads) {
  struct Case {
    const char* expr;
    std::set<std::string, std::less<>> known;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"price * qty", {"price", "qty", "total"}, {"price", "qty"}},
      {"b + a + b", {"a", "b"}, {"a", "b"}},
      // Words inside string literals are text, not columns.
      {"status == 'qty'", {"status", "qty"}, {"status"}},
      {"b + len(\"c\")", {"b", "c"}, {"b"}},
      {"`c` + \"d\"", {"c", "d"}, {}},
      // A member after a dot and a map key are no columns either.
      {"m.qty > 1", {"m", "qty"}, {"m"}},
      {"{qty: 1}.qty", {"qty"}, {}},
      // Keywords are no names; an added function is one.
      {"IF(x > 1, not y, nil)", {"IF", "x", "y", "not", "nil"}, {"IF", "x", "y"}},
      {"x_1 + 1", {"x", "x_1"}, {"x_1"}},
      // A text that does not compile reads nothing.
      {"price *", {"price"}, {}},
      {"", {"a"}, {}},
      {"other", {"a"}, {}},
  };
  for (const auto& c : cases) {
    // Each name once, in the program's order, which the test does not fix.
    std::vector<std::string> got = ReferencedColumnNames(c.expr, c.known);
    // Both sides are sorted but not deduplicated, so a name returned twice still fails: "b + a +
    // b" must give a, b and not a, b, b.
    std::sort(got.begin(), got.end());
    std::vector<std::string> want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want) << c.expr;
  }
}

// Numbers in the expected lists are positions in defs, not ids or names.
TEST(OrderFormulaDefs, DependencyOrderAndCycles) {
  struct Case {
    const char* name;
    std::vector<metastore::FormulaDef> defs;
    std::vector<size_t> order;
    std::vector<size_t> cyclic;
  };
  // In the diamond, a (3) reads nothing and runs first, b (1) and c (2) are then both ready and
  // keep list order, and d (0) comes last. In the cycle case c is on no cycle itself but reads a,
  // so it is listed as cyclic with a and b, and only d (3) is ordered. In the two string cases,
  // counting the quoted word as a reference would close a cycle and leave the order incomplete.
  const std::vector<Case> cases = {
      {"list order without references",
       {Def("x", "1"), Def("y", "2"), Def("z", "3")},
       {0, 1, 2},
       {}},
      {"a later formula runs first", {Def("b", "a * 2"), Def("a", "1")}, {1, 0}, {}},
      {"self reference is ordered", {Def("a", "a + 1")}, {0}, {}},
      {"cycle and its dependents",
       {Def("a", "b + 1"), Def("b", "a + 1"), Def("c", "a"), Def("d", "5")},
       {3},
       {0, 1, 2}},
      {"diamond",
       {Def("d", "b + c"), Def("b", "a"), Def("c", "a"), Def("a", "1")},
       {3, 1, 2, 0},
       {}},
      {"a word in a string is no reference", {Def("a", "'b'"), Def("b", "a")}, {0, 1}, {}},
      {"a function over a string literal",
       {Def("b", "1"), Def("a", "b + len('c')"), Def("c", "a")},
       {0, 1, 2},
       {}},
  };
  for (const auto& c : cases) {
    FormulaOrder got = OrderFormulaDefs(c.defs);
    EXPECT_EQ(got.order, c.order) << c.name;
    EXPECT_EQ(got.cyclic, c.cyclic) << c.name;
  }
}

class EvaluateFormulasTest : public ::testing::Test {
 protected:
  // "IF" is a text column that shares its name with a function, and "code" holds digits in a text
  // column, so the tests can tell name clashes and type-driven conversion apart.
  std::vector<metastore::MetaColumn> columns_ = {
      Col("price", "decimal"), Col("qty", "number"), Col("name", "text"), Col("IF", "text"),
      Col("at", "datetime"),   Col("n", "number"),   Col("code", "text"), Col("total", "decimal"),
  };
};

TEST_F(EvaluateFormulasTest, NativeValuesAndRunErrors) {
  Records records = {
      Rec(R"({"price":"12.50","qty":2,"name":"\u00e4b","IF":"phys","at":"2024-03-05T10:00:00Z",
              "n":null,"code":"12.50"})"),
      Rec(R"({"price":"x","qty":3,"name":"Zz","IF":"p","at":"2023-01-01T00:00:00Z","n":4,
              "code":"7"})"),
  };
  std::vector<metastore::FormulaDef> defs = {
      Def("plus_one", "total + 1"),  // listed before the formula it reads
      Def("total", "price * qty"),
      Def("bytes", "LEN(name)"),
      Def("chars", "len(name)"),
      Def("up", "UPPER(name)"),
      Def("low", "LOWER(name)"),
      Def("missing_len", "LEN(nope)"),
      Def("doubled", "IF(n == nil, 0, n * 2)"),
      Def("if_type", "type(IF)"),
      Def("recent", "at > date('2024-01-01')"),
      Def("text_code", "code + '!'"),
      Def("inf", "qty / 0"),
      Def("nan", "0 / (qty - qty)"),
      Def("bad_len", "LEN(qty)"),
      Def("after_bad", "bad_len ?? 'none'"),
  };
  // A null registry means native evaluation only.
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, nullptr));
  const Record& r = records[0];
  // 12.50 is read as a float, so 12.50 * 2 gives the float 25, and plus_one then sees 25 although
  // it is listed first.
  EXPECT_EQ(Text(r.at("total")), "double:25");
  EXPECT_EQ(Text(r.at("plus_one")), "double:26");
  EXPECT_EQ(Text(r.at("price")), "\"12.50\"");  // the record keeps its value
  // The name is an a-umlaut and b: two UTF-8 bytes plus one. LEN counts the 3 bytes, len the 2
  // characters.
  EXPECT_EQ(Text(r.at("bytes")), "3");
  EXPECT_EQ(Text(r.at("chars")), "2");
  // The literal is split because B is a hex digit and would otherwise be taken into the \x84
  // escape.
  EXPECT_EQ(Text(r.at("up")),
            "\"\xC3\x84"
            "B\"");
  EXPECT_EQ(Text(r.at("low")),
            "\"\xC3\xA4"
            "b\"");
  EXPECT_TRUE(r.at("missing_len").is_null());
  // With n null the condition holds, yet n * 2 is still computed and fails, which makes the whole
  // result null. The second record has n = 4 and gives 8.
  EXPECT_TRUE(r.at("doubled").is_null());  // both IF branches are evaluated
  // The function wins over the column of the same name, even though the record holds "phys" there.
  EXPECT_EQ(Text(r.at("if_type")), "\"func\"");
  EXPECT_EQ(Text(r.at("recent")), "true");
  EXPECT_EQ(Text(r.at("text_code")), "\"12.50!\"");  // text column: not a number
  // Division gives a float, so 2 / 0 is infinite and 0 / (2 - 2) is NaN rather than run errors;
  // both become null because they are not finite.
  EXPECT_TRUE(r.at("inf").is_null());
  EXPECT_TRUE(r.at("nan").is_null());
  EXPECT_TRUE(r.at("bad_len").is_null());
  EXPECT_EQ(Text(r.at("after_bad")), "\"none\"");
  const Record& s = records[1];
  EXPECT_TRUE(s.at("total").is_null());  // "x" stays text: text * int is a run error
  EXPECT_TRUE(s.at("plus_one").is_null());
  EXPECT_EQ(Text(s.at("doubled")), "8");
  EXPECT_EQ(Text(s.at("recent")), "false");
}

TEST_F(EvaluateFormulasTest, NumericConversionRules) {
  struct Case {
    const char* stored;  // JSON of the decimal column's value
    const char* want;    // JSON of "type(price)"
  };
  // Text that does not parse as a whole stays a string: a comma, a leading space, an underscore, a
  // hex integer without exponent, or a value too large for a double. Inf and NaN do convert; they
  // show up here because the formula returns the type's name, not the number itself. Values that
  // are not text keep their own type, so 7 stays an int.
  const std::vector<Case> cases = {
      {R"("12.50")", R"("float")"},
      {R"("-1e3")", R"("float")"},
      {R"("0x1p-2")", R"("float")"},
      {R"("Inf")", R"("float")"},
      {R"("-infinity")", R"("float")"},
      {R"("NaN")", R"("float")"},
      {R"("-nan")", R"("string")"},
      {R"("1e400")", R"("string")"},
      {R"("12,5")", R"("string")"},
      {R"(" 1")", R"("string")"},
      {R"("0x1A")", R"("string")"},
      {R"("1_000")", R"("string")"},
      {R"("")", R"("string")"},
      {"7", R"("int")"},
      {"null", R"("nil")"},
      {"true", R"("bool")"},
  };
  for (const auto& c : cases) {
    Records records = {Rec(std::string(R"({"price":)") + c.stored + "}")};
    OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, {Def("t", "type(price)")},
                                  records, nullptr));
    EXPECT_EQ(Text(records[0].at("t")), c.want) << c.stored;
  }
}

TEST_F(EvaluateFormulasTest, CyclesAndUncompilableDefinitionsGiveNull) {
  LogCapture log;
  Records records = {Rec(R"({"qty":2})"), Rec(R"({"qty":5})")};
  std::vector<metastore::FormulaDef> defs = {
      Def("a", "b + 1"),
      Def("b", "a + 1"),
      Def("c", "a * 2"),
      Def("d", "qty * 10"),
      Def("self", "self ?? qty"),
      Def("broken", "qty +"),
      Def("after_broken", "broken ?? -1"),
  };
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, nullptr));
  // c is null because it depends on the cycle, while after_broken runs normally and sees null for
  // broken, so it gives -1.
  for (const Record& r : records) {
    EXPECT_TRUE(r.at("a").is_null());
    EXPECT_TRUE(r.at("b").is_null());
    EXPECT_TRUE(r.at("c").is_null());
    EXPECT_TRUE(r.at("broken").is_null());
    EXPECT_EQ(Text(r.at("after_broken")), "-1");
  }
  EXPECT_EQ(Text(records[1].at("d")), "50");
  EXPECT_EQ(Text(records[1].at("self")), "5");  // its own name reads null while it runs
  // One line per page for the definition that does not compile.
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0], ::testing::StartsWith("compute: compile formula \"broken\": "));
  // The position is line and column counted from 1. "qty +" has five characters, so the missing
  // operand is reported at column 6, just past the end.
  EXPECT_THAT(log.Lines()[0], ::testing::HasSubstr("(1:6)"));
}

// The limit is inclusive: 65536 bytes fit and 65537 do not. The list has 9000 elements at eight
// bytes each, 72000 in total, so it is over the limit without holding any text. The formula after
// them sees null for both.
TEST_F(EvaluateFormulasTest, OversizedValuesAreNull) {
  LogCapture logs;
  Records records = {Rec(R"({"qty":2})")};
  std::vector<metastore::FormulaDef> defs = {
      Def("fits", "repeat('x', 65536)"),
      Def("long", "repeat('x', 65537)"),
      Def("many", "map(1..9000, # * qty)"),
      Def("after", "long == nil && many == nil"),
  };
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, nullptr));
  EXPECT_EQ(records[0].at("fits").as_string().size(), 65536u);
  EXPECT_TRUE(records[0].at("long").is_null());
  EXPECT_TRUE(records[0].at("many").is_null());
  EXPECT_EQ(Text(records[0].at("after")), "true");
  // Looks for one line among several, since "many" is over the limit as well.
  EXPECT_THAT(logs.Lines(), ::testing::Contains(::testing::HasSubstr(
                                "compute: formula \"long\" gave a value over 64 KiB")));
}

// A request that ended stops the work between records, whichever way the
// formulas are evaluated.
TEST_F(EvaluateFormulasTest, AnEndedContextStopsTheEvaluation) {
  Context ended = Context::Background().WithCancel();
  ended.Cancel();
  FakeModule m;
  m.exports = {"evaluate_batch"};
  FakeRegistry reg(&m);
  // The casts give both list elements one pointer type, which the braced list needs. The null
  // entry takes the native path, the other the module path.
  for (const modulehost::Registry* registry :
       {static_cast<modulehost::Registry*>(nullptr), static_cast<modulehost::Registry*>(&reg)}) {
    Records records = {Rec(R"({"qty":2})"), Rec(R"({"qty":3})")};
    Status st = EvaluateFormulas(ended, columns_, {Def("d", "qty * 2")}, records, registry);
    EXPECT_TRUE(st.Is(kErrCanceled)) << st.message();
    // The context has ended before the first record, so not even that one gets a value.
    EXPECT_FALSE(records[0].contains("d"));
  }
  EXPECT_THAT(m.calls, IsEmpty());
}

TEST_F(EvaluateFormulasTest, NoDefinitionsChangeNothingAndCallNoModule) {
  FakeModule m;
  m.exports = {"evaluate_batch"};
  FakeRegistry reg(&m);
  Records records = {Rec(R"({"qty":2})")};
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, {}, records, &reg));
  // Compares the whole record, so an added key would fail as well as a changed value.
  EXPECT_EQ(Text(records[0]), R"({"qty":2})");
  EXPECT_THAT(m.calls, IsEmpty());
}

TEST_F(EvaluateFormulasTest, CacheCompilesEachTextOnce) {
  FormulaCache cache;
  Records records = {Rec(R"({"qty":2})")};
  // Two columns share one text. Entries are keyed by expression text, not by column, so the cache
  // ends up holding one.
  std::vector<metastore::FormulaDef> defs = {Def("a", "qty * 2"), Def("b", "qty * 2")};
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, nullptr, &cache));
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, nullptr, &cache));
  EXPECT_EQ(cache.size(), 1u);
  EXPECT_EQ(Text(records[0].at("b")), "4");
}

// The shared cache outlives each request's: a text checked on save and the
// pages after it are compiled once between them; a check without the shared
// cache keeps nothing there.
TEST_F(EvaluateFormulasTest, SharedCacheCompilesEachTextOnceAcrossRequests) {
  CompiledFormulaCache shared;
  OX_ASSERT_OK(ValidateExpression("qty * 3", nullptr, &shared));
  EXPECT_FALSE(ValidateExpression("qty *", nullptr, &shared).ok());
  EXPECT_FALSE(ValidateExpression("qty *", nullptr).ok());
  OX_ASSERT_OK(ValidateExpression("qty * 5", nullptr));
  // Counts "qty * 3" and the failed "qty *"; the two checks made without the shared cache do not
  // add to it.
  EXPECT_EQ(shared.compiles(), 2u);
  std::vector<metastore::FormulaDef> defs = {Def("t", "qty * 3")};
  for (int request = 0; request < 2; ++request) {
    // A new request cache each round, so the second request can only avoid compiling by finding
    // the text in the shared cache.
    FormulaCache cache(&shared);
    Records records = {Rec(R"({"qty":2})")};
    OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, nullptr, &cache));
    EXPECT_EQ(Text(records[0].at("t")), "6");
  }
  EXPECT_EQ(ReferencedColumnNames("qty * 3", {"qty", "price"}, &shared),
            std::vector<std::string>{"qty"});
  EXPECT_EQ(shared.compiles(), 2u);
  // The text that failed to compile holds an entry too, next to "qty * 3".
  EXPECT_EQ(shared.size(), 2u);
}

TEST_F(EvaluateFormulasTest, ModuleEvaluatesEachColumnOverThePage) {
  FakeModule m;
  m.exports = {"evaluate_batch"};
  // Answers ten times qty for "first" and otherwise echoes each record's "first". The echo works
  // only if the first column's results were written to the records before the second request was
  // built.
  m.on_call = [&](std::string_view, std::string_view input) -> Result<std::string> {
    auto req = json::Parse(input)->as_object();
    boost::json::array values;
    for (const auto& r : req.at("records").as_array()) {
      const auto& o = r.as_object();
      if (req.at("expression") == "first") {
        values.push_back(o.at("qty").to_number<double>() * 10);
      } else {
        values.push_back(o.at("first"));  // sees the earlier column
      }
    }
    return json::Write(boost::json::object{{"values", values}});
  };
  FakeRegistry reg(&m);
  Records records = {Rec(R"({"qty":2,"price":"12.50","IF":"phys"})"), Rec(R"({"qty":3})")};
  std::vector<metastore::FormulaDef> defs = {Def("second", "first + 0"), Def("first", "first")};
  // "second" reads "first", so "first" goes first; the expressions are what the
  // module sees.
  defs[1].expression = "first";
  // The expression "first" in the column of that name is a self reference, which is ordered and
  // not treated as a cycle, so both columns reach the module.
  defs[0].expression = "first + 0";
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, &reg));
  // One call per column, whatever the number of records.
  ASSERT_EQ(m.calls.size(), 2u);
  EXPECT_EQ(m.calls[0].first, "evaluate_batch");
  // Keys in ascending byte order, decimal text converted, the physical IF column
  // present.
  EXPECT_EQ(m.calls[0].second,
            R"({"expression":"first","records":[{"IF":"phys","price":12.5,"qty":2},{"qty":3}]})");
  EXPECT_EQ(Text(records[0].at("first")), "double:20");
  EXPECT_EQ(Text(records[1].at("second")), "double:30");
  // The conversion to 12.5 applies to the request; the stored text stays as it was.
  EXPECT_EQ(Text(records[0].at("price")), "\"12.50\"");
}

TEST_F(EvaluateFormulasTest, FailedModuleColumnFallsBackToNative) {
  LogCapture log;
  FakeModule m;
  m.exports = {"evaluate_batch"};
  int call = 0;
  m.on_call = [&](std::string_view, std::string_view) -> Result<std::string> {
    ++call;
    if (call == 1) {  // nine values for ten records
      // Parentheses matter: this makes nine elements of value 1, while braces would make a list of
      // two.
      boost::json::array values(9, boost::json::value(1));
      return json::Write(boost::json::object{{"values", values}});
    }
    if (call == 2) return Status::Error("wasm trap");
    return std::string("not json");
  };
  FakeRegistry reg(&m);
  Records records;
  // qty runs from 0 to 9, so the last record gives a = 9 * 2 = 18 and b = 19.
  for (int i = 0; i < 10; ++i) records.push_back(Rec("{\"qty\":" + std::to_string(i) + "}"));
  std::vector<metastore::FormulaDef> defs = {Def("a", "qty * 2"), Def("b", "a + 1"),
                                             Def("c", "UPPER('x')"), Def("d", "qty +")};
  OX_ASSERT_OK(EvaluateFormulas(Context::Background(), columns_, defs, records, &reg));
  // A reply with the wrong count is dropped as a whole; had its values been used, early records
  // would hold 1 and the column would mix two sources.
  EXPECT_EQ(Text(records[9].at("a")), "18");
  EXPECT_EQ(Text(records[9].at("b")), "19");
  EXPECT_EQ(Text(records[9].at("c")), "\"X\"");
  // The module fails "d" too (not JSON), and "d" does not compile natively:
  // null for that column only. Columns run in the order a, c, d, b.
  EXPECT_TRUE(records[9].at("d").is_null());
  // Four module failures, one per column, plus the compile error of "d". That error follows the
  // module's line for "d" because native evaluation is tried only after the module fails.
  ASSERT_EQ(log.Lines().size(), 5u);
  EXPECT_EQ(log.Lines()[0],
            "formula module: evaluate_batch(\"a\"): module returned 9 values for 10 records "
            "(falling back to native evaluation for this column)");
  EXPECT_EQ(log.Lines()[1],
            "formula module: evaluate_batch(\"c\"): wasm trap (falling back to native evaluation "
            "for this column)");
  EXPECT_THAT(log.Lines()[2],
              ::testing::StartsWith("formula module: evaluate_batch(\"d\"): unmarshal response: "));
  EXPECT_THAT(log.Lines()[3], ::testing::StartsWith("compute: compile formula \"d\": "));
  EXPECT_THAT(log.Lines()[4],
              ::testing::StartsWith("formula module: evaluate_batch(\"b\"): unmarshal response: "));
}

// The text "NaN" becomes a number that JSON cannot carry, so building the request fails before the
// module is called. Native evaluation has no such limit and gives "float"; the module's prepared
// answer of 1 would show if it had been used.
TEST_F(EvaluateFormulasTest, ModuleRequestWithNonFiniteNumberFallsBack) {
  LogCapture log;
  FakeModule m;
  m.exports = {"evaluate_batch"};
  m.on_call = [&](std::string_view, std::string_view) -> Result<std::string> {
    return std::string(R"({"values":[1]})");
  };
  FakeRegistry reg(&m);
  Records records = {Rec(R"({"price":"NaN"})")};
  OX_ASSERT_OK(
      EvaluateFormulas(Context::Background(), columns_, {Def("t", "type(price)")}, records, &reg));
  EXPECT_THAT(m.calls, IsEmpty());
  EXPECT_EQ(Text(records[0].at("t")), "\"float\"");
  ASSERT_EQ(log.Lines().size(), 1u);
  EXPECT_THAT(log.Lines()[0],
              ::testing::HasSubstr("marshal request: json: unsupported value: NaN"));
}

TEST(ValidateExpression, NativeCompileAndModule) {
  // Undefined names and unknown functions pass when a formula is stored; they matter only when it
  // runs.
  EXPECT_TRUE(ValidateExpression("LEN(nope) + UNKNOWN_FN(1)", nullptr).ok());
  Status bad = ValidateExpression("price *", nullptr);
  ASSERT_FALSE(bad.ok());
  // The native message is the compiler's own, without the "invalid formula: " prefix that a
  // module's refusal gets. "price *" has seven characters, hence column 8.
  EXPECT_EQ(bad.message(), "unexpected end of expression (1:8)");

  FakeModule m;
  FakeRegistry reg(&m);
  // A module without the export: the native check.
  EXPECT_FALSE(ValidateExpression("price *", &reg).ok());
  // The registry keeps a pointer to the module, so exports added now take effect without building
  // a new one.
  m.exports = {"validate_definition"};
  m.on_call = [](std::string_view, std::string_view input) -> Result<std::string> {
    if (input == R"({"expression":"fail"})") return Status::Error("boom");
    return std::string("{\"valid\":false}");
  };
  // The same text failed the native check above. Here the call itself succeeds, and that is what
  // accepts the expression; a refusal is a call that returns an error, as for "fail".
  EXPECT_TRUE(ValidateExpression("price *", &reg).ok());  // the module decides
  Status refused = ValidateExpression("fail", &reg);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message(), "invalid formula: boom");
  // Just the two checks made after the export was added; the earlier one never reached the module.
  ASSERT_EQ(m.calls.size(), 2u);
  EXPECT_EQ(m.calls[0].first, "validate_definition");
}

}  // namespace
}  // namespace oxvane::compute
