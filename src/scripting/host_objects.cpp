/*
 * Gives a script its global functions and objects, and reads back what the script left in them.
 * The native functions find the run's RunEnv through the context, turn their arguments into plain
 * JSON values, call the table access and hand the result back through Answer. A failed table call
 * is thrown into the script and also kept in host_failures, so that HostFailureOf can recover the
 * full Status from an exception the script let through. Call InstallGlobals before the script runs
 * and ReadResponse after it, with the same RunEnv that the context carries as its run data.
 */
#include "scripting/host_objects.h"

#include <cmath>
#include <limits>
#include <utility>

#include <js/Conversions.h>
#include <js/Object.h>
#include <js/PropertyAndElement.h>
#include <js/PropertyDescriptor.h>
#include <jsfriendapi.h>

#include "lib/base/log.h"
#include "lib/js/convert.h"
#include "lib/js/js.h"
#include "scripting/log_format.h"

namespace oxvane::scripting {
namespace {

using boost::json::value;

// The marker that an exception came from a host function: an object of this
// class under the error's "value", its slot the index of the failure.
JSClass kHostFailureClass = {"HostFailure", JSCLASS_HAS_RESERVED_SLOTS(1)};

// The cast is unchecked: whoever starts the run must have set a RunEnv as the context's run data,
// and it must outlive the script.
RunEnv* EnvOf(JSContext* cx) { return static_cast<RunEnv*>(js::RunData(cx)); }

// Ends the native: after the time limit nothing more happens in the run.
bool Stopped(JSContext* cx) { return js::TimeIsUp(cx); }

// Returns false on every path, as a native must when it throws. The script sees an ordinary error
// with the failure's message; the marker under "value" leads back to the stored Status, which a
// message alone could not carry.
bool ThrowHostFailure(JSContext* cx, RunEnv* env, const Status& failure) {
  js::ThrowError(cx, failure.message());
  JS::RootedValue exc(cx);
  if (!JS_GetPendingException(cx, &exc) || !exc.isObject()) return false;
  JS::RootedObject err(cx, &exc.toObject());
  JS::RootedObject marker(cx, JS_NewObject(cx, &kHostFailureClass));
  if (!marker) return false;
  // The index is taken before the push: the first failure gets slot 0 while the list is still
  // empty. Swapping the two steps would make each marker point one past its failure.
  JS::SetReservedSlot(marker, 0, JS::Int32Value(static_cast<int32_t>(env->host_failures.size())));
  env->host_failures.push_back(failure);
  if (!JS_DefineProperty(cx, err, "value", marker, JSPROP_ENUMERATE)) return false;
  JS_SetPendingException(cx, exc);
  return false;  // the exception is thrown
}

// Text of an argument: undefined and null give "".
bool TextArg(JSContext* cx, const JS::CallArgs& args, unsigned i, std::string* out) {
  if (i >= args.length() || args[i].isNullOrUndefined()) {
    out->clear();
    return true;
  }
  // Conversion can run script code, such as an object's own toString, and can throw; false then
  // leaves that exception pending for the caller to pass on.
  JS::RootedString s(cx, JS::ToString(cx, args[i]));
  if (!s) return false;
  *out = js::ToUtf8(cx, s);
  return true;
}

bool PlainArg(JSContext* cx, const JS::CallArgs& args, unsigned i, value* out) {
  Result<value> v = js::ToPlain(cx, args.get(i));
  if (!v.ok()) {
    // After the time limit no error is thrown: returning false with no pending exception ends the
    // script, whereas an exception could be caught and the script would go on.
    if (!Stopped(cx)) js::ThrowError(cx, v.status().message());
    return false;
  }
  *out = std::move(*v);
  return true;
}

// Turns the result of a TableAccess call into the script's return value.
template <typename T, typename F>
bool Answer(JSContext* cx, const JS::CallArgs& args, RunEnv* env, Result<T> r, F to_value) {
  // The table call has already finished here, since it was evaluated as an argument. A write made
  // just as time ran out therefore stands, although the script never sees its result.
  if (Stopped(cx)) return false;
  if (!r.ok()) return ThrowHostFailure(cx, env, r.status());
  return js::FromPlain(cx, to_value(*r), args.rval());
}

value OptionalRecord(const std::optional<records::Record>& r) {
  return r ? value(*r) : value(nullptr);
}

bool Log(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunEnv* env = EnvOf(cx);
  std::vector<value> vals;
  vals.reserve(args.length());
  // All arguments are converted before anything is written, so a call with one inconvertible
  // argument logs nothing at all.
  for (unsigned i = 0; i < args.length(); ++i) {
    value v;
    if (!PlainArg(cx, args, i, &v)) return false;
    vals.push_back(std::move(v));
  }
  if (env->test_logs != nullptr) {
    env->test_logs->push_back(FormatTestLogLine(vals));
  } else {
    log::Printf("[script:{}] {}", env->script_name, FormatLogLine(vals));
  }
  args.rval().setUndefined();
  return true;
}

bool GetRecord(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunEnv* env = EnvOf(cx);
  std::string table_id;
  value key;
  // The arguments are converted from left to right and the first failure ends the call before the
  // table is touched.
  if (!TextArg(cx, args, 0, &table_id) || !PlainArg(cx, args, 1, &key)) return false;
  return Answer(cx, args, env, env->table->GetRecord(env->ctx, env->user, table_id, key),
                OptionalRecord);
}

// The options of query: filter (an object), limit and offset (numbers, cut
// toward zero); anything else counts as absent or 0.
struct QueryOpts {
  std::optional<boost::json::object> filter;
  int64_t limit = 0;
  int64_t offset = 0;
};

// Brings a number into the int64 range without overflow: 2.9 gives 2, -2.9 gives -2, and an
// unsigned value above INT64_MAX gives INT64_MAX. A string such as "5" is not parsed and gives 0.
int64_t WholeNumber(const value* v) {
  if (v == nullptr) return 0;
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64()) return static_cast<int64_t>(std::min<uint64_t>(v->get_uint64(), INT64_MAX));
  if (v->is_double()) {
    const double d = std::trunc(v->get_double());
    if (!std::isfinite(d)) return 0;
    // The bound lies a little below 2^63 (about 9.223e18), so the cast further down stays defined;
    // doubles between the two also become INT64_MAX.
    if (d >= 9.2e18) return INT64_MAX;
    if (d <= -9.2e18) return INT64_MIN;
    return static_cast<int64_t>(d);
  }
  return 0;
}

QueryOpts ParseQueryOpts(const value& opts) {
  QueryOpts q;
  if (!opts.is_object()) return q;
  const boost::json::object& o = opts.get_object();
  if (const value* f = o.if_contains("filter"); f != nullptr && f->is_object()) {
    q.filter = f->get_object();
  }
  q.limit = WholeNumber(o.if_contains("limit"));
  q.offset = WholeNumber(o.if_contains("offset"));
  return q;
}

bool Query(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunEnv* env = EnvOf(cx);
  std::string table_id;
  value opts;
  if (!TextArg(cx, args, 0, &table_id) || !PlainArg(cx, args, 1, &opts)) return false;
  QueryOpts q = ParseQueryOpts(opts);
  // The filter is passed as a pointer into q, which lives until the call returns; null means that
  // no filter was given.
  return Answer(cx, args, env,
                env->table->Query(env->ctx, env->user, table_id, q.filter ? &*q.filter : nullptr,
                                  q.limit, q.offset),
                [](const std::vector<records::Record>& rows) {
                  boost::json::array a;
                  a.reserve(rows.size());
                  for (const auto& r : rows) a.push_back(r);
                  return value(std::move(a));
                });
}

// Field values: an object; anything else writes nothing.
boost::json::object FieldValues(const value& v) {
  // The table call is still made with the empty object, so creating a record without fields is
  // left to the table access to accept or refuse.
  return v.is_object() ? v.get_object() : boost::json::object();
}

bool CreateRecord(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunEnv* env = EnvOf(cx);
  std::string table_id;
  value fields;
  if (!TextArg(cx, args, 0, &table_id) || !PlainArg(cx, args, 1, &fields)) return false;
  return Answer(cx, args, env,
                env->table->CreateRecord(env->ctx, env->user, table_id, FieldValues(fields)),
                OptionalRecord);
}

bool UpdateRecord(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunEnv* env = EnvOf(cx);
  std::string table_id;
  value key, fields;
  if (!TextArg(cx, args, 0, &table_id) || !PlainArg(cx, args, 1, &key) ||
      !PlainArg(cx, args, 2, &fields)) {
    return false;
  }
  return Answer(cx, args, env,
                env->table->UpdateRecord(env->ctx, env->user, table_id, key, FieldValues(fields)),
                OptionalRecord);
}

bool DeleteRecord(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  RunEnv* env = EnvOf(cx);
  std::string table_id;
  value key;
  if (!TextArg(cx, args, 0, &table_id) || !PlainArg(cx, args, 1, &key)) return false;
  return Answer(cx, args, env, env->table->DeleteRecord(env->ctx, env->user, table_id, key),
                [](bool deleted) { return value(deleted); });
}

// The numbers are just the functions' "length" in the script; a call with fewer arguments still
// arrives, which is why the natives check what they got. JS_FS_END must stay last, as it ends the
// list.
const JSFunctionSpec kOxvaneFunctions[] = {
    JS_FN("getRecord", GetRecord, 2, JSPROP_ENUMERATE),
    JS_FN("query", Query, 2, JSPROP_ENUMERATE),
    JS_FN("createRecord", CreateRecord, 2, JSPROP_ENUMERATE),
    JS_FN("updateRecord", UpdateRecord, 3, JSPROP_ENUMERATE),
    JS_FN("deleteRecord", DeleteRecord, 2, JSPROP_ENUMERATE),
    JS_FS_END,
};

// The response object a method of it is bound to.
JSObject* ResponseOf(const JS::CallArgs& args) {
  // The object comes from the function's own slot and not from "this", so a method taken off the
  // response, as in const send = response.send, still works. It holds only for functions made by
  // DefineMethod.
  return &::js::GetFunctionNativeReserved(&args.callee(), 0).toObject();
}

bool ResponseStatus(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject resp(cx, ResponseOf(args));
  double d = 0;
  if (!JS::ToNumber(cx, args.get(0), &d)) return false;
  // "201" gives 201 and 404.7 gives 404; a missing argument converts to NaN and so gives 0. The
  // status alone does not count as a written response.
  d = std::isfinite(d) ? std::trunc(d) : 0;
  if (!JS_SetProperty(cx, resp, "statusCode", JS::RootedValue(cx, JS::NumberValue(d)))) {
    return false;
  }
  args.rval().setObject(*resp);
  return true;
}

bool ResponseJson(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject resp(cx, ResponseOf(args));
  JS::RootedValue body(cx, args.get(0));
  // The value itself is stored and converted only in ReadResponse, so changes the script makes to
  // the object after this call still reach the response.
  if (!JS_SetProperty(cx, resp, "body", body) ||
      !JS_SetProperty(cx, resp, "asJSON", JS::TrueHandleValue)) {
    return false;
  }
  EnvOf(cx)->written = true;
  args.rval().setObject(*resp);
  return true;
}

bool ResponseSend(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject resp(cx, ResponseOf(args));
  // Unlike json, the text is fixed at the time of the call. Both set body and asJSON together, so
  // the last call of either decides the response.
  JS::RootedValue body(cx, JS::StringValue(JS_GetEmptyString(cx)));
  if (!args.get(0).isNullOrUndefined()) {
    JSString* s = JS::ToString(cx, args.get(0));
    if (s == nullptr) return false;
    body.setString(s);
  }
  if (!JS_SetProperty(cx, resp, "body", body) ||
      !JS_SetProperty(cx, resp, "asJSON", JS::FalseHandleValue)) {
    return false;
  }
  EnvOf(cx)->written = true;
  args.rval().setObject(*resp);
  return true;
}

bool ResponseSetHeader(JSContext* cx, unsigned argc, JS::Value* vp) {
  JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
  JS::RootedObject resp(cx, ResponseOf(args));
  std::string name, text;
  if (!TextArg(cx, args, 0, &name) || !TextArg(cx, args, 1, &text)) return false;
  JS::RootedValue headers(cx);
  if (!JS_GetProperty(cx, resp, "headers", &headers)) return false;
  // The script may have assigned something else to response.headers; a non-object is replaced by a
  // fresh object, and headers set before that are gone.
  if (!headers.isObject()) {
    JSObject* fresh = JS_NewPlainObject(cx);
    if (fresh == nullptr) return false;
    headers.setObject(*fresh);
    if (!JS_SetProperty(cx, resp, "headers", headers)) return false;
  }
  JS::RootedObject h(cx, &headers.toObject());
  JS::RootedString key(cx, js::NewString(cx, name));
  JS::RootedString val(cx, js::NewString(cx, text));
  if (!key || !val) return false;
  JS::RootedId id(cx);
  // Setting by id takes the name with its full length, where the C string form would stop at a NUL
  // byte. Names are compared exactly: "X-A" and "x-a" become two headers, and the same name again
  // overwrites.
  if (!JS_StringToId(cx, key, &id)) return false;
  JS::RootedValue v(cx, JS::StringValue(val));
  if (!JS_SetPropertyById(cx, h, id, v)) return false;
  args.rval().setObject(*resp);
  return true;
}

bool DefineMethod(JSContext* cx, JS::HandleObject resp, const char* name, JSNative fn,
                  unsigned nargs) {
  // The function must be created with reserved slots, since an ordinary one has no room for the
  // response. Response and method then refer to each other, a cycle the garbage collector can
  // free.
  JSFunction* f = ::js::NewFunctionWithReserved(cx, fn, nargs, 0, name);
  if (f == nullptr) return false;
  JS::RootedObject fo(cx, JS_GetFunctionObject(f));
  ::js::SetFunctionNativeReserved(fo, 0, JS::ObjectValue(*resp));
  return JS_DefineProperty(cx, resp, name, fo, JSPROP_ENUMERATE);
}

JSObject* NewResponse(JSContext* cx) {
  JS::RootedObject resp(cx, JS_NewPlainObject(cx));
  if (!resp) return nullptr;
  JS::RootedObject headers(cx, JS_NewPlainObject(cx));
  if (!headers) return nullptr;
  // These start values are what ReadResponse finds when the script touches nothing: status 200, a
  // null body, not JSON, no headers. The properties stay writable, so a script may also assign
  // them directly.
  if (!DefineMethod(cx, resp, "status", ResponseStatus, 1) ||
      !DefineMethod(cx, resp, "json", ResponseJson, 1) ||
      !DefineMethod(cx, resp, "send", ResponseSend, 1) ||
      !DefineMethod(cx, resp, "setHeader", ResponseSetHeader, 2) ||
      !JS_DefineProperty(cx, resp, "statusCode", 200, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, resp, "body", JS::NullHandleValue, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, resp, "asJSON", JS::FalseHandleValue, JSPROP_ENUMERATE) ||
      !JS_DefineProperty(cx, resp, "headers", headers, JSPROP_ENUMERATE)) {
    return nullptr;
  }
  return resp;
}

bool DefinePlain(JSContext* cx, JS::HandleObject global, const char* name, const value& v) {
  JS::RootedValue jv(cx);
  return js::FromPlain(cx, v, &jv) && JS_DefineProperty(cx, global, name, jv, JSPROP_ENUMERATE);
}

}  // namespace

