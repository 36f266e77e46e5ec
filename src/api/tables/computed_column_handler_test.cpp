// The computed-column handler's use of the field-type modules: a "formula"
// module with "validate_definition" decides which expressions a formula column
// may store, when it is added and when it is edited.

#include "api/tables/computed_column_handler.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "compute/formula.h"

#include "modulehost/module.h"
#include "testing/table_fixture.h"

namespace oxvane::handlers::table_testing {
namespace {

// A "formula" module whose "validate_definition" refuses only the expression
// "fail", with "boom".
class FormulaCheckModule : public modulehost::Module, public modulehost::Registry {
 public:
  // Aborts, as CallWithQueryProvider does, so a handler path that came to need the manifest would
  // end the run instead of going on with invented data.
  const modulehost::Manifest& GetManifest() const override { std::abort(); }
  bool HasFunction(std::string_view name) const override { return name == "validate_definition"; }
  // Compares the whole input text, so the refusal depends on the handler sending exactly one
  // `expression` key with no spaces. An error status is a refusal and its message reaches the
  // caller; any other input is accepted with `{}`.
  Result<std::string> Call(std::string_view, std::string_view input) override {
    if (input == R"({"expression":"fail"})") return Status::Error("boom");
    return std::string("{}");
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    std::abort();
  }
  // One object is both registry and module. Lookup is const but hands out a mutable module, hence
  // the cast, which is well defined because the test's object is not const itself.
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    return ui_type == "formula" ? const_cast<FormulaCheckModule*>(this) : nullptr;
  }
  std::vector<modulehost::Module*> Modules() const override {
    return {const_cast<FormulaCheckModule*>(this)};
  }
};

class ComputedColumnHandlerTest : public UserDbTableTest {
 protected:
  ComputedColumnHandler::Deps Deps(const modulehost::Registry* modules) {
    // Leaves `compiled_formulas`, `security` and `records` at their null defaults, so expressions
    // are checked without being kept compiled.
    return {.meta_repo = *meta_,
            .formulas = *formulas_,
            .child_records = *children_,
            .column_writes = *column_writes_,
            .structure = *structure_,
            .modules = modules};
  }
};

TEST_P(ComputedColumnHandlerTest, AFormulaModuleDecidesWhichExpressionsAreStored) {
  metastore::MetaTable t = Create(Name("t"), {Spec("price", "number")});
  FormulaCheckModule module;
  ComputedColumnHandler with_module(Deps(&module));
  ComputedColumnHandler without(Deps(nullptr));
  struct Case {
    std::string name;
    ComputedColumnHandler* handler;
    std::string expression;
    int status;
    std::string message;  // of a refusal; "" for the compiler's own
  };
  // The first and third case send the same text, `price *`: the module's verdict replaces the
  // compiler's, and without a module the compiler refuses it. `fail` is a plain name that would
  // compile, so its refusal has to come from the module.
  const Case cases[] = {
      {"accepted by the module though it does not compile", &with_module, "price *", 201, ""},
      {"refused by the module though it compiles", &with_module, "fail", 400,
       "invalid formula: boom"},
      {"without a module the compiler decides", &without, "price *", 400, ""},
  };
  // Counts stored columns, not cases: the first case creates `f0`, and both refused ones then try
  // `f1`, which stays free.
  int added = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string column = "f" + std::to_string(added);
    Answer a = Call(*c.handler, &ComputedColumnHandler::AddFormulaColumn, "POST", "/",
                    json::Write(json::Object{{"name", column}, {"expression", c.expression}}),
                    {{"tableId", t.id}}, &admin_);
    ASSERT_EQ(a.status, c.status) << a.raw;
    if (c.status == 201) {
      EXPECT_EQ(a.Text("expression"), c.expression);
      ++added;
      continue;
    }
    EXPECT_EQ(a.ErrorCode(), "invalid_expression");
    if (!c.message.empty()) {
      EXPECT_EQ(a.ErrorMessage(), c.message);
    }
    EXPECT_FALSE(ColumnsOf(t.id).count(column));
  }

