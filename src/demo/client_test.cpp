/*
 * Checks the client and its in-process transport together: handlers written in the tests play the
 * server, and HandlerClient carries requests to them without a network. Most handlers come from
 * Answering, which gives a fixed answer and can record the request it saw; Make binds a handler to
 * a new Client. Aborts surface as AbortError, which AbortText turns into a string to compare. The
 * last two tests call the transport directly, to check contexts, threads and handlers that throw.
 */
#include "demo/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "demo/abort.h"
#include "demo/values.h"
#include "lib/base/log.h"
#include "lib/http/multipart.h"

namespace oxvane::demo {
namespace {

using ::testing::HasSubstr;

// What a handler saw of one request.
struct Seen {
  std::string method, target, path, raw_query, remote_addr, host, auth, content_type, body;
};

// A handler that records the request and answers `status` with `body`.
http::Handler Answering(int status, std::string body, Seen* seen = nullptr) {
  // status and body are copied into the handler, which outlives this call. seen is kept as a bare
  // pointer, so the recorded struct must live as long as requests are made.
  return [status, body, seen](http::Request& req, http::ResponseWriter& w) {
    if (seen != nullptr) {
      seen->method = req.method;
      seen->target = req.target;
      seen->path = req.path;
      seen->raw_query = req.raw_query;
      seen->remote_addr = req.remote_addr;
      seen->host = req.headers.Get("Host");
      seen->auth = req.headers.Get("Authorization");
      seen->content_type = req.headers.Get("Content-Type");
      // This body hides the captured one only inside the block; the Write further down sends the
      // captured answer. Up to 1 MiB of the request is read.
      Result<std::string> body = req.ReadBody(1 << 20);
      seen->body = body.ok() ? *body : "";
    }
    w.Header().Set("Content-Type", "application/json");
    w.WriteHeader(status);
    w.Write(body);
  };
}

// Runs `f` and returns the text of the abort it ends with ("" when none).
template <typename F>
std::string AbortText(F f) {
  // Only AbortError is caught, so an exception of another type still fails the test instead of
  // passing for an abort.
  try {
    f();
  } catch (const AbortError& e) {
    return e.status().message();
  }
  return "";
}

class ClientTest : public ::testing::Test {
 protected:
  // The Client keeps only a reference to the transport, and http_ owns it. A second Make replaces
  // that owner, so finish with one client before making the next.
  Client Make(http::Handler h, std::string token = "tok") {
    http_ = HandlerClient(std::move(h));
    // The two trailing slashes exercise the trimming in the constructor; the target checked in the
    // first test would otherwise begin with extra slashes.
    return Client(Context::Background(), "http://demo.internal//", std::move(token), *http_);
  }
  std::shared_ptr<httpclient::Client> http_;
};

TEST_F(ClientTest, RequestsCarryRouteTokenAndJSONBody) {
  Seen seen;
  Client c = Make(Answering(201, R"({"id":"x"})", &seen));
  json::Value body = json::Object{{"name", "Demo"}};
  // The handler answers 201, which shows that success is not tied to 200.
  json::Value answer = c.Call("POST", "/datasources/sqlite?x=1", body);
  EXPECT_EQ(Str(answer, "id"), "x");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.target, "/api/v1/datasources/sqlite?x=1");
  EXPECT_EQ(seen.path, "/api/v1/datasources/sqlite");
  EXPECT_EQ(seen.raw_query, "x=1");
  EXPECT_EQ(seen.auth, "Bearer tok");
  EXPECT_EQ(seen.content_type, "application/json");
  EXPECT_EQ(seen.body, R"({"name":"Demo"})");
  EXPECT_EQ(seen.host, "demo.internal");
  EXPECT_EQ(seen.remote_addr, "127.0.0.1:0");

  // The same handler overwrites the same Seen, so the empty values below come from this request
  // and replace those of the POST before it.
  RawAnswer raw = c.RawNoAuth("GET", "/scripts/demo/hello");
  EXPECT_EQ(raw.status, 201);
  EXPECT_EQ(seen.auth, "");
  EXPECT_EQ(seen.content_type, "");
  EXPECT_EQ(seen.body, "");
}

TEST_F(ClientTest, ErrorAnswers) {
  // Trimming removes the two spaces and the line break and leaves 2000 bytes; the text then keeps
  // 1500 of them and adds " ...".
  const std::string long_body = "  " + std::string(2000, 'e') + "\n";
  Client c = Make(Answering(409, long_body));
  std::optional<ApiError> err = c.Try("POST", "/datasources/sqlite");
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->status, 409);
  EXPECT_EQ(err->method, "POST");
  EXPECT_EQ(err->path, "/datasources/sqlite");
  EXPECT_EQ(err->Text(),
            "POST /api/v1/datasources/sqlite -> HTTP 409: " + std::string(1500, 'e') + " ...");

  // Exactly 1500 bytes stay whole.
  Client c2 = Make(Answering(500, std::string(1500, 'f')));
  EXPECT_EQ(c2.Try("GET", "/x")->Text(), "GET /api/v1/x -> HTTP 500: " + std::string(1500, 'f'));

