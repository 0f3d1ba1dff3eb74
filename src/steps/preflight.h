// What the server install checks on the target host before it changes
// anything: free disk space, memory and outbound HTTPS to the places the
// install downloads from. Every check is soft (Hard false): the install
// command shows the failures and asks whether to go on. None changes the
// host, and none logs: the install log is created after the user confirms.
#pragma once

#include <string>
#include <vector>

#include "core/context.h"
#include "core/error.h"
#include "ssh/remote_runner.h"

namespace vorl::steps {

/// The group a preflight result is shown under.
using PreflightCategory = std::string;
inline constexpr const char* kCategorySystem = "System";
inline constexpr const char* kCategoryConnectivity = "Connectivity";
/// The heading of every category other than the two above.
inline constexpr const char* kCategoryModeSpecific = "Mode-specific";

struct PreflightResult {
  std::string Name{};  ///< what was checked ("Disk space", or a probed host name)
  PreflightCategory Category{};
  bool Passed = false;
  bool Hard = false;     ///< a failure must stop the install (no check here sets it)
  std::string Detail{};  ///< the measured value or outcome, shown after the name
  std::string Hint{};    ///< advice for a failed check; not shown by the formatter
  bool operator==(const PreflightResult&) const = default;
};

/// A host probed for outbound HTTPS, with what the install fetches there.
struct PreflightEndpoint {
  std::string Host{};
  std::string Description{};  ///< "GitHub (releases, SSH keys)"
};
/// The hosts RunCommonPreflight probes, in order: GitHub, Ubuntu's package
/// archive, the Node.js repository and the container base image server.
const std::vector<PreflightEndpoint>& PreflightEndpoints();
/// Tailscale's coordination (login) host.
inline constexpr const char* kTailscaleLoginHost = "login.tailscale.com";

inline constexpr unsigned long long kMinFreeDiskBytes = 20ULL << 30;  // 20 GiB
inline constexpr unsigned long long kMinMemoryKB = 2ULL << 20;        // 2 GiB

/// Disk space and memory (category System), then one Connectivity result
/// per endpoint, in that order. Only a transport failure of the disk or
/// memory command is an error ("checking disk space: ...", "checking
/// memory: ..."); every other failure is a failed result.
core::Result<std::vector<PreflightResult>> RunCommonPreflight(const core::Context& ctx,
                                                              const ssh::RemoteRunner& r);

/// One Connectivity result for Tailscale's coordination host (never fails:
/// a probe that cannot run is a failed result).
std::vector<PreflightResult> RunTailscaleModePreflight(const core::Context& ctx, const ssh::RemoteRunner& r);

/// "Pre-flight checks", then the System, Connectivity and other results in
/// groups (each with a blank line and a heading), one "  ✓ name detail" or
/// "  ✗ name detail" line per result, the name padded to 26 characters.
std::string FormatPreflightResults(const std::vector<PreflightResult>& results);

}  // namespace vorl::steps
