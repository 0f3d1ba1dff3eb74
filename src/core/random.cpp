/*
 * Fills a string with kernel randomness, calling getrandom again after a short read or an
 * interruption, and derives the hex form from such a string.
 */
#include "core/random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

namespace vorl::core {

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    // Blocks only until the kernel pool is first initialised, never after.
    ssize_t r = getrandom(out.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(NewError("reading random bytes: {}", std::strerror(errno)));
    }
    got += static_cast<size_t>(r);
  }
  return out;
}

Result<std::string> RandomHex(size_t nBytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto bytes = VORL_TRY(RandomBytes(nBytes));
  std::string out;
  out.reserve(nBytes * 2);
  // Unsigned, so that 0xAF gives the indexes 10 and 15; a negative char would shift to a negative
  // index.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

}  // namespace vorl::core