  // Editing the expression goes through the same check.
  const std::string formula = ColumnsOf(t.id)["f0"].id;
  // Replays the cases as edits of `f0`, which the first add left holding `price *`; 201 becomes
  // 204 because an edit answers without a body.
  for (const Case& c : cases) {
    SCOPED_TRACE("edit: " + c.name);
    Answer a = Call(*c.handler, &ComputedColumnHandler::UpdateFormulaColumn, "PUT", "/",
                    json::Write(json::Object{{"expression", c.expression}}),
                    {{"tableId", t.id}, {"columnId", formula}}, &admin_);
    const int want = c.status == 201 ? 204 : c.status;
    ASSERT_EQ(a.status, want) << a.raw;
    if (want == 204) continue;
    EXPECT_EQ(a.ErrorCode(), "invalid_expression");
    if (!c.message.empty()) {
      EXPECT_EQ(a.ErrorMessage(), c.message);
    }
  }
}

// Two administrators edit two formulas at once so that each would read the
// other: the edits take turns with the data source's structure changes, so
// the second sees the first and is refused instead of storing a cycle.
TEST_P(ComputedColumnHandlerTest, ConcurrentEditsCannotStoreACycle) {
  metastore::MetaTable t = Create(Name("t"), {Spec("price", "number")});
  ComputedColumnHandler handler(Deps(nullptr));
  for (const char* name : {"fa", "fb"}) {
    Answer a = Call(handler, &ComputedColumnHandler::AddFormulaColumn, "POST", "/",
                    json::Write(json::Object{{"name", name}, {"expression", "price * 2"}}),
                    {{"tableId", t.id}}, &admin_);
    ASSERT_EQ(a.status, 201) << a.raw;
  }
  std::map<std::string, metastore::MetaColumn> columns = ColumnsOf(t.id);

  // Held here, the turn keeps both edits waiting until they can race.
  auto turn = structure_->Lock(Context::Background(), t.data_source_id);
  ASSERT_TRUE(turn.ok()) << turn.status().message();
  // Atomic because both threads raise it while the main thread reads it. `answers` needs no such
  // care: each thread writes its own slot, read after the joins.
  std::atomic<int> finished{0};
  Answer answers[2];
  // Each edit alone is valid, since the other formula still reads `price * 2`; stored together
  // they would give fa -> fb -> fa.
  const std::pair<std::string, std::string> edits[2] = {{"fa", "fb + 1"}, {"fb", "fa + 1"}};
  std::vector<std::thread> admins;
  for (int i = 0; i < 2; ++i) {
    admins.emplace_back([&, i] {
      answers[i] = Call(handler, &ComputedColumnHandler::UpdateFormulaColumn, "PUT", "/",
                        json::Write(json::Object{{"expression", edits[i].second}}),
                        {{"tableId", t.id}, {"columnId", columns[edits[i].first].id}}, &admin_);
      ++finished;
    });
  }
  // Time for an edit that ignores the lock to finish; the count is raised after the call returns,
  // so zero means neither has its answer yet.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_EQ(finished.load(), 0) << "an edit did not wait for the structure turn";
  // Assigning an error destroys the held lock and so lets the edits go. It has to come before the
  // joins, which would otherwise wait for threads that wait for this lock.
  turn = Status::Error("released");
  for (std::thread& a : admins) a.join();

  int stored = 0;
  // Which edit gets the lock first is left open, so the loop counts successes instead of naming a
  // winner.
  for (const Answer& a : answers) {
    if (a.status == 204) {
      ++stored;
    } else {
      EXPECT_EQ(a.status, 400) << a.raw;
      EXPECT_EQ(a.ErrorCode(), "circular_reference");
    }
  }
  EXPECT_EQ(stored, 1);
  // Looks at the stored definitions too, so a cycle would show even if the answers looked right.
  auto defs = formulas_->ListForTable(Context::Background(), t.id);
  ASSERT_TRUE(defs.ok());
  EXPECT_TRUE(compute::OrderFormulaDefs(*defs, nullptr).cyclic.empty());
}

INSTANTIATE_TEST_SUITE_P(SQLite, ComputedColumnHandlerTest, ::testing::Values(Backend::kSQLite),
                         BackendName);

}  // namespace
}  // namespace oxvane::handlers::table_testing
