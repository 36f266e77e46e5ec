/*
 * Serves the HTTP API for stored scripts, for the custom endpoints and hook bindings that name
 * them, and for a trial run of posted code. A write first reads and checks its JSON body, then
 * changes the store, then answers with the object and its version as ETag. Updates pass through
 * ReadMergeWrite, and new endpoints and bindings through CreateForScript; both keep their checks
 * and the write in one write turn. A script's code is also kept as a .js file, touched only after
 * the store has accepted the change. A failure on that file is logged and does not alter the
 * answer.
 */
#include "api/automation/script_handler.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/describe.hpp>

#include "lib/base/log.h"
#include "lib/base/random.h"
#include "lib/base/time.h"
#include "lib/json/record.h"
#include "metastore/common.h"
#include "metastore/write_turn.h"
#include "scripting/path_pattern.h"
#include "security/middleware.h"
#include "security/settings.h"
#include "wire/errors.h"
#include "wire/json_body.h"
#include "wire/object_version.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

// The JSON form of a script. The BOOST_DESCRIBE_STRUCT list below has to name each field that is
// to be visible to code walking the struct by reflection, so a new field goes in both places.
struct ScriptAnswer {
  std::string id;
  std::string name;
  std::string code;
  bool enabled = false;
  std::string created_at;
  std::string updated_at;
  int64_t version = 1;

  static ScriptAnswer Of(const metastore::Script& s) {
    // Filled by position, so the order must follow the declaration. Most neighbours are strings,
    // and two swapped ones would still compile.
    return {s.id, s.name, s.code, s.enabled, s.created_at, s.updated_at, s.version};
  }
};
BOOST_DESCRIBE_STRUCT(ScriptAnswer, (), (id, name, code, enabled, created_at, updated_at, version))

struct ScriptsAnswer {
  std::vector<ScriptAnswer> scripts;
};
BOOST_DESCRIBE_STRUCT(ScriptsAnswer, (), (scripts))

struct EndpointAnswer {
  std::string id;
  std::string method;
  std::string path_pattern;
  std::string script_id;
  std::string auth_mode;
  std::string created_at;
  std::string script_name;
  int64_t version = 1;

  // The endpoint stores only the script's id, so the caller passes the name: from the row when
  // listing, from the lookup in the write turn after a create or update.
  static EndpointAnswer Of(const metastore::CustomEndpoint& e, std::string script_name) {
    return {e.id,
            e.method,
            e.path_pattern,
            e.script_id,
            std::string(ToString(e.auth_mode)),
            e.created_at,
            std::move(script_name),
            e.version};
  }
};
BOOST_DESCRIBE_STRUCT(EndpointAnswer, (),
                      (id, method, path_pattern, script_id, auth_mode, created_at, script_name,
                       version))

struct EndpointsAnswer {
  std::vector<EndpointAnswer> endpoints;
};
BOOST_DESCRIBE_STRUCT(EndpointsAnswer, (), (endpoints))

struct HookBindingAnswer {
  std::string id;
  std::string event_name;
  std::optional<std::string> meta_table_id;  // null: every table
  std::string script_id;
  int64_t position = 0;
  std::string created_at;
  std::string script_name;
  int64_t version = 1;

  // Takes the name separately for the same reason as EndpointAnswer::Of, and is filled by position
  // too.
  static HookBindingAnswer Of(const metastore::HookBinding& b, std::string script_name) {
    return {b.id,       b.event_name, b.meta_table_id,        b.script_id,
            b.position, b.created_at, std::move(script_name), b.version};
  }
};
BOOST_DESCRIBE_STRUCT(HookBindingAnswer, (),
                      (id, event_name, meta_table_id, script_id, position, created_at, script_name,
                       version))

struct HookBindingsAnswer {
  std::vector<HookBindingAnswer> hooks;
};
BOOST_DESCRIBE_STRUCT(HookBindingsAnswer, (), (hooks))

struct TestRunResponseAnswer {
  int64_t status = 0;
  json::OmitEmpty<std::optional<json::Value>> body;  // left out when null
  json::OmitEmpty<std::map<std::string, std::string>> headers;
};
BOOST_DESCRIBE_STRUCT(TestRunResponseAnswer, (), (status, body, headers))

