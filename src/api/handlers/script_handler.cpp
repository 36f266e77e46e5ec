/*
 * Turns administration requests into repository calls for scripts, endpoints and hook bindings,
 * and their results into JSON answers. Create and update share one body reader per kind; a reader
 * that fails has already written the error answer, so its caller just returns. Updates load the
 * stored row first, lay the checked body over a copy and save that. For scripts the repository
 * leads: the file mirror is touched only once the repository has accepted the change. Not-found
 * errors become 404 and other repository failures 500, except that a taken method and path is a
 * 409.
 */
#include "api/handlers/script_handler.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <utility>

#include <sys/stat.h>

#include "httpx/json_body.h"
#include "httpx/write.h"
#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "metastore/common.h"
#include "scripting/path_pattern.h"
#include "security/settings.h"

namespace oxvane::handlers {
namespace {

using json::Array;
using json::Object;
using json::Value;

// The request's own limit if it has one, else the default of a freshly built Settings; run-time
// changes to the security settings do not reach this fallback.
size_t MaxBody(const http::Request& req) {
  return req.body_limit().value_or(security::Settings{}.MaxBodyBytes());
}

// An empty string counts as blank too, since all_of holds on an empty range. The lambda takes
// unsigned char because isspace is undefined for negative values, which a plain char can have for
// non-ASCII bytes.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

std::string TrimUpper(std::string_view s) {
  // b and e bound the half-open range to keep. For " get " they start at 0 and 5 and stop at 1 and
  // 4, which gives "GET". With nothing but whitespace b runs up to e and the result is empty.
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

// Keys in declared order: the answer types state it once here.
Value ScriptResponse(const metastore::Script& s) {
  Object o;
  o["id"] = s.id;
  o["name"] = s.name;
  o["code"] = s.code;
  o["enabled"] = s.enabled;
  o["created_at"] = s.created_at;
  o["updated_at"] = s.updated_at;
  return o;
}

// The script's name comes in separately because its source differs: the list passes the one in the
// row, while create and update pass the one found when the body's script_id was looked up.
Value EndpointResponse(const metastore::CustomEndpoint& e, std::string_view script_name) {
  Object o;
  o["id"] = e.id;
  o["method"] = e.method;
  o["path_pattern"] = e.path_pattern;
  o["script_id"] = e.script_id;
  o["auth_mode"] = e.auth_mode;
  o["created_at"] = e.created_at;
  o["script_name"] = script_name;
  return o;
}

Value HookBindingResponse(const metastore::HookBinding& b, std::string_view script_name) {
  Object o;
  o["id"] = b.id;
  o["event_name"] = b.event_name;
  // A binding without a table gets an explicit null, so clients find the key in either case.
  o["meta_table_id"] = b.meta_table_id ? Value(*b.meta_table_id) : Value(nullptr);
  o["script_id"] = b.script_id;
  o["position"] = b.position;
  o["created_at"] = b.created_at;
  o["script_name"] = script_name;
  return o;
}

// The "logs" key is present in either case, null when the run has no log list and an array,
// perhaps empty, when it has one. The return value, response and error keys appear only when there
// is something to report, so clients must test for their presence.
Value TestRunAnswer(const scripting::TestRunResult& r) {
  Object o;
  if (r.logs) {
    Array logs;
    for (const auto& l : *r.logs) logs.push_back(Value(l));
    o["logs"] = std::move(logs);
  } else {
    o["logs"] = nullptr;
  }
  if (r.return_value) o["return_value"] = *r.return_value;
  if (r.response) {
    Object resp;
    resp["status"] = r.response->status_code;
    // A null body is left out, so in the answer it looks the same as a response with no body.
    if (!r.response->body.is_null()) resp["body"] = r.response->body;
    if (!r.response->headers.empty()) {
      Object h;
      for (const auto& [k, v] : r.response->headers) h[k] = v;
      resp["headers"] = std::move(h);
    }
    o["response"] = std::move(resp);
  }
  if (!r.error.empty()) o["error"] = r.error;
  return o;
}

// The defaults matter on update as well, because all three fields replace the stored ones: the
// flag goes in as false unless the body sets it.
struct ScriptBody {
  std::string name, code;
  bool enabled = false;
};

// An empty result means the error answer is already written and the caller must not write another.
// Blank code is accepted here, unlike in RunScript, so a script can be stored before it has
// content.
std::optional<ScriptBody> ReadScriptBody(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBody(req));
  if (!body) return std::nullopt;
  ScriptBody b;
  body->Get("name", &b.name);
  body->Get("code", &b.code);
  body->Get("enabled", &b.enabled);
  // One check after the last Get covers the three fields together, so none of them may be used
  // before this point.
  if (!body->ok()) {
    httpx::WriteInvalidBody(w);
    return std::nullopt;
  }
  if (IsBlank(b.name)) {
    httpx::WriteError(w, 400, "missing_field", "name is required");
    return std::nullopt;
  }
  return b;
}

// ReadHookBody checks against this list, but its refusal text names the events by hand; change
// both together.
constexpr std::string_view kHookEvents[] = {"record.created", "record.updated", "record.deleted"};

}  // namespace

ScriptHandler::ScriptHandler(Deps deps) : d_(std::move(deps)) {}

// Has no result on purpose: callers run it after the repository has stored the script, so a
// failure here is logged and the request still succeeds.
void ScriptHandler::WriteScriptFile(std::string_view id, std::string_view code) const {
  // The error_code form reports failure without throwing, and a directory that already exists is
  // not an error.
  std::error_code ec;
  std::filesystem::create_directories(d_.scripts_dir, ec);
  if (ec) {
    log::Printf("scripts: mkdir {}: {}", d_.scripts_dir, ec.message());
    return;
  }
  (void)::chmod(d_.scripts_dir.c_str(), 0755);
  // IDs are the handler's own UUIDs, so the name cannot leave the directory.
  const std::string path = (std::filesystem::path(d_.scripts_dir) / (std::string(id) + ".js"));
  // Binary mode keeps line endings as sent. Truncation matters when an update shortens a script:
  // without it the tail of the older text would stay behind the new one.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(code.data(), static_cast<std::streamsize>(code.size()));
  // Closing flushes what is still buffered and marks the stream as failed if that goes wrong, so
  // the test below also catches a full disk that the write itself did not notice.
  if (f) f.close();
  if (!f) {
    log::Printf("scripts: write {}: {}", path, std::strerror(errno));
    return;
  }
  (void)::chmod(path.c_str(), 0644);
}

void ScriptHandler::DeleteScriptFile(std::string_view id) const {
  const std::string path = (std::filesystem::path(d_.scripts_dir) / (std::string(id) + ".js"));
  std::error_code ec;
  // Removing a file that does not exist sets no error, so a script whose mirror was never written
  // is deleted without a log line.
  std::filesystem::remove(path, ec);
  if (ec) log::Printf("scripts: delete {}: {}", path, ec.message());
}

void ScriptHandler::ListScripts(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.scripts.List(req.ctx);
  if (!list.ok()) return httpx::WriteError(w, 500, "list_failed", list.status().message());
  Array out;
  for (const auto& s : *list) out.push_back(ScriptResponse(s));
  httpx::WriteJSON(w, 200, Object{{"scripts", std::move(out)}});
}

void ScriptHandler::CreateScript(http::Request& req, http::ResponseWriter& w) {
  std::optional<ScriptBody> b = ReadScriptBody(req, w);
  if (!b) return;
  metastore::Script s;
  // The ID is made here and not read from the body, which is what keeps the mirror's file name
  // under the handler's control.
  s.id = NewUUID();
  s.name = b->name;
  s.code = b->code;
  s.enabled = b->enabled;
  // One clock reading serves both fields, so a script that was never edited has equal timestamps.
  s.created_at = s.updated_at = NowText();
  if (Status st = d_.scripts.Create(req.ctx, s); !st.ok()) {
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  // Runs after the insert, so a refused script leaves no file behind.
  WriteScriptFile(s.id, s.code);
  httpx::WriteJSON(w, 201, ScriptResponse(s));
}

void ScriptHandler::UpdateScript(http::Request& req, http::ResponseWriter& w) {
  // The lookup comes before the body is read, so an unknown ID gets its 404 even when the body is
  // malformed.
  auto found = d_.scripts.Get(req.ctx, req.Param("id"));
  if (!found.ok()) return httpx::WriteError(w, 500, "lookup_failed", found.status().message());
  if (!*found) return httpx::WriteError(w, 404, "not_found", "script not found");
  std::optional<ScriptBody> b = ReadScriptBody(req, w);
  if (!b) return;
  // Starting from the stored row keeps the ID and creation time; name, code, flag and update time
  // are replaced.
  metastore::Script s = **found;
  s.name = b->name;
  s.code = b->code;
  s.enabled = b->enabled;
  s.updated_at = NowText();
  if (Status st = d_.scripts.Update(req.ctx, s); !st.ok()) {
    // The row was there a moment ago, but another request may have deleted it since; that case
    // gets the same 404 as the first lookup.
    if (st.Is(metastore::kErrScriptNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "script not found");
    }
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  WriteScriptFile(s.id, s.code);
  httpx::WriteJSON(w, 200, ScriptResponse(s));
}

void ScriptHandler::DeleteScript(http::Request& req, http::ResponseWriter& w) {
  const std::string id = req.Param("id");
  if (Status st = d_.scripts.Delete(req.ctx, id); !st.ok()) {
    if (st.Is(metastore::kErrScriptNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "script not found");
    }
    return httpx::WriteError(w, 500, "delete_failed", st.message());
  }
  // The row goes first, then the registry's hold on the script, then the file. If the repository
  // refuses the delete, the registry and the mirror stay as they were.
  d_.registry.Forget(id);
  DeleteScriptFile(id);
  w.WriteHeader(204);
}

void ScriptHandler::RunScript(http::Request& req, http::ResponseWriter& w) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBody(req));
  if (!body) return;
  std::string code;
  body->Get("code", &code);
  if (!body->ok()) return httpx::WriteInvalidBody(w);
  if (IsBlank(code)) return httpx::WriteError(w, 400, "missing_field", "code is required");
  // A failing script is still a 200: its message travels in the "error" field, so clients must
  // look there and not at the status. The code comes from the body and is not stored.
  httpx::WriteJSON(w, 200, TestRunAnswer(d_.registry.RunAdHoc(req.ctx, code)));
}

void ScriptHandler::ListEndpoints(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.endpoints.List(req.ctx);
  if (!list.ok()) return httpx::WriteError(w, 500, "list_failed", list.status().message());
  Array out;
  for (const auto& e : *list) out.push_back(EndpointResponse(e, e.script_name));
  httpx::WriteJSON(w, 200, Object{{"endpoints", std::move(out)}});
}

namespace {

// The checks of an endpoint body, in order; false after writing the refusal.
bool ReadEndpointBody(http::Request& req, http::ResponseWriter& w, metastore::ScriptRepo& scripts,
                      metastore::CustomEndpoint* e, std::string* script_name) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBody(req));
  if (!body) return false;
  std::string method;
  body->Get("method", &method);
  body->Get("path_pattern", &e->path_pattern);
  body->Get("script_id", &e->script_id);
  body->Get("auth_mode", &e->auth_mode);
  if (!body->ok()) {
    httpx::WriteInvalidBody(w);
    return false;
  }
  // Normalising before the save makes " post " and "POST" the same stored method, so they collide
  // as duplicates on one path. The name is not compared with a list of known methods.
  e->method = TrimUpper(method);
  if (e->method.empty()) {
    httpx::WriteError(w, 400, "missing_field", "method is required");
    return false;
  }
  // The emptiness test must come first, because front() on an empty string is undefined.
  if (e->path_pattern.empty() || e->path_pattern.front() != '/') {
    httpx::WriteError(w, 400, "invalid_field", "path_pattern must start with \"/\"");
    return false;
  }
  if (Status st = scripting::ValidatePathPattern(e->path_pattern); !st.ok()) {
    httpx::WriteError(w, 400, "invalid_field", st.message());
    return false;
  }
  if (e->script_id.empty()) {
    httpx::WriteError(w, 400, "missing_field", "script_id is required");
    return false;
  }
  if (e->auth_mode != "public" && e->auth_mode != "authenticated") {
    httpx::WriteError(w, 400, "invalid_field", "auth_mode must be \"public\" or \"authenticated\"");
    return false;
  }
  // The only check that needs the database comes last, so the cheaper refusals cost no query. It
  // also supplies the script name for the answer.
  auto script = scripts.Get(req.ctx, e->script_id);
  if (!script.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", script.status().message());
    return false;
  }
  // This is a 400 and not a 404, because the unknown ID is a field of the body and not the
  // resource in the path.
  if (!*script) {
    httpx::WriteError(w, 400, "invalid_field", "script_id does not name an existing script");
    return false;
  }
  *script_name = (*script)->name;
  return true;
}

