/*
 * Answers two read-only routes over the registry of loaded modules: a JSON list, and the files
 * under a module's frontend directory. An asset request finds its module by id, has its path
 * cleaned and compared as text, then resolved on disk and compared again. After that come stat,
 * read, headers and the date validators, which may answer before the content is sent. The resolved
 * comparison must stay ahead of opening the file.
 */
#include "api/modules/module_handler.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lib/json/record.h"
#include "modulehost/manifest.h"
#include "modulehost/module.h"
#include "web/serve_content.h"
#include "wire/errors.h"
#include "wire/write.h"

namespace oxvane::handlers {
namespace {

struct FrontendAnswer {
  std::string entry_url;
  std::string cell_tag;
  std::string edit_tag;
};
// Members become JSON keys in the order listed here, so a member missing from this list is missing
// from the answer.
BOOST_DESCRIBE_STRUCT(FrontendAnswer, (), (entry_url, cell_tag, edit_tag))

struct ModuleAnswer {
  std::string id;
  std::string ui_type;
  std::string version;
  FrontendAnswer frontend;
};
BOOST_DESCRIBE_STRUCT(ModuleAnswer, (), (id, ui_type, version, frontend))

struct ModuleListAnswer {
  std::vector<ModuleAnswer> modules;
};
BOOST_DESCRIBE_STRUCT(ModuleListAnswer, (), (modules))

// A path element ".." anywhere, with "/" and "\" both separating.
bool HasDotDotElement(std::string_view p) {
  size_t start = 0;
  for (size_t i = 0; i <= p.size(); ++i) {
    // The end of the string closes the last element, hence i runs one past the last index.
    // "a/../b" is cut into "a", ".." and "b"; a name like "..a" is a longer piece and does not
    // match.
    if (i == p.size() || p[i] == '/' || p[i] == '\\') {
      if (p.substr(start, i - start) == "..") return true;
      start = i + 1;
    }
  }
  return false;
}

std::optional<std::string> RealPath(const std::string& p) {
  char* resolved = ::realpath(p.c_str(), nullptr);
  if (resolved == nullptr) return std::nullopt;
  std::string out(resolved);
  std::free(resolved);
  return out;
}

// Strictly below base: for base "/m/frontend", both the base and "/m/frontend/" are too short, and
// "/m/frontend2/a" fails on the character after the prefix. Pass cleaned or resolved paths, since
// ".." is not looked at here.
bool Inside(std::string_view path, std::string_view base) {
  return path.size() > base.size() + 1 && path.substr(0, base.size()) == base &&
         path[base.size()] == '/';
}

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The names come from the English tables above, so the process locale cannot change them.
// 784111777 gives "Sun, 06 Nov 1994 08:49:37 GMT".
std::string HttpDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

// An IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"); nullopt otherwise.
std::optional<time_t> ParseHttpDate(const std::string& text) {
  std::tm tm{};
  char day[4] = {}, month[4] = {};
  int d = 0, y = 0, hh = 0, mm = 0, ss = 0;
  if (std::sscanf(text.c_str(), "%3s, %d %3s %d %d:%d:%d GMT", day, &d, month, &y, &hh, &mm, &ss) !=
      7) {
    return std::nullopt;
  }
  int mon = -1;
  for (int i = 0; i < 12; ++i) {
    if (std::string_view(month) == kMonths[i]) mon = i;
  }
  if (mon < 0) return std::nullopt;
  tm.tm_mday = d;
  tm.tm_mon = mon;
  tm.tm_year = y - 1900;
  tm.tm_hour = hh;
  tm.tm_min = mm;
  tm.tm_sec = ss;
  // timegm reads the fields as UTC, so the result compares directly with st_mtime; mktime would
  // apply the local time zone.
  return ::timegm(&tm);
}

// The answers of the date validators; true when one was sent.
bool AnsweredByDates(http::Request& req, http::ResponseWriter& w, time_t modified) {
  std::string ius = req.headers.Get("If-Unmodified-Since");
  // If-Match takes precedence over this header, and If-None-Match over If-Modified-Since below, so
  // a date is skipped when its entity-tag counterpart is present.
  if (!ius.empty() && req.headers.Get("If-Match").empty()) {
    if (auto t = ParseHttpDate(ius); t && modified > *t) {
      w.Header().Del("Cache-Control");
      w.WriteHeader(412);
      return true;
    }
  }
  std::string ims = req.headers.Get("If-Modified-Since");
  if (!ims.empty() && req.headers.Get("If-None-Match").empty() &&
      (req.method == "GET" || req.method == "HEAD")) {
    // Equal counts as unmodified: a client that sends back our Last-Modified, which holds whole
    // seconds, gets 304. A date that does not parse is ignored.
    if (auto t = ParseHttpDate(ims); t && modified <= *t) {
      w.Header().Del("Content-Type");
      w.Header().Del("Content-Length");
      w.WriteHeader(304);
      return true;
    }
  }
  return false;
}

}  // namespace

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i < path.size() && path[i] != '/') continue;
    std::string_view part = path.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // ".." cancels the last real name. With none left it is kept in a relative path ("a/../.."
      // gives "..") and dropped in a rooted one ("/../x" gives "/x"). Comparing with ".." keeps
      // "../.." from cancelling itself.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Status ModuleHandler::List(http::Request&, http::ResponseWriter& w) {
  ModuleListAnswer answer;
  if (d_.modules != nullptr) {
    for (const modulehost::Module* m : d_.modules->Modules()) {
      const modulehost::Manifest& mf = m->GetManifest();
      std::string entry_url = mf.frontend.entry.empty()
                                  ? ""
                                  : "/api/v1/modules/" + mf.id + "/frontend/" + mf.frontend.entry;
      answer.modules.push_back(
          ModuleAnswer{mf.id, mf.ui_type, mf.version,
                       FrontendAnswer{entry_url, mf.frontend.cell_tag, mf.frontend.edit_tag}});
    }
  }
  return wire::Reply(w, 200, answer);
}

