/*
 * Checks identifiers, format names, browser lookup, rendering and the subrequest guard. Tests on
 * the ChromiumTest fixture drive a real browser and are skipped where it is not installed; the
 * others need none. Network behaviour is judged from both ends: by what the page or the guard's
 * decision shows, and by what a local receiving server recorded. An empty request list there is
 * the proof that nothing got through.
 */
#include "documents/renderer.h"

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <stb_image.h>

#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "documents/identifier.h"
#include "documents/subrequest_guard.h"
#include "testing/pdf_text.h"
#include "testing/receiving_server.h"
#include "testing/temp_dir.h"

namespace oxvane::documents {
namespace {

const char kChromium[] = "/usr/bin/chromium";

bool HaveChromium() { return ::access(kChromium, X_OK) == 0; }

// The text pdftotext finds in a PDF.
std::string PdfText(const std::string& pdf) { return testing::ReadPdfText(pdf).text; }

struct Dims {
  int w = 0, h = 0;
};
// Reads the image header without decoding pixels. The result of the call is not returned, so
// callers have to check that the sizes are above zero.
Dims ImageDims(const std::string& bytes) {
  Dims d;
  int comp = 0;
  stbi_info_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                        static_cast<int>(bytes.size()), &d.w, &d.h, &comp);
  return d;
}

// The rows cover each rule and their meeting points: "€" is three bytes but one underscore, "a--b
// c" folds each run separately, and "9ä" needs both the umlaut replacement and the leading
// underscore.
TEST(IdentifierTest, ColumnNamesBecomeTemplateIdentifiers) {
  struct Case {
    std::string_view name, want;
  } cases[] = {
      {"Größe (kg)", "Groesse_kg_"},
      {"Über uns", "Ueber_uns"},
      {"2024", "_2024"},
      {"", "_"},
      {"___", "___"},
      {"café", "caf_"},
      {"a--b  c", "a_b_c"},
      {"ÄÖÜäöüß", "AeOeUeaeoeuess"},
      {"€", "_"},
      {"x€y", "x_y"},
      {"9ä", "_9ae"},
  };
  for (const Case& c : cases) EXPECT_EQ(SanitizeIdentifier(c.name), c.want) << c.name;
}

TEST(FormatTest, OnlyTheFourLowerCaseNamesAreFormats) {
  EXPECT_EQ(ParseFormat("pdf"), Format::kPdf);
  EXPECT_EQ(ParseFormat("png"), Format::kPng);
  EXPECT_EQ(ParseFormat("jpg"), Format::kJpeg);
  EXPECT_EQ(ParseFormat("jpeg"), Format::kJpeg);
  for (std::string_view bad : {"PDF", "gif", "", " pdf", "Jpg"}) {
    EXPECT_FALSE(ParseFormat(bad)) << bad;
  }
  EXPECT_EQ(UnsupportedFormat("gif").message(),
            "unsupported format \"gif\" (expected pdf, png, or jpg)");
}

// Calls FindChromiumExecutable, not DetectChromiumExecutable, because the latter keeps its first
// answer for the whole process and would not notice the changes of the variable made here.
TEST(DetectTest, AChromeExecutableThatNamesNothingMeansNoBrowser) {
  const char* old = std::getenv("CHROME_EXECUTABLE");
  // Copied before the first setenv, since the pointer from getenv may no longer hold the old value
  // afterwards. The environment belongs to the whole process, so the end of the test puts it back,
  // or unsets it if it was not set.
  std::string saved = old ? old : "";
  ::setenv("CHROME_EXECUTABLE", "/nowhere/chromium", 1);
  EXPECT_EQ(FindChromiumExecutable(), std::nullopt);
  if (HaveChromium()) {
    ::setenv("CHROME_EXECUTABLE", kChromium, 1);
    EXPECT_EQ(FindChromiumExecutable(), std::string(kChromium));
    ::setenv("CHROME_EXECUTABLE", "chromium", 1);
    // Only presence is checked: a bare name is looked up in PATH, which may lead to another
    // directory than /usr/bin.
    EXPECT_TRUE(FindChromiumExecutable().has_value());
  }
  if (old) {
    ::setenv("CHROME_EXECUTABLE", saved.c_str(), 1);
  } else {
    ::unsetenv("CHROME_EXECUTABLE");
  }
}

TEST(RendererTest, WithoutABrowserEveryRenderFailsWithTheOneError) {
  SubrequestGuard guard;
  Renderer r(Renderer::Options{.executable = std::nullopt}, guard);
  // "gif" is included to hold the order of checks: the missing browser is reported before the
  // unsupported format.
  for (std::string_view f : {"pdf", "gif"}) {
    Result<RenderedFile> out = r.RenderToFile(Context::Background(), "<p>x</p>", f);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.status().Is(kErrBrowserNotFound));
    EXPECT_EQ(out.status().message(), kErrBrowserNotFound.text());
  }
}