constexpr std::string_view kDuplicateEndpoint =
    "an endpoint for this method and path already exists";

}  // namespace

void ScriptHandler::CreateEndpoint(http::Request& req, http::ResponseWriter& w) {
  metastore::CustomEndpoint e;
  std::string script_name;
  // The ID and creation time are set after this call, so nothing in the body can choose them.
  if (!ReadEndpointBody(req, w, d_.scripts, &e, &script_name)) return;
  e.id = NewUUID();
  e.created_at = NowText();
  if (Status st = d_.endpoints.Create(req.ctx, e); !st.ok()) {
    // A taken method and path is the caller's conflict, as on update.
    if (metastore::IsUniqueViolation(st)) {
      return httpx::WriteError(w, 409, "duplicate_endpoint", kDuplicateEndpoint);
    }
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  httpx::WriteJSON(w, 201, EndpointResponse(e, script_name));
}

void ScriptHandler::UpdateEndpoint(http::Request& req, http::ResponseWriter& w) {
  auto found = d_.endpoints.Get(req.ctx, req.Param("id"));
  if (!found.ok()) return httpx::WriteError(w, 500, "lookup_failed", found.status().message());
  if (!*found) return httpx::WriteError(w, 404, "not_found", "custom endpoint not found");
  // The ID and creation time of the stored row pass through unchanged, since the body reader does
  // not touch them.
  metastore::CustomEndpoint e = **found;
  std::string script_name;
  if (!ReadEndpointBody(req, w, d_.scripts, &e, &script_name)) return;
  if (Status st = d_.endpoints.Update(req.ctx, e); !st.ok()) {
    // Update reports a taken method and path as an error of its own, where Create passes on the
    // constraint violation; the tests differ but the client sees the same 409.
    if (st.Is(metastore::kErrDuplicateEndpoint)) {
      return httpx::WriteError(w, 409, "duplicate_endpoint", kDuplicateEndpoint);
    }
    if (st.Is(metastore::kErrCustomEndpointNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "custom endpoint not found");
    }
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  httpx::WriteJSON(w, 200, EndpointResponse(e, script_name));
}

void ScriptHandler::DeleteEndpoint(http::Request& req, http::ResponseWriter& w) {
  // No lookup beforehand: the repository's own not-found error decides the 404, so there is no gap
  // between a check and the delete.
  if (Status st = d_.endpoints.Delete(req.ctx, req.Param("id")); !st.ok()) {
    if (st.Is(metastore::kErrCustomEndpointNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "custom endpoint not found");
    }
    return httpx::WriteError(w, 500, "delete_failed", st.message());
  }
  w.WriteHeader(204);
}

void ScriptHandler::ListHookBindings(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.hooks.List(req.ctx);
  if (!list.ok()) return httpx::WriteError(w, 500, "list_failed", list.status().message());
  Array out;
  for (const auto& b : *list) out.push_back(HookBindingResponse(b, b.script_name));
  httpx::WriteJSON(w, 200, Object{{"hooks", std::move(out)}});
}

namespace {

// Returns false once the refusal is written. Both output parameters may be partly filled by then,
// so callers must drop them.
bool ReadHookBody(http::Request& req, http::ResponseWriter& w, metastore::ScriptRepo& scripts,
                  metastore::HookBinding* b, std::string* script_name) {
  std::optional<httpx::BodyFields> body = httpx::DecodeJSONBody(req, w, MaxBody(req));
  if (!body) return false;
  // On update *b arrives holding the stored binding. Clearing it makes the body a full
  // replacement: a stored position of 3 becomes 0, and a table link becomes null, when the body
  // does not give them again.
  b->event_name.clear();
  b->script_id.clear();
  b->position = 0;
  b->meta_table_id.reset();
  body->Get("event_name", &b->event_name);
  body->Get("meta_table_id", &b->meta_table_id);
  body->Get("script_id", &b->script_id);
  body->Get("position", &b->position);
  if (!body->ok()) {
    httpx::WriteInvalidBody(w);
    return false;
  }
  // The match is exact, and an empty name fails it too, so a missing event needs no check of its
  // own.
  if (std::find(std::begin(kHookEvents), std::end(kHookEvents), b->event_name) ==
      std::end(kHookEvents)) {
    httpx::WriteError(w, 400, "invalid_field",
                      "event_name must be one of record.created, record.updated, record.deleted");
    return false;
  }
  if (b->script_id.empty()) {
    httpx::WriteError(w, 400, "missing_field", "script_id is required");
    return false;
  }
  auto script = scripts.Get(req.ctx, b->script_id);
  if (!script.ok()) {
    httpx::WriteError(w, 500, "lookup_failed", script.status().message());
    return false;
  }
  if (!*script) {
    httpx::WriteError(w, 400, "invalid_field", "script_id does not name an existing script");
    return false;
  }
  *script_name = (*script)->name;
  return true;
}

}  // namespace

void ScriptHandler::CreateHookBinding(http::Request& req, http::ResponseWriter& w) {
  metastore::HookBinding b;
  std::string script_name;
  if (!ReadHookBody(req, w, d_.scripts, &b, &script_name)) return;
  b.id = NewUUID();
  b.created_at = NowText();
  // There is no conflict case as there is for endpoints: a repository failure here is answered as
  // a 500.
  if (Status st = d_.hooks.Create(req.ctx, b); !st.ok()) {
    return httpx::WriteError(w, 500, "create_failed", st.message());
  }
  httpx::WriteJSON(w, 201, HookBindingResponse(b, script_name));
}

void ScriptHandler::UpdateHookBinding(http::Request& req, http::ResponseWriter& w) {
  auto found = d_.hooks.Get(req.ctx, req.Param("id"));
  if (!found.ok()) return httpx::WriteError(w, 500, "lookup_failed", found.status().message());
  if (!*found) return httpx::WriteError(w, 404, "not_found", "hook binding not found");
  // As with endpoints, the copy carries the ID and creation time over; the four fields a client
  // can set are reset by the reader.
  metastore::HookBinding b = **found;
  std::string script_name;
  if (!ReadHookBody(req, w, d_.scripts, &b, &script_name)) return;
  if (Status st = d_.hooks.Update(req.ctx, b); !st.ok()) {
    // Covers a binding deleted between the lookup above and this write.
    if (st.Is(metastore::kErrHookBindingNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "hook binding not found");
    }
    return httpx::WriteError(w, 500, "update_failed", st.message());
  }
  httpx::WriteJSON(w, 200, HookBindingResponse(b, script_name));
}

void ScriptHandler::DeleteHookBinding(http::Request& req, http::ResponseWriter& w) {
  if (Status st = d_.hooks.Delete(req.ctx, req.Param("id")); !st.ok()) {
    if (st.Is(metastore::kErrHookBindingNotFound)) {
      return httpx::WriteError(w, 404, "not_found", "hook binding not found");
    }
    return httpx::WriteError(w, 500, "delete_failed", st.message());
  }
  w.WriteHeader(204);
}

}  // namespace oxvane::handlers
