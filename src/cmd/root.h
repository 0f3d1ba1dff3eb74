// The command tree: built once per invocation, executed with the arguments.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cmd/command.h"
#include "cmd/hooks.h"
#include "core/error.h"
#include "core/output.h"

namespace vorl::cmd {

/// Parses the arguments, runs the hooks and the chosen command's action.
/// Help and version output are successes; any failure comes back as an error
/// for main to print.
core::Status Execute(int argc, char** argv);

/// The whole tree with every command, flag and action.
std::unique_ptr<Command> NewRootCommand();

/// Runs one invocation against `root` (arguments without the program name):
/// parse, help/version, positional check, pre-command hook, flag groups,
/// action, post-command hook.
core::Status Run(Command& root, const std::vector<std::string>& args, core::Output& out, const HookPlugs& plugs);

}  // namespace vorl::cmd
