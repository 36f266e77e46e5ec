/*
 * Turns an HTTP request into the plain value a script reads, and a finished run into the HTTP
 * answer. ScriptRequest gathers path parameters, query, headers and body into one object.
 * WriteScriptAnswer goes the other way: it checks the status, filters the script's headers, then
 * takes the body from what the script sent or, failing that, from its return value. Header names
 * pass through CanonicalHeaderKey in both directions, so comparisons see one spelling.
 */
#include "scripting/http_answer.h"

#include <cctype>
#include <utility>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/http/answer_headers.h"
#include "lib/json/json.h"
#include "scripting/log_format.h"
#include "wire/write.h"

namespace oxvane::scripting {
namespace {

using boost::json::value;

bool IsTokenChar(unsigned char c) {
  if (std::isalnum(c)) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '|':
    case '~':
      return true;
    default:
      return false;
  }
}

value ReadScriptBody(http::Request& req, size_t max_body) {
  std::string body;
  char buf[16 * 1024];
  while (body.size() < max_body) {
    Result<size_t> got = req.ReadSome(buf, std::min(sizeof(buf), max_body - body.size()));
    // A read error discards the bytes already collected, so a script does not see part of a broken
    // body.
    if (!got.ok()) return value(nullptr);
    if (*got == 0) break;
    body.append(buf, *got);
  }
  if (body.empty()) return value(nullptr);
  Result<value> parsed = json::Parse(body);
  if (parsed.ok()) return std::move(*parsed);
  return value(std::move(body));
}

}  // namespace

boost::json::object FirstQueryValues(std::string_view raw) {
  boost::json::object out;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    // Without a further "&", `amp` is npos and substr takes the whole rest; `raw` then becomes
    // empty and ends the loop.
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> k = http::QueryUnescape(pair.substr(0, eq));
    std::optional<std::string> v = http::QueryUnescape(
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!k || !v) continue;
    // Names are compared after decoding, and the first one stays: "a=1&a=2" gives {"a": "1"}.
    if (!out.contains(*k)) out[*k] = *v;
  }
  return out;
}

std::string CanonicalHeaderKey(std::string_view name) {
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return std::string(name);
  }
  std::string out(name);
  // True for the first letter and after each "-": "x-request-ID" becomes "X-Request-Id".
  bool upper = true;
  for (char& c : out) {
    c = upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c)))
              : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

value ScriptRequest(http::Request& req, std::string path,
                    const std::map<std::string, std::string>& params, size_t max_body) {
  boost::json::object p;
  for (const auto& [k, v] : params) p[k] = v;
  boost::json::object headers;
  for (const auto& [name, v] : req.headers.fields()) {
    std::string key = CanonicalHeaderKey(name);
    // Fields whose names differ only in case share one key here; the first in field order wins.
    if (!headers.contains(key)) headers[key] = v;
  }
  value body = ReadScriptBody(req, max_body);
  return value{{"method", req.method},          {"path", std::move(path)},
               {"params", std::move(p)},        {"query", FirstQueryValues(req.raw_query)},
               {"headers", std::move(headers)}, {"body", std::move(body)}};
}

bool ScriptMaySetHeader(std::string_view name, std::string_view v, int status) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (!IsTokenChar(c)) return false;
  }
  if (!http::AnswerMayCarryHeader(name, status)) return false;
  for (char c : v) {
    if (c == '\r' || c == '\n' || c == '\0') return false;
  }
  return true;
}

void SandboxDocumentAnswer(http::ResponseWriter& w) {
  if (http::IsDocumentType(w.Header().Get("Content-Type"))) {
    w.Header().Add("Content-Security-Policy", std::string(kScriptDocumentPolicy));
  }
}

bool ScriptMayAnswerStatus(int64_t status) { return status >= 200 && status <= 599; }

void WriteScriptAnswer(http::ResponseWriter& w, const RunOutcome& out) {
  const ScriptResponse& r = out.response;
  // Checked at 64 bits, before the cast below: 4294967496 would narrow to 200 and pass as a valid
  // status.
  if (!ScriptMayAnswerStatus(r.status_code)) {
    return wire::WriteError(w, wire::kScriptError,
                            fmt::format("the script set an invalid status code {}", r.status_code));
  }
  const int status = static_cast<int>(r.status_code);
  bool has_type = false;
  for (const auto& [name, v] : r.headers) {
    std::string key = CanonicalHeaderKey(name);
    // A refused header is dropped without an error; the rest of the answer still goes out.
    if (!ScriptMaySetHeader(key, v, status)) continue;
    if (key == "Content-Type") has_type = true;
    w.Header().Set(key, v);
  }
  if (r.written) {
    if (r.as_json) return wire::WriteJSON(w, status, r.body);
    // Never sniffed: a script's text is text unless the script says otherwise.
    if (!has_type) w.Header().Set("Content-Type", "text/plain; charset=utf-8");
    // Must follow the header loop and the default type, since it reads the final Content-Type, and
    // precede WriteHeader, which sends the headers.
    SandboxDocumentAnswer(w);
    w.WriteHeader(status);
    if (r.body.is_string()) {
      w.Write(std::string_view(r.body.get_string().data(), r.body.get_string().size()));
    } else if (!r.body.is_null()) {
      // Numbers, booleans, arrays and objects go out in the log text form, not as JSON; a null
      // body writes nothing.
      w.Write(FormatValue(r.body));
    }
    return;
  }
  // Reached only when the script did not write through `response`, so a written response takes
  // precedence over a returned value.
  if (out.result) return wire::WriteJSON(w, status, *out.result);
  w.WriteHeader(status);
}

}  // namespace oxvane::scripting
