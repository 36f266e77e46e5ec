#pragma once

// libcurl, loaded when the first outgoing request or URL check needs it rather
// than when the program starts: with its dependencies (GnuTLS, Kerberos, LDAP,
// SASL, SSH, HTTP/2, IDN, PSL and the compressors) it is some twenty-five
// libraries, whose loading and relocation cost every start more than the rest
// of the start-up, while most instances send nothing out for a long time.
// Internal to the outgoing HTTP client and the remote-instance URL rules.

#include <curl/curl.h>

#include "lib/base/result.h"

namespace oxvane::httpclient {

// Every libcurl function called: the member name, then the library's symbol.
// The members drop the "curl_" prefix, so that the type-checking macros
// libcurl defines for some of its functions stay out of the way.
// clang-format off
#define OX_LIBCURL_FUNCTIONS(X)              \
  X(easy_cleanup, curl_easy_cleanup)         \
  X(easy_getinfo, curl_easy_getinfo)         \
  X(easy_init, curl_easy_init)               \
  X(easy_perform, curl_easy_perform)         \
  X(easy_setopt, curl_easy_setopt)           \
  X(easy_strerror, curl_easy_strerror)       \
  X(free, curl_free)                         \
  X(global_init, curl_global_init)           \
  X(slist_append, curl_slist_append)         \
  X(slist_free_all, curl_slist_free_all)     \
  X(url, curl_url)                           \
  X(url_cleanup, curl_url_cleanup)           \
  X(url_get, curl_url_get)                   \
  X(url_set, curl_url_set)                   \
  X(url_strerror, curl_url_strerror)
// clang-format on

struct LibCurl {
#define OX_LIBCURL_MEMBER(member, symbol) decltype(&::symbol) member = nullptr;
  OX_LIBCURL_FUNCTIONS(OX_LIBCURL_MEMBER)
#undef OX_LIBCURL_MEMBER
};

// The library, loaded and globally initialised once (thread-safe); fails like
// "load libcurl.so.4: ..." when it or one of its functions is missing.
Result<const LibCurl*> LoadLibCurl();

// The loaded library; only for code that runs after LoadLibCurl succeeded.
const LibCurl& Curl();

}  // namespace oxvane::httpclient
