/*
 * Keeps templates as pairs of files and turns their metadata to and from JSON. Public calls check
 * the ID before a path is built from it, then read through ReadMeta or ReadFile, or write through
 * WriteFileAtomically. Save and Delete hold the mutex for all their file work. Failed system calls
 * become statuses through Errno, whose separate kind for a missing file lets Get and Save tell
 * absence from other failures.
 */
#include "documents/store.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/object.hpp>

#include "lib/base/random.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace oxvane::documents {
namespace {

constexpr std::string_view kMetaSuffix = ".meta.json";
constexpr std::string_view kContentSuffix = ".html.twig";

Status Errno(std::string_view what) {
  // Copied first, since the formatting below may itself change errno.
  int e = errno;
  if (e == ENOENT)
    return Status::Of(kErrNoSuchFile, fmt::format("{}: {}", what, kErrNoSuchFile.text()));
  return Errorf("{}: {}", what, std::strerror(e));
}

Result<std::string> ReadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open " + path);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // The status is built before close, which could overwrite errno.
      Status st = Errno("read " + path);
      ::close(fd);
      return st;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

// Writes `data` to a temporary file beside `path`, syncs it and renames it over
// `path`, then syncs the directory, so readers see the old file or the new one.
Status WriteFileAtomically(const std::string& dir, const std::string& path, std::string_view data) {
  // The temporary file lies in the same directory because rename cannot cross file systems. The
  // random name together with O_EXCL keeps two writes from sharing one file.
  std::string tmp = path + ".tmp-" + NewUUID();
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Errno("create " + tmp);
  auto fail = [&](std::string_view what) {
    Status st = Errno(what);
    ::close(fd);
    ::unlink(tmp.c_str());
    return st;
  };
  // The mode given to open is cut by the process umask: under 077, 0644 would become 0600. fchmod
  // is not affected by it.
  if (::fchmod(fd, 0644) != 0) return fail("chmod " + tmp);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write " + tmp);
    // write may take fewer bytes than asked, so the loop drops what was taken and goes on with the
    // rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail("sync " + tmp);
  // Does not use fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    Status st = Errno("close " + tmp);
    ::unlink(tmp.c_str());
    return st;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Status st = Errno("rename " + tmp);
    ::unlink(tmp.c_str());
    return st;
  }
  // Syncing the directory is best effort: the new file already stands under its name, so a failure
  // here is not reported.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Status();
}

Status RemoveIfPresent(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return Status();
  return Errno("remove " + path);
}

std::string Quoted(std::string_view s) {
  std::string out;
  json::AppendString(&out, s);
  return out;
}

// A missing or null text, boolean or version key leaves the default of Template in place, a value
// of the wrong type fails the whole decode, and unknown keys are ignored.
Result<Template> DecodeMeta(std::string_view text) {
  OX_ASSIGN_OR_RETURN(json::Value v, json::Parse(text));
  if (!v.is_object()) return Errorf("not a JSON object");
  const boost::json::object& o = v.as_object();
  Template t;
  auto text_of = [&](std::string_view key, std::string* out) -> Status {
    const boost::json::value* f = o.if_contains(key);
    if (f == nullptr || f->is_null()) return Status();
    if (!f->is_string()) return Errorf("{} is not a string", key);
    *out = std::string(f->as_string());
    return Status();
  };
  auto time_of = [&](std::string_view key, SystemTime* out) -> Status {
    std::string s;
    OX_RETURN_IF_ERROR(text_of(key, &s));
    // Only an absent key keeps the default time; one that is present but null or empty still goes
    // to the parser.
    if (s.empty() && o.if_contains(key) == nullptr) return Status();
    std::optional<SystemTime> parsed = ParseRFC3339(s);
    if (!parsed) return Errorf("{} is not an RFC 3339 time: {}", key, Quote(s));
    *out = *parsed;
    return Status();
  };
  OX_RETURN_IF_ERROR(text_of("id", &t.id));
  OX_RETURN_IF_ERROR(text_of("name", &t.name));
  OX_RETURN_IF_ERROR(text_of("table_id", &t.table_id));
  if (const boost::json::value* f = o.if_contains("is_public"); f != nullptr && !f->is_null()) {
    if (!f->is_bool()) return Errorf("is_public is not a boolean");
    t.is_public = f->as_bool();
  }
  OX_RETURN_IF_ERROR(time_of("created_at", &t.created_at));
  OX_RETURN_IF_ERROR(time_of("updated_at", &t.updated_at));
  // A file written before templates had versions is at its first one.
  if (const boost::json::value* f = o.if_contains("version"); f != nullptr && !f->is_null()) {
    if (!f->is_int64()) return Errorf("version is not an integer");
    t.version = f->as_int64();
  }
  return t;
}

}  // namespace

bool IsValidTemplateID(std::string_view id) {
  if (id.empty()) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_';
  });
}

