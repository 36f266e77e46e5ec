#pragma once

// The answers of the attachment routes shared by the cell routes and the file
// library.

#include <cstdint>
#include <string>
#include <vector>

#include <boost/describe.hpp>

#include "lib/json/record.h"

namespace oxvane::handlers {

// One file as a cell shows it.
struct AttachmentAnswer {
  std::string id;
  std::string original_filename;
  std::string mime_type;
  int64_t size_bytes = 0;
  bool has_thumbnail = false;
};
BOOST_DESCRIBE_STRUCT(AttachmentAnswer, (),
                      (id, original_filename, mime_type, size_bytes, has_thumbnail))

}  // namespace oxvane::handlers
