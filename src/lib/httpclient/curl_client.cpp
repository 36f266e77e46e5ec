#include <sys/socket.h>

#include <algorithm>
#include <mutex>

#include "lib/base/strings.h"
#include "lib/httpclient/client.h"
#include "lib/httpclient/libcurl.h"

namespace oxvane::httpclient {
namespace {

using Clock = std::chrono::steady_clock;

struct CurlURLDeleter {
  void operator()(CURLU* u) const { Curl().url_cleanup(u); }
};
struct CurlEasyDeleter {
  void operator()(CURL* h) const { Curl().easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { Curl().slist_free_all(l); }
};
using URLPtr = std::unique_ptr<CURLU, CurlURLDeleter>;
using EasyPtr = std::unique_ptr<CURL, CurlEasyDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

std::string URLPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* p = nullptr;
  if (Curl().url_get(u, part, &p, flags) != CURLUE_OK || p == nullptr) return {};
  std::string s(p);
  Curl().free(p);
  return s;
}

struct Target {
  std::string url;  // normalised
  std::string scheme;
  std::string host;  // without IPv6 brackets
  std::string port;
  bool literal = false;
};

Result<Target> ParseTarget(std::string_view url, const std::string* base) {
  // Every request starts here, so this is where the library is first needed.
  OX_RETURN_IF_ERROR(LoadLibCurl().status());
  URLPtr u(Curl().url());
  if (!u) return Status::Error("out of memory");
  if (base != nullptr && Curl().url_set(u.get(), CURLUPART_URL, base->c_str(), 0) != CURLUE_OK) {
    return Status::Of(kErrInvalidRequest, "invalid base URL");
  }
  std::string text(url);
  CURLUcode rc = Curl().url_set(u.get(), CURLUPART_URL, text.c_str(), CURLU_NON_SUPPORT_SCHEME);
  if (rc != CURLUE_OK) {
    return Status::Of(kErrInvalidRequest,
                      fmt::format("parse {}: {}", Quote(url), Curl().url_strerror(rc)));
  }
  Target t;
  t.scheme = ToLower(URLPart(u.get(), CURLUPART_SCHEME));
  if (t.scheme != "http" && t.scheme != "https") {
    return Status::Of(kErrInvalidRequest,
                      fmt::format("unsupported protocol scheme {}", Quote(t.scheme)));
  }
  t.host = URLPart(u.get(), CURLUPART_HOST);
  if (t.host.empty()) return Status::Of(kErrInvalidRequest, "no host in request URL");
  if (t.host.front() == '[' && t.host.back() == ']') t.host = t.host.substr(1, t.host.size() - 2);
  t.port = URLPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  t.url = URLPart(u.get(), CURLUPART_URL);
  t.literal = ParseIP(t.host).has_value();
  return t;
}

// What the callbacks of one transfer share.
struct Transfer {
  const Context* ctx = nullptr;
  const Options* options = nullptr;
  std::string host;
  const std::vector<IPAddress>* allowed = nullptr;
  Status refusal;  // the latest address the socket hook refused
  Response response;
  bool body_cut = false;  // the write callback stopped the transfer on purpose
  bool too_large = false;
};

curl_socket_t OpenSocket(void* clientp, curlsocktype purpose, curl_sockaddr* a) {
  auto* t = static_cast<Transfer*>(clientp);
  if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
  std::optional<IPAddress> addr = FromSockaddr(&a->addr);
  if (!addr) {
    t->refusal = Status::Error("refusing to dial an address of an unknown family");
    return CURL_SOCKET_BAD;
  }
  // Only addresses that passed the check for this hop are dialled; the check
  // runs again so that a rule changed meanwhile holds at once.
  if (std::find(t->allowed->begin(), t->allowed->end(), *addr) == t->allowed->end()) {
    t->refusal =
        Errorf("refusing to dial {} (not resolved from {})", addr->ToString(), Quote(t->host));
    return CURL_SOCKET_BAD;
  }
  if (t->options->check) {
    if (Status st = t->options->check(*addr, t->host); !st.ok()) {
      t->refusal = st;
      return CURL_SOCKET_BAD;
    }
  }
  return socket(a->family, a->socktype, a->protocol);
}

// What every hop of a transfer sets alike: one URL, no proxy, no redirects
// followed by curl, the pinned addresses, and sockets opened only through the
// dial check.
void SetHopOptions(CURL* c, const std::string& url, std::chrono::milliseconds dial_timeout,
                   std::chrono::milliseconds remaining, char* errbuf, curl_slist* resolve,
                   Transfer* transfer) {
  Curl().easy_setopt(c, CURLOPT_URL, url.c_str());
  Curl().easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  Curl().easy_setopt(c, CURLOPT_PROXY, "");
  Curl().easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  Curl().easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  Curl().easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(dial_timeout.count()));
  Curl().easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(remaining.count()));
  Curl().easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  if (resolve != nullptr) Curl().easy_setopt(c, CURLOPT_RESOLVE, resolve);
  Curl().easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, OpenSocket);
  Curl().easy_setopt(c, CURLOPT_OPENSOCKETDATA, transfer);
}