bool InstallGlobals(JSContext* cx, JS::HandleObject global, RunEnv& env) {
  if (!JS_DefineFunction(cx, global, "log", Log, 0, JSPROP_ENUMERATE)) return false;
  JS::RootedObject ox(cx, JS_NewPlainObject(cx));
  if (!ox || !JS_DefineFunctions(cx, ox, kOxvaneFunctions) ||
      !JS_DefineProperty(cx, global, "oxvane", ox, JSPROP_ENUMERATE)) {
    return false;
  }
  // Without a request or event the name is not defined at all, so a script can test for it with
  // typeof.
  if (env.request != nullptr && !DefinePlain(cx, global, "request", *env.request)) return false;
  if (env.event != nullptr && !DefinePlain(cx, global, "event", *env.event)) return false;
  if (env.with_response) {
    JS::RootedObject resp(cx, NewResponse(cx));
    if (!resp || !JS_DefineProperty(cx, global, "response", resp, JSPROP_ENUMERATE)) return false;
    // Kept apart from the global property: if the script assigns something else to "response",
    // ReadResponse still reads this object.
    env.response.emplace(cx, resp);
  }
  return true;
}

// Takes whatever the script left, without failing: a property that cannot be read or converted
// falls back to a default. Reading can run script code through getters, so the context must still
// be usable.
ScriptResponse ReadResponse(JSContext* cx, RunEnv& env) {
  ScriptResponse out;
  out.written = env.written;
  if (env.Response() == nullptr) return out;
  JS::RootedObject resp(cx, env.Response());
  JS::RootedValue v(cx);
  double d = 0;
  // The limit keeps the cast within int64. NaN, an infinity or a number of 1e15 and above gives 0,
  // while 404.9 gives 404.
  if (JS_GetProperty(cx, resp, "statusCode", &v) && JS::ToNumber(cx, v, &d) && std::isfinite(d) &&
      std::abs(d) < 1e15) {
    out.status_code = static_cast<int64_t>(std::trunc(d));
  } else {
    out.status_code = 0;
  }
  if (JS_GetProperty(cx, resp, "body", &v)) {
    Result<value> body = js::ToPlain(cx, v);
    if (body.ok()) out.body = std::move(*body);
  }
  if (JS_GetProperty(cx, resp, "asJSON", &v)) out.as_json = JS::ToBoolean(v);
  if (JS_GetProperty(cx, resp, "headers", &v) && v.isObject()) {
    Result<value> headers = js::ToPlain(cx, v);
    if (headers.ok() && headers->is_object()) {
      // setHeader stores strings, but a script can put other values straight into the headers
      // object; those are turned into text here.
      for (const auto& kv : headers->get_object()) {
        std::string text =
            kv.value().is_string() ? std::string(kv.value().get_string()) : FormatValue(kv.value());
        out.headers.emplace_back(std::string(kv.key()), std::move(text));
      }
    }
  }
  // A getter or conversion that threw above must not leave its exception pending for the next use
  // of the context.
  JS_ClearPendingException(cx);
  return out;
}

