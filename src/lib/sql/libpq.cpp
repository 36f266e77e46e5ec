#include "lib/sql/libpq.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace oxvane::sql {
namespace {

constexpr const char* kLibPqName = "libpq.so.5";

struct Loaded {
  LibPq lib;
  Status status;
};

const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    // Never unloaded: pools and their connections live to the end of the process.
    void* handle = ::dlopen(kLibPqName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      l.status = Errorf("load {}: {}", kLibPqName, ::dlerror());
      return l;
    }
#define OX_LIBPQ_RESOLVE(name)                                              \
  l.lib.name = reinterpret_cast<decltype(&::name)>(::dlsym(handle, #name)); \
  if (l.lib.name == nullptr) {                                              \
    l.status = Errorf("load {}: missing {}", kLibPqName, #name);            \
    return l;                                                               \
  }
    OX_LIBPQ_FUNCTIONS(OX_LIBPQ_RESOLVE)
#undef OX_LIBPQ_RESOLVE
    return l;
  }();
  return loaded;
}

}  // namespace

Result<const LibPq*> LoadLibPq() {
  const Loaded& l = Load();
  if (!l.status.ok()) return l.status;
  return &l.lib;
}

const LibPq& Pq() {
  const Loaded& l = Load();
  // Reaching here without a loaded library is a bug of the driver.
  if (!l.status.ok()) std::abort();
  return l.lib;
}

}  // namespace oxvane::sql