size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (StartsWith(line, "HTTP/")) {
    t->response.headers.clear();  // a new answer (after 1xx) starts
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(TrimSpace(line.substr(0, colon))),
                                     std::string(TrimSpace(line.substr(colon + 1))));
  }
  return size * n;
}

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  size_t len = size * n;
  if (t->options->max_body_bytes == 0) {
    t->body_cut = true;
    return 0;  // stops the transfer: the body is not wanted
  }
  if (t->response.body.size() + len > t->options->max_body_bytes) {
    t->too_large = true;
    return 0;
  }
  t->response.body.append(data, len);
  return len;
}

int OnProgress(void* clientp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(clientp)->ctx->Done() ? 1 : 0;
}

// What the callbacks of one relayed exchange share besides the dial state.
struct StreamTransfer : Transfer {
  CURL* easy = nullptr;
  const StreamRequest* req = nullptr;
  const StreamLimits* limits = nullptr;
  const StreamSink* sink = nullptr;
  Clock::time_point start;
  bool head_sent = false;
  bool stopped = false;  // the sink wanted no more
  bool header_timed_out = false;
  bool idle_timed_out = false;
  curl_off_t moved = -1;  // bytes moved both ways at the last progress call
  Clock::time_point last_move;
  Status read_error;
};

size_t OnStreamHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<StreamTransfer*>(userp);
  std::string_view line(data, size * n);
  if (line == "\r\n" || line == "\n") {
    long status = 0;
    Curl().easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 200 && !t->head_sent) {
      t->head_sent = true;
      t->response.status = static_cast<int>(status);
      if (t->sink->on_head) t->sink->on_head(t->response.status, t->response.headers);
    }
    return size * n;
  }
  return OnHeader(data, size, n, userp);
}

size_t OnStreamBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<StreamTransfer*>(userp);
  if (t->sink->on_data && !t->sink->on_data(std::string_view(data, size * n))) {
    t->stopped = true;
    return 0;
  }
  return size * n;
}

