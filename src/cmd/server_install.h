// The pieces of `vorl server install` that stand on their own: the target
// text, the host-key repair, stale install states and the plan display.
#pragma once

#include <string>
#include <vector>

#include "core/error.h"
#include "provision/plan.h"

namespace vorl::cmd {

struct installTarget {
  std::string user;
  std::string host;
  bool operator==(const installTarget&) const = default;
};

/// "user@host" split at the first "@" (the user replaces `defaultUser`);
/// without one the whole text is the host.
installTarget splitInstallTarget(const std::string& arg, const std::string& defaultUser);

/// OpenSSH refused the host because its key changed since it was pinned.
bool isHostKeyChanged(const core::Error& err);

/// Forgets the pinned keys of `host` in vorl's known-hosts file
/// (ssh-keygen -R).
core::Status removeKnownHostEntries(const std::string& host);

/// Clears the install state of every host that is already registered as a
/// server. Never fails: a list that cannot be read means nothing to do.
void cleanStaleInstallStates();

/// The release service a server is installed and updated from: the build
/// setting, or $VORL_SERVER_RELEASES_URL when set (a mirror of one's own, or
/// a test's stand-in). The override must be an https:// origin; plain
/// http:// only to a loopback host (127.0.0.1, [::1], localhost), where
/// nothing on the network can change the download. vorl's own updates never
/// use it.
core::Result<std::string> serverReleasesBaseURL();

/// The install plan as shown before confirmation: the groups with their
/// steps (skipped ones muted with their reason), the count line and, for a
/// dry run, the note that nothing ran.
std::string formatInstallPlan(const std::vector<provision::InstallStep>& plan, bool dryRun);

}  // namespace vorl::cmd
