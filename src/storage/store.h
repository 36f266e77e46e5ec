#pragma once

// The attachment byte store: uploaded files kept by text key. Which keys name
// which files is the attachment handlers' business; the store keeps bytes, and
// every write appears whole or not at all.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/status.h"

namespace oxvane::storage {

// Open of a key that holds no object; callers test for it by identity.
inline const ErrorKind kErrNotFound{"storage: object not found"};

// A stream of bytes read in pieces.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `n` bytes into `buf`; 0 means the end.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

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
