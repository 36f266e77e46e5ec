/*
 * Drives the module exports against test modules loaded from a temporary directory, chosen for
 * their sort of answer: well formed, failing, undecodable, or no such export at all. Modules
 * installs the chosen one under four UI types and can ask it for the last request it was given, so
 * a test can check both what was sent and what came back. Log lines are captured where a fallback
 * has to be told from a real answer. The type grammar is tested on its own from a table.
 */
#include "modulehost/exports.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/module_dir.h"

namespace oxvane::modulehost {
namespace {

using ::testing::Contains;
namespace bj = boost::json;

constexpr const char* kUITypes[] = {"formula", "attachment", "auto_number", "text"};

// Every UI type of kUITypes served by its own copy of the test module `wasm`
// (ids are the UI types).
class Modules {
 public:
  explicit Modules(std::string_view wasm) {
    for (const char* ui : kUITypes) AddModule(root_, ui, ManifestJson(ui, ui), wasm);
    registry_ = MustLoad(root_.path());
  }
  const Registry* get() const { return registry_.get(); }
  // The input of the last export called on the module for `ui_type`.
  std::string LastRequest(std::string_view ui_type) const {
    // Relies on the module having kept its last request between calls. Lookup is not checked for
    // null, so ui_type must be in kUITypes; a failed call returns its message, which then shows up
    // in the failed comparison.
    Result<std::string> out = registry_->Lookup(ui_type)->Call("last", "");
    return out.ok() ? *out : out.status().message();
  }