struct TestRunAnswer {
  std::optional<std::vector<std::string>> logs;  // null when the code did not compile
  json::OmitEmpty<std::optional<json::Value>> return_value;
  json::OmitEmpty<std::optional<TestRunResponseAnswer>> response;
  json::OmitEmpty<std::string> error;

  // Turns a run's result into its answer. Parts the run did not produce stay empty, and the
  // OmitEmpty fields are then left out of the JSON.
  static TestRunAnswer Of(scripting::TestRunResult r) {
    TestRunAnswer a;
    a.logs = std::move(r.logs);
    a.return_value = std::move(r.return_value);
    if (r.response) {
      TestRunResponseAnswer resp;
      resp.status = r.response->status_code;
      // A JSON null body is treated as no body: the optional stays unset instead of holding a null
      // value.
      if (!r.response->body.is_null()) resp.body = std::optional<json::Value>(r.response->body);
      std::map<std::string, std::string> headers;
      // Should a header name come twice, the later value replaces the earlier one, as the answer
      // has room for one value per name.
      for (auto& [k, v] : r.response->headers) headers[k] = v;
      resp.headers = std::move(headers);
      a.response = std::optional<TestRunResponseAnswer>(std::move(resp));
    }
    a.error = std::move(r.error);
    return a;
  }
};
BOOST_DESCRIBE_STRUCT(TestRunAnswer, (), (logs, return_value, response, error))

constexpr std::string_view kHookEvents[] = {"record.created", "record.updated", "record.deleted"};

// True for an empty string as well, since all_of holds on an empty range. The character is taken
// as unsigned because isspace is undefined for negative values, which bytes above 127 can be.
bool IsBlank(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isspace(c); });
}

// Narrows [b, e) from both ends and upper-cases what is left: " post " ends with b = 1 and e = 5
// and gives "POST". A string of blanks gives an empty one, which the caller reports as a missing
// field.
std::string TrimUpper(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out(s.substr(b, e - b));
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

struct ScriptFields {
  std::string name, code;
  bool enabled = false;     // absent: disabled
  wire::BodyFields fields;  // the whole body, for its `version`
};

// Reads the body shared by create and update. The Get calls are checked together by one ok(), so a
// wrong type in one of the three fields gives the same invalid-body answer. The code may be empty;
// only the name is required.
Result<ScriptFields> ReadScriptFields(http::Request& req) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  ScriptFields f;
  body.Get("name", &f.name);
  body.Get("code", &f.code);
  body.Get("enabled", &f.enabled);
  if (!body.ok()) return wire::InvalidBody();
  if (IsBlank(f.name)) return wire::Fail(wire::kMissingField, "name is required");
  OX_RETURN_IF_ERROR(wire::CheckLength("name", f.name));
  // Moved last, because the Get calls and ok() above still need the body.
  f.fields = std::move(body);
  return f;
}

// The name of the script `id`, after checking it exists.
Result<std::string> ExistingScriptName(const Context& ctx, metastore::ScriptRepo& scripts,
                                       std::string_view id) {
  // Two layers to test: a failed Result is a lookup error, while a good Result holding an empty
  // optional means that there is no such script.
  auto script = scripts.Get(ctx, id);
  if (!script.ok()) return wire::Fail(wire::kLookupFailed, script.status());
  if (!*script) {
    // Reported as an invalid field and not as not found, because the id came from the body; not
    // found is kept for the object named by the path.
    return wire::Fail(wire::kInvalidField, "script_id does not name an existing script");
  }
  return (*script)->name;
}

