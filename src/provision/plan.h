// The views of a flow's table shown before anything changes: the server
// install's plan (a summary whose rows each stand for one or more steps),
// the CI runner's plan (every step), and the grouping both share. A row's
// mark comes from the resume decisions of the steps it stands for, so a
// resumed install shows truly what is done.
#pragma once

#include <string>
#include <vector>

#include "installstate/installstate.h"
#include "provision/table.h"
#include "remote/detect.h"

namespace vorl::provision {

/// One row of the plan.
struct InstallStep {
  std::string Name{};  ///< the label shown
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

/// A row of the install plan and the ids of the steps it stands for.
struct PlanRow {
  std::string name;
  std::string description;
  std::string group;
  std::vector<std::string> standsFor;
};

/// The install plan's rows for `in.mode`: 28 in public mode, 29 otherwise,
/// in the groups System, Network, Infrastructure, Vorl Platform, Services,
/// Security. Every step of the install table is stood for by exactly one row.
std::vector<PlanRow> InstallPlanRows(steps::Mode mode);

/// The install plan for `in` against `state` (null: a fresh install). A row
/// is "already completed" when every step it stands for will be skipped as
/// completed; otherwise its own rule may skip it (a host name that does not
/// change, a package already installed).
std::vector<InstallStep> BuildInstallPlan(const remote::PackageInfo& pkgs, const Inputs& in,
                                          const installstate::InstallState* state);

/// The CI runner's plan: every step in run order with the label the plan
/// shows, by group.
std::vector<StepGroup> CIRunnerPlan(const Inputs& in);

/// The ids of the steps a run of `flow` for `in` executes or skips, in order
/// (the dry run's view of the table).
std::vector<std::string> StepIds(Flow flow, const Inputs& in);

/// The rows grouped for display: groups in order of first appearance, rows
/// in plan order.
std::vector<StepGroup> GroupSteps(const std::vector<InstallStep>& plan);

}  // namespace vorl::provision
