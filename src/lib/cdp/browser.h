#pragma once

// A warm headless browser that turns HTML pages into PDF, PNG or JPEG files.
//
// One browser process serves every render: a render runs on a page of its own
// browser context (no cookies, cache or storage shared with another page);
// a page that rendered is navigated to about:blank and kept for a later
// render, at most max_pages of them; a page that failed is disposed of. A browser that died or
// stopped answering is replaced on the next render. Every request the page
// makes is paused and handed to the render's `intercept` decision, so the page
// reaches the network only through the caller.
//
// The browser keeps its sandbox. When this process runs as root (which the
// sandbox refuses), the browser runs as the account "nobody" (or the launch
// options' run_as) instead, and without an account to run as it is not
// started at all. A browser that cannot start sandboxed (no user namespaces
// and no setuid helper where it runs) is started once more without the
// sandbox, still unprivileged, with a warning in the log, and runs so from
// then on.
//
// Thread-safety: Render may be called from any number of threads; at most
// Options::max_pages renders run at once, the others wait under their context.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cdp/connection.h"

namespace oxvane::cdp {

enum class Output { kPdf, kPng, kJpeg };

// A request the page makes, paused before it is sent.
struct PausedRequest {
  std::string url{};
  std::string method{};
  std::vector<std::pair<std::string, std::string>> headers{};
  std::string body{};  // the request body, when the browser reported one
};

// What happens to a paused request.
struct Decision {
  enum class Kind { kFail, kFulfill, kContinue };
  Kind kind = Kind::kFail;
  // kFail: a network error reason of the protocol ("AccessDenied", "Failed", ...).
  std::string error_reason = "Failed";
  // kFulfill: the answer handed to the page.
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  static Decision Fail(std::string reason) {
    Decision d;
    d.error_reason = std::move(reason);
    return d;
  }
  static Decision Continue() {
    Decision d;
    d.kind = Kind::kContinue;
    return d;
  }
};

using Interceptor = std::function<Decision(const Context& ctx, const PausedRequest& request)>;

struct RenderRequest {
  std::string html;
  Output output = Output::kPdf;
  int jpeg_quality = 90;
  // Decides every request of the page; empty: every request fails.
  Interceptor intercept;
};

// Chromium refuses URLs longer than this; a page whose data URL would be longer
// is written into a blank page instead.
inline constexpr size_t kMaxDataURLBytes = 2 * 1024 * 1024 - 1024;

// Every byte but ASCII letters, digits and "-._~" as %XX (upper-case hex).
std::string PercentEncode(std::string_view text);

// The switches of a headless browser for rendering documents: no first-run
// screens, no background traffic, no extensions, sRGB colours. The browser
// resolves no host names itself: every request of a page is decided by the
// render's interceptor, which answers it or refuses it.
std::vector<std::string> HeadlessSwitches();

// A page kept for the next render: its browser context and session.
struct IdlePage {
  std::string browser_context;
  std::string session;
};

class Browser {
 public:
  struct Options {
    LaunchOptions launch;
    int max_pages = 4;
    // The longest a cleanup command may take before the browser counts as stuck.
    std::chrono::milliseconds cleanup_timeout{std::chrono::seconds(5)};
    // Paused requests decided at the same time per render.
    int max_parallel_requests = 8;
  };

  explicit Browser(Options options);
  ~Browser();
  Browser(const Browser&) = delete;
  Browser& operator=(const Browser&) = delete;

  // The file's bytes. Errors: the launch failure, kErrBrowserClosed, the
  // context's error, "navigate: <browser's error text>", the protocol errors.
  Result<std::string> Render(const Context& ctx, const RenderRequest& request);

  // The pid of the running browser, or -1 (for tests and diagnostics).
  pid_t pid() const;
  // Whether browsers are started with their sandbox (false after a start
  // without it, see above).
  bool sandboxed() const;

 private:
  Result<std::shared_ptr<Connection>> Live();
  void Drop(const std::shared_ptr<Connection>& conn);

  // Settled by the constructor; afterwards only `launch` changes (under
  // launch_mu_), the rest is read without a lock.
  Options options_;
  std::mutex mu_;
  std::condition_variable cv_;        // waited on with mu_
  int pages_ = 0;                     // guarded by mu_
  std::shared_ptr<Connection> conn_;  // guarded by launch_mu_
  // Blank pages of conn_ (idle_conn_), each in its own browser context; both
  // guarded by launch_mu_.
  std::vector<IdlePage> idle_;
  std::shared_ptr<Connection> idle_conn_;
  mutable std::mutex launch_mu_;  // also guards options_.launch
  // Root, and no account to run the browser as. Set by the constructor, then
  // only read: no lock.
  bool no_account_ = false;
};

}  // namespace oxvane::cdp