// An endpoint body's fields into `e`, checked in order; the script it names
// is looked up in the write turn (ExistingScriptName). The whole body is kept
// in `body`, for its `version`.
Status ReadEndpointFields(http::Request& req, metastore::CustomEndpoint* e,
                          wire::BodyFields& body) {
  // The body lands in the caller's variable, which must outlive this call: the version check in
  // the write turn reads it again.
  OX_ASSIGN_OR_RETURN(body, wire::ReadJSONBody(req, security::BodyCap(req)));
  std::string method, pattern, script_id, auth_mode;
  body.Get("method", &method);
  body.Get("path_pattern", &pattern);
  body.Get("script_id", &script_id);
  body.Get("auth_mode", &auth_mode);
  if (!body.ok()) return wire::InvalidBody();
  // Stored trimmed and in upper case, so " get " and "GET" name the same method. On a later
  // failure `e` stays partly filled; the callers return the error and drop it.
  e->method = TrimUpper(method);
  if (e->method.empty()) return wire::Fail(wire::kMissingField, "method is required");
  // The test for empty has to come first, since front() on an empty string is undefined.
  if (pattern.empty() || pattern.front() != '/') {
    return wire::Fail(wire::kInvalidField, "path_pattern must start with \"/\"");
  }
  OX_RETURN_IF_ERROR(wire::CheckLength("path_pattern", pattern, wire::kMaxURLChars));
  if (Status st = scripting::ValidatePathPattern(pattern); !st.ok()) {
    return wire::Fail(wire::kInvalidField, st);
  }
  e->path_pattern = std::move(pattern);
  if (script_id.empty()) return wire::Fail(wire::kMissingField, "script_id is required");
  // An absent auth_mode gets no default here: the empty text goes to ParseEndpointAuth as it is.
  std::optional<metastore::EndpointAuth> mode = metastore::ParseEndpointAuth(auth_mode);
  if (!mode) {
    return wire::Fail(wire::kInvalidField, "auth_mode must be \"public\" or \"authenticated\"");
  }
  e->script_id = std::move(script_id);
  e->auth_mode = *mode;
  return Status();
}

// The same for a hook binding.
Status ReadHookFields(http::Request& req, metastore::HookBinding* b, wire::BodyFields& body) {
  OX_ASSIGN_OR_RETURN(body, wire::ReadJSONBody(req, security::BodyCap(req)));
  std::string event, script_id;
  // Stays unset when the body leaves meta_table_id out, which binds the hook to all tables.
  std::optional<std::string> table_id;
  int64_t position = 0;
  body.Get("event_name", &event);
  body.Get("meta_table_id", &table_id);
  body.Get("script_id", &script_id);
  body.Get("position", &position);
  if (!body.ok()) return wire::InvalidBody();
  // Compared exactly, unlike an endpoint's method: neither case nor surrounding blanks are evened
  // out.
  if (std::find(std::begin(kHookEvents), std::end(kHookEvents), event) == std::end(kHookEvents)) {
    return wire::Fail(wire::kInvalidField,
                      "event_name must be one of record.created, record.updated, record.deleted");
  }
  if (script_id.empty()) return wire::Fail(wire::kMissingField, "script_id is required");
  b->event_name = std::move(event);
  b->meta_table_id = std::move(table_id);
  b->script_id = std::move(script_id);
  b->position = position;
  return Status();
}

constexpr std::string_view kDuplicateEndpoint =
    "an endpoint for this method and path already exists";

Status NoContent(http::ResponseWriter& w) {
  w.WriteHeader(204);
  return Status();
}

// A failed write or commit of an update: 404 `not_found` when the object is
// gone (`not_found`), else 500 `update_failed`.
Status UpdateFailed(const Status& st, const ErrorKind& not_found) {
  // The kind differs by object, so the caller names the error that means its own object is gone.
  if (st.Is(not_found)) return wire::Fail(wire::kNotFound, st);
  return wire::Fail(wire::kUpdateFailed, st);
}

// One update of a stored object: `read` (the path's object through the store
// it is given, bound to a new write turn, which it may bind other stores to)
// runs in the turn, so the version check, `merge` (which changes the object as
// the request asks) and the write all see the object the write replaces. A
// failed write or commit is answered by `write_error`. The result carries the
// version written.
template <typename Store, typename Read, typename Merge, typename WriteError>
std::invoke_result_t<Read, Store&, const metastore::WriteTurn&> ReadMergeWrite(
    const http::Request& req, const wire::BodyFields& body, const Store& store, Read read,
    Merge merge, WriteError write_error) {
  // A turn that cannot begin is answered here and does not reach write_error, which sees errors of
  // the write and the commit only.
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(req.ctx, store);
  if (!turn.ok()) return wire::Fail(wire::kUpdateFailed, turn.status());
  // The reads and the write must go through this bound store; the one passed in is not part of the
  // turn.
  Store bound = turn->Bind(store);
  OX_ASSIGN_OR_RETURN(auto object, read(bound, *turn));
  // Compares the version the caller based the change on with the one just read in the turn, so an
  // update built on an older state is refused instead of overwriting the newer one.
  OX_RETURN_IF_ERROR(wire::CheckVersion(req, body, object.version));
  // Runs only after the version check, because the callers' merges move values out of the request
  // and cannot be repeated.
  merge(object);
  Status st = bound.Update(req.ctx, object);
  // Commits only after a good write; a failure of either leaves in `st` goes through the same
  // mapping.
  if (st.ok()) st = turn->Commit();
  if (!st.ok()) return write_error(st);
  // Update was given the version that was read, and the stored one is one higher: an object read
  // at version 4 is answered as 5. Without this step the ETag would carry the old version, and the
  // caller's next update would be refused.
  ++object.version;
  return object;
}

