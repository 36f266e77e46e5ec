#ifndef OXVANE_LIB_BASE_SHARED_LIBRARY_H_
#define OXVANE_LIB_BASE_SHARED_LIBRARY_H_

#include <dlfcn.h>

#include <cstdlib>

#include "lib/base/result.h"

namespace oxvane {

// A library opened on first use rather than linked, so that a process that
// never needs it does not pay for loading it (and its dependencies) at start.
// `Table` holds the function pointers; `resolve(handle, &table)` fills them
// with ResolveSymbol. Opened once, never closed: what uses it lives to the end
// of the process.
template <typename Table>
class SharedLibrary {
 public:
  using Resolver = Status (*)(void* handle, Table* table);

  // The table, or why the library or one of its functions is missing. The
  // first call opens the library; `after` (may be null) runs once after a
  // successful resolve, inside that one-time step.
  static Result<const Table*> Load(const char* name, Resolver resolve,
                                   Status (*after)(const Table&) = nullptr) {
    static const Loaded loaded = [&] {
      Loaded l;
      void* handle = ::dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        l.status = Errorf("load {}: {}", name, ::dlerror());
      } else {
        l.status = resolve(handle, &l.table);
        if (!l.status.ok()) l.status = Errorf("load {}: {}", name, l.status.message());
      }
      if (l.status.ok() && after != nullptr) l.status = after(l.table);
      return l;
    }();
    if (!loaded.status.ok()) return loaded.status;
    return &loaded.table;
  }

  // The table for the callers of the library's functions, which may run
  // several times per row: after the first call it costs a check of a flag,
  // where Load hands out a Result each time. The library must have loaded
  // (Load succeeded before, or loads now); reaching here otherwise is a bug
  // of the caller and ends the process.
  static const Table& Required(const char* name, Resolver resolve,
                               Status (*after)(const Table&) = nullptr) {
    static const Table& table = [&]() -> const Table& {
      auto lib = Load(name, resolve, after);
      if (!lib.ok()) std::abort();
      return **lib;
    }();
    return table;
  }

 private:
  struct Loaded {
    Table table;
    Status status;
  };
};

// Looks up the function `symbol` of `handle` as `*out`.
template <typename F>
Status ResolveSymbol(void* handle, const char* symbol, F* out) {
  *out = reinterpret_cast<F>(::dlsym(handle, symbol));
  if (*out == nullptr) return Errorf("missing {}", symbol);
  return Status();
}

}  // namespace oxvane

#endif  // OXVANE_LIB_BASE_SHARED_LIBRARY_H_
