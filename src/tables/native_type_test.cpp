// Native types of new columns: the built-in table, a module's override and
// the check that keeps anything but a type name out of DDL.

#include "tables/native_type.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/log.h"
#include "modulehost/module.h"
#include "testing/log_capture.h"

namespace oxvane::tables {
namespace {

using ::oxvane::testing::LogCapture;

// A module that gives one prepared answer to every call and records what it was asked. `exports`
// controls whether it claims to have a "native_type" function, independently of the answer it
// holds.
class FakeTypeModule : public modulehost::Module {
 public:
  FakeTypeModule(bool exports, Result<std::string> answer)
      : exports_(exports), answer_(std::move(answer)) {}
  // Choosing a type must not need the manifest; aborting makes such a use impossible to miss.
  const modulehost::Manifest& GetManifest() const override { std::abort(); }
  bool HasFunction(std::string_view name) const override {
    return exports_ && name == "native_type";
  }
  Result<std::string> Call(std::string_view name, std::string_view input) override {
    // Name and input are joined by a space into one string, so a single comparison checks both the
    // function called and the JSON passed to it.
    calls.push_back(std::string(name) + " " + std::string(input));
    return answer_;
  }
  Result<std::string> CallWithQueryProvider(const Context&, std::string_view, std::string_view,
                                            modulehost::QueryProvider&) override {
    std::abort();
  }
  std::vector<std::string> calls;

 private:
  bool exports_;
  Result<std::string> answer_;
};

// Knows a single module under a single UI type. It does not own the module, so the tests declare
// the module first and let it outlive the registry.
class OneModuleRegistry : public modulehost::Registry {
 public:
  OneModuleRegistry(std::string ui_type, modulehost::Module* m) : ui_type_(ui_type), m_(m) {}
  modulehost::Module* Lookup(std::string_view ui_type) const override {
    // Null for any other type is what sends NativeTypeFor to the built-in table.
    return ui_type == ui_type_ ? m_ : nullptr;
  }
  std::vector<modulehost::Module*> Modules() const override { return {m_}; }

 private:
  std::string ui_type_;
  modulehost::Module* m_;
};

// Every case asks for JSON on sqlite, where the built-in type is TEXT. "JSONB" can therefore only
// have come from the module, and "TEXT" only from the fallback.
TEST(NativeTypeForTest, ModuleAnswersAndFallbacks) {
  struct Case {
    const char* name;
    bool exports;
    Result<std::string> answer;
    std::string want;
    std::string log_end;  // "" when no line is logged
  };
  Case cases[] = {
      {"override", true, std::string(R"({"native_type":"JSONB"})"), "JSONB", ""},
      {"no export", false, std::string(R"({"native_type":"JSONB"})"), "TEXT", ""},
      {"empty answer", true, std::string(R"({"native_type":""})"), "TEXT", ""},
      {"missing key", true, std::string(R"({})"), "TEXT", ""},
      {"call fails", true, Status::Error("trap"), "TEXT", "trap (falling back)"},
      {"not json", true, std::string("nope"), "TEXT", "(falling back)"},
      {"not a name", true, std::string(R"({"native_type":"TEXT); DROP TABLE t; --"})"), "TEXT",
       "(falling back)"},
  };
  for (Case& c : cases) {
    // Built anew for each case, so the recorded calls belong to that case alone.
    FakeTypeModule module(c.exports, c.answer);
    OneModuleRegistry registry("json", &module);
    // Has to exist before the call below to catch the line it logs.
    LogCapture logs;
    Result<std::string> got = NativeTypeFor(&registry, "sqlite", schema::UIType::kJSON);
    ASSERT_TRUE(got.ok()) << c.name;
    EXPECT_EQ(*got, c.want) << c.name;
    if (c.log_end.empty()) {
      // `front()` is evaluated only when the expectation fails, and then there is at least one
      // line.
      EXPECT_TRUE(logs.Lines().empty()) << c.name << ": " << logs.Lines().front();
    } else {
      ASSERT_EQ(logs.Lines().size(), 1u) << c.name;
      // Only the start and end of the line are pinned; the reason in between may be worded freely.
      EXPECT_TRUE(logs.Lines()[0].starts_with("native_type(json): ")) << logs.Lines()[0];
      EXPECT_TRUE(logs.Lines()[0].ends_with(c.log_end)) << logs.Lines()[0];
    }
    // A module with the export is asked exactly once, even when its answer is unusable: there is
    // no second try.
    if (c.exports) {
      ASSERT_EQ(module.calls.size(), 1u) << c.name;
      EXPECT_EQ(module.calls[0], R"(native_type {"dialect":"sqlite"})");
    }
  }
}

// A plug-in's own UI type reaches its module by the text it registered under,
// through the resolver the DDL builders use too; a built-in type the module
// does not claim keeps the built-in table.
TEST(NativeTypeForTest, APluginsUITypeAsksItsModule) {
  FakeTypeModule module(true, std::string(R"({"native_type":"SMALLINT"})"));
  OneModuleRegistry registry("rating", &module);
  const schema::ColumnUIType rating = schema::ColumnUIType::FromText("rating");
  EXPECT_EQ(*NativeTypeFor(&registry, "postgres", rating), "SMALLINT");
  // The registry has no module for "json", so this answer comes from the built-in table and leaves
  // no entry in `calls`.
  EXPECT_EQ(*NativeTypeFor(&registry, "postgres", schema::UIType::kJSON), "JSONB");
  // Runs the resolver inside a real builder, to show that the module's type reaches the finished
  // statement and not just the direct call.
  Result<std::string> ddl = schema::BuildCreateTable(
      "sqlite", &query::DoubleQuoteIdent, "main", "t", NativeTypeResolver(&registry),
      {{.name = "stars", .ui_type = rating, .nullable = true}});
  ASSERT_TRUE(ddl.ok()) << ddl.status().message();
  EXPECT_EQ(*ddl, R"(CREATE TABLE "main"."t" ("id" TEXT PRIMARY KEY, "stars" SMALLINT))");
  // Two entries for three lookups: one for each question about "rating", in order and each with
  // its own dialect.
  EXPECT_EQ(module.calls, (std::vector<std::string>{R"(native_type {"dialect":"postgres"})",
                                                    R"(native_type {"dialect":"sqlite"})"}));
}

TEST(NativeTypeForTest, BuiltInTableWithoutRegistry) {
  EXPECT_EQ(*NativeTypeFor(nullptr, "postgres", schema::UIType::kJSON), "JSONB");
  EXPECT_EQ(*NativeTypeFor(nullptr, "mysql", schema::UIType::kUUID), "CHAR(36)");
  // With neither a module nor a built-in entry there is nothing left to fall back to, so the type
  // is an error, not a default such as TEXT.
  Result<std::string> bad =
      NativeTypeFor(nullptr, "sqlite", schema::ColumnUIType::FromText("rating"));
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.status().message(), "unknown ui_type \"rating\"");
  // The resolver is the same function.
  EXPECT_EQ(*NativeTypeResolver(nullptr)("sqlite", schema::UIType::kBoolean), "INTEGER");
}

}  // namespace
}  // namespace oxvane::tables