// The name of the script `id` as `turn` sees it, after checking it exists.
Result<std::string> ScriptNameIn(const Context& ctx, const metastore::WriteTurn& turn,
                                 const metastore::ScriptRepo& scripts, std::string_view id) {
  // Binds a copy of the script store to the turn, so that the lookup belongs to the same turn as
  // the write that depends on it.
  metastore::ScriptRepo bound = turn.Bind(scripts);
  return ExistingScriptName(ctx, bound, id);
}

// A new endpoint or hook binding of its script: the script's check and the
// object's write run in one write turn, so a script deleted meanwhile either
// refuses the new object or takes it with it, never leaving it behind. A
// failed write or commit is answered by `write_error`. The script's name.
template <typename Store, typename Object, typename WriteError>
Result<std::string> CreateForScript(const Context& ctx, const Store& store,
                                    const metastore::ScriptRepo& scripts, const Object& object,
                                    WriteError write_error) {
  Result<metastore::WriteTurn> turn = metastore::WriteTurn::Begin(ctx, store);
  if (!turn.ok()) return wire::Fail(wire::kCreateFailed, turn.status());
  // Checked before the write; when the script is missing, this returns with nothing created and
  // nothing committed.
  OX_ASSIGN_OR_RETURN(std::string name, ScriptNameIn(ctx, *turn, scripts, object.script_id));
  Store bound = turn->Bind(store);
  Status st = bound.Create(ctx, object);
  // The object counts as created only once the commit succeeds, so a commit error is answered like
  // a failed write.
  if (st.ok()) st = turn->Commit();
  if (!st.ok()) return write_error(st);
  return name;
}

}  // namespace

ScriptHandler::ScriptHandler(Deps deps) : d_(std::move(deps)) {}

// Writes the file copy of a script's code. It returns nothing on purpose of its callers' flow: the
// store already holds the change, so a failure is logged and the request still succeeds.
void ScriptHandler::WriteScriptFile(std::string_view id, std::string_view code) const {
  std::error_code ec;
  // A directory that already exists is not an error here, so this can run before each write.
  std::filesystem::create_directories(d_.scripts_dir, ec);
  if (ec) {
    log::Printf("scripts: mkdir {}: {}", d_.scripts_dir, ec.message());
    return;
  }
  // IDs are this handler's own UUIDs, so the name stays inside the directory.
  const std::string path = std::filesystem::path(d_.scripts_dir) / (std::string(id) + ".js");
  // Truncates, so that shorter code leaves no tail of the old text, and writes in binary, so that
  // line ends stay as they were sent.
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  if (f) f.write(code.data(), static_cast<std::streamsize>(code.size()));
  // Closed by hand, because buffered bytes may reach the disk only now. A full disk then shows in
  // the stream's state and is caught by the test below; the destructor would hide it.
  if (f) f.close();
  if (!f) {
    log::Printf("scripts: write {}: {}", path, std::strerror(errno));
    return;
  }
  // A script may hold credentials of the services it calls.
  (void)::chmod(path.c_str(), 0600);
}

void ScriptHandler::DeleteScriptFile(std::string_view id) const {
  const std::string path = std::filesystem::path(d_.scripts_dir) / (std::string(id) + ".js");
  std::error_code ec;
  // A file that is not there sets no error, so deleting a script whose file was never written logs
  // nothing.
  std::filesystem::remove(path, ec);
  if (ec) log::Printf("scripts: delete {}: {}", path, ec.message());
}