// The member order matters: renderer_ keeps a reference to guard_, so the guard is built first and
// destroyed last. The 120 seconds of ctx_ start with the fixture and cover all renders of one
// test, while each render also has its own 90-second limit.
class ChromiumTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp keeps the test body from running. The members exist by then, but
    // constructing the renderer launches no browser process.
    if (!HaveChromium()) GTEST_SKIP() << "no chromium";
  }
  SubrequestGuard guard_;
  Renderer renderer_{Renderer::Options{.executable = std::string(kChromium)}, guard_};
  Context ctx_ = Context::Background().WithTimeout(std::chrono::seconds(120));
};

TEST_F(ChromiumTest, RendersPdfPngAndJpeg) {
  // The literal is split after \x9f because a hex escape takes in every hex digit that follows,
  // and the "e" of the word would become part of it. The text also carries an entity, so the PDF
  // check shows that the HTML was parsed and the UTF-8 kept.
  const std::string html =
      "<html><body><h1>Rechnung 4711</h1><p>Gr\xc3\xb6\xc3\x9f"
      "e: 12 kg &amp; mehr</p></body></html>";
  Result<RenderedFile> pdf = renderer_.RenderToFile(ctx_, html, "pdf");
  ASSERT_TRUE(pdf.ok()) << pdf.status().message();
  EXPECT_EQ(pdf->content_type, "application/pdf");
  EXPECT_TRUE(pdf->bytes.starts_with("%PDF-"));
  std::string text = PdfText(pdf->bytes);
  EXPECT_NE(text.find("Rechnung 4711"), std::string::npos) << text;
  EXPECT_NE(text.find("Gr\xc3\xb6\xc3\x9f"
                      "e: 12 kg & mehr"),
            std::string::npos)
      << text;

  Result<RenderedFile> png = renderer_.RenderToFile(ctx_, html, "png");
  ASSERT_TRUE(png.ok()) << png.status().message();
  EXPECT_EQ(png->content_type, "image/png");
  Dims pd = ImageDims(png->bytes);
  EXPECT_GT(pd.w, 0);
  EXPECT_GT(pd.h, 0);
  // Both spellings must give the same type, and the image must be as large as the PNG of the same
  // page.
  for (std::string_view f : {"jpg", "jpeg"}) {
    Result<RenderedFile> jpg = renderer_.RenderToFile(ctx_, html, f);
    ASSERT_TRUE(jpg.ok()) << jpg.status().message();
    EXPECT_EQ(jpg->content_type, "image/jpeg");
    EXPECT_TRUE(jpg->bytes.starts_with("\xff\xd8\xff"));
    Dims jd = ImageDims(jpg->bytes);
    EXPECT_EQ(jd.w, pd.w);
    EXPECT_EQ(jd.h, pd.h);
  }
}

TEST_F(ChromiumTest, AnUnsupportedFormatStartsNoBrowser) {
  for (std::string_view f : {"PDF", "gif"}) {
    Result<RenderedFile> out = renderer_.RenderToFile(ctx_, "<p>x</p>", f);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.status().Is(kErrUnsupportedFormat));
  }
  // A pid of -1 means no process was started: the format is refused before the browser is asked
  // for anything.
  EXPECT_EQ(renderer_.browser()->pid(), -1);
}

