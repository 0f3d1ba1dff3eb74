// The CI install's executor: the server install's steps in mode "ci", the
// CI-specific steps, and the installation marker last of all.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <functional>

#include "cmd/ci_runner.h"
#include "cmd/provision_common.h"
#include "remote/run_step.h"
#include "steps/base.h"
#include "steps/ci.h"
#include "steps/deploy.h"
#include "steps/firewall.h"
#include "steps/incus.h"
#include "steps/users.h"
#include "ui/palette.h"
#include "ui/progress.h"
#include "ui/widgets.h"

namespace vorl::cmd {

std::vector<ciStepGroup> ciInstallSteps(const std::string& sshUser, const std::string& runnerRepo) {
  return {
      {"System",
       {"System dependencies", "Upgrade packages", "Node.js", "Incus", "Subuid ranges", "Vorl user",
        "NSS extrausers"}},
      {"Network",
       {"Kernel modules", "Network forwarding", "Incus bridge", "Incus profile", "Firewall rules",
        "Firewall persistence"}},
      {"Vorl Platform",
       {"Data directory", "Vorl base images", "Environment configuration", "Upload GitHub App private key",
        "File ownership"}},
      {"Services",
       {"Admin SSH setup", "Admin SSH keys for " + sshUser, "Systemd service (CI — unit file only)",
        "CI sudoers drop-in"}},
      {"Security",
       {"Unattended upgrades", "Fail2ban", "UFW firewall (CI — port 22 only)", "Verify installation"}},
      {"GitHub Actions Runner", {"Install and configure runner (" + runnerRepo + ")", "Installation marker"}},
  };
}

std::string formatCIInstallPlan(const std::string& sshUser, bool dryRun, const CIInstallConfig& cfg) {
  std::string s = "\n" + ui::BoldStyle().Render("CI Install Plan") + "\n\n";
  int n = 0;
  for (const auto& g : ciInstallSteps(sshUser, cfg.RunnerRepo)) {
    s += fmt::format("  {}\n", ui::BoldStyle().Render(g.name));
    for (const auto& st : g.steps) {
      s += fmt::format("    {} {}\n", ui::HighlightStyle().Render("·"), ui::MutedStyle().Render(st));
      ++n;
    }
    s += "\n";
  }
  s += ui::MutedStyle().Render(fmt::format("  {} steps to execute", n)) + "\n";
  if (dryRun) s += "\n" + ui::MutedStyle().Render("  --dry-run: plan displayed, nothing executed") + "\n";
  return s;
}

namespace {

class ciExecutor {
 public:
  explicit ciExecutor(ciInstallRun& run)
      : run_(run),
        r_(run.runner),
        log_(run.log),
        b_(run.cfg.base),
        progress_(ui::NewProgress(run.log.Path(), run.verbose, run.out)),
        onLine_([&log = run.log](std::string_view line) { log.Output(line); }) {}

  core::Status Run() {
    const auto start = std::chrono::steady_clock::now();
    VORL_CHECK(system());
    VORL_CHECK(network());
    VORL_CHECK(platform());
    VORL_CHECK(services());
    VORL_CHECK(security());
    progress_.StartGroup("GitHub Actions Runner");
    VORL_CHECK(step("Install and configure runner", [&] {
      return steps::InstallActionsRunner(bg_, r_, run_.cfg.RunnerRepo, run_.cfg.RunnerToken,
                                         steps::kRunnerLabels, log_, onLine_);
    }));
    // Written last: a host without it is one the command resumes.
    VORL_CHECK(step("Installation marker",
                    [&] { return steps::WriteInstallationMarker(bg_, r_, log_, "ci", "ci", "ci"); }));
    finish(start);
    return {};
  }

 private:
  using Fn = std::function<core::Status()>;

  core::Status step(const std::string& name, const Fn& fn, bool always = false) {
    return runResumableStep(progress_, run_.state, name, fn, always, installstate::SaveCI);
  }

  core::Status system() {
    progress_.StartGroup("System");
    return runBaseSystemSteps(stepRunner(), bg_, r_, log_, onLine_, b_.VorlUserPassword);
  }

  core::Status network() {
    progress_.StartGroup("Network");
    return runNetworkSteps(stepRunner(), bg_, r_, log_, b_.Mode);
  }

  StepRunner stepRunner() {
    return [this](const std::string& name, const Fn& fn) { return step(name, fn); };
  }