Status ScriptHandler::ListScripts(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.scripts.List(req.ctx);
  if (!list.ok()) return wire::Fail(wire::kListFailed, list.status());
  ScriptsAnswer a;
  for (const auto& s : *list) a.scripts.push_back(ScriptAnswer::Of(s));
  return wire::Reply(w, 200, a);
}

Status ScriptHandler::CreateScript(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(ScriptFields f, ReadScriptFields(req));
  metastore::Script s;
  // The id is made here and not taken from the body, which WriteScriptFile relies on for the file
  // name.
  s.id = NewUUID();
  s.name = std::move(f.name);
  s.code = std::move(f.code);
  s.enabled = f.enabled;
  // One call serves both fields, so a new script has identical created_at and updated_at texts.
  s.created_at = s.updated_at = NowText();
  if (Status st = d_.scripts.Create(req.ctx, s); !st.ok()) {
    return wire::Fail(wire::kCreateFailed, st);
  }
  // Comes after the store's write, so a refused create leaves no file behind.
  WriteScriptFile(s.id, s.code);
  // Set before Reply, since headers have to be in place before the answer is written.
  wire::SetETag(w, s.version);
  return wire::Reply(w, 201, ScriptAnswer::Of(s));
}

Status ScriptHandler::UpdateScript(http::Request& req, http::ResponseWriter& w) {
  // An early look, so that an unknown id is answered as not found before the body is judged. It
  // does not replace the read in the write turn: the script may change or vanish in between.
  OX_RETURN_IF_ERROR(PathScript(req, d_.scripts).status());
  OX_ASSIGN_OR_RETURN(ScriptFields f, ReadScriptFields(req));
  OX_ASSIGN_OR_RETURN(
      metastore::Script s,
      ReadMergeWrite(
          req, f.fields, d_.scripts,
          [&](metastore::ScriptRepo& scripts, const metastore::WriteTurn&) {
            return PathScript(req, scripts);
          },
          [&](metastore::Script& stored) {
            // Moves the fields out of `f` but leaves f.fields alone, which the version check
            // reads. The id and created_at are not touched, so they keep their stored values.
            stored.name = std::move(f.name);
            stored.code = std::move(f.code);
            stored.enabled = f.enabled;
            stored.updated_at = NowText();
          },
          [](const Status& st) { return UpdateFailed(st, metastore::kErrScriptNotFound); }));
  // `s` is the merged script after its commit, so the file receives the code that was stored.
  WriteScriptFile(s.id, s.code);
  wire::SetETag(w, s.version);
  return wire::Reply(w, 200, ScriptAnswer::Of(s));
}

// Takes the store as a parameter so that one lookup serves both the early check on the handler's
// store and the read through the store bound to a write turn.
Result<metastore::Script> ScriptHandler::PathScript(const http::Request& req,
                                                    metastore::ScriptRepo& scripts) const {
  auto found = scripts.Get(req.ctx, req.Param("id"));
  if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
  if (!*found) return wire::Fail(wire::kNotFound, "script not found");
  // The first star opens the Result and the second the optional; both were tested above.
  return std::move(**found);
}

Status ScriptHandler::DeleteScript(http::Request& req, http::ResponseWriter& w) {
  // Kept in a local because it is needed three times: for the store, the registry and the file.
  const std::string id = req.Param("id");
  if (Status st = d_.scripts.Delete(req.ctx, id); !st.ok()) {
    if (st.Is(metastore::kErrScriptNotFound)) return wire::Fail(wire::kNotFound, st);
    return wire::Fail(wire::kDeleteFailed, st);
  }
  // Only after the store has deleted the script are the registry's entry and the file dropped. A
  // failed delete returns earlier and leaves both in place.
  d_.registry.Forget(id);
  DeleteScriptFile(id);
  return NoContent(w);
}

// Runs code straight from the body. Nothing is stored and no file is written; only a bad body or
// blank code is refused before the run.
Status ScriptHandler::RunScript(http::Request& req, http::ResponseWriter& w) {
  OX_ASSIGN_OR_RETURN(wire::BodyFields body, wire::ReadJSONBody(req, security::BodyCap(req)));
  std::string code;
  body.Get("code", &code);
  if (!body.ok()) return wire::InvalidBody();
  if (IsBlank(code)) return wire::Fail(wire::kMissingField, "code is required");
  // Whatever happened in the run, the answer is the result.
  return wire::Reply(w, 200, TestRunAnswer::Of(d_.registry.RunAdHoc(req.ctx, code)));
}

