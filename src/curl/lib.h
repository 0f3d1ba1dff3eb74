// libcurl, loaded when the first HTTP request is made instead of when vorl
// starts. Linking it directly makes every invocation, `vorl --version`
// included, pay for mapping and relocating libcurl and the thirty-odd
// libraries it pulls in (TLS, Kerberos, LDAP, IDN, ...); most commands never
// touch the network.
//
// The table holds the few entry points vorl uses. The variadic ones keep
// libcurl's calling convention: pass exactly the argument type the option
// documents (long, pointer, curl_off_t), as with the direct calls.
#pragma once

#include <curl/curl.h>

#include "core/error.h"

namespace vorl::curl {

struct Lib {
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_perform)(CURL*);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
};

/// Loads libcurl and runs its global initialisation, once per process; later
/// calls return the same table (or the same error). The error names the
/// library and what the loader said, e.g. when libcurl is not installed.
core::Result<const Lib*> Load();

/// Frees a handle through the loaded library; for unique_ptr deleters.
struct EasyDeleter {
  void operator()(CURL* h) const;
};
struct SlistDeleter {
  void operator()(curl_slist* l) const;
};

}  // namespace vorl::curl
