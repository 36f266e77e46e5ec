#include "lib/httpclient/libcurl.h"

#include <dlfcn.h>

#include <cstdlib>
#include <string>

namespace oxvane::httpclient {
namespace {

constexpr const char* kLibCurlName = "libcurl.so.4";

struct Loaded {
  LibCurl lib;
  Status status;
};

const Loaded& Load() {
  static const Loaded loaded = [] {
    Loaded l;
    // Never unloaded: clients and their transfers live to the end of the process.
    void* handle = ::dlopen(kLibCurlName, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
      l.status = Errorf("load {}: {}", kLibCurlName, ::dlerror());
      return l;
    }
#define OX_LIBCURL_RESOLVE(member, symbol)                                        \
  l.lib.member = reinterpret_cast<decltype(&::symbol)>(::dlsym(handle, #symbol)); \
  if (l.lib.member == nullptr) {                                                  \
    l.status = Errorf("load {}: missing {}", kLibCurlName, #symbol);              \
    return l;                                                                     \
  }
    OX_LIBCURL_FUNCTIONS(OX_LIBCURL_RESOLVE)
#undef OX_LIBCURL_RESOLVE
    // Inside the one-time initialisation, so no two threads run it at once.
    if (CURLcode rc = l.lib.global_init(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
      l.status = Errorf("initialise {}: {}", kLibCurlName, l.lib.easy_strerror(rc));
    }
    return l;
  }();
  return loaded;
}

}  // namespace

Result<const LibCurl*> LoadLibCurl() {
  const Loaded& l = Load();
  if (!l.status.ok()) return l.status;
  return &l.lib;
}

const LibCurl& Curl() {
  const Loaded& l = Load();
  // Reaching here without a loaded library is a bug of the caller.
  if (!l.status.ok()) std::abort();
  return l.lib;
}

}  // namespace oxvane::httpclient
