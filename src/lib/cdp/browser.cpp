/*
 * Turns HTML into PDF, PNG or JPEG bytes by driving one shared browser process over its debugging
 * connection. Render takes one of max_pages places, gets the connection from Live and gives a
 * PageRun either a kept blank page or none, in which case the run creates its own browser context
 * and session. The run loads the HTML, answers the page's paused requests as events arrive, then
 * asks for the file and decodes it. Afterwards the page is kept or disposed of, and a stuck or
 * dead connection is dropped. mu_ guards only the count of places; launch_mu_ guards the
 * connection, idle pages and launch options.
 */
#include "lib/cdp/browser.h"

#include <unistd.h>

#include <algorithm>
#include <future>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>

#include "lib/base/log.h"
#include "lib/crypto/base64.h"

namespace oxvane::cdp {
namespace {

constexpr std::string_view kNoSandbox = "--no-sandbox";

// A missing key and a value of another type both give an empty string, so a caller that depends on
// the field has to test for empty, as Load does with the frame id.
std::string StringField(const boost::json::object& o, std::string_view key) {
  const boost::json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->as_string()) : std::string();
}

// Resolves once every image has loaded or failed and the fonts are ready: the
// load event of a document written with setDocumentContent has already passed.
constexpr std::string_view kWaitForResources = R"JS(
new Promise((resolve) => {
  const pending = Array.from(document.images).filter((i) => !i.complete);
  let left = pending.length;
  const done = () => { if (--left <= 0) resolve(); };
  if (left === 0) resolve();
  for (const i of pending) {
    i.addEventListener('load', done);
    i.addEventListener('error', done);
  }
}).then(() => document.fonts ? document.fonts.ready : null).then(() => true)
)JS";

// One render on one page of a fresh browser context.
class PageRun {
 public:
  // Options and request are held by reference and must outlive the run; the context is copied.
  PageRun(std::shared_ptr<Connection> conn, const Browser::Options& options,
          const RenderRequest& request, const Context& ctx, std::optional<IdlePage> reuse)
      : conn_(std::move(conn)), options_(options), request_(request), ctx_(ctx) {
    if (reuse) {
      browser_context_ = std::move(reuse->browser_context);
      session_ = std::move(reuse->session);
    }
  }

  // Decisions still running hold a reference to the request's interceptor, so they are waited for
  // first. A kept page stays subscribed because the next run uses its session without subscribing
  // again.
  ~PageRun() {
    for (auto& t : tasks_) t.wait();
    if (!session_.empty() && !kept_) conn_->Unsubscribe(session_);
  }

  Result<std::string> Run() {
    // A session set by the constructor means a kept page whose protocol domains are already
    // enabled, so only events left over from the previous render have to go.
    if (!session_.empty()) {
      conn_->ClearEvents(session_);
      return Work();
    }
    auto on_event = [this](Event& ev) { OnEvent(ev); };
    OX_ASSIGN_OR_RETURN(boost::json::object bc,
                        conn_->Call(ctx_, "Target.createBrowserContext",
                                    boost::json::object{{"disposeOnDetach", true}}));
    // Stored as soon as it is known, so that Dispose can remove the context even when one of the
    // later steps fails.
    browser_context_ = StringField(bc, "browserContextId");
    OX_ASSIGN_OR_RETURN(
        boost::json::object target,
        conn_->Call(ctx_, "Target.createTarget",
                    {{"url", "about:blank"}, {"browserContextId", browser_context_}}));
    std::string target_id = StringField(target, "targetId");
    // With "flatten", the page's messages share this connection and are told apart by session id,
    // which is why the calls below pass session_.
    OX_ASSIGN_OR_RETURN(
        boost::json::object attached,
        conn_->Call(ctx_, "Target.attachToTarget", {{"targetId", target_id}, {"flatten", true}}));
    session_ = StringField(attached, "sessionId");
    conn_->Subscribe(session_);

    boost::json::array patterns;
    patterns.push_back(boost::json::object{{"urlPattern", "*"}});
    // Paused requests must be switched on before Work loads anything; otherwise the page's first
    // requests would go out without a decision.
    OX_RETURN_IF_ERROR(
        conn_->Call(ctx_, "Fetch.enable", {{"patterns", std::move(patterns)}}, session_, on_event)
            .status());
    // The crash event comes from the Inspector domain and the load event from Page. Load's wait
    // relies on both to set its flags.
    OX_RETURN_IF_ERROR(conn_->Call(ctx_, "Inspector.enable", {}, session_, on_event).status());
    OX_RETURN_IF_ERROR(conn_->Call(ctx_, "Page.enable", {}, session_, on_event).status());
    return Work();
  }