Status ScriptHandler::ListEndpoints(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.endpoints.List(req.ctx);
  if (!list.ok()) return wire::Fail(wire::kListFailed, list.status());
  EndpointsAnswer a;
  // Each listed row already carries its script's name, so no lookup per endpoint is needed.
  for (const auto& e : *list) a.endpoints.push_back(EndpointAnswer::Of(e, e.script_name));
  return wire::Reply(w, 200, a);
}

Status ScriptHandler::CreateEndpoint(http::Request& req, http::ResponseWriter& w) {
  metastore::CustomEndpoint e;
  wire::BodyFields body;
  // The body is filled as for an update but not used further, as a new object has no earlier
  // version to check.
  OX_RETURN_IF_ERROR(ReadEndpointFields(req, &e, body));
  e.id = NewUUID();
  e.created_at = NowText();
  OX_ASSIGN_OR_RETURN(std::string script_name,
                      CreateForScript(req.ctx, d_.endpoints, d_.scripts, e, [](const Status& st) {
                        // A taken method and path is the caller's conflict here as on update.
                        if (metastore::IsUniqueViolation(st)) {
                          return wire::Fail(wire::kDuplicateEndpoint,
                                            std::string(kDuplicateEndpoint));
                        }
                        return wire::Fail(wire::kCreateFailed, st);
                      }));
  wire::SetETag(w, e.version);
  return wire::Reply(w, 201, EndpointAnswer::Of(e, std::move(script_name)));
}

Status ScriptHandler::UpdateEndpoint(http::Request& req, http::ResponseWriter& w) {
  // Settles an unknown id before the body is read, as in UpdateScript; the endpoint is read again
  // in the turn.
  OX_RETURN_IF_ERROR(PathEndpoint(req, d_.endpoints).status());
  metastore::CustomEndpoint in;
  wire::BodyFields body;
  OX_RETURN_IF_ERROR(ReadEndpointFields(req, &in, body));
  // Filled from inside the read step, because ReadMergeWrite returns the endpoint alone and the
  // answer needs the script's name too.
  std::string script_name;
  OX_ASSIGN_OR_RETURN(
      metastore::CustomEndpoint e,
      ReadMergeWrite(
          req, body, d_.endpoints,
          [&](metastore::CustomEndpointRepo& endpoints,
              const metastore::WriteTurn& turn) -> Result<metastore::CustomEndpoint> {
            // The script is checked before the endpoint is read again, so a missing script is the
            // error reported if both are gone. It uses in.script_id, which the merge step moves
            // away afterwards.
            OX_ASSIGN_OR_RETURN(script_name, ScriptNameIn(req.ctx, turn, d_.scripts, in.script_id));
            return PathEndpoint(req, endpoints);
          },
          [&](metastore::CustomEndpoint& stored) {
            stored.method = std::move(in.method);
            stored.path_pattern = std::move(in.path_pattern);
            stored.script_id = std::move(in.script_id);
            stored.auth_mode = in.auth_mode;
          },
          [](const Status& st) {
            // Tested before UpdateFailed, which knows only the not-found kind and would report the
            // conflict as a failed update.
            if (st.Is(metastore::kErrDuplicateEndpoint)) {
              return wire::Fail(wire::kDuplicateEndpoint, std::string(kDuplicateEndpoint));
            }
            return UpdateFailed(st, metastore::kErrCustomEndpointNotFound);
          }));
  wire::SetETag(w, e.version);
  return wire::Reply(w, 200, EndpointAnswer::Of(e, std::move(script_name)));
}

Result<metastore::CustomEndpoint> ScriptHandler::PathEndpoint(
    const http::Request& req, metastore::CustomEndpointRepo& endpoints) const {
  auto found = endpoints.Get(req.ctx, req.Param("id"));
  if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
  if (!*found) return wire::Fail(wire::kNotFound, "custom endpoint not found");
  // The cast reduces the fetched row to the plain CustomEndpoint that the merge changes and Update
  // takes.
  return static_cast<metastore::CustomEndpoint>(std::move(**found));
}