 private:
  // Declared before registry_, so the directory exists before the registry is loaded from it and
  // is destroyed after the registry.
  testing::TempDir root_;
  std::unique_ptr<LoadedRegistry> registry_;
};

bj::value J(std::string_view text) { return *json::Parse(text); }

TEST(Exports, WellFormedAnswersAreUsedAndRequestsHaveTheirShape) {
  Modules m("fixed");
  ASSERT_TRUE(m.get());
  LogCapture log;

  Module* formula = FindExport(m.get(), "formula", "evaluate_batch");
  ASSERT_NE(formula, nullptr);
  bj::object req{{"expression", "a + 1"},
                 {"records", bj::array{bj::object{}, bj::object{}, bj::object{}}}};
  Result<std::vector<bj::value>> values =
      EvaluateBatch(*formula, Context::Background(), req, 3, nullptr);
  ASSERT_TRUE(values.ok()) << values.status().message();
  // The three values are of three kinds, and null counts as the value of its record.
  EXPECT_EQ(json::Write(bj::array(values->begin(), values->end())), R"([10,"b",null])");
  EXPECT_EQ(m.LastRequest("formula"), R"({"expression":"a + 1","records":[{},{},{}]})");

  // "a +" is no complete formula, yet the result is OK, which shows that the module's word is
  // taken and no native check runs.
  std::optional<Status> def = ValidateDefinition(m.get(), "a +");
  ASSERT_TRUE(def.has_value());
  EXPECT_TRUE(def->ok());
  EXPECT_EQ(m.LastRequest("formula"), R"({"expression":"a +"})");

  EXPECT_EQ(ValidateUpload(m.get(), "image/png", {"image/png", "text/plain"}), true);
  // The expected text has its keys in alphabetical order, although ValidateUpload sets mime_type
  // first.
  EXPECT_EQ(m.LastRequest("attachment"),
            R"({"allowed_mime_types":["image/png","text/plain"],"mime_type":"image/png"})");

  EXPECT_EQ(FormatAutoNumber(m.get(), 42), 4200);
  EXPECT_EQ(m.LastRequest("auto_number"), R"({"value":42})");

  EXPECT_EQ(NativeType(m.get(), schema::UIType::kText, "mysql"), "NUMERIC(10, 2)");
  EXPECT_EQ(m.LastRequest("text"), R"({"dialect":"mysql"})");

  // An object goes in and a string comes out: the module may change the kind of a value.
  EXPECT_EQ(TransformWriteValue(m.get(), schema::UIType::kText, J(R"({"a":[1]})")),
            J(R"("CHANGED")"));
  EXPECT_EQ(m.LastRequest("text"), R"({"value":{"a":[1]}})");
  for (const std::string& l : log.Lines())
    EXPECT_EQ(l.find("falling back"), std::string::npos) << l;
}

// The count is compared with the records argument, not with the request, which is an empty object
// here. "fixed" answers with 3 values, so it passes for 3 records and fails for 2.
TEST(Exports, BatchAnswersMustMatchThePage) {
  struct Case {
    const char* wasm;
    size_t records;
    const char* error;  // "" = ok
  } cases[] = {
      {"fixed", 3, ""},
      {"fixed", 2, "module returned 3 values for 2 records"},
      {"failing", 10, "module returned 1 values for 10 records"},
      {"empty_answers", 1, "unmarshal response: "},
  };
  for (const Case& c : cases) {
    Modules m(c.wasm);
    Module* mod = FindExport(m.get(), "formula", "evaluate_batch");
    ASSERT_NE(mod, nullptr);
    Result<std::vector<bj::value>> out =
        EvaluateBatch(*mod, Context::Background(), bj::object{}, c.records, nullptr);
    if (*c.error == '\0') {
      EXPECT_TRUE(out.ok()) << out.status().message();
    } else {
      ASSERT_FALSE(out.ok()) << c.wasm;
      // Only the start is compared, because in the last case the decoder's own message follows the
      // prefix.
      EXPECT_THAT(out.status().message(), ::testing::StartsWith(c.error));
    }
  }
}

// Covers failures at three stages: the call itself fails (formula, auto_number, the written
// value), the reply holds a field of the wrong kind (the upload), or the reply is well formed but
// its type fails the grammar.
TEST(Exports, FailuresAreLoggedAndFallBack) {
  Modules m("failing");
  LogCapture log;
  std::optional<Status> def = ValidateDefinition(m.get(), "foo()");
  ASSERT_TRUE(def.has_value());
  EXPECT_EQ(def->message(), "module formula: call validate_definition: unknown function foo");

  // The result is nullopt and not false: a broken module must leave the decision to the native
  // check.
  EXPECT_EQ(ValidateUpload(m.get(), "image/png", {}), std::nullopt);
  EXPECT_EQ(FormatAutoNumber(m.get(), 7), 7);
  EXPECT_EQ(NativeType(m.get(), schema::UIType::kText, "postgres"), std::nullopt);
  EXPECT_EQ(TransformWriteValue(m.get(), schema::UIType::kText, J("1")), std::nullopt);
  EXPECT_THAT(log.Lines(),
              Contains("attachment module: unmarshal validate_upload response: "
                       "\"allowed\" must be a boolean (falling back to native check)"));
  EXPECT_THAT(log.Lines(), Contains("auto_number module: module auto_number: call format_value: "
                                    "counter refused (falling back to raw claimed value)"));
  // A type that would change the DDL around it never reaches it.
  EXPECT_THAT(log.Lines(), Contains("native_type(text): refusing native type "
                                    "\"TEXT); DROP TABLE users; --\" (falling back)"));
  EXPECT_THAT(log.Lines(),
              Contains(::testing::StartsWith("transform_write_value(text): module text: call "
                                             "transform_write_value: RuntimeError: unreachable")));
}

// Here the calls succeed and the replies are what cannot be used; the caller is left with nullopt
// or its own number 7.
TEST(Exports, UndecodableAnswersAreLoggedAndFallBack) {
  Modules m("empty_answers");
  LogCapture log;
  EXPECT_EQ(ValidateUpload(m.get(), "image/png", {}), std::nullopt);
  EXPECT_EQ(FormatAutoNumber(m.get(), 7), 7);
  // An empty native type falls back silently.
  EXPECT_EQ(NativeType(m.get(), schema::UIType::kText, "sqlite"), std::nullopt);
  EXPECT_EQ(TransformWriteValue(m.get(), schema::UIType::kText, J("1")), std::nullopt);
  EXPECT_THAT(log.Lines(), Contains("attachment module: unmarshal validate_upload response: the "
                                    "answer is not a JSON object (falling back to native check)"));
  EXPECT_THAT(log.Lines(), Contains("auto_number module: unmarshal response: \"value\" must be an "
                                    "integer (falling back to raw claimed value)"));
  EXPECT_THAT(log.Lines(), Contains("transform_write_value(text): unmarshal response: the answer "
                                    "has no \"value\" (falling back)"));
  for (const std::string& l : log.Lines()) EXPECT_EQ(l.find("native_type"), std::string::npos) << l;
}

TEST(Exports, NoModuleOrNoExportMeansBuiltIn) {
  Modules m("kit_c");  // exports none of the six
  const Registry* none = nullptr;
  for (const Registry* r : {m.get(), none}) {
    EXPECT_EQ(FindExport(r, "formula", "evaluate_batch"), nullptr);
    EXPECT_EQ(ValidateDefinition(r, "x"), std::nullopt);
    EXPECT_EQ(ValidateUpload(r, "a/b", {"a/b"}), std::nullopt);
    EXPECT_EQ(NativeType(r, schema::UIType::kText, "postgres"), std::nullopt);
    EXPECT_EQ(TransformWriteValue(r, schema::UIType::kText, J("1")), std::nullopt);
  }
  // format_value is called without asking first; the missing export is a failure.
  LogCapture log;
  EXPECT_EQ(FormatAutoNumber(m.get(), 9), 9);
  // With a null registry there is no module to call, so the log line expected below comes from the
  // call before this one.
  EXPECT_EQ(FormatAutoNumber(none, 9), 9);
  EXPECT_THAT(log.Lines(), Contains("auto_number module: module auto_number: call format_value: no "
                                    "exported function \"format_value\" (falling back to raw "
                                    "claimed value)"));
}

// Rows that look alike fail for different reasons: "TEXT  NULL" stops at the doubled blank before
// NULL is read, "VARCHAR(1,2,3)" at the second comma, "VARCHAR(12345678901)" at 11 digits where 9
// are allowed, and the last row at 65 letters where 64 are allowed.
TEST(Exports, NativeTypePattern) {
  struct Case {
    const char* type;
    bool ok;
  } cases[] = {
      {"TEXT", true},
      {"NUMERIC(10, 2)", true},
      {"double precision", true},
      {"varchar(255)", true},
      {"", false},
      {"   ", false},
      {"TEXT;", false},
      {"INT -- x", false},
      {"TEXT\nDROP", false},
      {"enum('a')", false},
      {"ñ", false},
      {"a/*b*/", false},
      {"JSONB", true},
      {"NUMERIC(12,2)", true},
      {"TIMESTAMP WITH TIME ZONE", true},
      {"INT UNSIGNED", true},
      {"text[]", true},
      {"character varying(20)[]", true},
      {"bit_varying", true},
      {"1INT", false},
      {"TEXT DEFAULT 5", false},
      {"TEXT NOT NULL", false},
      {"INT CHECK(1)", false},
      {"TEXT COLLATE nocase", false},
      {"INT REFERENCES t(id)", false},
      {"INT)", false},
      {"VARCHAR(", false},
      {"VARCHAR(a)", false},
      {"VARCHAR(1,2,3)", false},
      {"VARCHAR(12345678901)", false},
      {"TEXT  NULL", false},
      {"TEXT ", false},
      {" TEXT", false},
      {"\"TEXT\"", false},
      {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", false},  // 65
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeNativeType(c.type), c.ok) << c.type;
}

}  // namespace
}  // namespace oxvane::modulehost
