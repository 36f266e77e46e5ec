#pragma once

// One shared object per SQLite file of the process, by device and inode:
// made on first use and kept while anyone holds it. Internal to the SQLite
// driver (the write line and the change log of a file).

#include <sys/types.h>

#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace oxvane::sql {

template <typename T>
std::shared_ptr<T> SharedPerFile(dev_t dev, ino_t ino) {
  static std::mutex mu;
  static auto* objects = new std::map<std::pair<dev_t, ino_t>, std::weak_ptr<T>>();
  std::lock_guard lock(mu);
  // Objects nobody holds any more go as new ones come, so the table stays as
  // large as the set of files open.
  std::erase_if(*objects, [](const auto& entry) { return entry.second.expired(); });
  std::weak_ptr<T>& slot = (*objects)[{dev, ino}];
  std::shared_ptr<T> object = slot.lock();
  if (!object) {
    object = std::make_shared<T>();
    slot = object;
  }
  return object;
}

}  // namespace oxvane::sql
