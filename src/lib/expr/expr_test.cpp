/*
 * Drives the expression engine from source text to result: each table row is compiled against a
 * fresh name table, run on slot values taken from a JSON object, and compared as text. RunTable
 * hands every row to Outcome, which folds compile errors, run errors and values into one string
 * whose prefix names the stage that ended the case, so rows share no state. The later tests call
 * Compile, Vm, NameUses and the JSON conversions directly, because they check what one string
 * cannot show: two programs on one name table, a machine used again after an error, byte positions
 * of names, and JSON number kinds.
 */
#include "lib/expr/expr.h"

#include <string>
#include <vector>

#include <cmath>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "lib/expr/json.h"

namespace oxvane::expr {
namespace {

// Each case: an expression, an environment as JSON (keys become names), and the
// expected outcome as "<type>:<%v form>", "error:<text part>" for a run error or
// "compile:<text part>" for a compile error.
struct Case {
  // C++ resolves its own escapes before the language sees the text, except in raw literals. A
  // pattern written with four backslashes before d arrives as two, and the string literal of the
  // language turns those into the one the regular expression needs.
  const char* expr;
  // After an error prefix the text only has to occur somewhere in the message. A value has to
  // match whole, so "int:3" does not accept "int:31".
  const char* want;
  // With the default empty object no variable gets a value, so names such as `x` or `missing` read
  // nil; many rows depend on that.
  const char* env = "{}";
};

// A failed compile returns before the environment is parsed or a machine exists, so a "compile:"
// outcome shows that nothing ran. For "u + 1" with u = 5, Compile enters `u` in the table, its
// slot receives the integer 5, Run returns 6 and the outcome is "int:6".
std::string Outcome(std::string_view text, std::string_view env_json, Limits limits = {}) {
  NameTable names;
  auto prog = Compile(text, names);
  if (!prog.ok()) return "compile:" + prog.status().message();
  boost::json::value env = boost::json::parse(env_json);
  // Compile fills the name table, so the slots can be sized only after it. Sized earlier, the
  // vector would be empty and every variable would read nil.
  std::vector<Value> slots(names.names().size());
  for (size_t i = 0; i < slots.size(); ++i) {
    // The loop follows the names the program uses, not the keys of the JSON. Keys the source never
    // mentions are ignored, and a name without a key keeps the default Value, which reads as nil.
    if (const auto* v = env.as_object().if_contains(names.names()[i])) slots[i] = FromJson(*v);
  }
  Vm vm(limits);
  // One star opens the Result, the other the owning pointer. The returned value may share
  // constants of the program, so it has to be formatted while `prog` is still alive, as happens
  // before this function returns.
  auto r = vm.Run(**prog, slots);
  if (!r.ok()) return "error:" + r.status().message();
  // The type name is needed because the printed form alone can hide the kind: "4 / 2" prints as 2,
  // and only "float:" tells it from an integer.
  return std::string(TypeName(*r)) + ":" + FormatValue(*r);
}

// Rows are checked with EXPECT rather than ASSERT, so one failing row does not hide the later
// ones. Each failure prints the expression, since the line reported is the same for all rows.
void RunTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    std::string got = Outcome(c.expr, c.env);
    std::string_view want(c.want);
    // The expected text picks the kind of comparison, not the outcome. A row that wants an error
    // but gets a value therefore fails on the prefix.
    if (want.rfind("error:", 0) == 0 || want.rfind("compile:", 0) == 0) {
      // Only the first colon splits the text. "compile:(2:3)" gives the prefix "compile:" and
      // leaves "(2:3)" to search for, with its own colon untouched.
      std::string_view prefix = want.substr(0, want.find(':') + 1);
      // The stage is checked apart from the message, because both stages can give the same text:
      // "7 % 0" must fail in the compiler and "a % b" with b = 0 in the run, both with "integer
      // divide by zero".
      EXPECT_EQ(got.substr(0, prefix.size()), prefix) << c.expr << " -> " << got;
      // A substring is enough here, so a row can leave out the position or, like the one wanting
      // "(2:3)", ask for nothing else.
      EXPECT_NE(got.find(want.substr(prefix.size())), std::string::npos) << c.expr << " -> " << got;
    } else {
      EXPECT_EQ(got, want) << c.expr;
    }
  }
}

// Prefixes choose the base: 0x1F is 16 + 15 = 31, 0o17 is 8 + 7 = 15 and 0b101 is 4 + 1 = 5. An
// integer one above the largest signed 64-bit value is refused; it neither wraps nor turns into a
// float. A repeated map key keeps its last value, and maps print with sorted keys, so the expected
// text does not follow the order of the source.
TEST(ExprLiterals, NumbersStringsCollections) {
  // Some strings in these tables are cut in two after a byte escape. A C++ hex escape takes every
  // hex digit that follows, so an A, b or e right behind it would be swallowed; ending the literal
  // first prevents that. Here \x41 and \101 (64 + 1) both name character 65, the letter A.
  RunTable({
      {"42", "int:42"},
      {"0x1F", "int:31"},
      {"0o17", "int:15"},
      {"0b101", "int:5"},
      {"1_000_000", "int:1000000"},
      {"0xFF_FF", "int:65535"},
      {"1.5", "float:1.5"},
      {"1e3", "float:1000"},
      {".5", "float:0.5"},
      {"1e6", "float:1e+06"},
      {"1.25e-5", "float:1.25e-05"},
      {"123456.0", "float:123456"},
      {"9223372036854775807", "int:9223372036854775807"},
      {"9223372036854775808", "compile:integer literal out of range (1:1)"},
      {"0x", "compile:invalid integer literal"},
      {"12abc", "compile:bad number syntax"},
      {R"("a\tb")", "string:a\tb"},
      {R"('it\'s')", "string:it's"},
      {R"("\u00e4\x41\101")",
       "string:\xC3\xA4"
       "AA"},
      {"`raw\\n`", "string:raw\\n"},
      {R"("\q")", "compile:invalid char escape"},
      {"'open", "compile:literal not terminated (1:1)"},
      {"true", "bool:true"},
      {"nil", "nil:<nil>"},
      {"[1, 'a', [2]]", "array:[1 a [2]]"},
      {"[1, 2,]", "array:[1 2]"},
      {"{b: 1, 'a': 2, 3: 'x'}", "map:map[3:x a:2 b:1]"},
      {"{a: 1, a: 2}", "map:map[a:2]"},
      {"{('k' + 'ey'): 1}", "map:map[key:1]"},
      {"// comment\n 1 /* two */ + 2", "int:3"},
  });
}