  // Returns the page to a blank state for the next render; nullopt when it
  // cannot be reused (it is disposed of then).
  std::optional<IdlePage> Recycle() {
    // Decisions of the finished render are completed before the page moves on to about:blank.
    for (auto& t : tasks_) t.wait();
    tasks_.clear();
    // The render's own context may be almost used up, so cleanup runs under a separate one,
    // limited by cleanup_timeout.
    Context c = Context::Background().WithTimeout(options_.cleanup_timeout);
    auto on_event = [this](Event& ev) { OnEvent(ev); };
    // Still true from the finished render; without the reset the wait below would end before
    // about:blank had loaded.
    loaded_ = false;
    Result<boost::json::object> nav =
        conn_->Call(c, "Page.navigate", {{"url", "about:blank"}}, session_, on_event);
    // The wait also ends well when the page crashes, so crashed_ is tested once more after it.
    if (!nav.ok() || crashed_ ||
        !conn_->WaitUntil(c, session_, on_event, [this] { return loaded_ || crashed_; }).ok() ||
        crashed_) {
      return std::nullopt;
    }
    kept_ = true;
    return IdlePage{browser_context_, session_};
  }

 private:
  Result<std::string> Work() {
    auto on_event = [this](Event& ev) { OnEvent(ev); };
    OX_RETURN_IF_ERROR(Load(on_event));
    // Load can return success after a crash, because its wait stops on either flag.
    if (crashed_) return Errorf("the page crashed");

    boost::json::object out;
    if (request_.output == Output::kPdf) {
      OX_ASSIGN_OR_RETURN(out, conn_->Call(ctx_, "Page.printToPDF", {{"printBackground", true}},
                                           session_, on_event));
    } else {
      boost::json::object params{{"format", request_.output == Output::kPng ? "png" : "jpeg"},
                                 {"fromSurface", true},
                                 {"captureBeyondViewport", true}};
      // Quality is a JPEG setting in the protocol, so it is left out for PNG.
      if (request_.output == Output::kJpeg) params["quality"] = request_.jpeg_quality;
      OX_ASSIGN_OR_RETURN(
          out, conn_->Call(ctx_, "Page.captureScreenshot", std::move(params), session_, on_event));
    }
    // The file arrives as base64 inside the JSON reply. A reply without "data" reads as an empty
    // string and fails in decoding or at the check below.
    OX_ASSIGN_OR_RETURN(std::string bytes, crypto::Base64Decode(StringField(out, "data")));
    if (bytes.empty()) return Errorf("the browser returned an empty file");
    return bytes;
  }

 public:
  // Disposes of the browser context (and with it the page); false when the
  // browser did not answer in time, so it counts as stuck.
  bool Dispose() {
    for (auto& t : tasks_) t.wait();
    tasks_.clear();
    // No context was ever created, so there is nothing to remove and the browser does not count as
    // stuck.
    if (browser_context_.empty()) return true;
    Context c = Context::Background().WithTimeout(options_.cleanup_timeout);
    Result<boost::json::object> r =
        conn_->Call(c, "Target.disposeBrowserContext", {{"browserContextId", browser_context_}});
    // An error other than the deadline still counts as an answer here; Render tests separately
    // whether the connection is alive.
    return r.ok() || !r.status().Is(kErrDeadlineExceeded);
  }

