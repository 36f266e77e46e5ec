#pragma once

// Reader for env files: lines of NAME=VALUE.
//
// Syntax: blank lines and lines starting with "#" are skipped; a leading
// "export " is tolerated; blanks around "=" are allowed; names are letters,
// digits, "_" and "." and do not start with a digit. A value is one of
//   - unquoted: the rest of the line, trimmed, up to a "#" that follows a blank;
//   - 'single quoted': taken literally;
//   - "double quoted": with the escapes \n \r \t \" \\ \$ (any other backslash
//     stays as written).
// Quoted values may span lines; after the closing quote only blanks and a
// comment may follow. Values are taken as written: no variable expansion. When
// a name is assigned twice, the later assignment wins.

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"

namespace oxvane::envfile {

// Reading a file that does not exist.
inline const ErrorKind kErrNotExist{"file does not exist"};

struct Entry {
  std::string key;
  std::string value;
  bool operator==(const Entry&) const = default;
};

// All assignments in file order. Errors name the line: "line 3: ...".
Result<std::vector<Entry>> Parse(std::string_view content);

// The whole content of the file at `path`. Errors: kErrNotExist (message
// "open <path>: No such file or directory"), "open <path>: <cause>",
// "read <path>: <cause>".
Result<std::string> ReadFile(const std::string& path);

// Reads and parses the file at `path`. Errors: those of ReadFile, parse errors.
Result<std::vector<Entry>> Read(const std::string& path);

// Reads the file and sets each variable it assigns that is not present in the
// process environment at all; a present variable, even an empty one, is kept.
// A file that cannot be read or parsed sets nothing and returns the error.
// Changes the process environment: call only while no other thread runs.
Status Load(const std::string& path);

}  // namespace oxvane::envfile