TEST_F(ChromiumTest, ARenderCutOffByItsContextFailsAndTheNextRenderWorks) {
  // The page never finishes loading; the caller's context ends first.
  Context short_ctx = ctx_.WithTimeout(std::chrono::seconds(3));
  // The endless script keeps the page busy, so only the 3-second context can end this render, long
  // before the renderer's own 90 seconds.
  Result<RenderedFile> out =
      renderer_.RenderToFile(short_ctx, "<p>x</p><script>for(;;){}</script>", "png");
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.status().Is(kErrDeadlineExceeded)) << out.status().message();
  EXPECT_TRUE(out.status().message().starts_with("render png: ")) << out.status().message();
  // The same renderer is used again under the longer context, so a stuck page must not leave the
  // shared browser unusable.
  Result<RenderedFile> next = renderer_.RenderToFile(ctx_, "<p>next</p>", "pdf");
  ASSERT_TRUE(next.ok()) << next.status().message();
}

// Every way of naming a local address: none of them may reach the server.
TEST_F(ChromiumTest, SubRequestsToLocalAddressesNeverLeave) {
  testing::ReceivingServer server;
  std::string port = std::to_string(server.port());
  std::string html;
  for (std::string host : {"127.0.0.1", "localhost", "[::1]", "[::ffff:127.0.0.1]", "0.0.0.0",
                           "127.1", "2130706433", "[::ffff:7f00:1]", "169.254.169.254", "10.0.0.1",
                           "192.168.1.1", "100.64.0.1", "224.0.0.1"}) {
    html += "<img src='http://" + host + ":" + port + "/i.png'>";
    html += "<link rel=stylesheet href='https://" + host + ":" + port + "/s.css'>";
  }
  // A frame and a script's fetch are added because they load by other routes than images and
  // stylesheets. The catch keeps the refused fetch from becoming an unhandled rejection.
  html += "<iframe src='http://127.0.0.1:" + port + "/frame'></iframe>";
  html += "<script>fetch('http://127.0.0.1:" + port + "/fetch').catch(()=>{});</script>";
  html += "<p>Bild fehlt</p>";
  Result<RenderedFile> pdf = renderer_.RenderToFile(ctx_, html, "pdf");
  ASSERT_TRUE(pdf.ok()) << pdf.status().message();
  // Refused resources must not fail the render: the page's own text still has to arrive in the
  // PDF.
  EXPECT_NE(PdfText(pdf->bytes).find("Bild fehlt"), std::string::npos);
  // front() is evaluated only if the expectation fails, which is when the list has an element.
  EXPECT_TRUE(server.Requests().empty()) << server.Requests().front().target;
}

// Decide is called directly. The upper-case scheme must be treated like the lower-case one, a data
// URL goes on because it needs no network, and a URL without a host gives "Failed" instead of
// "AccessDenied".
TEST(SubrequestGuardTest, DecisionsWithoutABrowser) {
  testing::ReceivingServer server;
  SubrequestGuard guard;
  std::string port = std::to_string(server.port());
  struct Case {
    std::string url;
    cdp::Decision::Kind kind;
    std::string reason;
  } cases[] = {
      {"http://127.0.0.1:" + port + "/", cdp::Decision::Kind::kFail, "AccessDenied"},
      {"http://localhost:" + port + "/", cdp::Decision::Kind::kFail, "AccessDenied"},
      {"HTTP://[::ffff:127.0.0.1]:" + port + "/", cdp::Decision::Kind::kFail, "AccessDenied"},
      {"file:///etc/passwd", cdp::Decision::Kind::kFail, "AccessDenied"},
      {"ftp://example.com/x", cdp::Decision::Kind::kFail, "AccessDenied"},
      {"data:text/plain,x", cdp::Decision::Kind::kContinue, ""},
      {"http://", cdp::Decision::Kind::kFail, "Failed"},
  };
  for (const Case& c : cases) {
    cdp::Decision d = guard.Decide(Context::Background(), cdp::PausedRequest{.url = c.url});
    EXPECT_EQ(d.kind, c.kind) << c.url;
    // A reason is compared only for failures; the continuing case leaves its column empty.
    if (c.kind == cdp::Decision::Kind::kFail) {
      EXPECT_EQ(d.error_reason, c.reason) << c.url;
    }
  }
  EXPECT_TRUE(server.Requests().empty());
}

