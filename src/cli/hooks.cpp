#include "cli/hooks.h"

#include <array>

#include "api/globals.h"
#include "core/env.h"

namespace vorl::cli {

namespace {

// "__complete" is the hidden command the completion scripts call on every
// Tab: it must answer fast and write nothing, so neither hook runs for it.
constexpr std::array<std::string_view, 6> kSyncSkip = {"login",      "version", "help",
                                                       "completion", "sync",    "__complete"};
constexpr std::array<std::string_view, 4> kUpdateCheckSkip = {"help", "version", "completion", "__complete"};

template <size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (auto s : set)
    if (s == name) return true;
  return false;
}

// Test aid: with VORL_TRACE_HOOKS=1 in the environment each hook that decides
// to run says so on standard error ("hook: server-override=<host>",
// "hook: sync", "hook: update-check"), so tests of the real binary can see
// which hooks ran and in what order relative to the command's own output.
bool tracing() { return core::Getenv("VORL_TRACE_HOOKS").value_or("") == "1"; }

}  // namespace

bool ShouldSync(std::string_view name) { return !contains(kSyncSkip, name); }

bool ShouldCheckForUpdate(std::string_view name, const std::map<std::string, std::string>& annotations) {
  if (contains(kUpdateCheckSkip, name)) return false;
  auto it = annotations.find("skip-update-check");
  return !(it != annotations.end() && it->second == "true");
}

void PreCommandHook(const Command& c, const std::string& serverFlag, core::Output& out,
                    const HookPlugs& plugs) {
  const bool trace = tracing();
  if (!serverFlag.empty()) {
    api::SetServerOverride(serverFlag);
    if (trace) out.Error("hook: server-override=" + serverFlag + "\n");
  }
  if (!ShouldSync(CommandName(c.Usage()))) return;
  if (trace) out.Error("hook: sync\n");
  if (plugs.syncServers) plugs.syncServers(out);
}

void PostCommandHook(const Command& c, core::Output& out, const HookPlugs& plugs) {
  if (!ShouldCheckForUpdate(CommandName(c.Usage()), c.Annotations())) return;
  if (tracing()) out.Error("hook: update-check\n");
  if (plugs.checkForUpdate) plugs.checkForUpdate(out);
}

}  // namespace vorl::cli
