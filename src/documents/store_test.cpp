/*
 * Runs the Store against real files in a temporary directory and checks both what the calls return
 * and what lies on disk. Some tests write files by hand to reach states that Save does not
 * produce, such as broken metadata or a source without metadata. The last part of the checked-save
 * test uses several threads to show that the check and the version count are one step.
 */
#include "documents/store.h"

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace oxvane::documents {
namespace {

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

void WriteAll(const std::string& path, std::string_view text) {
  std::ofstream f(path, std::ios::binary);
  f << text;
}

// Members are built in this order, and each needs the one before it. The fixture does not create
// the directory through the store, so tests can start from a missing one.
class StoreTest : public ::testing::Test {
 protected:
  testing::TempDir tmp_;
  std::string dir_ = tmp_.File("templates");
  Store store_{dir_};
};

TEST_F(StoreTest, AMissingOrEmptyDirectoryListsNothing) {
  Result<std::vector<Template>> none = store_.List();
  ASSERT_TRUE(none.ok()) << none.status().message();
  EXPECT_TRUE(none->empty());
  std::filesystem::create_directories(dir_);
  none = store_.List();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
}

TEST_F(StoreTest, SaveCreatesBothFilesAndKeepsTheCreationTime) {
  Template t{.name = "Rechnung <A&B>", .table_id = "tbl-1", .is_public = true};
  Result<Template> saved = store_.Save(t, "<h1>{{ name }}</h1>");
  ASSERT_TRUE(saved.ok()) << saved.status().message();
  // A UUID in text form has 32 hex digits and 4 hyphens.
  EXPECT_EQ(saved->id.size(), 36u);
  EXPECT_EQ(saved->created_at, saved->updated_at);
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that stat returns along with the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  std::string meta_path = dir_ + "/" + saved->id + ".meta.json";
  ASSERT_EQ(::stat(meta_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(ReadAll(dir_ + "/" + saved->id + ".html.twig"), "<h1>{{ name }}</h1>");

  std::string meta = ReadAll(meta_path);
  // Compares only the part before the times, which differ from run to run. The name holds <, & and
  // > to show their escaping.
  EXPECT_EQ(meta.substr(0, meta.find("\"created_at\"")),
            "{\n  \"id\": \"" + saved->id +
                "\",\n  \"name\": \"Rechnung \\u003cA\\u0026B\\u003e\",\n  \"table_id\": "
                "\"tbl-1\",\n  \"is_public\": true,\n  ");
  EXPECT_TRUE(meta.ends_with("Z\",\n  \"version\": 1\n}")) << meta;
  EXPECT_EQ(saved->version, 1);

  // Puts the second clock reading later than the first, as the strict comparison of the update
  // times needs.
  std::this_thread::sleep_for(std::chrono::milliseconds(5));
  Template again = *saved;
  // Cleared on purpose: the old time can then come back only from the stored file.
  again.created_at = SystemTime{};
  again.name = "Neu";
  Result<Template> resaved = store_.Save(again, "");
  ASSERT_TRUE(resaved.ok());
  EXPECT_EQ(resaved->created_at, saved->created_at);
  EXPECT_GT(resaved->updated_at, saved->updated_at);
  EXPECT_EQ(resaved->version, 2) << "each save counts the version up";
  Result<std::optional<Template>> got = store_.Get(saved->id);
  ASSERT_TRUE(got.ok() && got->has_value());
  EXPECT_EQ((*got)->name, "Neu");
  EXPECT_EQ((*got)->created_at, saved->created_at);
  EXPECT_EQ((*got)->updated_at, resaved->updated_at) << "nanoseconds survive the file";
  EXPECT_EQ(*store_.GetContent(saved->id), "");
  // No temporary file is left behind.
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    (void)e;
    ++files;
  }
  EXPECT_EQ(files, 2);
}

TEST_F(StoreTest, ListSkipsWhatIsNotATemplateAndGetReportsBrokenMetadata) {
  // Saved as b before a, so the order expected below must come from sorting.
  ASSERT_TRUE(store_.Save(Template{.id = "b", .name = "B", .table_id = "t"}, "x").ok());
  ASSERT_TRUE(store_.Save(Template{.id = "a", .name = "A", .table_id = "t"}, "x").ok());
  // Four entries that List must leave out: metadata that does not parse, a bare suffix with no ID,
  // a source without metadata, and a directory named like a metadata file.
  WriteAll(dir_ + "/broken.meta.json", "{not json");
  WriteAll(dir_ + "/.meta.json", "{}");
  WriteAll(dir_ + "/orphan.html.twig", "x");
  std::filesystem::create_directories(dir_ + "/dir.meta.json");
  // Unknown keys are ignored, any RFC 3339 time is read, and the ID comes
  // from inside the file.
  WriteAll(dir_ + "/c.meta.json",
           R"({"id":"c-inner","name":"C","table_id":"t","is_public":false,"extra":1,
               "created_at":"2026-01-02T03:04:05+02:00","updated_at":"2026-01-02T01:04:05.5Z"})");
  Result<std::vector<Template>> all = store_.List();
  ASSERT_TRUE(all.ok());
  std::vector<std::string> ids;
  for (const auto& t : *all) ids.push_back(t.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c-inner"}));
  // 03:04:05 at an offset of +02:00 is 01:04:05 in UTC, and a zero fraction is not printed.
  EXPECT_EQ(FormatRFC3339Nano((*all)[2].created_at), "2026-01-02T01:04:05Z");
  EXPECT_EQ((*all)[2].version, 1) << "a file without a version is at its first";

  Result<std::optional<Template>> broken = store_.Get("broken");
  ASSERT_FALSE(broken.ok());
  EXPECT_TRUE(broken.status().message().starts_with("parse broken.meta.json: "))
      << broken.status().message();
  Result<std::optional<Template>> missing = store_.Get("nope");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(StoreTest, InvalidIDsNameNoTemplateAndTouchNoFile) {
  std::filesystem::create_directories(dir_);
  // Lies beside the template directory, so "../secret" would reach these files if it were ever
  // joined to the path.
  std::string outside = tmp_.File("secret");
  WriteAll(outside + ".meta.json", R"({"id":"x","name":"n","table_id":"t"})");
  WriteAll(outside + ".html.twig", "secret");
  for (std::string_view id : {"../secret", "a.b", "a/b", "a\\b", "a b", "", "%2e%2e"}) {
    SCOPED_TRACE(std::string(id));
    Result<std::optional<Template>> got = store_.Get(id);
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(got->has_value());
    Result<std::string> content = store_.GetContent(id);
    ASSERT_FALSE(content.ok());
    EXPECT_TRUE(content.status().Is(kErrNoSuchFile));
    EXPECT_TRUE(store_.Delete(id).ok());
    // An empty ID is left out because Save takes it as a new template and gives it an ID.
    if (!id.empty()) {
      EXPECT_FALSE(
          store_.Save(Template{.id = std::string(id), .name = "n", .table_id = "t"}, "x").ok());
    }
  }
  EXPECT_EQ(ReadAll(outside + ".html.twig"), "secret");
  EXPECT_TRUE(std::filesystem::exists(outside + ".meta.json"));
}

TEST_F(StoreTest, ACheckedSaveSeesTheTemplateItReplaces) {
  Result<Template> first = store_.Save(Template{.name = "n", .table_id = "t"}, "one");
  ASSERT_TRUE(first.ok());
  const Status refused = Errorf("stale");
  auto from = [&](int64_t version) {
    // Builds a check that passes only when the stored version is the given one. The version is
    // captured by value because the returned lambda outlives the call.
    return [&, version](const Template* stored) {
      return stored != nullptr && stored->version == version ? Status() : refused;
    };
  };
  // A refusal writes nothing; a missing template reaches the check as none.
  Result<Template> stale = store_.Save(*first, "two", from(7));
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.status().message(), "stale");
  EXPECT_EQ(*store_.GetContent(first->id), "one");
  EXPECT_EQ((*store_.Get(first->id))->version, 1);
  // Starts false, so it becomes true only if the check really runs and gets a null pointer.
  bool saw_none = false;
  Result<Template> gone = store_.Save(Template{.id = "gone", .name = "n", .table_id = "t"}, "x",
                                      [&](const Template* stored) {
                                        saw_none = stored == nullptr;
                                        return refused;
                                      });
  EXPECT_FALSE(gone.ok());
  EXPECT_TRUE(saw_none);
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/gone.html.twig"));

  // Writers that each save from the version they read: every save that
  // passed its check counted the version up by one, none overwrote another
  // from the same copy.
  std::atomic<int> saved{0};
  // Four writers make 25 attempts each. An attempt is refused when another writer saved between
  // its read and its save, so the number that succeed varies between runs.
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < 25; ++i) {
        Result<std::optional<Template>> read = store_.Get(first->id);
        if (!read.ok() || !read->has_value()) continue;
        Template t = **read;
        if (store_.Save(t, fmt::format("{} {}", w, i), from(t.version)).ok()) ++saved;
      }
    });
  }
  for (std::thread& t : writers) t.join();
  EXPECT_GT(saved.load(), 0);
  // The first save made version 1 and each success added one: 40 successes must end at 41. A lost
  // update would leave the version lower than that.
  EXPECT_EQ((*store_.Get(first->id))->version, 1 + saved.load());
}

TEST_F(StoreTest, DeleteRemovesBothFilesAndAnUnknownIDIsNoFailure) {
  Result<Template> t = store_.Save(Template{.name = "n", .table_id = "t"}, "x");
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(store_.Delete(t->id).ok());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + t->id + ".meta.json"));
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/" + t->id + ".html.twig"));
  // The files are already gone, so this repeat takes the missing-file path; "unknown" never had
  // any.
  EXPECT_TRUE(store_.Delete(t->id).ok());
  EXPECT_TRUE(store_.Delete("unknown").ok());
}

}  // namespace
}  // namespace oxvane::documents
