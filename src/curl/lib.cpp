#include "curl/lib.h"

#include <dlfcn.h>

#include <string>

namespace vorl::curl {
namespace {

// libcurl's ABI has kept this name since 7.16; the development package only
// adds the unversioned link name, which the runtime package lacks.
constexpr const char* kSoname = "libcurl.so.4";

struct Loaded {
  Lib lib{};
  std::string error;  // empty when lib is usable
};

template <typename Fn>
bool resolve(void* handle, const char* name, Fn*& slot, std::string& error) {
  void* sym = ::dlsym(handle, name);
  if (!sym) {
    if (error.empty()) error = std::string("missing symbol ") + name;
    return false;
  }
  slot = reinterpret_cast<Fn*>(sym);
  return true;
}

Loaded load() {
  Loaded out;
  void* h = ::dlopen(kSoname, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* why = ::dlerror();
    out.error = why ? why : "unknown loader error";
    return out;
  }
  // The handle is kept for the life of the process: libcurl registers
  // atexit-style cleanup in its TLS backend and must not be unloaded.
  CURLcode (*globalInit)(long) = nullptr;
  Lib& l = out.lib;
  bool ok = resolve(h, "curl_global_init", globalInit, out.error);
  ok = resolve(h, "curl_easy_init", l.easy_init, out.error) && ok;
  ok = resolve(h, "curl_easy_cleanup", l.easy_cleanup, out.error) && ok;
  ok = resolve(h, "curl_easy_reset", l.easy_reset, out.error) && ok;
  ok = resolve(h, "curl_easy_setopt", l.easy_setopt, out.error) && ok;
  ok = resolve(h, "curl_easy_perform", l.easy_perform, out.error) && ok;
  ok = resolve(h, "curl_easy_getinfo", l.easy_getinfo, out.error) && ok;
  ok = resolve(h, "curl_easy_strerror", l.easy_strerror, out.error) && ok;
  ok = resolve(h, "curl_slist_append", l.slist_append, out.error) && ok;
  ok = resolve(h, "curl_slist_free_all", l.slist_free_all, out.error) && ok;
  if (!ok) return out;
  if (CURLcode rc = globalInit(CURL_GLOBAL_DEFAULT); rc != CURLE_OK) {
    out.error = "global initialisation failed with code " + std::to_string(static_cast<int>(rc));
  }
  return out;
}

}  // namespace

core::Result<const Lib*> Load() {
  static const Loaded loaded = load();
  if (!loaded.error.empty()) {
    return core::Fail(core::Error("loading the HTTP library " + std::string(kSoname) + ": " + loaded.error));
  }
  return &loaded.lib;
}

void EasyDeleter::operator()(CURL* h) const {
  if (!h) return;
  if (auto lib = Load()) (*lib)->easy_cleanup(h);
}

void SlistDeleter::operator()(curl_slist* l) const {
  if (!l) return;
  if (auto lib = Load()) (*lib)->slist_free_all(l);
}

}  // namespace vorl::curl
