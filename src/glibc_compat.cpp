// The release runs on glibc 2.35 (Ubuntu 22.04) although it is built on a
// newer one. The static C++ runtime built on glibc 2.36 draws std::random_device's
// entropy from arc4random, which glibc has only since 2.36; this definition,
// linked into the executable, is used instead of the C library's.
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>

extern "C" uint32_t arc4random(void) {
  uint32_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  size_t got = 0;
  while (got < sizeof v) {
    const ssize_t r = getrandom(p + got, sizeof v - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      std::abort();  // never hand out predictable bytes
    }
    got += static_cast<size_t>(r);
  }
  return v;
}