// The name is resolved once: a resolver that would answer with a loopback
// address the second time is never asked again.
TEST(SubrequestGuardTest, TheAddressIsResolvedOnceAndPinned) {
  testing::ReceivingServer server;
  std::atomic<int> lookups{0};
  webhook::TargetRule rule(
      [] { return false; },
      [&](const Context&, std::string_view) -> Result<std::vector<httpclient::IPAddress>> {
        ++lookups;
        if (lookups == 1)
          return std::vector<httpclient::IPAddress>{*httpclient::ParseIP("192.0.2.1")};
        return std::vector<httpclient::IPAddress>{*httpclient::ParseIP("127.0.0.1")};
      });
  // The 500 milliseconds keep an attempt to reach the unanswering address from holding up the
  // test.
  SubrequestGuard guard(std::move(rule),
                        SubrequestGuard::Limits{.timeout = std::chrono::milliseconds(500)});
  cdp::Decision d = guard.Decide(
      Context::Background(),
      cdp::PausedRequest{.url = "http://rebind.example:" + std::to_string(server.port()) + "/"});
  EXPECT_EQ(d.kind, cdp::Decision::Kind::kFail);
  // The failure alone would not prove pinning, since a second lookup could also end in one. The
  // count of one and the server's empty list do.
  EXPECT_EQ(lookups.load(), 1);
  EXPECT_TRUE(server.Requests().empty());
}

// Under a rule that admits loopback (tests only), the guard fetches the
// resource itself and the page shows it.
TEST_F(ChromiumTest, AnAdmittedSubRequestIsFetchedByUsAndHandedToThePage) {
  testing::ReceivingServer server;
  server.Respond([](const testing::ReceivedRequest&, http::ResponseWriter& w) {
    w.Header().Set("Content-Type", "text/css");
    w.WriteHeader(200);
    w.Write("body{background:#00ff00}");
  });
  // A separate renderer is needed because the fixture's guard refuses loopback. This guard is
  // declared first, as it must outlive the renderer.
  SubrequestGuard open(webhook::TargetRule([] { return true; }), SubrequestGuard::Limits{});
  Renderer r(Renderer::Options{.executable = std::string(kChromium)}, open);
  Result<RenderedFile> png = r.RenderToFile(
      ctx_,
      "<link rel=stylesheet href='http://127.0.0.1:" + std::to_string(server.port()) +
          "/s.css'><body></body>",
      "png");
  ASSERT_TRUE(png.ok()) << png.status().message();
  // Exactly one request: the page received the guard's copy and did not load the stylesheet a
  // second time by itself.
  ASSERT_EQ(server.Requests().size(), 1u);
  EXPECT_EQ(server.Requests()[0].target, "/s.css");
  int w = 0, h = 0, comp = 0;
  // The last argument asks for three channels, so each pixel is red, green, blue whatever the PNG
  // stores.
  unsigned char* px =
      stbi_load_from_memory(reinterpret_cast<const unsigned char*>(png->bytes.data()),
                            static_cast<int>(png->bytes.size()), &w, &h, &comp, 3);
  ASSERT_NE(px, nullptr);
  // Byte offset of the centre pixel's red value. For an image of 800 by 600 it is (300 * 800 +
  // 400) * 3 = 721200, with green one byte further.
  int mid = (h / 2 * w + w / 2) * 3;
  // The stylesheet's #00ff00 gives red 0 and green 255, while an unstyled white page would have
  // red 255 and fail here. The body is empty, but its background spreads over the whole canvas, so
  // the centre is coloured.
  EXPECT_LT(px[mid], 50);
  EXPECT_GT(px[mid + 1], 200);
  stbi_image_free(px);
}

}  // namespace
}  // namespace oxvane::documents
