#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace oxvane::embed {

// One file compiled into the executable: its path relative to the embedded
// directory ("/"-separated) and its bytes. The bytes live for the whole process.
struct File {
  std::string_view path;
  std::string_view data;
};

// A read-only tree of embedded files, sorted by path.
class Tree {
 public:
  Tree(const File* files, size_t count) : files_(files, count) {}

  std::span<const File> files() const { return files_; }

  // Returns the file at `path` (no leading "/"), or nullptr.
  const File* Find(std::string_view path) const {
    auto it = std::lower_bound(files_.begin(), files_.end(), path,
                               [](const File& f, std::string_view p) { return f.path < p; });
    if (it == files_.end() || it->path != path) return nullptr;
    return &*it;
  }

  // True when some file lies below `dir` (no leading or trailing "/").
  bool HasDir(std::string_view dir) const {
    std::string prefix(dir);
    prefix += '/';
    auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                               [](const File& f, std::string_view p) { return f.path < p; });
    return it != files_.end() && it->path.substr(0, prefix.size()) == prefix;
  }

 private:
  std::span<const File> files_;
};

}  // namespace oxvane::embed
