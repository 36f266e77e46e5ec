/*
 * Fills a table of libpq function pointers from the shared library, stopping at the first name
 * that cannot be resolved.
 */
#include "lib/sql/libpq.h"

#include <cstdlib>
#include <string>

#include "lib/base/shared_library.h"

namespace oxvane::sql {
namespace {

constexpr const char* kLibPqName = "libpq.so.5";

Status Resolve(void* handle, LibPq* lib) {
// The name serves both as symbol and as member.
#define OX_LIBPQ_RESOLVE(name) OX_RETURN_IF_ERROR(ResolveSymbol(handle, #name, &lib->name));
  OX_LIBPQ_FUNCTIONS(OX_LIBPQ_RESOLVE)
#undef OX_LIBPQ_RESOLVE
  return Status();
}

}  // namespace

Result<const LibPq*> LoadLibPq() { return SharedLibrary<LibPq>::Load(kLibPqName, Resolve); }

const LibPq& Pq() { return SharedLibrary<LibPq>::Required(kLibPqName, Resolve); }

}  // namespace oxvane::sql
