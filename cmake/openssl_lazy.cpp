// The resolver behind the OpenSSL entry points of the vorl executable
// (cmake/OpenSSLLazy.cmake): loads libssl.so.3, which brings
// libcrypto.so.3, the first time any OpenSSL function is called, and fills
// the called function's slot.
#include <dlfcn.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

extern "C" {
extern void* vorl_openssl_slots[];
extern const char vorl_openssl_names[];
extern const uint32_t vorl_openssl_name_offsets[];
extern const uint32_t vorl_openssl_count;
void* vorl_openssl_resolve(uint32_t index);
}

namespace {

[[noreturn]] void fail(const char* what, const char* detail) {
  // Nothing of vorl's own output machinery here: this runs in the middle of
  // an arbitrary OpenSSL call.
  const char* parts[] = {"Error: ", what, detail ? ": " : "", detail ? detail : "",
                         "\nvorl needs OpenSSL 3 (libssl.so.3 and libcrypto.so.3) for this command.\n"};
  for (const char* p : parts) {
    if (::write(STDERR_FILENO, p, std::strlen(p)) < 0) break;
  }
  std::_Exit(1);
}

void* library() {
  static void* const handle = [] {
    void* h = ::dlopen("libssl.so.3", RTLD_NOW | RTLD_GLOBAL);
    if (!h) fail("loading OpenSSL", ::dlerror());
    return h;
  }();
  return handle;
}

}  // namespace

extern "C" void* vorl_openssl_resolve(uint32_t index) {
  if (index >= vorl_openssl_count) fail("unknown OpenSSL entry point", nullptr);
  const char* name = vorl_openssl_names + vorl_openssl_name_offsets[index];
  void* fn = ::dlsym(library(), name);
  if (!fn) fail("OpenSSL function missing", name);
  __atomic_store_n(&vorl_openssl_slots[index], fn, __ATOMIC_RELEASE);
  return fn;
}
