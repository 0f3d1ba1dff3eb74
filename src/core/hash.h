// Content hashes.
#pragma once

#include <string>
#include <string_view>

namespace vorl::core {

/// Lower-case hexadecimal SHA-256 of `data` (64 characters).
std::string Sha256Hex(std::string_view data);

}  // namespace vorl::core
