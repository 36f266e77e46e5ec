// The handbook this build carries, over its real sources: the tree the pages
// form, that every page renders through our Markdown path, and that every API
// route a page names is one the server serves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <regex>
#include <set>

#include "handbook/source.h"
#include "lib/base/strings.h"
#include "lib/markdown/markdown.h"
#include "provisioning/handbook.h"
#include "server/build_router.h"
#include "testing/meta_db.h"
#include "testing/server_config.h"
#include "testing/sqlite_file.h"

namespace oxvane::server {
namespace {

constexpr size_t kPagesPerLanguage = 88;
constexpr size_t kChapters = 11;

std::string SourceDir() {
  const char* root = std::getenv("OXVANE_SOURCE_DIR");
  return std::string(root != nullptr ? root : ".") + "/handbook";
}

// "id|parent|position" of every page of `table`, by id.
std::vector<std::string> TreeRows(const std::string& path, const std::string& table) {
  return oxvane::testing::QuerySQLiteFile(
      path, "SELECT id, ifnull(parent_id, ''), sort_order FROM \"" + table + "\" ORDER BY id");
}

// Whether the page's route `method path` is one of `routes` ("METHOD
// /pattern"): segment by segment, a parameter of the table ("{name}") takes
// any segment and a parameter of the page any parameter, whatever the names;
// a trailing "*" takes the rest.
bool Served(const std::vector<std::string>& routes, std::string_view method,
            std::string_view path) {
  const std::vector<std::string> want = Split(path, '/');
  auto is_param = [](const std::string& s) {
    return s.size() >= 2 && s.front() == '{' && s.back() == '}';
  };
  for (const std::string& route : routes) {
    size_t space = route.find(' ');
    if (route.substr(0, space) != method) continue;
    const std::vector<std::string> have = Split(route.substr(space + 1), '/');
    bool ok = true;
    size_t i = 0;
    for (; i < have.size() && ok; ++i) {
      if (have[i] == "*") {
        ok = i < want.size();
        i = want.size();
        break;
      }
      if (i >= want.size()) {
        ok = false;
      } else if (is_param(have[i])) {
        ok = !want[i].empty();
      } else {
        ok = !is_param(want[i]) && want[i] == have[i];
      }
    }
    if (ok && i == want.size()) return true;
  }
  return false;
}

class HandbookPagesTest : public metastore::MigratedDbTest {
 protected:
  void SetUp() override {
    MigratedDbTest::SetUp();
    if (HasFatalFailure()) return;
    if (!provisioning::Handbook::Embedded().Available()) {
      GTEST_SKIP() << "this build embeds no handbook: not every language has all its pages yet";
    }
    Result<handbook::Sources> sources = handbook::ReadSources(SourceDir());
    ASSERT_TRUE(sources.ok()) << sources.status().message();
    sources_ = std::move(*sources);
  }

  handbook::Sources sources_;
};

TEST_F(HandbookPagesTest, EveryLanguageHasTheSameTreeOfChapters) {
  ASSERT_EQ(sources_.tree.size(), kPagesPerLanguage);
  std::map<int64_t, std::optional<int64_t>> parent;
  for (const auto& e : sources_.tree) parent[e.id] = e.parent_id;
  size_t chapters = 0;
  for (const auto& [id, p] : parent) {
    if (!p) ++chapters;
    int depth = 1;
    for (std::optional<int64_t> at = p; at; at = parent[*at]) ++depth;
    EXPECT_LE(depth, 3) << "page " << id;
  }
  EXPECT_EQ(chapters, kChapters);

  // The embedded file holds that tree in every table.
  const std::string path = dir_.File("manual.db");
  std::ofstream(path, std::ios::binary) << provisioning::Handbook::Embedded().file();
  std::vector<std::string> want;
  for (const auto& e : sources_.tree) {
    // sort_order is a whole REAL: SQLite writes it as "2.0".
    want.push_back(fmt::format("{}|{}|{}.0", e.id, e.parent_id ? std::to_string(*e.parent_id) : "",
                               e.position));
  }
  std::sort(want.begin(), want.end(), [](const std::string& a, const std::string& b) {
    return std::stoll(a) < std::stoll(b);
  });
  for (const handbook::Language& lang : handbook::kLanguages) {
    SCOPED_TRACE(lang.table);
    EXPECT_EQ(TreeRows(path, std::string(lang.table)), want);
  }
}

TEST_F(HandbookPagesTest, EveryPageRendersThroughTheMarkdownPath) {
  for (const handbook::LanguagePages& lang : sources_.languages) {
    for (const handbook::Page& page : lang.pages) {
      SCOPED_TRACE(fmt::format("{} page {}", lang.language.dir, page.id));
      ASSERT_LT(page.document.size(), markdown::kMaxMarkdownInput);
      // Raw HTML would be left out of what readers see.
      EXPECT_EQ(markdown::ToRawHtml(page.document).find("raw HTML omitted"), std::string::npos);
      std::string html = markdown::ToSafeHtml(page.document);
      EXPECT_TRUE(StartsWith(html, "<")) << html.substr(0, 80);
      EXPECT_GT(html.size(), page.document.size() / 2);
    }
  }
}

TEST_F(HandbookPagesTest, EveryRouteAPageNamesIsServed) {
  config::ServerConfig cfg = testing::ServerConfigIn(dir_);
  ::testing::internal::CaptureStderr();
  BuiltRouter built = metastore::Must(BuildServer(db_, cfg));
  (void)::testing::internal::GetCapturedStderr();

  // `METHOD /api/v1/path` inside backticks; a query or fragment is no part of
  // the route.
  const std::regex route_in_text("`(GET|POST|PUT|PATCH|DELETE) (/api/v1/[^`\\s?#]*)[^`]*`");
  size_t named = 0;
  for (const handbook::LanguagePages& lang : sources_.languages) {
    for (const handbook::Page& page : lang.pages) {
      for (std::sregex_iterator it(page.document.begin(), page.document.end(), route_in_text), end;
           it != end; ++it) {
        ++named;
        EXPECT_TRUE(Served(built.routes, (*it)[1].str(), (*it)[2].str()))
            << lang.language.dir << " page " << page.id << ": " << (*it)[0].str();
      }
    }
  }
  EXPECT_GT(named, 0u);
  built.cleanup();
}

TEST(HandbookRouteMatch, ParametersMatchWhateverTheirNames) {
  const std::vector<std::string> routes = {"GET /api/v1/tables/{tableId}/records/{pk}",
                                           "POST /api/v1/datasources/sqlite",
                                           "PUT /api/v1/scripts/*"};
  struct Case {
    std::string method;
    std::string path;
    bool served;
  };
  const std::vector<Case> cases = {
      {"GET", "/api/v1/tables/{id}/records/{recordId}", true},
      {"GET", "/api/v1/tables/abc/records/1", true},
      {"GET", "/api/v1/tables/{id}/records", false},
      {"GET", "/api/v1/tables/{id}/records/{pk}/more", false},
      {"POST", "/api/v1/tables/{id}/records/{pk}", false},
      {"POST", "/api/v1/datasources/sqlite", true},
      {"POST", "/api/v1/datasources/{id}", false},
      {"PUT", "/api/v1/scripts/hello/world", true},
      {"PUT", "/api/v1/scripts", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Served(routes, c.method, c.path), c.served) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace oxvane::server