// Gives a copy of the stored failure, or nothing when the exception came from elsewhere.
// Rethrowing the caught error keeps the link, while a new Error with the same message loses it.
// The env must be that of the run that threw, as the index counts in its list.
std::optional<Status> HostFailureOf(JSContext* cx, JS::HandleValue thrown, const RunEnv& env) {
  if (!thrown.isObject()) return std::nullopt;
  JS::RootedObject obj(cx, &thrown.toObject());
  JS::Rooted<mozilla::Maybe<JS::PropertyDescriptor>> desc(cx);
  // Looks at the property's descriptor instead of reading it, so an accessor named "value" is not
  // called; a proxy can still throw here, and that exception is dropped.
  if (!JS_GetOwnPropertyDescriptor(cx, obj, "value", &desc)) {
    JS_ClearPendingException(cx);
    return std::nullopt;
  }
  if (desc.isNothing() || !desc->hasValue() || !desc->value().isObject()) return std::nullopt;
  JSObject* marker = &desc->value().toObject();
  // A script's own errors may well have an object under "value"; the class tells the marker from
  // those before its slot is read.
  if (JS::GetClass(marker) != &kHostFailureClass) return std::nullopt;
  const JS::Value& slot = JS::GetReservedSlot(marker, 0);
  if (!slot.isInt32()) return std::nullopt;
  const size_t i = static_cast<size_t>(slot.toInt32());
  if (i >= env.host_failures.size()) return std::nullopt;
  return env.host_failures[i];
}

}  // namespace oxvane::scripting