 private:
  Status Load(const std::function<void(Event&)>& on_event) {
    // The limit applies to the encoded URL, not the HTML. It is 2,096,128 bytes, of which the
    // prefix takes 29, so a page whose bytes all need escaping fits only up to 698,699 bytes.
    std::string url = "data:text/html;charset=utf-8," + PercentEncode(request_.html);
    if (url.size() <= kMaxDataURLBytes) {
      // Cleared before the call, not after it: the load event may already be handled while the
      // call waits for its reply.
      loaded_ = false;
      OX_ASSIGN_OR_RETURN(boost::json::object nav,
                          conn_->Call(ctx_, "Page.navigate", {{"url", url}}, session_, on_event));
      // The protocol reports a failed navigation inside a successful reply, so the call's status
      // alone is not enough.
      if (std::string err = StringField(nav, "errorText"); !err.empty()) {
        return Errorf("navigate: {}", err);
      }
      return conn_->WaitUntil(ctx_, session_, on_event, [this] { return loaded_ || crashed_; });
    }
    // setDocumentContent needs a frame id, and the root of the frame tree is the page's main
    // frame.
    OX_ASSIGN_OR_RETURN(boost::json::object tree,
                        conn_->Call(ctx_, "Page.getFrameTree", {}, session_, on_event));
    std::string frame_id;
    if (const auto* ft = tree.if_contains("frameTree"); ft && ft->is_object()) {
      if (const auto* f = ft->as_object().if_contains("frame"); f && f->is_object()) {
        frame_id = StringField(f->as_object(), "id");
      }
    }
    if (frame_id.empty()) return Errorf("the page has no frame");
    OX_RETURN_IF_ERROR(conn_
                           ->Call(ctx_, "Page.setDocumentContent",
                                  {{"frameId", frame_id}, {"html", request_.html}}, session_,
                                  on_event)
                           .status());
    // awaitPromise holds the reply back until the script's promise settles. Passing on_event keeps
    // paused requests answered meanwhile, which the awaited images depend on.
    return conn_
        ->Call(ctx_, "Runtime.evaluate",
               {{"expression", kWaitForResources}, {"awaitPromise", true}, {"returnByValue", true}},
               session_, on_event)
        .status();
  }

  // Called through the on_event given to Call and WaitUntil. The fields it changes have no lock,
  // and the decisions it starts on other threads do not touch them.
  void OnEvent(Event& ev) {
    if (ev.method == "Page.loadEventFired") {
      loaded_ = true;
    } else if (ev.method == "Inspector.targetCrashed") {
      crashed_ = true;
    } else if (ev.method == "Fetch.requestPaused") {
      OnPaused(ev.params);
    }
  }

  // The page's request stays paused until Reply posts an answer, so each path through here ends in
  // one. An event without a request object is still decided, with empty fields.
  void OnPaused(const boost::json::object& params) {
    std::string id = StringField(params, "requestId");
    PausedRequest pr;
    if (const auto* r = params.if_contains("request"); r && r->is_object()) {
      const boost::json::object& req = r->as_object();
      pr.url = StringField(req, "url");
      pr.method = StringField(req, "method");
      pr.body = StringField(req, "postData");
      if (const auto* h = req.if_contains("headers"); h && h->is_object()) {
        for (const auto& [k, v] : h->as_object()) {
          if (v.is_string()) pr.headers.emplace_back(std::string(k), std::string(v.as_string()));
        }
      }
    }
    // Finished decisions free their place.
    std::erase_if(tasks_, [](std::future<void>& f) {
      // A zero wait only polls, so unfinished decisions stay in the list without holding up the
      // handler.
      return f.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    });
    // The task owns copies of all it uses except the interceptor, which it holds by reference.
    // That is why tasks_ is waited for before the run ends.
    auto decide = [conn = conn_, session = session_, ctx = ctx_, &intercept = request_.intercept,
                   id = std::move(id), pr = std::move(pr)] {
      // Stays in force when there is no interceptor or the context is done, so the request is
      // refused rather than left hanging.
      Decision d = Decision::Fail("Failed");
      if (intercept && !ctx.Done()) d = intercept(ctx, pr);
      Reply(*conn, session, id, d);
    };
    // With the default limit of 8, a request that arrives while eight are undecided is decided
    // right here, and the handler does not return until it is answered.
    if (static_cast<int>(tasks_.size()) >= options_.max_parallel_requests) {
      decide();
    } else {
      tasks_.push_back(std::async(std::launch::async, std::move(decide)));
    }
  }

