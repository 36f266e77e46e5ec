/*
 * Builds the functions an endpoint module can import from the host, according to the grants in its
 * manifest and the services that are configured. A call passes the offset of a JSON request block
 * in the module's memory; JSONFunction reads and decodes it, runs the work for that function and
 * writes the JSON answer into a new block, whose offset is returned. Bad requests and service
 * failures travel back as `{"error": ...}` answers, so the module can handle them and goes on
 * running. The caller and the context come from the running call, not from the request.
 */
#include "endpointmodule/host_functions.h"

#include <functional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "lib/base/log.h"
#include "lib/crypto/base64.h"
#include "lib/json/json.h"
#include "lib/json/record.h"
#include "modulehost/plugin_module.h"
#include "wire/json_body.h"

namespace oxvane::endpointmodule {
namespace {

namespace bj = boost::json;
using wasm::FuncType;
using wasm::HostCall;
using wasm::ValType;

constexpr std::string_view kNoDocuments = "document generator is not configured on this server";

// Answers in their declared key order.
struct ErrorAnswer {
  std::string error;
};
BOOST_DESCRIBE_STRUCT(ErrorAnswer, (), (error))
struct TemplatesAnswer {
  std::vector<DocumentTemplateMeta> templates;
};
BOOST_DESCRIBE_STRUCT(TemplatesAnswer, (), (templates))
struct RenderAnswer {
  std::string content_type;
  std::string body_base64;
};
BOOST_DESCRIBE_STRUCT(RenderAnswer, (), (content_type, body_base64))
struct ValidAnswer {
  bool valid = false;
};
BOOST_DESCRIBE_STRUCT(ValidAnswer, (), (valid))

std::string Error(std::string text) { return json::Write(ErrorAnswer{std::move(text)}); }

// The request block decoded as an object (null: every key absent), or the
// answer that refuses it.
Result<wire::BodyFields> ReadRequest(HostCall& call, uint64_t offset, std::string* refusal) {
  // On failure the answer for the module is left in `refusal`. The returned status only tells
  // JSONFunction to skip the work, and its text goes nowhere.
  Result<std::string> block = call.memory().ReadBlock(offset);
  if (!block.ok()) {
    *refusal = Error("unreadable request: " + block.status().message());
    return Status::Error("refused");
  }
  Result<json::Value> doc = json::Parse(*block);
  if (!doc.ok()) {
    *refusal = Error("invalid request JSON: " + doc.status().message());
    return Status::Error("refused");
  }
  // Null passes, so a module may send it in place of an empty object.
  if (!doc->is_object() && !doc->is_null()) {
    *refusal = Error("invalid request JSON: the request must be a JSON object");
    return Status::Error("refused");
  }
  return wire::BodyFields(std::move(*doc));
}

std::string WrongType() { return Error("invalid request JSON: a key has the wrong JSON type"); }

// Null for an anonymous call as well as for one without a binding. The cast is unchecked, so
// whoever starts the call must bind a CallBinding or nothing.
const metastore::User* Caller(HostCall& call) {
  auto* b = static_cast<const CallBinding*>(call.binding());
  return b == nullptr ? nullptr : b->caller;
}

using Work = std::function<std::string(HostCall&, const wire::BodyFields&)>;

std::string QueryTable(TableReader* tables, HostCall& call, const wire::BodyFields& req) {
  std::string table_id;
  json::Value filter;
  int64_t limit = 0, offset = 0;
  // Get fails on a value of the wrong type, while an absent key keeps the default set above.
  // `{"table_id":7}` is thus a type error, and `{}` goes on to "table_id is required". The filter
  // is fetched as any JSON value, so its type is checked here.
  if (!req.Get("table_id", &table_id) || !req.Get("filter", &filter) || !req.Get("limit", &limit) ||
      !req.Get("offset", &offset) || !(filter.is_null() || filter.is_object())) {
    return WrongType();
  }
  if (table_id.empty()) return Error("table_id is required");
  // Checked after the request, so a malformed request gets the same answer with or without a table
  // reader.
  if (tables == nullptr) return Error("table access is not configured on this server");
  Result<records::Records> rows =
      tables->Query(call.context(), Caller(call), table_id,
                    filter.is_object() ? &filter.get_object() : nullptr, limit, offset);
  if (!rows.ok()) return Error(rows.status().message());
  bj::array out;
  out.reserve(rows->size());
  for (records::Record& r : *rows) out.emplace_back(std::move(r));
  return json::Write(bj::object{{"rows", std::move(out)}});
}

std::string ListTemplates(DocumentCapabilities& docs, HostCall& call, const wire::BodyFields& req) {
  std::string table_id;
  if (!req.Get("table_id", &table_id)) return WrongType();
  Result<std::vector<DocumentTemplateMeta>> list =
      docs.ListTemplatesForTable(call.context(), table_id);
  if (!list.ok()) return Error(list.status().message());
  return json::Write(TemplatesAnswer{std::move(*list)});
}

std::string TemplateMeta(DocumentCapabilities& docs, HostCall& call, const wire::BodyFields& req) {
  std::string template_id;
  if (!req.Get("template_id", &template_id)) return WrongType();
  Result<std::optional<DocumentTemplateMeta>> meta =
      docs.GetTemplateMeta(call.context(), template_id);
  if (!meta.ok()) return Error(meta.status().message());
  // A fixed word that lets a module tell an unknown template from a failed lookup.
  if (!meta->has_value()) return Error("not_found");
  return json::Write(**meta);
}

std::string Render(DocumentCapabilities& docs, HostCall& call, const wire::BodyFields& req) {
  std::string template_id, table_id, row_id, format;
  if (!req.Get("template_id", &template_id) || !req.Get("table_id", &table_id) ||
      !req.Get("row_id", &row_id) || !req.Get("format", &format)) {
    return WrongType();
  }
  Result<RenderedDocument> doc =
      docs.RenderDocument(call.context(), Caller(call), template_id, table_id, row_id, format);
  if (!doc.ok()) return Error(doc.status().message());
  // Checked on the raw bytes, before Base64 makes them a third larger: 16777216 bytes pass,
  // 16777217 do not. The shift by 20 turns the limit into MiB for the message.
  if (doc->bytes.size() > kMaxRenderedDocumentBytes) {
    return Error(fmt::format("rendered document of {} bytes exceeds the limit of {} MiB",
                             doc->bytes.size(), kMaxRenderedDocumentBytes >> 20));
  }
  return json::Write(RenderAnswer{doc->content_type, crypto::Base64Encode(doc->bytes)});
}

// One JSON host function: request block in (unless it answers without
// reading it), answer block out.
wasm::HostFunction JSONFunction(const std::string& module_id, std::string name, Work work,
                                bool reads_request) {
  // Each function has the same shape: one 64-bit offset in, one out.
  return wasm::HostFunction{
      name, FuncType{{ValType::kI64}, {ValType::kI64}},
      [module_id, name, work = std::move(work), reads_request](
          HostCall& call, std::span<const uint64_t> a) -> Result<uint64_t> {
        // Filled on each path, by the work or by ReadRequest when it refuses, so there is always
        // an answer to write.
        std::string answer;
        if (!reads_request) {
          answer = work(call, wire::BodyFields());
        } else if (Result<wire::BodyFields> req = ReadRequest(call, a[0], &answer); req.ok()) {
          answer = work(call, *req);
        }
        Result<uint64_t> offset = call.memory().WriteBlock(answer);
        if (!offset.ok()) {
          // No answer block exists: the module gets the null offset.
          log::Printf("endpointmodule[{}]: {}: write response: {}", module_id, name,
                      offset.status());
          // Returned as a success: an error here would fail the call instead of letting the module
          // deal with offset 0.
          return uint64_t{0};
        }
        return offset;
      }};
}

// A function answering `answer` whatever it is asked.
Work Fixed(std::string answer) {
  // The text is built once and copied out at each call.
  return [answer = std::move(answer)](HostCall&, const wire::BodyFields&) { return answer; };
}

}  // namespace

// The result is in the order of the calls below, whatever the order of the grants. The functions
// capture raw service pointers, so the services must outlive the modules that use them.
std::vector<wasm::HostFunction> BuildHostFunctions(const Manifest& manifest,
                                                   const HostServices& s) {
  const std::string id = manifest.id;
  std::vector<wasm::HostFunction> fns;
  // Added directly and not through `add`, so logging needs no grant.
  fns.push_back(modulehost::LogHostFunction("endpointmodule", id));
  auto add = [&](std::string name, Work work, bool reads_request = true) {
    // Without the grant the function is left out, and a module that imports it cannot be
    // instantiated.
    if (!manifest.Grants(name)) return;
    fns.push_back(JSONFunction(id, std::move(name), std::move(work), reads_request));
  };
  add("query_table", [t = s.tables](HostCall& call, const wire::BodyFields& req) {
    return QueryTable(t, call, req);
  });
  if (DocumentCapabilities* docs = s.documents) {
    add("list_document_templates", [docs](HostCall& call, const wire::BodyFields& req) {
      return ListTemplates(*docs, call, req);
    });
    add("get_document_template_meta", [docs](HostCall& call, const wire::BodyFields& req) {
      return TemplateMeta(*docs, call, req);
    });
    add("render_document",
        [docs](HostCall& call, const wire::BodyFields& req) { return Render(*docs, call, req); });
  } else {
    // The names stay on offer without the service, so a module that was granted them still loads
    // and learns of the gap from the answer.
    for (const char* name :
         {"list_document_templates", "get_document_template_meta", "render_document"}) {
      add(name, Fixed(Error(std::string(kNoDocuments))), false);
    }
  }
  // Without a validator the answer is "not valid", so a missing service never lets a token or
  // session through.
  const std::string invalid = json::Write(ValidAnswer{false});
  if (BearerTokenValidator* tokens = s.tokens) {
    add("validate_bearer_token", [tokens](HostCall& call, const wire::BodyFields& req) {
      std::string token;
      // An absent token is passed to the validator as an empty string; only a wrong type is
      // refused here.
      if (!req.Get("token", &token)) return WrongType();
      return json::Write(ValidAnswer{tokens->ValidateBearerToken(call.context(), token)});
    });
  } else {
    add("validate_bearer_token", Fixed(invalid), false);
  }
  if (SessionValidator* sessions = s.sessions) {
    add("validate_session_cookie", [sessions](HostCall& call, const wire::BodyFields& req) {
      std::string header;
      if (!req.Get("cookie_header", &header)) return WrongType();
      return json::Write(ValidAnswer{sessions->ValidateSessionCookie(call.context(), header)});
    });
  } else {
    add("validate_session_cookie", Fixed(invalid), false);
  }
  return fns;
}

}  // namespace oxvane::endpointmodule
