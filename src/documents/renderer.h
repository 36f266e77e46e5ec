#pragma once

// Turning a filled template (an HTML page) into a PDF, PNG or JPEG file in a
// headless Chromium. One warm browser serves every render (see lib/cdp); each
// render has 90 seconds under the caller's context, and every request its page
// makes passes the SubrequestGuard.

#include <array>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/subrequest_guard.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cdp/browser.h"

namespace oxvane::documents {

// No browser was found: the one error callers answer as "not available".
inline const ErrorKind kErrBrowserNotFound{
    "chromium/chrome executable not found -- install it (e.g. `apt install chromium` / `apk add "
    "chromium`) or set CHROME_EXECUTABLE"};
// The format is none of "pdf", "png", "jpg", "jpeg".
inline const ErrorKind kErrUnsupportedFormat{"unsupported format"};

enum class Format { kPdf, kPng, kJpeg };

inline constexpr std::array<std::string_view, 3> kFormatNames = {"pdf", "png", "jpg"};

// "pdf", "png", "jpg" and "jpeg", exactly (lower case); nullopt otherwise.
std::optional<Format> ParseFormat(std::string_view text);
// kErrUnsupportedFormat: "unsupported format <quoted format> (expected pdf, png, or jpg)".
Status UnsupportedFormat(std::string_view given);
std::string_view ContentTypeOf(Format f);

// The names tried in PATH, in order, when CHROME_EXECUTABLE is not set.
std::vector<std::string> DefaultCommonChromiumNames();
// CHROME_EXECUTABLE when set and not empty (a bare name is looked up in PATH),
// else the first candidate found; nullopt when none names an executable file.
std::optional<std::string> FindChromiumExecutable();
// FindChromiumExecutable, looked up once per process and remembered
// (concurrent first callers wait for the one lookup).
std::optional<std::string> DetectChromiumExecutable();

struct RenderedFile {
  std::string bytes;
  std::string content_type;
};

class Renderer {
 public:
  struct Options {
    // nullopt: no browser (every render fails with kErrBrowserNotFound).
    std::optional<std::string> executable{};
    std::chrono::milliseconds deadline{std::chrono::seconds(90)};
    int max_pages = 4;
  };

  // `guard` must outlive the renderer.
  Renderer(Options options, const SubrequestGuard& guard);

  // Errors: kErrBrowserNotFound (unwrapped), UnsupportedFormat (no browser
  // started), else "render <format>: <cause>" with the format as given.
  Result<RenderedFile> RenderToFile(const Context& ctx, std::string_view html,
                                    std::string_view format);

  // The warm browser, or null without an executable.
  cdp::Browser* browser() { return browser_.get(); }

 private:
  Options options_;
  const SubrequestGuard& guard_;
  std::unique_ptr<cdp::Browser> browser_;
};

}  // namespace oxvane::documents