// Division gives a float even for integers, so 7 / 2 is 3.5 and 1 / 0 is +Inf, while an integer %
// by zero is an error. The remainder takes the sign of the dividend: -7 % 3 is -1. Powers group
// from the right, so 2 ^ 3 ^ 2 is 2 ^ 9 = 512 and not 8 ^ 2 = 64, and they bind before a leading
// minus, so -2 ** 2 is -4.
TEST(ExprArithmetic, GoIntegerAndFloatRules) {
  // Integer overflow wraps: the largest integer plus 1 is the smallest, and 4294967296 squared is
  // 2 to the 64th, which leaves 0. A JSON number above the signed range stays unsigned; read as
  // signed it would be -1 and "big > 1" would be false. The float literal it is compared with
  // rounds to 2 to the 64th, so that equality holds only when the integer is compared as a float.
  RunTable({
      {"1 + 2", "int:3"},
      {"1 + 2.5", "float:3.5"},
      {"7 / 2", "float:3.5"},
      {"4 / 2", "float:2"},
      {"1 / 0", "float:+Inf"},
      {"-1 / 0", "float:-Inf"},
      {"0 / 0.0", "float:NaN"},
      {"7 % 3", "int:1"},
      {"-7 % 3", "int:-1"},
      {"a % b", "error:integer divide by zero", R"({"a": 7, "b": 0})"},
      {"7 % 0", "compile:integer divide by zero"},
      {"1.5 % 1", "compile:invalid operation: % (mismatched types float and int)"},
      {"2 ** 10", "float:1024"},
      {"2 ^ 3 ^ 2", "float:512"},
      {"-2 ** 2", "float:-4"},
      {"9223372036854775807 + 1", "int:-9223372036854775808"},
      {"a * b", "int:0", R"({"a": 4294967296, "b": 4294967296})"},
      {"3 - 5", "int:-2"},
      {"-a", "int:-3", R"({"a": 3})"},
      {"+a", "float:1.5", R"({"a": 1.5})"},
      {"-'x'", "compile:invalid operation: -"},
      {"'a' + 'b'", "string:ab"},
      {"a + 1", "error:mismatched types string and int", R"({"a": "x"})"},
      {"u + 1", "int:6", R"({"u": 5})"},
      {"big > 1", "bool:true", R"({"big": 18446744073709551615})"},
      {"big == 18446744073709551615.0", "bool:true", R"({"big": 18446744073709551615})"},
      {"price * qty * 0.9", "float:9", R"({"price": 5, "qty": 2})"},
  });
}

// Equality between unlike kinds is simply false, as in 1 == '1', but ordering them is an error.
// Integers and floats compare by value, also inside arrays. The last row makes NaN from 0 / 0:
// both orderings must be false, so `>=` cannot be computed as the negation of `<`.
TEST(ExprComparison, EqualityAndOrdering) {
  RunTable({
      {"1 == 1.0", "bool:true"},
      {"1 != 2", "bool:true"},
      {"1 < 2.5", "bool:true"},
      {"2 >= 2", "bool:true"},
      {"'a' < 'b'", "bool:true"},
      {"'b' <= 'a'", "bool:false"},
      {"nil == nil", "bool:true"},
      {"x == nil", "bool:true"},
      {"1 == '1'", "bool:false"},
      {"[1, 2] == [1, 2.0]", "bool:true"},
      {"{a: 1} == {a: 1}", "bool:true"},
      {"{a: 1} == {a: 2}", "bool:false"},
      {"a < b", "error:invalid operation: < (mismatched types string and int)",
       R"({"a": "x", "b": 1})"},
      {"z / z < 1 or z / z >= 1", "bool:false", R"({"z": 0})"},
  });
}

TEST(ExprLogic, ShortCircuitAndPrecedence) {
  // Error positions are line and column, both counted from 1. "1 + " has four characters, so its
  // missing operand is reported at 1:5, one past the end; the parenthesis after the line break and
  // two spaces is at 2:3.
  RunTable({
      {"true and false", "bool:false"},
      {"true && !false", "bool:true"},
      {"false or true", "bool:true"},
      {"false || false", "bool:false"},
      {"not true or true", "bool:true"},
      {"not (1 == 1)", "bool:false"},
      {"x and true", "error:expected bool, but got nil"},
      {"false and (1 % z == 0)", "bool:false", R"({"z": 0})"},
      {"true or (1 % z == 0)", "bool:true", R"({"z": 0})"},
      {"1 + 2 * 3", "int:7"},
      {"(1 + 2) * 3", "int:9"},
      {"2 * 3 ** 2", "float:18"},
      {"10 - 2 - 3", "int:5"},
      {"1 + 2 .. 5", "array:[3 4 5]"},
      {"true ? 1 : 2", "int:1"},
      {"false ? 1 : true ? 2 : 3", "int:2"},
      {"1 < 2 ? 'y' : 'n'", "string:y"},
      {"x ? 1 : 2", "error:non-bool expression used as condition"},
      {"true ?: 5", "bool:true"},
      {"nil ?? 5", "int:5"},
      {"0 ?? 5", "int:0"},
      {"missing ?? 'x'", "string:x"},
      {"a ?? (1 + 1)", "int:3", R"({"a": 3})"},
      {"1 + ", "compile:unexpected end of expression (1:5)"},
      {"(1 + 2", "compile:unexpected end of expression (1:7)"},
      {"1 + )", "compile:unexpected token ')' (1:5)"},
      {"a b", "compile:unexpected token 'b' (1:3)"},
      {"1 +\n  )", "compile:(2:3)"},
      {"@", "compile:unrecognized character"},
  });
}

