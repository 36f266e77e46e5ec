#pragma once

// The media steps of the demo: files in records' attachment cells, found by
// their file name, and the file library's folders and files, found by name.
// Files are only made (MakeFile) when they have to be uploaded, so a run over
// a finished workspace encodes nothing. A failed call aborts the run; a file
// the server names differently, or a picture without a preview, is reported
// as a problem.

#include <functional>
#include <set>
#include <string>
#include <string_view>

#include "demo/seeder.h"

namespace oxvane::demo {

using MakeFile = std::function<std::string()>;

// The original file names in the attachment cell `column` of the record `key`.
std::set<std::string> AttachmentNames(Seeder& s, const Table& t, std::string_view key,
                                      std::string_view column);

// Uploads the file into the cell unless a file of that name is there.
void EnsureAttachment(Seeder& s, const Table& t, std::string_view key, std::string_view column,
                      const std::string& file_name, const MakeFile& make);

// The ID of the folder `name` below `parent_id` (empty: top level), created
// when missing.
std::string EnsureFolder(Seeder& s, std::string_view name, const std::string& parent_id);

// The ID of the library file `file_name`, uploaded when missing and moved
// into `folder_id` (empty: left where it is) when it lies elsewhere.
std::string EnsureLibraryFile(Seeder& s, const std::string& file_name, const MakeFile& make,
                              const std::string& folder_id);

// Links the library file into the cell unless a file of that name is there.
void EnsureLinkedAttachment(Seeder& s, const Table& t, std::string_view key,
                            std::string_view column, const std::string& file_id,
                            const std::string& file_name);

}  // namespace oxvane::demo
