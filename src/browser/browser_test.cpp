/*
 * Checks the opener launch with a shell script that writes its argument to a file, and with a
 * program that does not exist.
 */
#include "browser/browser.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "testing/temp_dir.h"

namespace oxvane::browser {
namespace {

TEST(BrowserTest, StartsTheOpenerWithTheAddressWithoutWaiting) {
  testing::TempDir dir;
  std::string out = dir.File("opened");
  std::string script = dir.File("opener.sh");
  // The temporary stream closes at the end of this statement, so the script is complete before it
  // is run.
  std::ofstream(script) << "#!/bin/sh\necho \"$1\" > '" << out << "'\n";
  ::chmod(script.c_str(), 0755);

  ASSERT_TRUE(OpenWith(script, "http://localhost:8080").ok());
  std::string got;
  // OpenWith does not wait, so poll for up to 200 x 10 ms = 2 s.
  for (int i = 0; i < 200 && got.empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::ifstream in(out);
    std::getline(in, got);
  }
  EXPECT_EQ(got, "http://localhost:8080");
}

TEST(BrowserTest, MissingOpenerIsAFailure) {
  Status s = OpenWith("/nonexistent/opener", "http://localhost:1");
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.message(), "exec: /nonexistent/opener: No such file or directory");
}

}  // namespace
}  // namespace oxvane::browser
