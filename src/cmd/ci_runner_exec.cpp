// The CI install's plan and executor: the CI runner's step table, run by
// the provisioning engine, and the summary.
#include <fmt/format.h>

#include <chrono>

#include "cmd/ci_runner.h"
#include "cmd/provision_common.h"
#include "provision/events.h"
#include "provision/plan.h"
#include "provision/runner.h"
#include "remote/run_step.h"
#include "steps/ci.h"
#include "ui/palette.h"
#include "ui/widgets.h"

namespace vorl::cmd {

namespace {

// The displayed plan and the real run both build their inputs here, so the two work from the same
// mode, answers and runner details. The SSH port is not set: the plan is formatted without one,
// and executeCIInstall adds it afterwards.
provision::Inputs ciInputs(const std::string& sshUser, const CIInstallConfig& cfg) {
  provision::Inputs in;
  in.mode = steps::Mode::CI;
  in.cfg = cfg.base;
  in.sshUser = sshUser;
  in.runnerRepo = cfg.RunnerRepo;
  in.runnerToken = cfg.RunnerToken;
  return in;
}

// Expects a run that has already succeeded, since the heading claims success without checking
// anything.
void printSummary(ciInstallRun& run, const provision::Inputs& in, std::chrono::steady_clock::duration took) {
  auto& out = run.out;
  out.Printf("\n  {}  {}\n\n", ui::SuccessStyle().Render("✓"),
             ui::BoldStyle().Render("CI runner provisioned successfully"));
  const auto line = [&](const std::string& label, const std::string& value) {
    out.Printf("  {} {}\n", ui::PadLabel(label, 12, ui::MutedStyle()), value);
  };
  line("Runner", std::string(steps::kRunnerName) + " (self-hosted)");
  line("Labels", steps::kRunnerLabels);
  line("Repo", run.cfg.RunnerRepo);
  line("Mode", "ci (localhost-only)");
  line("Privilege", "root-equivalent through the container engine (incus-admin); use a dedicated host");
  line("SSH", fmt::format("ssh {}@{}", run.sshUser, run.host));
  line("Duration", remote::FormatDuration(took));
  // ciInputs leaves verification untouched, so results shown here were put there while
  // provision::Run worked on this same object. Building fresh inputs for the summary would lose
  // them.
  if (!in.verification.empty()) out.Print("\n" + steps::FormatVerificationResults(in.verification));
  out.Print("\n" + ui::MutedStyle().Render("  Next: Push a PR to trigger the E2E workflow.") + "\n");
}

}  // namespace

std::string formatCIInstallPlan(const std::string& sshUser, bool dryRun, const CIInstallConfig& cfg) {
  std::string s = "\n" + ui::BoldStyle().Render("CI Install Plan") + "\n\n";
  int n = 0;
  // The count runs on across groups: two groups of three and four steps end with "7 steps to
  // execute".
  for (const auto& g : provision::CIRunnerPlan(ciInputs(sshUser, cfg))) {
    s += fmt::format("  {}\n", ui::BoldStyle().Render(g.Name));
    for (const auto& st : g.Steps) {
      s += fmt::format("    {} {}\n", ui::HighlightStyle().Render("·"), ui::MutedStyle().Render(st.Name));
      ++n;
    }
    s += "\n";
  }
  s += ui::MutedStyle().Render(fmt::format("  {} steps to execute", n)) + "\n";
  if (dryRun) s += "\n" + ui::MutedStyle().Render("  --dry-run: plan displayed, nothing executed") + "\n";
  return s;
}

core::Status executeCIInstall(ciInstallRun& run) {
  // A steady clock is unaffected by changes to the system time, so the reported duration cannot
  // jump or turn negative.
  const auto start = std::chrono::steady_clock::now();
  provision::Inputs in = ciInputs(run.sshUser, run.cfg);
  in.sshPort = run.sshPort;
  // The engine gets a pointer to the caller's state, not a copy, so run.state must outlive the
  // call.
  provision::RunOptions o{.flow = provision::Flow::CIRunner,
                          .state = &run.state,
                          .save = installstate::SaveCI,
                          .verbose = run.verbose,
                          .quiet = run.json != nullptr};
  if (run.json) o.events = run.json->events.Hooks();
  auto st = provision::Run(run.ctx, run.runner, run.log, run.out, in, o);
  // Returning here skips both the printed summary and the JSON summary fields, so those appear
  // only after complete success.
  if (!st)
    return core::Fail(
        interruptedOr(st.error(), "vorl dev ci-runner install", run.sshUser, run.host, run.sshPort));
  printSummary(run, in, std::chrono::steady_clock::now() - start);
  if (run.json) {
    run.json->summary["runner"] = steps::kRunnerName;
    run.json->summary["labels"] = steps::kRunnerLabels;
    run.json->summary["repo"] = run.cfg.RunnerRepo;
  }
  return {};
}

}  // namespace vorl::cmd
