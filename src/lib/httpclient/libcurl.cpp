#include "lib/httpclient/libcurl.h"

#include <cstdlib>
#include <string>

#include "lib/base/shared_library.h"

namespace oxvane::httpclient {
namespace {

constexpr const char* kLibCurlName = "libcurl.so.4";

Status Resolve(void* handle, LibCurl* lib) {
#define OX_LIBCURL_RESOLVE(member, symbol) \
  OX_RETURN_IF_ERROR(ResolveSymbol(handle, #symbol, &lib->member));
  OX_LIBCURL_FUNCTIONS(OX_LIBCURL_RESOLVE)
#undef OX_LIBCURL_RESOLVE
  return Status();
}

// Inside the one-time load, so no two threads run it at once.
Status Initialise(const LibCurl& lib) {
  if (CURLcode rc = lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    return Errorf("initialise {}: {}", kLibCurlName, lib.easy_strerror(rc));
  }
  return Status();
}

}  // namespace

Result<const LibCurl*> LoadLibCurl() {
  return SharedLibrary<LibCurl>::Load(kLibCurlName, Resolve, Initialise);
}

const LibCurl& Curl() {
  return SharedLibrary<LibCurl>::Required(kLibCurlName, Resolve, Initialise);
}

}  // namespace oxvane::httpclient