  static void Reply(Connection& conn, const std::string& session, const std::string& id,
                    const Decision& d) {
    switch (d.kind) {
      case Decision::Kind::kContinue:
        (void)conn.Post("Fetch.continueRequest", {{"requestId", id}}, session);
        return;
      case Decision::Kind::kFail:
        (void)conn.Post("Fetch.failRequest", {{"requestId", id}, {"errorReason", d.error_reason}},
                        session);
        return;
      case Decision::Kind::kFulfill: {
        // The protocol takes headers as a list of name and value objects, so a repeated name is
        // kept, and the body as base64.
        boost::json::array headers;
        for (const auto& [k, v] : d.headers) {
          headers.push_back(boost::json::object{{"name", k}, {"value", v}});
        }
        (void)conn.Post("Fetch.fulfillRequest",
                        {{"requestId", id},
                         {"responseCode", d.status},
                         {"responseHeaders", std::move(headers)},
                         {"body", crypto::Base64Encode(d.body)}},
                        session);
        return;
      }
    }
  }

  std::shared_ptr<Connection> conn_;
  const Browser::Options& options_;
  const RenderRequest& request_;
  Context ctx_;
  // Empty until the context exists; Dispose relies on that.
  std::string browser_context_;
  std::string session_;
  bool loaded_ = false;
  bool crashed_ = false;
  bool kept_ = false;
  std::vector<std::future<void>> tasks_;
};

}  // namespace

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // Unsigned matters: with a signed char, bytes from 0x80 up would give a negative index into
  // kHex.
  for (unsigned char c : text) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_' || c == '~';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      // High half first: 0xC3 gives 12 and 3, so "%C3".
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

std::vector<std::string> HeadlessSwitches() {
  // The last switch maps host names to "not found", so a page gets outside content through a
  // fulfilled decision, not by the browser looking up a name.
  std::vector<std::string> s = {
      "--no-first-run",
      "--no-default-browser-check",
      "--headless=new",
      "--hide-scrollbars",
      "--mute-audio",
      "--disable-background-networking",
      "--enable-features=NetworkService,NetworkServiceInProcess",
      "--disable-background-timer-throttling",
      "--disable-backgrounding-occluded-windows",
      "--disable-breakpad",
      "--disable-client-side-phishing-detection",
      "--disable-default-apps",
      "--disable-dev-shm-usage",
      "--disable-extensions",
      "--disable-features=site-per-process,Translate,BlinkGenPropertyTrees",
      "--disable-hang-monitor",
      "--disable-ipc-flooding-protection",
      "--disable-popup-blocking",
      "--disable-prompt-on-repost",
      "--disable-renderer-backgrounding",
      "--disable-sync",
      "--force-color-profile=srgb",
      "--metrics-recording-only",
      "--safebrowsing-disable-auto-update",
      "--enable-automation",
      "--password-store=basic",
      "--use-mock-keychain",
      "--disable-gpu",
      "--disable-quic",
      "--disable-component-update",
      "--host-resolver-rules=MAP * ~NOTFOUND",
  };
  return s;
}

Browser::Browser(Options options) : options_(std::move(options)) {
  // With zero places the wait in Render could never end except through its context.
  if (options_.max_pages < 1) options_.max_pages = 1;
  if (options_.max_parallel_requests < 1) options_.max_parallel_requests = 1;
  // The sandbox refuses to run as root, and templates run script: as root the
  // browser runs as an account of its own instead.
  if (!options_.launch.run_as && ::geteuid() == 0) {
    options_.launch.run_as = UnprivilegedAccount();
    // Only noted here, since a constructor returns no status; Live reports it on each render.
    no_account_ = !options_.launch.run_as;
  }
}

bool Browser::sandboxed() const {
  std::lock_guard lock(launch_mu_);
  return std::find(options_.launch.args.begin(), options_.launch.args.end(), kNoSandbox) ==
         options_.launch.args.end();
}

Browser::~Browser() {
  // Both pointers may share one connection, so both are reset. No render may still be running,
  // since a PageRun refers to options_.
  std::lock_guard lock(launch_mu_);
  idle_.clear();
  idle_conn_.reset();
  conn_.reset();
}

pid_t Browser::pid() const {
  std::lock_guard lock(launch_mu_);
  return conn_ && conn_->alive() ? conn_->pid() : -1;
}