  core::Status platform() {
    progress_.StartGroup("Vorl Platform");
    VORL_CHECK(step("Data directory", [&] { return steps::CreateDataDirectory(bg_, r_, log_); }));
    // Always run: its fingerprints feed the environment file.
    const Fn images = [&]() -> core::Status {
      fingerprints_ = VORL_TRY(steps::DownloadIncusImages(bg_, r_, b_.BaseImages, log_, onLine_));
      return {};
    };
    VORL_CHECK(step("Vorl base images", images, true));
    VORL_CHECK(step("Environment configuration", [&] {
      steps::EnvironmentConfig env{.GitHubAppID = b_.GitHubAppID,
                                   .GitHubAppClientID = b_.GitHubAppClientID,
                                   .GitHubAppClientSecret = b_.GitHubAppClientSecret,
                                   .SessionPassword = "",   // no session password on a CI host
                                   .OAuthRedirectURL = "",  // nor a redirect URL
                                   .PlatformHost = b_.PlatformHost,
                                   .AdminGitHubUser = b_.AdminGitHubUser};
      return steps::WriteEnvironment(bg_, r_, log_, fingerprints_, env);
    }));
    VORL_CHECK(step("Upload GitHub App private key",
                    [&] { return steps::UploadPrivateKey(bg_, r_, log_, b_.GitHubAppKeyPath); }));
    return step("File ownership", [&] { return steps::ConfigureOwnership(bg_, r_, log_); });
  }

  core::Status services() {
    progress_.StartGroup("Services");
    VORL_CHECK(
        step("Admin SSH setup", [&] { return steps::SetupSSHGateway(bg_, r_, log_, b_.AdminGitHubUser); }));
    VORL_CHECK(step("Admin SSH keys for " + run_.sshUser, [&] {
      return steps::DeployAdminSSHKeys(bg_, r_, log_, run_.sshUser, b_.AdminGitHubUser);
    }));
    VORL_CHECK(step("Systemd service", [&] { return steps::SetupSystemdService(bg_, r_, log_, b_.Mode); }));
    return step("CI sudoers drop-in", [&] { return steps::WriteCISudoers(bg_, r_, log_); });
  }

  core::Status security() {
    progress_.StartGroup("Security");
    VORL_CHECK(
        step("Unattended upgrades", [&] { return steps::ConfigureUnattendedUpgrades(bg_, r_, log_); }));
    VORL_CHECK(step("Fail2ban", [&] { return steps::ConfigureFail2ban(bg_, r_, log_); }));
    VORL_CHECK(step("UFW firewall", [&] { return steps::SetupUFW(bg_, r_, log_, b_.Mode); }));
    VORL_CHECK(step("Verify installation", [&]() -> core::Status {
      run_.verification = steps::VerifyInstallation(bg_, r_, log_, b_.Mode);
      return {};
    }));
    log_.Info("Skipping SSH lockdown (CI mode — standard SSH retained)");
    return {};
  }

  void finish(std::chrono::steady_clock::time_point start) {
    auto& out = run_.out;
    out.Printf("\n  {}  {}\n\n", ui::SuccessStyle().Render("✓"),
               ui::BoldStyle().Render("CI runner provisioned successfully"));
    const auto line = [&](const std::string& label, const std::string& value) {
      out.Printf("  {} {}\n", ui::PadLabel(label, 12, ui::MutedStyle()), value);
    };
    line("Runner", std::string(steps::kRunnerName) + " (self-hosted)");
    line("Labels", steps::kRunnerLabels);
    line("Repo", run_.cfg.RunnerRepo);
    line("Mode", "ci (localhost-only)");
    line("SSH", fmt::format("ssh {}@{}", run_.sshUser, run_.host));
    line("Duration", remote::FormatDuration(std::chrono::steady_clock::now() - start));
    if (!run_.verification.empty()) out.Print("\n" + steps::FormatVerificationResults(run_.verification));
    out.Print("\n" + ui::MutedStyle().Render("  Next: Push a PR to trigger the E2E workflow.") + "\n");
  }

  ciInstallRun& run_;
  const ssh::RemoteRunner& r_;
  const remote::Logger& log_;
  remote::InstallConfig& b_;
  ui::Progress progress_;
  ssh::LineFunc onLine_;
  core::Context bg_ = core::Context::Background();
  std::vector<steps::ImageFingerprint> fingerprints_;
};

}  // namespace

core::Status executeCIInstall(ciInstallRun& run) { return ciExecutor(run).Run(); }

}  // namespace vorl::cmd