  // get aborts with the ApiError's text, recognisable as an API failure.
  Client c3 = Make(Answering(404, R"({"error":{"code":"not_found","message":"table not found"}})"));
  try {
    c3.Get("/tables/nope");
    // Reached only when Get returns normally; without it the test would pass although nothing was
    // thrown.
    ADD_FAILURE() << "no abort";
  } catch (const AbortError& e) {
    EXPECT_TRUE(e.status().Is(kErrApiCall));
    EXPECT_EQ(
        e.status().message(),
        R"(GET /api/v1/tables/nope -> HTTP 404: {"error":{"code":"not_found","message":"table not found"}})");
  }
}

TEST_F(ClientTest, AnswersThatAreNotJSONAbort) {
  Client c = Make(Answering(200, "  <html>" + std::string(600, 'x') + "  "));
  std::string text = AbortText([&] { c.Get("/datasources"); });
  EXPECT_THAT(text, HasSubstr("GET /api/v1/datasources: response is not valid JSON: "));
  // The excerpt is cut to 500 bytes after trimming: the 6 of "<html>" plus 494 of the 600 x's.
  EXPECT_THAT(text, HasSubstr("\n<html>" + std::string(494, 'x') + " ..."));
  // A blank answer decodes to nothing.
  Client blank = Make(Answering(204, " \n"));
  EXPECT_TRUE(blank.Call("POST", "/datasources/1/sync").is_null());
}

TEST_F(ClientTest, ListOf) {
  struct Case {
    std::string name;
    std::string answer;
    size_t entries;
    std::string abort;  // "" when the call returns
  };
  // The first four cases return a list, possibly empty, and the rest abort. Each abort text is
  // compared whole, so a change of wording in ListOf has to be made here as well.
  const std::vector<Case> cases = {
      {"a list", R"({"groups":[{"id":"a"},{"id":"b"}]})", 2, ""},
      {"null", R"({"groups":null})", 0, ""},
      {"missing", R"({"other":[]})", 0, ""},
      {"empty", R"({"groups":[]})", 0, ""},
      {"an object", R"({"groups":{"id":"a"}})", 0,
       R"(GET /groups: "groups" is not a list: cannot read an object as a list of objects)"},
      {"a text", R"({"groups":"x"})", 0,
       R"(GET /groups: "groups" is not a list: cannot read "x" as a list of objects)"},
      {"entries not objects", R"({"groups":[1]})", 0,
       R"(GET /groups: "groups" is not a list: cannot read the entry 1 as an object)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Client c = Make(Answering(200, k.answer));
    std::vector<json::Object> list;
    // When ListOf throws, the assignment does not happen and list stays empty, which is why the
    // aborting cases expect 0 entries.
    std::string text = AbortText([&] { list = c.ListOf("/groups", "groups"); });
    EXPECT_EQ(text, k.abort);
    EXPECT_EQ(list.size(), k.entries);
  }
}

TEST_F(ClientTest, UploadSendsFieldsThenTheFile) {
  std::vector<std::string> fields;
  std::string file_name, file_bytes;
  // The handler writes into the locals above by reference; it runs inside MustUpload, so they are
  // filled once that call returns.
  http::Handler h = [&](http::Request& req, http::ResponseWriter& w) {
    Result<http::MultipartForm> form = http::MultipartForm::Read(req, {});
    // A failed ASSERT here leaves only the handler, not the test, which then goes on to the checks
    // below.
    ASSERT_TRUE(form.ok()) << form.status().message();
    if (auto v = form->Value("meta")) fields.push_back(*v);
    if (const http::FormFile* f = form->File("file")) {
      file_name = f->filename();
      std::unique_ptr<ByteReader> r = f->Open();
      char buf[256];
      for (;;) {
        Result<size_t> n = r->Read(buf, sizeof buf);
        // A read of 0 bytes marks the end of the file; an error also stops the loop, and the
        // comparison of the bytes would then show the loss.
        if (!n.ok() || *n == 0) break;
        file_bytes.append(buf, *n);
      }
    }
    w.WriteHeader(201);
    w.Write(R"({"rows_imported":8})");
  };
  Client c = Make(h);
  // The quote in the file name must survive escaping and parsing, and the file's own line breaks
  // must not be taken for part delimiters.
  json::Value answer = c.MustUpload("/datasources/1/csv-import/tables", {{"meta", R"({"a":1})"}},
                                    R"(con"tacts.csv)", "name\r\nx\n");
  EXPECT_EQ(answer.get_object().at("rows_imported").as_int64(), 8);
  EXPECT_EQ(fields, (std::vector<std::string>{R"({"a":1})"}));
  EXPECT_EQ(file_name, R"(con"tacts.csv)");
  EXPECT_EQ(file_bytes, "name\r\nx\n");

  Client refused = Make(Answering(413, R"({"error":{"code":"file_too_large"}})"));
  std::optional<ApiError> err = refused.Upload("/attachment-files", {}, "a.png", "x");
  ASSERT_TRUE(err.has_value());
  // Upload takes no method argument, so the error has to name POST by itself.
  EXPECT_EQ(err->method, "POST");
  EXPECT_EQ(err->status, 413);
}

// A value an outer request carries; the in-process request must not see it.
struct OuterCaller {
  std::string email;
};

TEST_F(ClientTest, TransportServesOnTheCallingThreadWithItsOwnRequestState) {
  std::thread::id handler_thread;
  // This starts as true, and the flag below as false, so that a handler that never ran would fail
  // the checks at the end.
  bool saw_outer_value = true;
  bool cancelled_inside = false;
  Context outer = Context::Background().WithCancel();
  http::Handler inner = [&](http::Request& req, http::ResponseWriter& w) {
    handler_thread = std::this_thread::get_id();
    saw_outer_value = req.GetValue<OuterCaller>() != nullptr;
    EXPECT_FALSE(req.ctx.Done());
    // Cancelling the outer context while the handler runs shows that the inner one is linked to
    // it, not a copy of its state at the start.
    outer.Cancel();  // the caller goes away mid-request
    cancelled_inside = req.ctx.Done();
    w.WriteHeader(204);
  };
  std::shared_ptr<httpclient::Client> http = HandlerClient(inner);
  // The seeder runs inside an outer request that carries values of its own.
  http::Request outer_req;
  outer_req.SetValue(std::make_shared<OuterCaller>(OuterCaller{"admin@example.com"}));
  outer_req.ctx = outer;
  // Only the context of the outer request is handed over, and the value set on that request must
  // not travel with it.
  Result<httpclient::Response> r =
      http->Do(outer_req.ctx, httpclient::Request{"GET", "http://h/api/v1/x", {}, ""});
  // The cancellation came during the request, yet the handler finished its answer, and that answer
  // is still delivered.
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 204);
  EXPECT_EQ(handler_thread, std::this_thread::get_id());
  EXPECT_FALSE(saw_outer_value);
  EXPECT_TRUE(cancelled_inside);

  // A deadline of the caller reaches the handler too.
  std::optional<Context::Clock::time_point> inner_deadline;
  // This handler writes nothing and only notes its deadline; the call still has to succeed, as the
  // check on Do below requires.
  std::shared_ptr<httpclient::Client> http2 = HandlerClient(
      [&](http::Request& req, http::ResponseWriter&) { inner_deadline = req.ctx.Deadline(); });
  Context timed = Context::Background().WithTimeout(std::chrono::minutes(5));
  ASSERT_TRUE(http2->Do(timed, httpclient::Request{"GET", "http://h/", {}, ""}).ok());
  EXPECT_EQ(inner_deadline, timed.Deadline());
}