Result<std::shared_ptr<Connection>> Browser::Live() {
  // Held through the whole launch, so that renders arriving together wait for one browser instead
  // of each starting their own.
  std::lock_guard lock(launch_mu_);
  if (conn_ && conn_->alive()) return conn_;
  conn_.reset();
  // These pages lived in the browser that is gone; their ids mean nothing to a new one.
  idle_.clear();
  idle_conn_.reset();
  if (no_account_) {
    return Errorf(
        "launch browser: this process runs as root, and there is no account "
        "\"nobody\" to run the browser as");
  }
  Result<std::unique_ptr<Connection>> c = Connection::Launch(options_.launch);
  auto& args = options_.launch.args;
  if (!c.ok() && c.status().Is(kErrBrowserClosed) &&
      std::find(args.begin(), args.end(), kNoSandbox) == args.end()) {
    // A browser that ended at once may have found no sandbox to use (no user
    // namespaces, no setuid helper): it still runs, unsandboxed, when it
    // starts that way, and then does so for the rest of the process.
    LaunchOptions unsandboxed = options_.launch;
    unsandboxed.args.emplace_back(kNoSandbox);
    Result<std::unique_ptr<Connection>> again = Connection::Launch(unsandboxed);
    if (again.ok()) {
      log::Printf(
          "WARNING: document renderer: the browser's sandbox cannot be used here ({}), so it "
          "runs without it{}",
          c.status().message(),
          options_.launch.run_as ? fmt::format(" as uid {}", options_.launch.run_as->uid) : "");
      // args refers to options_, so the change lasts: later launches use the switch and
      // sandboxed() turns false.
      args = std::move(unsandboxed.args);
      c = std::move(again);
    }
  }
  // If the second start failed too, this is still the error of the first.
  if (!c.ok()) return c.status();
  conn_ = std::move(*c);
  return conn_;
}

void Browser::Drop(const std::shared_ptr<Connection>& conn) {
  std::lock_guard lock(launch_mu_);
  // Compared first because another render may already have put a new browser in place, which must
  // stay.
  if (conn_ == conn) conn_.reset();
  if (idle_conn_ == conn) {
    idle_.clear();
    idle_conn_.reset();
  }
}

Result<std::string> Browser::Render(const Context& ctx, const RenderRequest& request) {
  {
    std::unique_lock lock(mu_);
    while (pages_ >= options_.max_pages) {
      if (Status st = ctx.Err(); !st.ok()) return st;
      // Ending a context does not signal cv_, so the wait wakes at least every 50 ms to check it.
      cv_.wait_for(lock, std::chrono::milliseconds(50));
    }
    ++pages_;
  }
  // Gives the place back on every return. Declared before the PageRun, it is destroyed after it,
  // so the place is held until the run's decisions have finished.
  struct Release {
    Browser* b;
    ~Release() {
      {
        std::lock_guard lock(b->mu_);
        --b->pages_;
      }
      b->cv_.notify_one();
    }
  } release{this};

  OX_ASSIGN_OR_RETURN(std::shared_ptr<Connection> conn, Live());
  std::optional<IdlePage> reuse;
  {
    std::lock_guard lock(launch_mu_);
    // Live has released the lock since, so the idle pages are checked to belong to this same
    // connection.
    if (!idle_.empty() && idle_conn_ == conn) {
      reuse = std::move(idle_.back());
      idle_.pop_back();
    }
  }
  PageRun run(conn, options_, request, ctx, std::move(reuse));
  Result<std::string> out = run.Run();
  if (out.ok()) {
    // A page that rendered is kept, blank, in its own browser context: the
    // next render skips starting a renderer.
    if (std::optional<IdlePage> page = run.Recycle()) {
      std::lock_guard lock(launch_mu_);
      // Another render may have dropped this browser during Recycle; the page is then disposed of
      // below instead of kept.
      if (conn_ == conn) {
        if (idle_conn_ != conn) idle_.clear();
        idle_conn_ = conn;
        idle_.push_back(std::move(*page));
        return out;
      }
    }
  }
  // A page cut off at its deadline may keep its renderer busy (a script that
  // never returns), and renderers are shared between pages: the next render
  // gets a fresh browser.
  bool cut_off = !out.ok() && ctx.Done();
  // Dispose stands first so that it runs whatever the other two conditions say.
  if (!run.Dispose() || !conn->alive() || cut_off) Drop(conn);
  return out;
}

}  // namespace oxvane::cdp
