#pragma once

// The attachment byte store: uploaded files kept by text key. Which keys name
// which files is the attachment handlers' business; the store keeps bytes, and
// every write appears whole or not at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/base/byte_reader.h"
#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/status.h"

namespace oxvane::storage {

// Open of a key that holds no object; callers test for it by identity.
inline const ErrorKind kErrNotFound{"storage: object not found"};
// A save that ran out of room: the disk, the user's quota or the file-size
// limit is full. Nothing of the object was kept; the message says which step
// met it.
inline const ErrorKind kErrFull{"storage: no space left"};

// A stream of bytes read in pieces: the one reader interface of the system.
using ByteReader = ::oxvane::ByteReader;

// An open object; closed when destroyed.
class ObjectReader : public ByteReader {
 public:
  // The object's size in bytes when it was opened.
  virtual uint64_t Size() const = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Removes the object; a missing one counts as removed.
  virtual Status Delete(const Context& ctx, std::string_view key) = 0;
  virtual Result<std::unique_ptr<ObjectReader>> Open(const Context& ctx, std::string_view key) = 0;
  // Stores everything `src` yields under `key`, replacing any object there;
  // returns the number of bytes stored.
  virtual Result<int64_t> Save(const Context& ctx, std::string_view key, ByteReader& src) = 0;
};

}  // namespace oxvane::storage
