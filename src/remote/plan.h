// The install plan: the fixed, ordered list of named steps a server install
// shows (grouped) before it changes anything, each marked when it will be
// skipped and why. The plan decides nothing; the executor runs its own step
// functions and consults the install state by the same names, so completed
// steps show as skipped here.
#pragma once

#include <string>
#include <vector>

#include "remote/detect.h"

namespace vorl::remote {

/// One row of the plan.
struct InstallStep {
  std::string Name{};  ///< also the key in the install state's completed-step list
  std::string Description{};
  std::string Group{};
  bool Skip = false;
  std::string SkipReason{};  ///< shown in parentheses when Skip is set
  bool operator==(const InstallStep&) const = default;
};

struct StepGroup {
  std::string Name{};
  std::vector<InstallStep> Steps{};
  bool operator==(const StepGroup&) const = default;
};

/// What the plan reads of the wizard's answers.
struct PlanConfig {
  std::string Mode{};  ///< exactly "public" gives the Caddy rows; anything else Tailscale
  std::string CurrentHostname{};
  std::string NewHostname{};
};

/// The mode value that selects the Caddy rows.
inline constexpr const char* kModePublic = "public";

/// 28 rows in public mode and 29 otherwise, in the groups System, Network,
/// Infrastructure, Vorl Platform, Services, Security. A row whose name is in
/// `completed` is skipped as "already completed", before its own rule.
std::vector<InstallStep> BuildInstallPlan(const PackageInfo& pkgs, const PlanConfig& cfg,
                                          const std::vector<std::string>& completed);

/// The rows grouped for display: groups in order of first appearance, rows
/// in plan order.
std::vector<StepGroup> GroupSteps(const std::vector<InstallStep>& plan);

}  // namespace vorl::remote