// A pattern may match anywhere unless it is anchored, so four digits are found inside a longer
// date. A bad pattern written as a literal is refused by the compiler, but one that comes from a
// name can fail only in the run. `in` compares values in an array, looks at the keys of a map, and
// is refused for a string.
TEST(ExprStringOperators, ContainsMatchesIn) {
  RunTable({
      {"'hello' contains 'ell'", "bool:true"},
      {"'hello' startsWith 'he'", "bool:true"},
      {"'hello' endsWith 'lo'", "bool:true"},
      {"'hello' not contains 'x'", "bool:true"},
      {"'abc' matches '^a.c$'", "bool:true"},
      {"'2024-01-05' matches '\\\\d{4}'", "bool:true"},
      {"s matches '^A'", "bool:false", R"({"s": "abc"})"},
      {"s not matches '^A'", "bool:true", R"({"s": "abc"})"},
      {"'abc' matches '['", "compile:error parsing regexp"},
      {"s matches p", "error:error parsing regexp", R"({"s": "a", "p": "("})"},
      {"s matches p", "bool:true", R"({"s": "aab", "p": "a+b"})"},
      {"1 contains 'a'", "compile:mismatched types"},
      {"2 in [1, 2, 3]", "bool:true"},
      {"1.0 in [1]", "bool:true"},
      {"4 not in [1, 2]", "bool:true"},
      {"'a' in {a: 1}", "bool:true"},
      {"'b' in {a: 1}", "bool:false"},
      {"1 in 'abc'", "compile:operator \"in\" not defined on string"},
  });
}

TEST(ExprAccess, MembersIndexesSlices) {
  // One environment serves the table: nested maps for member chains, a three-element array for
  // indexes and slices, and a string that takes both but has no members.
  const char* env = R"({"m": {"a": {"b": 5}, "arr": [1, 2, 3]}, "s": "hello"})";
  RunTable({
      {"m.a.b", "int:5", env},
      {"m['a'].b", "int:5", env},
      {"m.x", "nil:<nil>", env},
      {"m.x.y", "error:cannot fetch y from nil", env},
      {"m.x?.y", "nil:<nil>", env},
      {"m?.a?.b", "int:5", env},
      {"m.arr[0]", "int:1", env},
      {"m.arr[-1]", "int:3", env},
      {"m.arr[5]", "error:index out of range", env},
      {"m.arr[1:]", "array:[2 3]", env},
      {"m.arr[:2]", "array:[1 2]", env},
      {"m.arr[-2:]", "array:[2 3]", env},
      {"m.arr[2:1]", "array:[]", env},
      {"m.arr[0:100]", "array:[1 2 3]", env},
      {"s[1:3]", "string:el", env},
      {"s[0]", "string:h", env},
      {"s.x", "error:cannot fetch x from string", env},
      {"undefinedName", "nil:<nil>"},
      {"foo(1)", "error:foo is not a function"},
      {"m.arr(1)", "error:arr is not a function", env},
  });
}

// Each nested predicate has its own `#`. In map(#, # * 10) inside another map, the first is the
// inner array handed over by the outer call and the second one of its elements, hence [[10 20]
// [30]]. A search without a hit returns nil, for findIndex too, unlike indexOf on text, which
// gives -1. With a start of 10, reduce gives 10 + 1 + 2 + 3 = 16; without a start, an empty array
// is an error.
TEST(ExprPredicates, PointerFieldAccIndex) {
  const char* users = R"({"users": [{"Name": "Ann", "Age": 30}, {"Name": "Bob", "Age": 17}]})";
  // A predicate known to be no boolean, such as 1, is refused by the compiler, while the unknown
  // `x` is caught only when the run finds nil. `one` means exactly one, so two hits give false,
  // and groupBy keeps the elements of a group in their original order.
  RunTable({
      {"all([1, 2, 3], # > 0)", "bool:true"},
      {"any([1, 2, 3], # > 2)", "bool:true"},
      {"none([1, 2, 3], # > 3)", "bool:true"},
      {"one([1, 2, 3], # == 2)", "bool:true"},
      {"one([2, 2], # == 2)", "bool:false"},
      {"filter([1, 2, 3, 4], # % 2 == 0)", "array:[2 4]"},
      {"map([1, 2, 3], # * 2)", "array:[2 4 6]"},
      {"map([1, 2], {# + 1})", "array:[2 3]"},
      {"map([10, 20], #index)", "array:[0 1]"},
      {"find([1, 2, 3], # > 1)", "int:2"},
      {"find([1], # > 5)", "nil:<nil>"},
      {"findIndex([1, 2, 3], # > 1)", "int:1"},
      {"findIndex([1], # > 5)", "nil:<nil>"},
      {"findLast([1, 2, 3], # < 3)", "int:2"},
      {"findLastIndex([1, 2, 3], # < 3)", "int:1"},
      {"findLastIndex([1], # > 5)", "nil:<nil>"},
      {"count([1, 2, 3], # > 1)", "int:2"},
      {"count([true, false, true])", "int:2"},
      {"sum([1, 2, 3])", "int:6"},
      {"sum([1, 2.5])", "float:3.5"},
      {"sum([1, 2, 3], # * 2)", "int:12"},
      {"sum([])", "int:0"},
      {"groupBy([1, 2, 3, 4], # % 2)", "map:map[0:[2 4] 1:[1 3]]"},
      {"sortBy([{n: 2}, {n: 1}], .n)", "array:[map[n:1] map[n:2]]"},
      {"sortBy([3, 1, 2], #, 'desc')", "array:[3 2 1]"},
      {"reduce([1, 2, 3], #acc + #)", "int:6"},
      {"reduce([1, 2, 3], #acc + #, 10)", "int:16"},
      {"reduce([], #acc + #)", "error:reduce of empty array"},
      {"map([[1, 2], [3]], sum(#))", "array:[3 3]"},
      {"map([[1, 2], [3]], map(#, # * 10))", "array:[[10 20] [30]]"},
      {"map(filter(users, .Age >= 18), .Name)", "array:[Ann]", users},
      {"filter(users, #.Age < 18)[0].Name", "string:Bob", users},
      {"filter(x, # > 1)", "array:[]"},
      {"filter([1, 'a'], # > 1)", "error:mismatched types string and int"},
      {"filter([1, 2], 1)", "compile:predicate should return boolean (got int)"},
      {"filter([1, 2], x)", "error:expected bool, but got nil"},
      {"# > 1", "compile:cannot use pointer accessor outside predicate"},
      {"map([1], #foo)", "compile:unknown pointer #foo"},
  });
}

// Text functions work on characters, not bytes: the two-letter text in the first row has three
// bytes and length 2. In the trim row that must change nothing, the letters of the text and the
// letter to trim share their first UTF-8 byte, so trimming bytewise would cut a character apart.
TEST(ExprFunctions, TextAndConversion) {
  // Halves round away from zero, 2.5 to 3 and -2.5 to -3, while int() cuts the fraction, 3.9 to 3.
  // A split limit of 2 leaves the rest whole, giving "a" and "b,c". Splitting an empty text still
  // gives one element, whereas an empty separator splits between characters.
  RunTable({
      {"len('\xC3\xA4"
       "b')",
       "int:2"},
      {"len([1, 2])", "int:2"},
      {"len({a: 1})", "int:1"},
      {"len(x)", "error:invalid argument for len (type int)", R"({"x": 5})"},
      {"type(1)", "string:int"},
      {"type(1.0)", "string:float"},
      {"type('')", "string:string"},
      {"type(nil)", "string:nil"},
      {"type([])", "string:array"},
      {"type({})", "string:map"},
      {"type(true)", "string:bool"},
      {"type(now())", "string:time.Time"},
      {"type(duration('1s'))", "string:time.Duration"},
      {"type(date('2024-03-05') - date('2024-03-04'))", "string:time.Duration"},
      {"type(u)", "string:uint", R"({"u": 18446744073709551615})"},
      {"abs(-3)", "int:3"},
      {"abs(-2.5)", "float:2.5"},
      {"ceil(1.2)", "float:2"},
      {"floor(1.8)", "float:1"},
      {"round(2.5)", "float:3"},
      {"round(-2.5)", "float:-3"},
      {"int(3.9)", "int:3"},
      {"int('42')", "int:42"},
      {"int(s)", "error:invalid syntax", R"({"s": "4x"})"},
      {"float('1.5')", "float:1.5"},
      {"float(2)", "float:2"},
      {"string(1.5)", "string:1.5"},
      {"string(1000000.0)", "string:1e+06"},
      {"string(100000.0)", "string:100000"},
      {"string([1, 'a'])", "string:[1 a]"},
      {"string({b: 1, a: 2})", "string:map[a:2 b:1]"},
      {"string(nil)", "string:<nil>"},
      {"trim('  a  ')", "string:a"},
      {"trim('xxaxx', 'x')", "string:a"},
      {"trim('\\u00a0 a\\t\\n')", "string:a"},
      {"trim('\xC3\xA4x\xC3\xA4', '\xC3\xA4')", "string:x"},
      {"trim('\xC3\xA4\xC3\xB6', '\xC3\xBC')", "string:\xC3\xA4\xC3\xB6"},
      {"trim('  ')", "string:"},
      {"trimPrefix('foobar', 'foo')", "string:bar"},
      {"trimSuffix('foobar', 'bar')", "string:foo"},
      {"upper('stra\xC3\x9F"
       "e')",
       "string:STRA\xC3\x9F"
       "E"},
      {"lower('\xC3\x84\xC3\x96\xC3\x9C')", "string:\xC3\xA4\xC3\xB6\xC3\xBC"},
      {"upper('\xC7\x86')", "string:\xC7\x84"},
      {"split('a,b,c', ',')", "array:[a b c]"},
      {"split('a,b,c', ',', 2)", "array:[a b,c]"},
      {"len(split('', ','))", "int:1"},
      {"split('ab', '')", "array:[a b]"},
      {"splitAfter('a,b', ',')", "array:[a, b]"},
      {"replace('aaa', 'a', 'b')", "string:bbb"},
      {"repeat('ab', 3)", "string:ababab"},
      {"repeat('ab', -1)", "error:negative Repeat count"},
      {"join(['a', 'b'], '-')", "string:a-b"},
      {"join(['a', 'b'])", "string:ab"},
      {"join([1])", "error:expected string"},
      {"indexOf('hello', 'l')", "int:2"},
      {"lastIndexOf('hello', 'l')", "int:3"},
      {"indexOf('a', 'z')", "int:-1"},
      {"hasPrefix('abc', 'ab')", "bool:true"},
      {"hasSuffix('abc', 'bc')", "bool:true"},
      {"toBase64('hello')", "string:aGVsbG8="},
      {"fromBase64('aGVsbG8=')", "string:hello"},
      {"fromBase64('!!')", "error:illegal base64 data"},
      {"len(1, 2)", "compile:invalid number of arguments for len (got 2) (1:1)"},
  });
}

// The median of an even count is the mean of the middle two, (2 + 3) / 2 = 2.5. get returns nil
// outside the array, where indexing raises an error. Values come out in the order of the sorted
// keys, so {b: 1, a: 2} gives [2 1].
TEST(ExprFunctions, NumbersCollectionsJson) {
  // bitnand clears the bits of its second operand in the first: 1100 and not 1010 is 0100, so 4.
  // bitshr keeps the sign, -16 to -4, while bitushr shifts in zeros, so the 64 set bits of -1
  // moved by 60 leave four, which is 15. Numbers read by fromJSON are floats, even '1', although
  // integers in a row's environment stay integers. Infinity has no JSON form, so toJSON raises an
  // error.
  RunTable({
      {"max(1, 5, 3)", "int:5"},
      {"max([1, 2.5])", "float:2.5"},
      {"min(3, 1)", "int:1"},
      {"max([])", "error:not enough arguments"},
      {"mean([1, 2, 3, 4])", "float:2.5"},
      {"median([3, 1, 2])", "float:2"},
      {"median([1, 2, 3, 4])", "float:2.5"},
      {"first([1, 2])", "int:1"},
      {"first([])", "nil:<nil>"},
      {"last([1, 2])", "int:2"},
      {"get([1, 2], 5)", "nil:<nil>"},
      {"get([1, 2], -1)", "int:2"},
      {"get({a: 1}, 'a')", "int:1"},
      {"take([1, 2, 3], 2)", "array:[1 2]"},
      {"keys({b: 1, a: 2})", "array:[a b]"},
      {"values({b: 1, a: 2})", "array:[2 1]"},
      {"toPairs({b: 1, a: 2})", "array:[[a 2] [b 1]]"},
      {"fromPairs([['a', 1], ['b', 2]])", "map:map[a:1 b:2]"},
      {"uniq([1, 2, 1, 3])", "array:[1 2 3]"},
      {"sort([3, 1, 2])", "array:[1 2 3]"},
      {"sort(['b', 'a'], 'desc')", "array:[b a]"},
      {"sort([1, 'a'])", "error:mismatched types"},
      {"bitand(12, 10)", "int:8"},
      {"bitor(12, 10)", "int:14"},
      {"bitxor(12, 10)", "int:6"},
      {"bitnand(12, 10)", "int:4"},
      {"bitnot(0)", "int:-1"},
      {"bitshl(1, 4)", "int:16"},
      {"bitshr(-16, 2)", "int:-4"},
      {"bitushr(-1, 60)", "int:15"},
      {"bitshl(1, -1)", "error:negative shift count"},
      {"toJSON({a: 1, b: [1, 2]})", "string:{\n  \"a\": 1,\n  \"b\": [\n    1,\n    2\n  ]\n}"},
      {"toJSON('<&>')", "string:\"\\u003c\\u0026\\u003e\""},
      {"toJSON(1.5)", "string:1.5"},
      {"toJSON([])", "string:[]"},
      {"toJSON(1 / z)", "error:unsupported value: +Inf", R"({"z": 0})"},
      {"fromJSON('{\"a\": [1, 2]}')", "map:map[a:[1 2]]"},
      {"type(fromJSON('1'))", "string:float"},
      {"fromJSON('{')", "error:fromJSON"},
  });
}

// Layouts are written as Go's reference time, so 2006 stands for the year, 01 for the month, 02
// for the day and 15:04 for the time. Text without a zone is read as UTC unless a zone is given.
// Impossible days such as February 30 are errors and do not roll over. Weekdays count from Sunday
// as 0, so Tuesday is 2, and March 5 of a leap year is day 31 + 29 + 5 = 65.
TEST(ExprFunctions, TimesAndDurations) {
  // 02:30 on 2024-03-31 does not exist in Zurich, where clocks jump from 02:00 to 03:00, and the
  // expected hour is 3. An abbreviation the zone does not know counts as offset zero, so 12:00 PST
  // read in Zurich is 12:00 UTC; a numeric offset beside the abbreviation wins, so +0100 CEST
  // gives 11:00 UTC. In July, +01:00 is not Zurich's offset, so the time keeps that offset and
  // does not become CEST.
  RunTable({
      {"duration('1h30m')", "duration:1h30m0s"},
      {"string(duration('1500ms'))", "string:1.5s"},
      {"duration('250us')", "duration:250\xC2\xB5s"},
      {"duration('-2s')", "duration:-2s"},
      {"duration('x')", "error:invalid duration"},
      {"date('2024-03-05')", "time:2024-03-05 00:00:00 +0000 UTC"},
      {"date('2024-03-05 10:20', '2006-01-02 15:04')", "time:2024-03-05 10:20:00 +0000 UTC"},
      {"date('05.03.2024', '02.01.2006')", "time:2024-03-05 00:00:00 +0000 UTC"},
      {"date('2024-03-05T10:00:00+02:00')", "time:2024-03-05 10:00:00 +0200 +0200"},
      {"date('2024-03-05T10:00:00.25Z')", "time:2024-03-05 10:00:00.25 +0000 UTC"},
      {"date('2024-03-05 10:00', '2006-01-02 15:04', '+01:00')",
       "time:2024-03-05 10:00:00 +0100 +0100"},
      // The layouts read without a format: RFC 822, 850 and 1123 among them.
      {"date('2024-03-05 10:20:30')", "time:2024-03-05 10:20:30 +0000 UTC"},
      {"date('05 Mar 24 10:20 UTC')", "time:2024-03-05 10:20:00 +0000 UTC"},
      {"date('05 Mar 24 10:20 +0100')", "time:2024-03-05 10:20:00 +0100 +0100"},
      {"date('Tuesday, 05-Mar-24 10:20:30 UTC')", "time:2024-03-05 10:20:30 +0000 UTC"},
      {"date('Tue, 05 Mar 2024 10:20:30 GMT').Unix()", "int:1709634030"},
      {"date('Tue, 05 Mar 2024 10:20:30 -0500').Hour()", "int:10"},
      {"date('2024-03-05') + duration('36h')", "time:2024-03-06 12:00:00 +0000 UTC"},
      {"date('2024-03-06') - date('2024-03-05')", "duration:24h0m0s"},
      {"date('2024-03-05') < date('2024-03-06')", "bool:true"},
      {"date('2024-02-30')", "error:invalid date"},
      {"now() > date('2020-01-01')", "bool:true"},
      {"toJSON(date('2024-03-05T10:00:00Z'))", "string:\"2024-03-05T10:00:00Z\""},
      {"timezone('Mars/Olympus')", "error:unknown time zone"},
      {"date('2024-03-05T22:30:15Z').Year()", "int:2024"},
      {"date('2024-03-05T22:30:15Z').Month()", "int:3"},
      {"date('2024-03-05T22:30:15Z').Day()", "int:5"},
      {"date('2024-03-05T22:30:15Z').Hour()", "int:22"},
      {"date('2024-03-05T22:30:15Z').Weekday()", "int:2"},
      {"date('2024-03-05T22:30:15Z').YearDay()", "int:65"},
      {"date('1969-12-31T23:59:59Z').Unix()", "int:-1"},
      {"date('2024-03-05T22:30:15Z').In('+02:00').Day()", "int:6"},
      {"date('2024-03-05T22:30:15Z').Format('02.01.2006 15:04')", "string:05.03.2024 22:30"},
      {"date('2024-03-06').Sub(date('2024-03-05')).Hours()", "float:24"},
      {"date('2024-03-05').Before(date('2024-03-06'))", "bool:true"},
      {"duration('90m').Minutes()", "float:90"},
      {"duration('1s').Milliseconds()", "int:1000"},
      {"date('2024-03-05').Foo()", "error:type time has no method Foo"},
      {"date('2024-07-01 12:00', '2006-01-02 15:04', 'Europe/Zurich')",
       "time:2024-07-01 12:00:00 +0200 CEST"},
      {"date('2024-01-15 12:00', '2006-01-02 15:04', 'Europe/Zurich')",
       "time:2024-01-15 12:00:00 +0100 CET"},
      {"date('2024-07-01T10:00:00Z').In(timezone('Europe/Zurich')).Hour()", "int:12"},
      {"date('2024-07-01T10:00:00Z').In('America/New_York').Format('15:04 MST')",
       "string:06:00 EDT"},
      {"date('2024-03-31 02:30', '2006-01-02 15:04', 'Europe/Zurich').Hour()", "int:3"},
      // A zone name in the text takes the offset the zone of the parse gives it.
      {"date('2024-07-01 12:00 CEST', '2006-01-02 15:04 MST', 'Europe/Zurich')",
       "time:2024-07-01 12:00:00 +0200 CEST"},
      {"date('2024-01-15 12:00 CET', '2006-01-02 15:04 MST', 'Europe/Zurich').Unix()",
       "int:1705316400"},
      {"date('2024-07-01 12:00 EDT', '2006-01-02 15:04 MST', 'America/New_York').Hour()", "int:12"},
      {"date('2024-07-01 12:00 UTC', '2006-01-02 15:04 MST', 'Europe/Zurich')",
       "time:2024-07-01 12:00:00 +0000 UTC"},
      // So does a numeric offset that the zone has at that time.
      {"date('2024-01-15T12:00:00+01:00', '2006-01-02T15:04:05Z07:00', 'Europe/Zurich')",
       "time:2024-01-15 12:00:00 +0100 CET"},
      {"date('2024-07-01T12:00:00+01:00', '2006-01-02T15:04:05Z07:00', 'Europe/Zurich')",
       "time:2024-07-01 12:00:00 +0100 +0100"},
      {"date('2024-07-01 12:00 CEST', '2006-01-02 15:04 MST').Unix()", "int:1719835200"},
      {"date('2024-07-01 12:00 PST', '2006-01-02 15:04 MST', 'Europe/Zurich').Unix()",
       "int:1719835200"},
      {"date('2024-07-01 12:00 +0100 CEST', '2006-01-02 15:04 -0700 MST', "
       "'Europe/Zurich').Unix()",
       "int:1719831600"},
      {"timezone('../../etc/passwd')", "error:unknown time zone"},
      // A directory of the zone tree, and a file in it that is no zone.
      {"timezone('Europe')", "error:unknown time zone"},
      {"date('2024-03-31 02:30', '2006-01-02 15:04', 'Europe').Hour()", "error:unknown time zone"},
      {"timezone(z)", "error:unknown time zone America", R"({"z": "America"})"},
      {"timezone('tzdata.zi')", "error:unknown time zone"},
      {"timezone(z)", "error:unknown time zone Nowhere/Atlantis", R"({"z": "Nowhere/Atlantis"})"},
  });
}

// Syntax of the language beyond the basics: chained orderings, escapes,
// names in any script, and the forms of replace, date and timezone.
TEST(ExprSyntax, AsTheLanguageReadsIt) {
  // A chained ordering requires each neighbouring pair to hold: 1 < 3 < 2 is false because 3 < 2
  // fails. An empty search text matches before each character and at the end, so 'ab' has three
  // places and a count of 2 on 'abc' stops at "-a-bc". 0x110000 is one past the last Unicode code
  // point. Durations are signed 64-bit nanoseconds, about 292 years at most, so a difference of
  // some 2024 years ends at the largest one.
  RunTable({
      {"1 < 2 < 3", "bool:true"},
      {"1 > 2 < 3", "bool:false"},
      {"3 > 2 > 1", "bool:true"},
      {"1 < 3 < 2", "bool:false"},
      {"1 <= 1 < 2 <= 2", "bool:true"},
      {"a < b < c", "bool:true", R"({"a": 1, "b": 2.5, "c": 3})"},
      {"a < b < c", "bool:false", R"({"a": 1, "b": 5, "c": 3})"},
      {"1 < 2 == true", "bool:true"},
      {"'a' < 'b' < 'c'", "bool:true"},
      {"1 < 'b' < 3", "compile:mismatched types int and string"},
      {R"("\u{41}\u{e4}")", "string:A\xC3\xA4"},
      {R"("\u{1F600}")", "string:\xF0\x9F\x98\x80"},
      {R"("\u{}")", "compile:invalid char escape"},
      {R"("\u{1234567}")", "compile:invalid char escape"},
      {R"("\u{110000}")", "compile:invalid char escape"},
      {R"("\u{41")", "compile:invalid char escape"},
      // \x and octal escapes name characters U+0000 to U+00FF, not bytes.
      {R"("\xC3\xBF")", "string:\xC3\x83\xC2\xBF"},
      {R"(len("\xC3\xBF"))", "int:2"},
      {R"("\x41\303")", "string:A\xC3\x83"},
      {"fr\xC3\xBCh", "nil:<nil>"},
      {"fr\xC3\xBCh + 1", "int:3", "{\"fr\xC3\xBCh\": 2}"},
      {"\xC3\xA4rger ?? 'x'", "string:x"},
      {"map([1], \xCE\xBB\xCE\xBB)", "array:[<nil>]"},
      {"1 \xC3\x97 2", "compile:unrecognized character: U+00D7 '\xC3\x97'"},
      {"replace('aaaa', 'a', 'b', 2)", "string:bbaa"},
      {"replace('aaaa', 'a', 'b', -1)", "string:bbbb"},
      {"replace('aaaa', 'a', 'b', 0)", "string:aaaa"},
      {"replace('abc', '', '-', 2)", "string:-a-bc"},
      {"replace('ab', '', '-')", "string:-a-b-"},
      {"replace('ab', '', '-', 9)", "string:-a-b-"},
      {"duration('1h') * 1.5", "duration:1h30m0s"},
      {"2.5 * duration('2s')", "duration:5s"},
      {"duration('1s') * 0.001", "duration:1ms"},
      {"type(duration('1h') * 0.5)", "string:time.Duration"},
      {"duration('1h') * 3", "duration:3h0m0s"},
      // A layout without a date reads January 1 of the year 0.
      {"date('10:20:30', '15:04:05')", "time:0000-01-01 10:20:30 +0000 UTC"},
      {"date('10:20:30')", "time:0000-01-01 10:20:30 +0000 UTC"},
      {"date('10:20', '15:04').Year()", "int:0"},
      {"date('10:20', '15:04').Unix()", "int:-62167182000"},
      {"date('10:20:30', '15:04:05') + duration('1h')", "time:0000-01-01 11:20:30 +0000 UTC"},
      {"date('Mar 5', 'Jan 2').Format('2006-01-02 Mon')", "string:0000-03-05 Sun"},
      {"toJSON(date('10:20:30.5', '15:04:05'))", "string:\"0000-01-01T10:20:30.5Z\""},
      {"date('10:20:30', '15:04:05') < date('2024-01-01')", "bool:true"},
      // Beyond the range of a duration the difference saturates.
      {"date('2024-01-01') - date('10:00', '15:04')", "duration:2562047h47m16.854775807s"},
      {"type(timezone('Europe/Zurich'))", "string:time.Location"},
      {"string(timezone('Europe/Zurich'))", "string:Europe/Zurich"},
      {"timezone('Europe/Zurich').String()", "string:Europe/Zurich"},
      {"timezone('UTC') == timezone('UTC')", "bool:true"},
      {"timezone('UTC') == timezone('Europe/Zurich')", "bool:false"},
      {"toJSON(timezone('UTC'))", "string:{}"},
      {"date(timezone('Europe/Zurich'), '2024-07-01 12:00', '2006-01-02 15:04')",
       "time:2024-07-01 12:00:00 +0200 CEST"},
      {"date(timezone('Europe/Zurich'), '2024-01-15')", "time:2024-01-15 00:00:00 +0100 CET"},
      {"date(timezone('Europe/Zurich'))", "error:date: not enough arguments"},
  });
}

// What the language's checker refuses before any run, with undefined names
// allowed: operations that cannot succeed on the types the literals show.
TEST(ExprChecks, RefusedAtCompileTime) {
  RunTable({
      {"1 and false", "compile:invalid operation: and (mismatched types int and bool) (1:3)"},
      {"true or 0", "compile:invalid operation: or (mismatched types bool and int)"},
      {"true && 'x'", "compile:invalid operation: and (mismatched types bool and string)"},
      {"not 1", "compile:invalid operation: not (mismatched type int)"},
      {"x and true", "error:expected bool, but got nil"},
      {"1 ? 2 : 3", "compile:non-bool expression (type int) used as condition (1:3)"},
      {"'s' ?: 3", "compile:non-bool expression (type string) used as condition"},
      {"nil ?? 1 + 2",
       "compile:operator + and coalesce expressions (?\?) cannot be mixed; wrap either "
       "expression in parentheses (1:10)"},
      {"a ?? 1 == 1", "compile:cannot be mixed"},
      {"(nil ?? 1) + 2", "int:3"},
      {"1 + (a ?? 2)", "int:3"},
      {"2 * a ?? 3", "int:6"},
      {"a ?? b ?? 4", "int:4"},
      {"42 in ['a', 'b', 'c']", "compile:cannot use int as type string in array"},
      {"42 in [1, 'a']", "bool:false"},
      {"'b' in ['a', 'b']", "bool:true"},
      {"x in ['a']", "bool:false"},
      {"1 in {a: 1}", "compile:cannot use int as type string in map key"},
      {"(nil).Foo", "compile:type nil has no field Foo"},
      {"nil['Foo']", "compile:type nil has no field Foo"},
      {"nil?.Foo", "nil:<nil>"},
      {"[1].foo", "compile:array elements can only be selected using an integer (got string)"},
      {"[1]['foo']", "compile:array elements can only be selected using an integer"},
      {"[1][1.5]", "compile:array elements can only be selected using an integer (got float)"},
      {"'abc'.foo", "compile:type string has no field foo"},
      {"(1).foo", "compile:type int has no field foo"},
      {"true[0]", "compile:type bool does not support indexing"},
      {"count(1, {#})", "compile:builtin count takes only array (got int)"},
      {"map(1, {2})", "compile:builtin map takes only array (got int)"},
      {"any(42, {#})", "compile:builtin any takes only array (got int)"},
      {"filter(42, {#})", "compile:builtin filter takes only array (got int)"},
      {"filter('abc', true)", "compile:builtin filter takes only array (got string)"},
      {"count(1)", "compile:builtin count takes only array (got int)"},
      {"filter(nil, # > 1)", "array:[]"},
      {"all([1], 'yes')", "compile:predicate should return boolean (got string)"},
      {"groupBy([1, 2], [#])", "compile:cannot use array as a groupBy key"},
      {"groupBy([1, 2], ({a: #}))", "compile:cannot use map as a groupBy key"},
      {"groupBy(x, #)", "error:unhashable type array", R"({"x": [[1], [2]]})"},
      {"max(1, '2')", "compile:invalid argument for max (type string)"},
      {"min(true)", "compile:invalid argument for min (type bool)"},
      {"mean('s', 1..9)", "compile:invalid argument for mean (type string)"},
      {"median(nil)", "compile:invalid argument for median (type nil)"},
      {"max(x, 2)", "int:2", R"({"x": 1})"},
      {"max([1, 2], 3)", "int:3"},
      {"get(1, 0)", "compile:type int does not support indexing"},
      {"get('abc', 0)", "compile:type string does not support indexing"},
      {"get([1, 2], 'a')", "compile:non-integer slice index string"},
      {"get(nil, 'a')", "nil:<nil>"},
      {"get(x, 'a')", "nil:<nil>"},
      // Operators on the types the literals show.
      {"'a' + 1", "compile:invalid operation: + (mismatched types string and int)"},
      {"[1] + 1", "compile:invalid operation: + (mismatched types array and int)"},
      {"x + true", "compile:invalid operation: + (mismatched types unknown and bool)"},
      {"x - 'a'", "compile:invalid operation: - (mismatched types unknown and string)"},
      {"1 < 'a'", "compile:invalid operation: < (mismatched types int and string)"},
      {"1..'a'", "compile:invalid operation: .. (mismatched types int and string)"},
      {"1.5..3", "compile:invalid operation: .. (mismatched types float and int)"},
      {"1 matches 'a'", "compile:invalid operation: matches (mismatched types int and string)"},
      {"upper(1)", "compile:cannot use int as argument (type string) to call upper"},
      {"len(nil)", "compile:invalid argument for len (type nil)"},
      {"bitand(1.5, 1)", "compile:cannot use float as argument (type int) to call bitand"},
      {"abs('x')", "compile:invalid argument for abs (type string)"},
      {"7 % 0", "compile:integer divide by zero"},
      {"1 + 2 < 4 and 'a' startsWith 'a'", "bool:true"},
  });
}

// What fails only when it runs is no compile error, constants or not: the
// value of such a formula is the run's error (null in a record).
TEST(ExprRunErrors, NotRefusedAtCompileTime) {
  // Calls with constant arguments are not run by the compiler to find errors, so int('abc')
  // compiles and fails later. Types still count: 'x' + (int('1') + 1) is refused because the sum
  // is known to be an integer. A branch not taken is never evaluated, so true ? 1 : int('x') is 1.
  RunTable({
      {"int('abc')", "error:strconv.Atoi: parsing \"abc\": invalid syntax"},
      {"int('5.5')", "error:invalid syntax"},
      {"float('abc')", "error:strconv.ParseFloat: parsing \"abc\": invalid syntax"},
      {"duration('1d')", "error:time: invalid duration \"1d\""},
      {"duration('error')", "error:invalid duration"},
      {"date('error')", "error:invalid date error"},
      {"date('2023-02-30')", "error:invalid date 2023-02-30"},
      {"date(nil)", "error:date: expected string, but got nil"},
      {"date(1)", "error:expected string"},
      {"date('2024-01-01', '2006-01-02', 'Mars/Olympus')", "error:unknown time zone Mars/Olympus"},
      {"timezone('Mars/Olympus')", "error:unknown time zone Mars/Olympus"},
      {"bitshr(-5, -2)", "error:negative shift count"},
      {"int(true)", "error:invalid operation: int(bool)"},
      {"duration('1h') + 1", "error:mismatched types duration and int"},
      {"'x' + string(int('a'))", "error:invalid syntax"},
      {"'x' + (int('1') + 1)", "compile:mismatched types string and int"},
      {"1 / 0", "float:+Inf"},
      {"true ? 1 : int('x')", "int:1"},
      {"int('12') * 2", "int:24"},
  });
}

// These rows run under the default limits. The widest range holds 2 to the 64th minus 1 values,
// more than a signed count can hold, and must still be refused. Doubling eight bytes 40 times
// passes the 4 MiB string budget at about the 19th step. Wrapping the accumulator 100 times goes
// beyond the 64 levels allowed for values. Repeating an empty text builds no bytes, so even the
// largest count has to succeed without looping that often.
TEST(ExprLimits, BudgetsHoldAndParserDepthIsBounded) {
  RunTable({
      {"repeat('x', 1000000000)", "error:memory budget exceeded"},
      {"repeat('x', 1e9)", "error:memory budget exceeded"},
      {"len(0..1000000000)", "error:budget exceeded"},
      {"len(-9223372036854775807..9223372036854775807)", "error:budget exceeded"},
      {"len(map(0..100000, map(0..100000, #)))", "error:budget exceeded"},
      {"reduce(1..100, [#acc], [])", "error:nested too deeply"},
      {"len(reduce(1..40, #acc + #acc, 'xxxxxxxx'))", "error:memory budget exceeded"},
      {"count(1..900000, all(1..900000, true))", "error:budget exceeded"},
      // Work that builds nothing still counts: scans, comparisons, grouping.
      {"len(groupBy(1..300000, #))", "error:budget exceeded"},
      {"len(uniq(1..5000))", "error:step budget exceeded"},
      {"count(1..200000, s contains 'zz')", "error:step budget exceeded",
       R"({"s": "abcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyzabcdefghijklmnopqrstuvwxyz"})"},
      {"repeat('', 9223372036854775807)", "string:"},
  });
  // The parentheses are balanced around a valid 1, so depth alone can cause the refusal: 300 is
  // above kMaxNesting, which is 128.
  std::string deep = std::string(300, '(') + "1" + std::string(300, ')');
  EXPECT_NE(Outcome(deep, "{}").find("compile:expression nested too deeply"), std::string::npos);
  // Prefix operators nest without any closing token, so they need a check of their own.
  std::string unary(300, '-');
  EXPECT_NE(Outcome(unary + "1", "{}").find("nested too deeply"), std::string::npos);
  // Array literals take another way into the parser and must count towards the same nesting limit.
  std::string arrays = std::string(300, '[') + std::string(300, ']');
  EXPECT_NE(Outcome(arrays, "{}").find("nested too deeply"), std::string::npos);
  // Long flat chains build deep trees too; the evaluator must not recurse that far.
  std::string chain = "x";
  // A flat chain of 5000 operators opens no nested construct in the source, but the tree gains one
  // level per operator. The bound that applies is kMaxTreeDepth, 256.
  for (int i = 0; i < 5000; ++i) chain += " + x";
  EXPECT_NE(Outcome(chain, "{}").find("compile:expression nested too deeply"), std::string::npos);
  std::string members = "m";
  // Member access builds the same kind of deep tree without a binary operator. That `m` has no
  // value does not matter, because the refusal comes before any run.
  for (int i = 0; i < 5000; ++i) members += ".a";
  EXPECT_NE(Outcome(members, "{}").find("compile:expression nested too deeply"), std::string::npos);
  std::string arr_env = R"({"arr": [0)";
  // Builds the JSON text of an array holding 0 to 4999, so that each value equals its index.
  for (int i = 1; i < 5000; ++i) arr_env += "," + std::to_string(i);
  arr_env += "]}";
  // Finding the value k means passing k + 1 elements, so all the searches together make about 12.5
  // million comparisons against a budget of a million steps. The whole message is compared, which
  // shows that the step budget stopped the run and not the one for elements.
  EXPECT_EQ(Outcome("count(1..5000, # in arr)", arr_env), "error:step budget exceeded");
  std::string fine = "x";
  // The counterpart to the refusals: 100 operators stay below the tree limit and must work. The
  // chain has 101 operands of value 1, hence 101.
  for (int i = 0; i < 100; ++i) fine += " + x";
  EXPECT_EQ(Outcome(fine, R"({"x": 1})"), "int:101");
  // A run within the budget after one that exceeded it starts afresh.
  NameTable names;
  // The range includes both ends, so it has 200001 elements: one run fits the limit of 250000, but
  // two runs added together would not.
  auto big = Compile("len(0..200000)", names);
  ASSERT_TRUE(big.ok());
  // The machine is made outside the loop on purpose. With a new one for each run the test could
  // not show that the budget is reset.
  Vm vm;
  for (int i = 0; i < 3; ++i) {
    // The program reads no variable, so it needs no slots.
    auto r = vm.Run(**big, {});
    ASSERT_TRUE(r.ok()) << r.status().message();
    EXPECT_EQ(r->as_int(), 200001);
  }
}

// The argument count is checked first, so a call without arguments never reads args[0]. Fail
// throws, and Run turns that into the error of the run. The machine is left unnamed because an
// integer result builds nothing that has to be charged to a budget.
Value Twice(Vm&, std::span<const Value> args) {
  if (args.size() != 1 || args[0].kind() != Kind::kInt) Fail("TWICE needs an integer");
  return Value::Int(args[0].as_int() * 2);
}
// Defined at namespace scope so that the address given to Value::Func stays valid for as long as
// the tests run.
const NativeFunction kTwice{"TWICE", Twice};

// The uses of names a program records, as "name" for a read and
// "name/args" for a call, each with the source bytes it covers.
TEST(ExprNames, UsesInSourceOrderWithTheirCallsAndPlaces) {
  // A separate case type, because a row here expects a list of names with places and not the text
  // of a result.
  struct UseCase {
    const char* expr;
    std::vector<std::string> want;
  };
  // Offsets count bytes: in the second row "round(1.5)" takes ten bytes and " + " three, so abs
  // starts at 13. The functions IF and ROUND have no definition here, yet their calls compile and
  // are recorded. Members, map keys, string literals, `#` and nil are left out, and a name used
  // twice is listed twice.
  const std::vector<UseCase> cases = {
      {"ROUND(budgt * 1.19, 2)", {"ROUND/2@0", "budgt@6"}},
      {"round(1.5) + abs(x)", {"round/1@0", "abs/1@13", "x@17"}},
      {"a.b + {k: c}.k + 'd e' + f?.g", {"a@0", "c@10", "f@25"}},
      {"all(items, .done and #.n > limit)", {"all/2@0", "items@4", "limit@27"}},
      {"now() == nil || true", {"now/0@0"}},
      {"IF(x,\n y)", {"IF/2@0", "x@3", "y@7"}},
      {"größe * 2", {"größe@0"}},
      {"a + a", {"a@0", "a@4"}},
  };
  for (const UseCase& c : cases) {
    NameTable names;
    auto prog = Compile(c.expr, names);
    // ASSERT ends the test here, since the loop below opens the result and a failed compile has no
    // program to ask.
    ASSERT_TRUE(prog.ok()) << c.expr << ": " << prog.status().message();
    std::vector<std::string> got;
    for (const NameUse& u : NameUses(**prog)) {
      // Checks that both ends of the range cut out exactly the name. For the name with two
      // non-ASCII letters that is seven bytes for five letters, so an end counted in characters
      // would fail.
      EXPECT_EQ(std::string_view(c.expr).substr(u.from, u.to - u.from), u.name) << c.expr;
      // A read has -1 arguments and now() has 0, so the test must be `>= 0`; otherwise a call
      // without arguments would look like a variable.
      got.push_back(u.name + (u.args >= 0 ? "/" + std::to_string(u.args) : "") + "@" +
                    std::to_string(u.from));
    }
    // Comparing whole lists also checks the order and that no use is missing or added.
    EXPECT_EQ(got, c.want) << c.expr;
  }
}

// Feeds the result of one program to another through the shared table, as an environment whose
// formulas build on each other would, and then makes the native function fail to see that the same
// machine goes on working.
TEST(ExprNames, SharedTableAndNativeFunctions) {
  NameTable names;
  auto first = Compile("TWICE(a) + 1", names);
  auto second = Compile("first * 10 + a", names);
  ASSERT_TRUE(first.ok() && second.ok());
  // Both programs resolve `a` to the same slot.
  EXPECT_EQ(names.names().size(), 3u);
  // Sized after both compiles, so the vector has a place for each name of either program.
  std::vector<Value> slots(names.names().size());
  // Find gives -1 for an unknown name, which this cast would turn into a huge index. It is used
  // only for names that the two sources contain.
  slots[static_cast<size_t>(names.Find("TWICE"))] = Value::Func(&kTwice);
  slots[static_cast<size_t>(names.Find("a"))] = Value::Int(4);
  Vm vm;
  auto r1 = vm.Run(**first, slots);
  ASSERT_TRUE(r1.ok()) << r1.status().message();
  // TWICE(4) + 1 is 8 + 1.
  EXPECT_EQ(r1->as_int(), 9);
  // The second compile has already entered `first`, so Slot returns an existing index inside the
  // vector. The value stored may share constants of the first program, which stays alive to the
  // end of the test.
  slots[static_cast<size_t>(names.Slot("first"))] = *r1;
  slots.resize(names.names().size());
  auto r2 = vm.Run(**second, slots);
  ASSERT_TRUE(r2.ok());
  // Takes the stored result and the same `a` as the first program: 9 * 10 + 4.
  EXPECT_EQ(r2->as_int(), 94);
  // A native function's failure is the run's error; the VM stays usable.
  slots[static_cast<size_t>(names.Find("a"))] = Value::String("x");
  // The string fails the kind check in Twice, so the exception starts inside native code and has
  // to pass through the machine.
  auto r3 = vm.Run(**first, slots);
  ASSERT_FALSE(r3.ok());
  // Compared whole, which shows that the text given to Fail arrives with no prefix and no position
  // added.
  EXPECT_EQ(r3.status().message(), "TWICE needs an integer");
  slots[static_cast<size_t>(names.Find("a"))] = Value::Int(1);
  // Same machine and program right after the failure: 1 * 2 + 1 = 3.
  EXPECT_EQ(vm.Run(**first, slots)->as_int(), 3);
}

TEST(ExprJson, ConversionKeepsKindsAndDropsNonFinite) {
  // One member for each kind of number, with an unsigned one above the signed range, plus text, a
  // boolean and a null inside an array.
  auto v = FromJson(boost::json::parse(R"({"i": -1, "u": 18446744073709551615, "f": 1.5,
                                          "s": "x", "a": [true, null]})"));
  // The keys print sorted although the JSON lists them in another order, and the null prints as
  // <nil>.
  EXPECT_EQ(FormatValue(v), "map[a:[true <nil>] f:1.5 i:-1 s:x u:18446744073709551615]");
  // Going back to JSON keeps the large unsigned number exact and the float a float, which Boost
  // writes as 1.5E0. The members come out in sorted order here too.
  EXPECT_EQ(boost::json::serialize(ToJson(v)),
            R"({"a":[true,null],"f":1.5E0,"i":-1,"s":"x","u":18446744073709551615})");
  // JSON has no infinity or NaN, so this conversion gives null, unlike the toJSON function of the
  // language, which raises an error.
  EXPECT_TRUE(ToJson(Value::Float(1.0 / 0.0)).is_null());
  // The rule also holds inside an array: the element becomes null and keeps its place, so later
  // indexes do not shift.
  EXPECT_TRUE(ToJson(Value::Array({Value::Float(std::nan(""))})).as_array()[0].is_null());
}

}  // namespace
}  // namespace oxvane::expr
