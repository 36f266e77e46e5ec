/*
 * Runs the renderer against a real Chromium, with separate tests for the percent encoder and for a
 * launch that fails. Each browser test starts its own Browser, renders a small page and judges the
 * result from outside: file signatures, pixels, the browser's pid or its entries under /proc.
 * Interceptors answer the pages' requests, so no outside host is needed.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <stb_image.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "lib/cdp/browser.h"

namespace oxvane::cdp {
namespace {

// A variable that is set but empty counts as unset.
std::string Chromium() {
  const char* env = std::getenv("CHROME_EXECUTABLE");
  if (env != nullptr && *env != '\0') return env;
  return "/usr/bin/chromium";
}

class BrowserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running, so a machine without the browser reports
    // skipped tests, not failures.
    if (::access(Chromium().c_str(), X_OK) != 0) GTEST_SKIP() << "no chromium at " << Chromium();
  }
  static Browser::Options Opts() {
    Browser::Options o;
    o.launch.executable = Chromium();
    o.launch.args = HeadlessSwitches();
    return o;
  }
};

TEST(PercentEncodeTest, KeepsOnlyUnreservedBytes) {
  EXPECT_EQ(PercentEncode("aZ09-._~"), "aZ09-._~");
  EXPECT_EQ(PercentEncode("a b#%<\n"), "a%20b%23%25%3C%0A");
  // One character of two UTF-8 bytes: each byte is escaped by itself, and both lie above 0x7F,
  // where a signed char would go wrong.
  EXPECT_EQ(PercentEncode("\xc3\xa4"), "%C3%A4");
}

TEST_F(BrowserTest, RendersEachOutputOnOneWarmBrowser) {
  Browser b(Opts());
  // One deadline shared by all the renders of this test, not 60 seconds for each.
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  RenderRequest req;
  req.html = "<html><body><h1>Hello</h1><p>Rechnung #42</p></body></html>";
  Result<std::string> pdf = b.Render(ctx, req);
  ASSERT_TRUE(pdf.ok()) << pdf.status().message();
  EXPECT_TRUE(pdf->starts_with("%PDF-"));
  // Read after a render because the browser is launched on demand; before that pid() gives -1.
  pid_t first = b.pid();
  ASSERT_GT(first, 0);

  for (Output o : {Output::kPng, Output::kJpeg}) {
    req.output = o;
    Result<std::string> img = b.Render(ctx, req);
    ASSERT_TRUE(img.ok()) << img.status().message();
    int w = 0, h = 0, comp = 0;
    // Reads only the image header for its size, without decoding the pixels.
    ASSERT_TRUE(stbi_info_from_memory(reinterpret_cast<const unsigned char*>(img->data()),
                                      static_cast<int>(img->size()), &w, &h, &comp));
    EXPECT_GT(w, 100);
    EXPECT_GT(h, 100);
    if (o == Output::kPng) {
      EXPECT_TRUE(img->starts_with("\x89PNG"));
    } else {
      EXPECT_TRUE(img->starts_with("\xff\xd8"));
    }
  }
  EXPECT_EQ(b.pid(), first) << "the browser is reused between renders";
}

TEST_F(BrowserTest, ABrowserThatDiedIsReplaced) {
  Browser b(Opts());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  RenderRequest req;
  req.html = "<p>one</p>";
  ASSERT_TRUE(b.Render(ctx, req).ok());
  pid_t first = b.pid();
  // Must hold before the kill, which negates the pid to reach the whole process group; a -1 would
  // turn into process 1.
  ASSERT_GT(first, 0);
  ::kill(-first, SIGKILL);
  // Waits up to 100 times 20 ms, 2 seconds in all, for the connection to notice that the process
  // is gone.
  for (int i = 0; i < 100 && b.pid() > 0; ++i) usleep(20000);
  Result<std::string> again = b.Render(ctx, req);
  ASSERT_TRUE(again.ok()) << again.status().message();
  EXPECT_NE(b.pid(), first);
}

TEST_F(BrowserTest, EveryRequestOfThePageGoesToTheInterceptor) {
  Browser b(Opts());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  // Atomic because the interceptor is called from several threads at once.
  std::atomic<int> seen{0};
  RenderRequest req;
  req.output = Output::kPng;
  // Three resources of different kinds, one of them at a bare IP address, which make up the count
  // of 3 expected below.
  req.html =
      "<img src='http://example.invalid/a.png'><link rel=stylesheet "
      "href='https://example.invalid/s.css'><script src='http://10.0.0.1/x.js'></script>";
  req.intercept = [&](const Context&, const PausedRequest& r) {
    EXPECT_TRUE(r.url.starts_with("http")) << r.url;
    ++seen;
    return Decision::Fail("AccessDenied");
  };
  Result<std::string> out = b.Render(ctx, req);
  // Refused resources do not fail the render: a failed image also ends the page's loading.
  ASSERT_TRUE(out.ok()) << out.status().message();
  EXPECT_EQ(seen.load(), 3);
}

TEST_F(BrowserTest, AFulfilledRequestReachesThePage) {
  Browser b(Opts());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  RenderRequest req;
  // The stylesheet paints the page; the PNG shows whether it arrived.
  req.output = Output::kPng;
  // The body is empty, so a red pixel can come only from the stylesheet.
  req.html = "<link rel=stylesheet href='https://styles.example/s.css'><body></body>";
  req.intercept = [](const Context&, const PausedRequest&) {
    Decision d;
    d.kind = Decision::Kind::kFulfill;
    d.headers = {{"Content-Type", "text/css"}};
    d.body = "body{background:#ff0000}";
    return d;
  };
  Result<std::string> out = b.Render(ctx, req);
  ASSERT_TRUE(out.ok()) << out.status().message();
  int w = 0, h = 0, comp = 0;
  unsigned char* px = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(out->data()),
                                            static_cast<int>(out->size()), &w, &h, &comp, 3);
  ASSERT_NE(px, nullptr);
  // Offset of the centre pixel at three bytes per pixel, as asked of the loader. For 800 by 600
  // that is (300 * 800 + 400) * 3 = 721200, with red there and green one byte on.
  int mid = (h / 2 * w + w / 2) * 3;
  EXPECT_GT(px[mid], 200);
  EXPECT_LT(px[mid + 1], 50);
  stbi_image_free(px);
}

TEST_F(BrowserTest, APageTooLargeForADataURLIsWrittenIntoTheDocument) {
  Browser b(Opts());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  RenderRequest req;
  // The filler alone is as long as the limit and 'x' is not escaped, so prefix and markup push the
  // URL over it. Inside an HTML comment it adds nothing to the printed page.
  std::string filler(kMaxDataURLBytes, 'x');
  req.html = "<p>big</p><!--" + filler + "--><p>end</p>";
  Result<std::string> pdf = b.Render(ctx, req);
  ASSERT_TRUE(pdf.ok()) << pdf.status().message();
  EXPECT_TRUE(pdf->starts_with("%PDF-"));
}

TEST_F(BrowserTest, AnEndedContextStopsTheRender) {
  Browser b(Opts());
  Context ctx = Context::Background().WithCancel();
  // Cancelled before the render starts. A place is free, so Render does not check the context
  // there, and Live takes none; the error has to come from the first protocol call.
  ctx.Cancel();
  RenderRequest req;
  req.html = "<p>x</p>";
  Result<std::string> out = b.Render(ctx, req);
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status().Is(kErrCanceled)) << out.status().message();
}

// The real user IDs of a process and of every process in its group (the
// browser's renderers and helpers): the "Uid:" line of each status file.
std::vector<std::string> UidLines(pid_t group) {
  std::vector<std::string> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // Entries of /proc that are not all digits are not processes, and std::stoi would throw on a
    // name without a leading number.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process that ended since the listing gives -1, which matches no real group.
    if (::getpgid(std::stoi(name)) != group) continue;
    std::ifstream status(entry.path() / "status");
    for (std::string line; std::getline(status, line);) {
      if (line.starts_with("Uid:")) out.push_back(line);
    }
  }
  return out;
}

TEST_F(BrowserTest, AsRootTheBrowserRunsAsAnAccountWithoutPrivileges) {
  if (::geteuid() != 0) GTEST_SKIP() << "the server does not run as root here";
  std::optional<Account> nobody = UnprivilegedAccount();
  ASSERT_TRUE(nobody.has_value()) << "no account \"nobody\"";
  Browser b(Opts());
  Context ctx = Context::Background().WithTimeout(std::chrono::seconds(60));
  RenderRequest req;
  req.html = "<p>as nobody</p>";
  ASSERT_TRUE(b.Render(ctx, req).ok());
  const pid_t pid = b.pid();
  ASSERT_GT(pid, 0);
  // The four numbers are the real, effective, saved and filesystem user ids; all must be the
  // account's, or a process could switch back.
  const std::string want = fmt::format("Uid:\t{0}\t{0}\t{0}\t{0}", nobody->uid);
  std::vector<std::string> uids = UidLines(pid);
  ASSERT_GE(uids.size(), 2u) << "the browser and its renderer";
  for (const std::string& line : uids) EXPECT_EQ(line, want);
  // Its environment is its own: nothing of the server's reaches it.
  ::setenv("OXVANE_TEST_SECRET", "s3cret", 1);
  // A process gets its environment when it starts, so the variable set above can only show up in a
  // browser launched after it.
  Browser fresh(Opts());
  ASSERT_TRUE(fresh.Render(ctx, req).ok());
  std::ifstream environ_file(fmt::format("/proc/{}/environ", fresh.pid()));
  // Entries in this file are separated by NUL bytes; a std::string holds them, so find looks
  // through the whole block.
  std::string env((std::istreambuf_iterator<char>(environ_file)), {});
  EXPECT_EQ(env.find("OXVANE_TEST_SECRET"), std::string::npos);
  EXPECT_NE(env.find("HOME=/tmp/oxvane-chromium-"), std::string::npos);
  ::unsetenv("OXVANE_TEST_SECRET");
  // Printed, not asserted, because it depends on whether the machine lets the sandbox start.
  std::cout << "browser sandbox in use: " << (b.sandboxed() ? "yes" : "no") << "\n";
}

// Uses no fixture, so it also runs where Chromium is not installed.
TEST(LaunchTest, AMissingExecutableFailsToLaunch) {
  Browser::Options o;
  o.launch.executable = "/nonexistent/chromium";
  o.launch.start_timeout = std::chrono::seconds(5);
  Browser b(o);
  RenderRequest req;
  req.html = "<p>x</p>";
  Result<std::string> out = b.Render(Context::Background(), req);
  ASSERT_FALSE(out.ok());
  // This error makes Live try once more without the sandbox; that start fails as well, and the
  // first error is returned.
  EXPECT_TRUE(out.status().Is(kErrBrowserClosed)) << out.status().message();
}

}  // namespace
}  // namespace oxvane::cdp