std::string EncodeMeta(const Template& t) {
  std::string out = "{\n";
  out += "  \"id\": " + Quoted(t.id) + ",\n";
  out += "  \"name\": " + Quoted(t.name) + ",\n";
  out += "  \"table_id\": " + Quoted(t.table_id) + ",\n";
  out += std::string("  \"is_public\": ") + (t.is_public ? "true" : "false") + ",\n";
  out += "  \"created_at\": " + Quoted(FormatRFC3339Nano(t.created_at)) + ",\n";
  out += "  \"updated_at\": " + Quoted(FormatRFC3339Nano(t.updated_at)) + ",\n";
  out += "  \"version\": " + std::to_string(t.version) + "\n";
  out += "}";
  return out;
}

// Joining with an absolute right side would drop dir_, so callers pass a checked ID or, in List, a
// name taken from the directory itself.
std::string Store::PathOf(std::string_view id, std::string_view suffix) const {
  return (std::filesystem::path(dir_) / (std::string(id) + std::string(suffix))).string();
}

Result<std::vector<Template>> Store::List() const {
  std::vector<std::string> ids;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir_, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<Template>();
    return Errorf("read document-templates dir: {}", ec.message());
  }
  for (const auto& entry : it) {
    std::error_code dir_ec;
    if (entry.is_directory(dir_ec)) continue;
    std::string name = entry.path().filename().string();
    // A name that is only the suffix would give an empty ID and is skipped; "a.meta.json" gives
    // "a".
    if (name.size() <= kMetaSuffix.size() || !name.ends_with(kMetaSuffix)) continue;
    ids.push_back(name.substr(0, name.size() - kMetaSuffix.size()));
  }
  // Directory iteration has no defined order. The sort goes by file name, not by the ID stored
  // inside the file.
  std::sort(ids.begin(), ids.end());
  std::vector<Template> out;
  for (const std::string& id : ids) {
    Result<Template> t = ReadMeta(id);
    // One unreadable metadata file does not fail the whole list; Get on its ID reports the reason.
    if (t.ok()) out.push_back(std::move(*t));
  }
  return out;
}

Result<Template> Store::ReadMeta(std::string_view id) const {
  OX_ASSIGN_OR_RETURN(std::string text, ReadFile(PathOf(id, kMetaSuffix)));
  Result<Template> t = DecodeMeta(text);
  if (!t.ok()) return t.status().Wrap(fmt::format("parse {}.meta.json", id));
  return t;
}

Result<std::optional<Template>> Store::Get(std::string_view id) const {
  if (!IsValidTemplateID(id)) return std::optional<Template>();
  Result<Template> t = ReadMeta(id);
  if (!t.ok()) {
    if (t.status().Is(kErrNoSuchFile)) return std::optional<Template>();
    return t.status();
  }
  return std::optional<Template>(std::move(*t));
}

Result<std::string> Store::GetContent(std::string_view id) const {
  if (!IsValidTemplateID(id)) {
    return Status::Of(kErrNoSuchFile, fmt::format("open {}: {}", Quote(id), kErrNoSuchFile.text()));
  }
  return ReadFile(PathOf(id, kContentSuffix));
}

Result<Template> Store::Save(Template t, std::string_view content, const Check& check) const {
  // Held from here to the return, so the version read below is still the stored one when the files
  // are replaced.
  std::lock_guard<std::mutex> lock(mu_);
  std::error_code ec;
  // create_directories returns true only when it made the directory, so an existing one keeps its
  // mode.
  if (std::filesystem::create_directories(dir_, ec)) ::chmod(dir_.c_str(), 0755);
  if (ec) return Errorf("create document-templates dir: {}", ec.message());
  SystemTime now = std::chrono::system_clock::now();
  if (!t.id.empty()) {
    if (!IsValidTemplateID(t.id)) return Errorf("invalid template id {}", Quote(t.id));
    Result<Template> stored = ReadMeta(t.id);
    if (check) {
      if (!stored.ok() && !stored.status().Is(kErrNoSuchFile)) return stored.status();
      OX_RETURN_IF_ERROR(check(stored.ok() ? &*stored : nullptr));
    }
    if (stored.ok()) {
      // The caller's values give way to the stored ones: with version 3 stored and 9 given, the
      // result is 4.
      t.created_at = stored->created_at;
      t.version = stored->version + 1;
    }
  } else {
    t.id = NewUUID();
    t.created_at = now;
    t.version = 1;
  }
  t.updated_at = now;
  // List goes by metadata files, so a new template shows up only once its content is in place.
  if (Status st = WriteFileAtomically(dir_, PathOf(t.id, kContentSuffix), content); !st.ok()) {
    return st.Wrap("write template content");
  }
  if (Status st = WriteFileAtomically(dir_, PathOf(t.id, kMetaSuffix), EncodeMeta(t)); !st.ok()) {
    return st.Wrap("write template metadata");
  }
  return t;
}

Status Store::Delete(std::string_view id) const {
  if (!IsValidTemplateID(id)) return Status();
  std::lock_guard<std::mutex> lock(mu_);
  // If removing the source fails, the metadata stays, so the template is still listed and the
  // delete can be repeated.
  OX_RETURN_IF_ERROR(RemoveIfPresent(PathOf(id, kContentSuffix)));
  return RemoveIfPresent(PathOf(id, kMetaSuffix));
}

}  // namespace oxvane::documents
