// Cryptographically secure random bytes (ids, OAuth states, passwords).
#pragma once

#include <cstddef>
#include <string>

#include "core/error.h"

namespace vorl::core {

/// `n` bytes from the kernel's CSPRNG (getrandom(2)); fails rather than
/// returning weaker randomness.
Result<std::string> RandomBytes(size_t n);
/// `nBytes` random bytes as lower-case hex (2 * nBytes characters).
Result<std::string> RandomHex(size_t nBytes);

}  // namespace vorl::core
