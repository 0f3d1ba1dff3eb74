// The two process-wide hooks around every command: the silent server-list
// sync before it and the daily update check after a successful one. Neither
// can fail a command.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "cli/command.h"
#include "core/output.h"

namespace vorl::cli {

/// True unless `name` is login, version, help, completion, sync or the
/// scripts' hidden __complete.
bool ShouldSync(std::string_view name);
/// False for help, version, completion and __complete, and for a command annotated
/// skip-update-check with exactly "true".
bool ShouldCheckForUpdate(std::string_view name, const std::map<std::string, std::string>& annotations);

/// What the hooks call once they decide to run: the command layer plugs in
/// the real server-list sync and update check; tests substitute recorders.
struct HookPlugs {
  std::function<void(core::Output&)> syncServers;
  std::function<void(core::Output&)> checkForUpdate;
};

/// Before the command's flag-group check and action: copies a non-empty
/// `serverFlag` into the API layer's server override, then syncs unless the
/// command is in the skip set.
void PreCommandHook(const Command& c, const std::string& serverFlag, core::Output& out,
                    const HookPlugs& plugs);

/// After the action returned success: runs the update check unless skipped.
void PostCommandHook(const Command& c, core::Output& out, const HookPlugs& plugs);

}  // namespace vorl::cli
