#pragma once

// Document templates: HTML templates bound to one table, kept as two plain
// files per template in one directory, <id>.meta.json (the metadata) and
// <id>.html.twig (the source, exactly as saved). The Store is the only code
// that touches these files.
//
// A template ID is non-empty and made only of ASCII letters, digits, "-" and
// "_"; any other text names no template, and no path is ever built from it.
// Files are replaced whole: each is written to a temporary file in the same
// directory, synced and renamed over the old one, content before metadata, so
// a crash never leaves a shortened template.
//
// Every template carries a version, counted up by each save, so that a client
// that sends a template back whole can name the copy it changed; a save may
// check the stored template first (Save's `check`), and the check, the count
// and both files are one step to every other save or delete.
//
// Thread-safety: saves and deletes take the store's lock; reads take none and
// may see a save under way (new content beside the old metadata). No cache;
// every call goes to the files. The server is the files' only writer.

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/time.h"

namespace oxvane::documents {

// A file of the template does not exist.
inline const ErrorKind kErrNoSuchFile{"no such file or directory"};

struct Template {
  std::string id{};
  std::string name{};
  std::string table_id{};
  bool is_public = false;
  SystemTime created_at{};
  SystemTime updated_at{};
  int64_t version = 1;
};

bool IsValidTemplateID(std::string_view id);

// The metadata file's text: one JSON object, keys "id", "name", "table_id",
// "is_public", "created_at", "updated_at", "version", two spaces of indentation, no
// newline after the closing brace, <, > and & escaped, times in RFC 3339 UTC
// with the fraction up to nanoseconds only when not zero.
std::string EncodeMeta(const Template& t);

class Store {
 public:
  explicit Store(std::string dir) : dir_(std::move(dir)) {}

  const std::string& dir() const { return dir_; }

  // Every template whose metadata file reads, by file name; a missing
  // directory lists none. Error: "read document-templates dir: ...".
  Result<std::vector<Template>> List() const;
  // nullopt for an invalid ID or a missing file. Error: "parse <id>.meta.json: ...",
  // or the read failure.
  Result<std::optional<Template>> Get(std::string_view id) const;
  // The source. Error: kErrNoSuchFile when there is none (also for an invalid ID).
  Result<std::string> GetContent(std::string_view id) const;
  // Decides whether a save may replace `stored` (nullptr: there is no stored
  // template of the ID); its failure is the save's answer.
  using Check = std::function<Status(const Template* stored)>;

  // Stores `t` with `content`: a new random ID, creation time and version 1
  // when `t` has no ID; otherwise the stored creation time stays and the
  // version is the stored one plus one (the given ones when none can be read).
  // Both times come from one clock reading. With `check`, the stored
  // template is read and checked first and nothing is written when the check
  // fails; a stored metadata file that cannot be read for another reason than
  // its absence then fails the save. Errors: "create document-templates dir:
  // ...", "invalid template id <quoted id>", "write template content: ...",
  // "write template metadata: ...", the check's.
  Result<Template> Save(Template t, std::string_view content, const Check& check = {}) const;
  // Removes the source, then the metadata; a missing file is no failure.
  Status Delete(std::string_view id) const;

 private:
  Result<Template> ReadMeta(std::string_view id) const;
  std::string PathOf(std::string_view id, std::string_view suffix) const;

  std::string dir_;  // set at construction, never changed: needs no lock
  // Serialises Save and Delete: a save's check, its version count and its two
  // files are never interleaved with another write of the template.
  mutable std::mutex mu_;
};

}  // namespace oxvane::documents
