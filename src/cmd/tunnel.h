// The pure parts of `vorl tunnel`, for tests.
#pragma once

#include <string>
#include <utility>

#include "core/error.h"

namespace vorl::cmd {

/// "3000" -> (3000, 3000); "8080:3000" -> (8080, 3000) split at the first
/// ":"; errors name the offending part ("invalid local port %q: %w",
/// "remote port %d out of range (1-65535)", ...).
core::Result<std::pair<int, int>> parsePortArg(const std::string& arg);

}  // namespace vorl::cmd
