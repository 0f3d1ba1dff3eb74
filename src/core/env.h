// The user's home and XDG directories, read from the environment on every
// call (tests point HOME and XDG_* at temporary directories).
#pragma once

#include <optional>
#include <string>

#include "core/error.h"

namespace vorl::core {

/// An environment variable; nullopt when unset.
std::optional<std::string> Getenv(const char* name);
/// An environment variable when set and non-empty.
std::optional<std::string> GetenvNonEmpty(const char* name);

/// The home directory: $HOME when set and non-empty, else the password
/// database entry of the current user. Fails when neither gives one.
Result<std::string> HomeDir();

/// The temporary directory: $TMPDIR when set and non-empty, else "/tmp".
std::string TempDir();

}  // namespace vorl::core