Status ScriptHandler::DeleteEndpoint(http::Request& req, http::ResponseWriter& w) {
  // There is no lookup first: the store reports a missing endpoint through its error kind, so one
  // call both finds and deletes it.
  if (Status st = d_.endpoints.Delete(req.ctx, req.Param("id")); !st.ok()) {
    if (st.Is(metastore::kErrCustomEndpointNotFound)) return wire::Fail(wire::kNotFound, st);
    return wire::Fail(wire::kDeleteFailed, st);
  }
  return NoContent(w);
}

Status ScriptHandler::ListHookBindings(http::Request& req, http::ResponseWriter& w) {
  auto list = d_.hooks.List(req.ctx);
  if (!list.ok()) return wire::Fail(wire::kListFailed, list.status());
  HookBindingsAnswer a;
  for (const auto& b : *list) a.hooks.push_back(HookBindingAnswer::Of(b, b.script_name));
  return wire::Reply(w, 200, a);
}

Status ScriptHandler::CreateHookBinding(http::Request& req, http::ResponseWriter& w) {
  metastore::HookBinding b;
  wire::BodyFields body;
  OX_RETURN_IF_ERROR(ReadHookFields(req, &b, body));
  b.id = NewUUID();
  b.created_at = NowText();
  OX_ASSIGN_OR_RETURN(std::string script_name,
                      CreateForScript(req.ctx, d_.hooks, d_.scripts, b, [](const Status& st) {
                        // Endpoints have a conflict case here; for a binding, a failed write or
                        // commit is answered as a failed create whatever its cause.
                        return wire::Fail(wire::kCreateFailed, st);
                      }));
  wire::SetETag(w, b.version);
  return wire::Reply(w, 201, HookBindingAnswer::Of(b, std::move(script_name)));
}

Status ScriptHandler::UpdateHookBinding(http::Request& req, http::ResponseWriter& w) {
  OX_RETURN_IF_ERROR(PathHookBinding(req, d_.hooks).status());
  metastore::HookBinding in;
  wire::BodyFields body;
  OX_RETURN_IF_ERROR(ReadHookFields(req, &in, body));
  std::string script_name;
  OX_ASSIGN_OR_RETURN(
      metastore::HookBinding b,
      ReadMergeWrite(
          req, body, d_.hooks,
          [&](metastore::HookBindingRepo& hooks,
              const metastore::WriteTurn& turn) -> Result<metastore::HookBinding> {
            // As for endpoints, the script named in the body is checked in the turn, even when the
            // update does not change it.
            OX_ASSIGN_OR_RETURN(script_name, ScriptNameIn(req.ctx, turn, d_.scripts, in.script_id));
            return PathHookBinding(req, hooks);
          },
          [&](metastore::HookBinding& stored) {
            stored.event_name = std::move(in.event_name);
            // The whole binding is replaced: a body without meta_table_id clears the stored one,
            // and the hook then applies to all tables. A position left out likewise becomes 0.
            stored.meta_table_id = std::move(in.meta_table_id);
            stored.script_id = std::move(in.script_id);
            stored.position = in.position;
          },
          [](const Status& st) { return UpdateFailed(st, metastore::kErrHookBindingNotFound); }));
  wire::SetETag(w, b.version);
  return wire::Reply(w, 200, HookBindingAnswer::Of(b, std::move(script_name)));
}

// Works like PathEndpoint: a failed lookup and a missing binding get separate answers, and the row
// is cut down to the type that Update takes.
Result<metastore::HookBinding> ScriptHandler::PathHookBinding(
    const http::Request& req, metastore::HookBindingRepo& hooks) const {
  auto found = hooks.Get(req.ctx, req.Param("id"));
  if (!found.ok()) return wire::Fail(wire::kLookupFailed, found.status());
  if (!*found) return wire::Fail(wire::kNotFound, "hook binding not found");
  return static_cast<metastore::HookBinding>(std::move(**found));
}

Status ScriptHandler::DeleteHookBinding(http::Request& req, http::ResponseWriter& w) {
  // Removes the binding alone; the script it named stays in the store.
  if (Status st = d_.hooks.Delete(req.ctx, req.Param("id")); !st.ok()) {
    if (st.Is(metastore::kErrHookBindingNotFound)) return wire::Fail(wire::kNotFound, st);
    return wire::Fail(wire::kDeleteFailed, st);
  }
  return NoContent(w);
}

}  // namespace oxvane::handlers
