// Registration functions of every command, one per command, each defined in
// that command's file and called only from root.cpp (NewRootCommand), which
// fixes the tree. Each adds its command under `parent` with usage line, help
// texts, argument rule, flags, groups and annotations, and attaches its action.
#pragma once

#include <memory>

#include "cli/command.h"
#include "core/error.h"

namespace vorl::cmd {

// The framework's vocabulary every command file speaks.
using cli::ArbitraryArgs;
using cli::ArgsRule;
using cli::Command;
using cli::CommandSpec;
using cli::ExactArgs;
using cli::Flag;
using cli::FlagType;
using cli::Invocation;
using cli::MaximumNArgs;
using cli::MinimumNArgs;
using cli::NoArgs;
using cli::NotImplemented;

/// Parses the arguments, runs the hooks and the chosen command's action.
/// Help and version output are successes; any failure comes back as an error
/// for main to print.
core::Status Execute(int argc, char** argv);

/// The whole tree with every command, flag and action (root.cpp).
std::unique_ptr<Command> NewRootCommand();

void registerCompletion(Command& root);  // completion.cpp
void registerCp(Command& root);          // cp.cpp
void registerCreate(Command& root);      // create.cpp
void registerDaemon(Command& root);      // daemon.cpp
void registerDescribe(Command& root);    // list.cpp
void registerDestroy(Command& root);     // destroy.cpp
Command& registerDev(Command& root);     // dev.cpp (hidden, help only)
Command& registerDevCIRunner(Command& dev);
void registerDevCIRunnerInstall(Command& ciRunner);
void registerEnter(Command& root);            // enter.cpp
void registerExec(Command& root);             // exec.cpp
void registerHelp(Command& root);             // help.cpp
void registerHosts(Command& root);            // hosts.cpp
void registerList(Command& root);             // list.cpp
void registerLogin(Command& root);            // login.cpp
void registerLogout(Command& root);           // login.cpp
Command& registerServer(Command& root);       // server.cpp (help only)
void registerServerInstall(Command& server);  // server_install.cpp
void registerServerList(Command& server);     // server_registry.cpp
void registerServerLogs(Command& server);     // server_registry.cpp
void registerServerRemove(Command& server);   // server_registry.cpp
void registerServerSSH(Command& server);      // server_registry.cpp
void registerServerStatus(Command& server);   // server_registry.cpp
void registerServerSwitch(Command& server);   // server_registry.cpp
void registerServerSync(Command& server);     // server_sync.cpp (hidden)
void registerServerUpdate(Command& server);   // server_update.cpp
void registerStart(Command& root);            // list.cpp
void registerStatus(Command& root);           // daemon.cpp
void registerStop(Command& root);             // list.cpp
void registerTunnel(Command& root);           // tunnel.cpp
void registerVersion(Command& root);          // version.cpp
void registerWhoami(Command& root);           // login.cpp

}  // namespace vorl::cmd