TEST_F(ClientTest, TransportOnHandlerFailures) {
  // A sink that drops its lines keeps the provoked failures out of the test output; it is replaced
  // at the end of the test, so a new early return would leave it in place.
  log::SetSinkForTesting([](std::string_view) {});
  // Thrown before answering: a 500 answer, as the server gives it.
  std::shared_ptr<httpclient::Client> before =
      HandlerClient([](http::Request&, http::ResponseWriter&) { throw std::runtime_error("bug"); });
  Result<httpclient::Response> r = before->Do(Context::Background(), {"GET", "http://h/x", {}, ""});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->status, 500);
  // Thrown after part of the answer: a failure, never a short success.
  std::shared_ptr<httpclient::Client> midway =
      HandlerClient([](http::Request&, http::ResponseWriter& w) {
        w.WriteHeader(200);
        w.Write("id,name\n1,");
        // The status and part of the body are already written, so a 500 can no longer be given and
        // the transport has to report a failure.
        throw http::AbortResponse("read failed");
      });
  Result<httpclient::Response> broken =
      midway->Do(Context::Background(), {"GET", "http://h/x", {}, ""});
  EXPECT_FALSE(broken.ok());
  EXPECT_TRUE(broken.status().Is(httpclient::kErrTransport));
  // Through the client that failure aborts the run.
  http_ = midway;
  // Built directly and not through Make, because the transport exists already; http_ keeps it
  // alive for the client's reference.
  Client c(Context::Background(), "http://h", "t", *http_);
  // The text has two layers: Send puts method and route in front, and the transport's own message
  // follows with the full URL and the handler's reason.
  EXPECT_THAT(AbortText([&] { c.Get("/tables/1/records/export"); }),
              HasSubstr("GET /tables/1/records/export: GET http://h/api/v1/tables/1/records/"
                        "export: answer broken off: read failed"));
  // A target that does not decode is refused as the server refuses it.
  Result<httpclient::Response> bad =
      before->Do(Context::Background(), {"GET", "http://h/%zz", {}, ""});
  // The handler of this transport throws on each call, which would give 500, so a 400 shows that
  // the target was refused before the handler ran.
  ASSERT_TRUE(bad.ok());
  EXPECT_EQ(bad->status, 400);
  log::SetSinkForTesting({});
}

}  // namespace
}  // namespace oxvane::demo
