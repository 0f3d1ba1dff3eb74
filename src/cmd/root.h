// The command tree: built once, executed with the process arguments.
#pragma once

#include "core/error.h"

namespace vorl::cmd {

/// Parses the arguments, runs the hooks and the chosen command's action.
/// Help and version output are successes; any failure comes back as an error
/// for main to print.
core::Status Execute(int argc, char** argv);

}  // namespace vorl::cmd
