/*
 * Runs a real WebAssembly test module and checks what its calls back into the host do. The fixture
 * writes a module directory, loads it through the registry and keeps the module found under
 * "lookup". Requests then go in as export input, the module calls the host, and the host's answer
 * comes back as the export's output. A fake provider stands at the far end, so both the keys that
 * reach it and the JSON made from its rows can be compared. Failures are expected as answer text
 * or log lines, while the call itself still succeeds.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "testing/module_dir.h"

namespace oxvane::modulehost {
namespace {

using ::testing::Contains;

// Answers from a fixed table keyed by printed key, or a fixed error; records
// the keys it was asked for and the context it ran under.
class FakeProvider : public QueryProvider {
 public:
  Result<std::map<std::string, boost::json::value>> ReadKeyedValues(
      const Context& ctx, const std::vector<boost::json::value>& keys) override {
    // Recorded before the failure check, so a request that ends in an error is still counted.
    asked.push_back(keys);
    saw_cancelled_ctx = ctx.Done();
    if (!fail.empty()) return Status::Error(fail);
    std::map<std::string, boost::json::value> out;
    for (const auto& k : keys) {
      std::string printed = json::Write(k);
      // json::Write would keep the quotes around a string, so a string key uses its bare text: "x"
      // gives x, and the number 3 gives 3.
      if (k.is_string()) printed = std::string(k.get_string());
      // A repeated key writes the same entry again, so the keys 3, 3, "x" give two rows.
      out[printed] = boost::json::value("row " + printed);
    }
    return out;
  }
  std::vector<std::vector<boost::json::value>> asked;
  std::string fail;
  bool saw_cancelled_ctx = false;
};

class HostFunctions : public ::testing::Test {
 protected:
  void SetUp() override {
    // The capability is needed for loading at all: this module imports read_related_table, and an
    // import that is not offered fails the instantiation.
    AddModule(root_, "host",
              ManifestJson("hosty", "lookup", 0, R"(,"capabilities":["read_related_table"])"),
              "host");
    registry_ = MustLoad(root_.path());
    ASSERT_TRUE(registry_);
    module_ = registry_->Lookup("lookup");
    ASSERT_NE(module_, nullptr);
  }
  // A null `p` takes the plain Call path, which binds no provider. A failed call marks the test as
  // failed and yields "", so the comparisons after it still run.
  std::string Related(std::string_view request, QueryProvider* p, std::string_view fn = "related") {
    Result<std::string> out =
        p ? module_->CallWithQueryProvider(Context::Background(), fn, request, *p)
          : module_->Call(fn, request);
    EXPECT_TRUE(out.ok()) << out.status().message();
    return out.ok() ? *out : "";
  }

  // Declared before the registry so that it is destroyed after it; `module_` is only borrowed from
  // the registry.
  testing::TempDir root_;
  std::unique_ptr<LoadedRegistry> registry_;
  Module* module_ = nullptr;
};

TEST_F(HostFunctions, ReadRelatedTableAnswersFromTheBoundProvider) {
  FakeProvider p;
  // Keys are not made unique by the host; the answer map is keyed once per key.
  EXPECT_EQ(Related(R"({"filter_values":[3,3,"x"]})", &p),
            R"({"values":{"3":"row 3","x":"row x"}})");
  // One request makes one provider call, and the repeated 3 is passed on, which gives three keys.
  ASSERT_EQ(p.asked.size(), 1u);
  EXPECT_EQ(p.asked[0].size(), 3u);
  EXPECT_EQ(Related(R"({})", &p), R"({"values":{}})");  // missing key: no keys
  EXPECT_TRUE(p.asked[1].empty());
}

// An error answer is still a successful call: Related checks out.ok() for every row, so a host
// function that aborted the plug-in would fail here even if its text matched.
TEST_F(HostFunctions, ReadRelatedTableTurnsEveryFailureIntoAnErrorAnswer) {
  FakeProvider failing;
  failing.fail = "lookup table is gone";
  FakeProvider fine;
  struct Case {
    const char* request;
    QueryProvider* provider;
    const char* fn;
    const char* answer;
    bool prefix;  // the answer starts with `answer` (the decoder's message follows)
  } cases[] = {
      {R"({"filter_values":[1]})", nullptr, "related",
       R"({"error":"no query provider bound for this call"})", false},
      {R"({"filter_values":[1]})", &failing, "related", R"({"error":"lookup table is gone"})",
       false},
      {"not json", &fine, "related", R"({"error":"invalid request JSON: )", true},
      {R"({"filter_values":7})", &fine, "related",
       R"({"error":"invalid request JSON: \"filter_values\" must be a list"})", false},
      {"", &fine, "related_unreadable",
       R"({"error":"unreadable request: no memory block at offset 12345"})", false},
  };
  for (const Case& c : cases) {
    const std::string out = Related(c.request, c.provider, c.fn);
    // Only the start is compared for malformed JSON, because the rest is the parser's own wording.
    if (c.prefix) {
      EXPECT_THAT(out, ::testing::StartsWith(c.answer)) << c.request;
    } else {
      EXPECT_EQ(out, c.answer) << c.request;
    }
  }
  // The call itself went on: the plug-in got its answer and returned normally.
  EXPECT_TRUE(module_->HasFunction("related"));
}

// Both calls run without a provider, which logging does not need. The capture is set up before
// them so that their lines are caught, and an unreadable message still leaves a line that names
// the module and the cause.
TEST_F(HostFunctions, LogWritesTheMessageUnderTheModuleId) {
  LogCapture log;
  (void)Related("hello host", nullptr, "log_input");
  (void)Related("", nullptr, "log_unreadable");
  EXPECT_THAT(log.Lines(), Contains("modulehost[hosty]: hello host"));
  EXPECT_THAT(log.Lines(),
              Contains("modulehost[hosty]: log call with unreadable message: no memory "
                       "block at offset 12345"));
}

TEST_F(HostFunctions, TheProviderRunsUnderTheCallersContext) {
  FakeProvider p;
  Context ctx = Context::Background().WithCancel();
  Result<std::string> out = module_->CallWithQueryProvider(ctx, "related", "{}", p);
  ASSERT_TRUE(out.ok());
  EXPECT_FALSE(p.saw_cancelled_ctx);
  // After the call the provider is unbound again.
  EXPECT_EQ(Related(R"({"filter_values":[1]})", nullptr),
            R"({"error":"no query provider bound for this call"})");
}

// A page is 65,536 bytes and the row alone holds 100,000 characters, so the response cannot be
// placed in the plug-in's memory. The module then sees an empty answer, the call stays ok, and the
// cause appears only in the log.
TEST(HostFunctionsMemory, AnAnswerThatDoesNotFitIsLoggedAndGivesTheNullBlock) {
  testing::TempDir root;
  // One page of memory also bounds the convention's memory to 64 KiB.
  AddModule(root, "small",
            ManifestJson("small", "lookup", 0,
                         R"(,"capabilities":["read_related_table"],"memory_limit_pages":1)"),
            "host");
  auto registry = MustLoad(root.path());
  ASSERT_TRUE(registry);
  class Big : public QueryProvider {
   public:
    Result<std::map<std::string, boost::json::value>> ReadKeyedValues(
        const Context&, const std::vector<boost::json::value>&) override {
      return std::map<std::string, boost::json::value>{
          {"1", boost::json::value(std::string(100000, 'x'))}};
    }
  } big;
  LogCapture log;
  Result<std::string> out = registry->Lookup("lookup")->CallWithQueryProvider(
      Context::Background(), "related", R"({"filter_values":[1]})", big);
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(*out, "");
  EXPECT_THAT(log.Lines(), Contains(::testing::StartsWith(
                               "modulehost[small]: read_related_table: write response: out of "
                               "plug-in memory")));
}

}  // namespace
}  // namespace oxvane::modulehost
