// Running one invocation of the command tree.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/hooks.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::cli {

/// Runs one invocation against `root` (arguments without the program name):
/// parse, help/version, positional check, pre-command hook, flag groups,
/// action, post-command hook.
core::Status Run(Command& root, const std::vector<std::string>& args, core::Output& out,
                 const HookPlugs& plugs);

}  // namespace vorl::cli