Status ModuleHandler::ServeFrontendAsset(http::Request& req, http::ResponseWriter& w) {
  const std::string id = req.Param("id");
  const modulehost::Module* module = nullptr;
  if (d_.modules != nullptr) {
    for (const modulehost::Module* m : d_.modules->Modules()) {
      if (m->GetManifest().id == id) module = m;
    }
  }
  if (module == nullptr) return wire::Fail(wire::kModuleNotFound, "no such module");

  const std::string rest = req.Param("*");
  const std::string base = CleanPath(module->Dir() + "/frontend");
  // The inner cleaning treats the remainder as rooted, so its ".." stop at "/" before base is
  // prepended: "../../x" becomes base + "/x". An empty remainder becomes "/", which leaves base
  // itself and fails Inside.
  const std::string full = CleanPath(base + CleanPath("/" + rest));
  if (!Inside(full, base)) return wire::Fail(wire::kInvalidPath, "invalid asset path");
  if (HasDotDotElement(rest)) {
    web::PlainError(w, 400, "invalid URL path");
    return Status();
  }
  // Symbolic links are followed before the check, so one inside the
  // directory cannot hand out a file outside it.
  std::optional<std::string> real_base = RealPath(base);
  std::optional<std::string> real = RealPath(full);
  if (!real_base || !real) {
    web::PlainError(w, 404, "404 page not found");
    return Status();
  }
  if (!Inside(*real, *real_base)) return wire::Fail(wire::kInvalidPath, "invalid asset path");
  struct stat st {};
  if (::stat(real->c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    // Directories are not listed (nor is anything but a plain file served).
    web::PlainError(w, 404, "404 page not found");
    return Status();
  }
  std::ifstream in(*real, std::ios::binary);
  std::ostringstream data;
  data << in.rdbuf();
  if (!in.good() && !in.eof()) {
    web::PlainError(w, 500, "500 Internal Server Error");
    return Status();
  }
  w.Header().Set("Cache-Control", "no-cache");
  w.Header().Set("Last-Modified", HttpDate(st.st_mtime));
  // Runs after both headers are set, since a 304 keeps them while a 412 drops Cache-Control.
  if (AnsweredByDates(req, w, st.st_mtime)) return Status();
  web::ServeContent(req, w, *real, data.str());
  return Status();
}

}  // namespace oxvane::handlers
