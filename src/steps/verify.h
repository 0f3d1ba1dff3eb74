// The checks run after an install: some thirty facts about the finished host
// (services, the vorl bridge and profile, firewall redirects, gateway files
// and permissions, extrausers, kernel settings, the platform's files,
// automatic upgrades, fail2ban, the ingress service, live patching). They
// only read: verification never changes the host and never fails; a check
// whose command cannot run counts as failed. What a failed verification
// means for the install is the caller's decision.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "remote/logger.h"
#include "ssh/remote_runner.h"
#include "steps/mode.h"

namespace vorl::steps {

struct VerificationResult {
  std::string Name{};
  bool Passed = false;
  bool Advisory = false;  ///< a failure that is only a recommendation
  std::string Detail{};   ///< appended to the name in output; empty for most checks
  bool operator==(const VerificationResult&) const = default;
};

/// One named check; Run never fails (a command that cannot run is a failed
/// result) and changes nothing on the host.
struct VerificationCheck {
  std::string Name{};
  std::function<VerificationResult(const core::Context&, const ssh::RemoteRunner&)> Run{};
};

/// The checks of `mode` in their fixed order: 32 in public and
/// Tailscale modes, 20 in CI mode (without the platform service, the SSH
/// gateway, its redirect and the ingress).
std::vector<VerificationCheck> VerificationChecks(Mode mode);

/// Runs the checks in their fixed order (32 in public and Tailscale
/// modes, 20 in CI mode), logs one PASS/NOTE/FAIL line per result and the
/// counts, and returns the results.
std::vector<VerificationResult> VerifyInstallation(const core::Context& ctx, const ssh::RemoteRunner& r,
                                                   const remote::Logger& log, Mode mode);

/// Passed and failed results; advisory failures count in neither.
struct VerificationTally {
  int Passed = 0;
  int Failed = 0;
  bool operator==(const VerificationTally&) const = default;
};
VerificationTally TallyVerification(const std::vector<VerificationResult>& results);

/// One line per result ("  OK name", "  NOTE name detail", "  FAIL name
/// detail"), then a blank line and "  N passed, M failed". No heading.
std::string FormatVerificationResults(const std::vector<VerificationResult>& results);

}  // namespace vorl::steps