size_t OnStreamRead(char* buf, size_t size, size_t n, void* userp) {
  auto* t = static_cast<StreamTransfer*>(userp);
  Result<size_t> r = t->req->read_body(buf, size * n);
  if (!r.ok()) {
    t->read_error = r.status();
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

int OnStreamProgress(void* clientp, curl_off_t, curl_off_t down, curl_off_t, curl_off_t up) {
  auto* t = static_cast<StreamTransfer*>(clientp);
  if (t->ctx->Done()) return 1;
  const Clock::time_point now = Clock::now();
  if (down + up != t->moved) {
    t->moved = down + up;
    t->last_move = now;
  } else if (t->head_sent && now - t->last_move > t->limits->idle_timeout) {
    // Before the headers the header limit decides.
    t->idle_timed_out = true;
    return 1;
  }
  if (!t->head_sent && Clock::now() - t->start > t->limits->header_timeout) {
    t->header_timed_out = true;
    return 1;
  }
  return 0;
}

std::string HeaderValue(const Headers& h, std::string_view name) {
  for (const auto& [k, v] : h) {
    if (EqualFold(k, name)) return v;
  }
  return {};
}

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

class CurlClient final : public Client {
 public:
  explicit CurlClient(Options o) : options_(std::move(o)) {
    if (!options_.resolve) options_.resolve = SystemResolve;
  }

  Result<Response> Do(const Context& parent, const Request& req) override {
    const Context ctx = parent.WithTimeout(options_.total_timeout);
    std::string method = ToUpper(req.method.empty() ? "GET" : req.method);
    std::string body = req.body;
    Headers headers = req.headers;
    auto fail = [&](const std::string& url, const Status& cause) {
      return Status::Of(cause.Is(kErrInvalidRequest) ? kErrInvalidRequest : kErrTransport,
                        fmt::format("{} {}: {}", ToTitle(method), Quote(url), cause.message()));
    };

    Result<Target> target = ParseTarget(req.url, nullptr);
    if (!target.ok()) return fail(req.url, target.status());
    for (int hop = 0;; ++hop) {
      Result<Response> r = Hop(ctx, method, *target, headers, body);
      if (!r.ok()) return fail(target->url, r.status());
      std::string location = HeaderValue(r->headers, "Location");
      if (!IsRedirect(r->status) || location.empty()) return r;
      if (hop == options_.max_redirects) {
        return fail(target->url, Errorf("stopped after {} redirects", options_.max_redirects));
      }
      Result<Target> next = ParseTarget(location, &target->url);
      // The request itself was fine: the answer pointed somewhere unusable, and
      // a later answer may not.
      if (!next.ok()) return fail(target->url, Status::Error(next.status().message()));
      // 301 and 302 turn a POST into a GET, 303 turns everything but HEAD into
      // one; 307 and 308 repeat the request as it was.
      bool to_get = (r->status == 303 && method != "HEAD") ||
                    ((r->status == 301 || r->status == 302) && method == "POST");
      if (to_get) {
        method = "GET";
        body.clear();
        std::erase_if(headers, [](const auto& h) {
          return EqualFold(h.first, "Content-Type") || EqualFold(h.first, "Content-Length");
        });
      }
      target = std::move(next);
    }
  }

  Status Stream(const Context& parent, const StreamRequest& req, const StreamLimits& limits,
                const StreamSink& sink) override {
    const Context ctx = parent.WithTimeout(limits.total_timeout);
    const std::string method = ToUpper(req.method.empty() ? "GET" : req.method);
    Result<Target> target = ParseTarget(req.url, nullptr);
    auto fail = [&](const Status& cause) {
      return Status::Of(cause.Is(kErrInvalidRequest) ? kErrInvalidRequest : kErrTransport,
                        fmt::format("{} {}: {}", ToTitle(method),
                                    Quote(target.ok() ? target->url : req.url), cause.message()));
    };
    if (!target.ok()) return fail(target.status());
    Result<std::vector<IPAddress>> allowed = Allowed(ctx, *target);
    if (!allowed.ok()) return fail(allowed.status());

    EasyPtr h(Curl().easy_init());
    if (!h) return fail(Status::Error("curl_easy_init failed"));
    CURL* c = h.get();
    StreamTransfer t;
    t.ctx = &ctx;
    t.options = &options_;
    t.host = target->host;
    t.allowed = &*allowed;
    t.easy = c;
    t.req = &req;
    t.limits = &limits;
    t.sink = &sink;
    t.start = t.last_move = Clock::now();

    SlistPtr resolve;
    if (!target->literal) {
      std::string entry = target->host + ":" + target->port + ":";
      for (size_t i = 0; i < allowed->size(); ++i) {
        if (i > 0) entry += ",";
        const IPAddress& a = (*allowed)[i];
        entry += a.v4 ? a.ToString() : "[" + a.ToString() + "]";
      }
      resolve.reset(Curl().slist_append(nullptr, entry.c_str()));
    }
    SlistPtr header_list;
    auto add_header = [&](const std::string& line) {
      curl_slist* l = Curl().slist_append(header_list.get(), line.c_str());
      if (l != nullptr) {
        (void)header_list.release();
        header_list.reset(l);
      }
    };
    for (const auto& [k, v] : req.headers) add_header(k + ": " + v);
    add_header("Expect:");
    // curl sends these on its own unless told not to; a relay adds nothing.
    if (HeaderValue(req.headers, "Accept").empty()) add_header("Accept:");

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        ctx.Deadline().value_or(Clock::now() + limits.total_timeout) - Clock::now());
    if (remaining.count() <= 0)
      return fail(ctx.Err().ok() ? Status::Of(kErrDeadlineExceeded) : ctx.Err());

    char errbuf[CURL_ERROR_SIZE] = {};
    SetHopOptions(c, target->url, options_.dial_timeout, remaining, errbuf, resolve.get(), &t);
    Curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, OnStreamHeader);
    Curl().easy_setopt(c, CURLOPT_HEADERDATA, &t);
    Curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, OnStreamBody);
    Curl().easy_setopt(c, CURLOPT_WRITEDATA, &t);
    Curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    Curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnStreamProgress);
    Curl().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    Curl().easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    const bool has_body = req.read_body && req.content_length != 0;
    if (method == "HEAD") {
      Curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else if (has_body) {
      Curl().easy_setopt(c, CURLOPT_UPLOAD, 1L);
      Curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      Curl().easy_setopt(c, CURLOPT_READFUNCTION, OnStreamRead);
      Curl().easy_setopt(c, CURLOPT_READDATA, &t);
      Curl().easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(req.content_length));
    } else {
      Curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
      if (method != "GET") Curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    CURLcode rc = Curl().easy_perform(c);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && t.stopped)) return Status();
    if (t.header_timed_out) {
      return fail(Errorf("no answer headers within {} ms", limits.header_timeout.count()));
    }
    if (t.idle_timed_out) {
      return fail(Errorf("nothing moved for {} ms", limits.idle_timeout.count()));
    }
    if (!ctx.Err().ok() && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
      return fail(ctx.Err());
    }
    if (!t.read_error.ok()) return fail(t.read_error.Wrap("read request body"));
    if (!t.refusal.ok() && rc == CURLE_COULDNT_CONNECT) return fail(t.refusal);
    return fail(Status::Error(errbuf[0] != '\0' ? errbuf : Curl().easy_strerror(rc)));
  }

 private:
  static std::string ToTitle(const std::string& method) {
    // "POST" -> "Post", the usual spelling of transport errors.
    std::string s = ToLower(method);
    if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
  }

  // The addresses of this hop that may be dialled, or the reason none may.
  Result<std::vector<IPAddress>> Allowed(const Context& ctx, const Target& t) const {
    Result<std::vector<IPAddress>> resolved = options_.resolve(ctx, t.host);
    if (!resolved.ok())
      return resolved.status().Wrap(fmt::format("resolve host {}", Quote(t.host)));
    if (resolved->empty()) return Errorf("no addresses found for host {}", Quote(t.host));
    std::vector<IPAddress> allowed;
    Status latest;
    for (const IPAddress& a : *resolved) {
      Status st = options_.check ? options_.check(a, t.host) : Status();
      if (st.ok()) {
        allowed.push_back(a);
      } else {
        latest = st;
      }
    }
    if (allowed.empty()) return latest;
    return allowed;
  }

  Result<Response> Hop(const Context& ctx, const std::string& method, const Target& target,
                       const Headers& headers, const std::string& body) {
    OX_ASSIGN_OR_RETURN(std::vector<IPAddress> allowed, Allowed(ctx, target));
    EasyPtr h(Curl().easy_init());
    if (!h) return Status::Error("curl_easy_init failed");
    CURL* c = h.get();
    Transfer t;
    t.ctx = &ctx;
    t.options = &options_;
    t.host = target.host;
    t.allowed = &allowed;
    t.response.url = target.url;

    SlistPtr resolve;
    if (!target.literal) {
      std::string entry = target.host + ":" + target.port + ":";
      for (size_t i = 0; i < allowed.size(); ++i) {
        if (i > 0) entry += ",";
        entry += allowed[i].v4 ? allowed[i].ToString() : "[" + allowed[i].ToString() + "]";
      }
      resolve.reset(Curl().slist_append(nullptr, entry.c_str()));
    }
    SlistPtr header_list;
    auto add_header = [&](const std::string& line) {
      curl_slist* l = Curl().slist_append(header_list.get(), line.c_str());
      if (l != nullptr) {
        (void)header_list.release();
        header_list.reset(l);
      }
    };
    for (const auto& [k, v] : headers) add_header(k + ": " + v);
    add_header("Expect:");  // no 100-continue round trip for larger bodies

    auto remaining = std::chrono::duration_cast<std::chrono::milliseconds>(
        ctx.Deadline().value_or(Clock::now() + options_.total_timeout) - Clock::now());
    if (remaining.count() <= 0)
      return ctx.Err().ok() ? Status::Of(kErrDeadlineExceeded) : ctx.Err();

    char errbuf[CURL_ERROR_SIZE] = {};
    SetHopOptions(c, target.url, options_.dial_timeout, remaining, errbuf, resolve.get(), &t);
    Curl().easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
    Curl().easy_setopt(c, CURLOPT_HEADERDATA, &t);
    Curl().easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
    Curl().easy_setopt(c, CURLOPT_WRITEDATA, &t);
    Curl().easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
    Curl().easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    Curl().easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    Curl().easy_setopt(c, CURLOPT_HTTPHEADER, header_list.get());
    if (method == "GET") {
      Curl().easy_setopt(c, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
      Curl().easy_setopt(c, CURLOPT_NOBODY, 1L);
    } else {
      if (method != "POST") Curl().easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
      Curl().easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
      Curl().easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    }

    CURLcode rc = Curl().easy_perform(c);
    long status = 0;
    Curl().easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && t.body_cut)) {
      if (!ctx.Err().ok() && (rc == CURLE_ABORTED_BY_CALLBACK || rc == CURLE_OPERATION_TIMEDOUT)) {
        return ctx.Err();
      }
      if (t.too_large) {
        return Errorf("answer body exceeds {} bytes", options_.max_body_bytes);
      }
      // A refused socket is the reason the connection failed.
      if (!t.refusal.ok() && rc == CURLE_COULDNT_CONNECT) return t.refusal;
      return Status::Error(errbuf[0] != '\0' ? errbuf : Curl().easy_strerror(rc));
    }
    t.response.status = static_cast<int>(status);
    return std::move(t.response);
  }

  Options options_;
};

}  // namespace

std::shared_ptr<Client> NewCurlClient(Options options) {
  return std::make_shared<CurlClient>(std::move(options));
}

}  // namespace oxvane::httpclient
