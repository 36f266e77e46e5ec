/*
 * Finds a Chromium executable, and prints HTML through it in the format a caller names. The
 * constructor prepares the browser object only if an executable was given, and that pointer later
 * decides whether a render can go ahead. Each render translates the format name, routes the page's
 * requests to the guard and pairs the resulting bytes with a content type.
 */
#include "documents/renderer.h"

#include <cstdlib>
#include <mutex>

#include "lib/base/enum_names.h"
#include "lib/base/strings.h"

namespace oxvane::documents {

std::optional<Format> ParseFormat(std::string_view text) {
  // "jpeg" is the one second name of a format.
  if (text == "jpeg") return Format::kJpeg;
  return EnumNamed<Format>(kFormatNames, text);
}

Status UnsupportedFormat(std::string_view given) {
  return Status::Of(kErrUnsupportedFormat,
                    fmt::format("unsupported format {} (expected pdf, png, or jpg)", Quote(given)));
}

std::string_view ContentTypeOf(Format f) {
  switch (f) {
    case Format::kPdf:
      return "application/pdf";
    case Format::kPng:
      return "image/png";
    case Format::kJpeg:
      return "image/jpeg";
  }
  // Reached only by a value outside the enumerators; the switch has no default.
  return "application/octet-stream";
}

std::vector<std::string> DefaultCommonChromiumNames() {
  return {"chromium",
          "chromium-browser",
          "google-chrome",
          "google-chrome-stable",
          "chrome",
          "/usr/bin/chromium",
          "/usr/lib/chromium/chromium",
          "/snap/bin/chromium"};
}

std::optional<std::string> FindChromiumExecutable() {
  // A CHROME_EXECUTABLE that names nothing runnable counts as no browser, so
  // the render answers "not available" instead of failing to start one.
  if (const char* env = std::getenv("CHROME_EXECUTABLE"); env != nullptr && *env != '\0') {
    return cdp::FindExecutable(env);
  }
  for (const std::string& name : DefaultCommonChromiumNames()) {
    if (std::optional<std::string> found = cdp::FindExecutable(name)) return found;
  }
  return std::nullopt;
}

std::optional<std::string> DetectChromiumExecutable() {
  // A failed search is remembered too, so a browser installed later or a changed CHROME_EXECUTABLE
  // has no effect here until the process restarts.
  static const std::optional<std::string> found = FindChromiumExecutable();
  return found;
}

Renderer::Renderer(Options options, const SubrequestGuard& guard)
    : options_(std::move(options)), guard_(guard) {
  if (options_.executable) {
    cdp::Browser::Options b;
    b.launch.executable = *options_.executable;
    b.launch.args = cdp::HeadlessSwitches();
    b.max_pages = options_.max_pages;
    browser_ = std::make_unique<cdp::Browser>(std::move(b));
  }
}

Result<RenderedFile> Renderer::RenderToFile(const Context& ctx, std::string_view html,
                                            std::string_view format) {
  // Tested before the format, so without a browser even "gif" reports the missing browser.
  if (!browser_) return Status::Of(kErrBrowserNotFound);
  std::optional<Format> f = ParseFormat(format);
  if (!f) return UnsupportedFormat(format);
  cdp::RenderRequest req;
  req.html = std::string(html);
  req.output = *f == Format::kPdf   ? cdp::Output::kPdf
               : *f == Format::kPng ? cdp::Output::kPng
                                    : cdp::Output::kJpeg;
  req.jpeg_quality = 90;
  req.intercept = [this](const Context& c, const cdp::PausedRequest& r) {
    return guard_.Decide(c, r);
  };
  // Derived from the caller's context, so whichever limit ends first stops the render: a caller
  // with 3 seconds left does not get the full 90.
  Context run = ctx.WithTimeout(options_.deadline);
  Result<std::string> bytes = browser_->Render(run, req);
  // Uses the caller's spelling: "jpeg" gives "render jpeg", although the format's own name is
  // "jpg".
  if (!bytes.ok()) return bytes.status().Wrap(fmt::format("render {}", format));
  return RenderedFile{std::move(*bytes), std::string(ContentTypeOf(*f))};
}

}  // namespace oxvane::documents
