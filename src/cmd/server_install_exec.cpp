#include "cmd/server_install_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <csignal>

#include "cmd/provision_common.h"
#include "config/config.h"
#include "core/signals.h"
#include "remote/plan.h"
#include "remote/run_step.h"
#include "steps/base.h"
#include "steps/caddy.h"
#include "steps/deploy.h"
#include "steps/firewall.h"
#include "steps/incus.h"
#include "steps/tailscale.h"
#include "steps/users.h"
#include "ui/palette.h"
#include "ui/progress.h"

namespace vorl::cmd {

namespace {

constexpr int kPlatformPort = remote::kPlatformLocalPort;

// Runs `fn` under a context that SIGINT or SIGTERM cancels; the signals
// keep their usual effect again once it returns.
core::Status interruptible(const std::function<core::Status(const core::Context&)>& fn) {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  auto watcher = core::SignalWatcher::Start({SIGINT, SIGTERM}, [cancel = cancel](int) { cancel(); });
  core::Status st = fn(ctx);
  if (watcher) watcher->reset();  // stops watching before returning
  return st;
}

class executor {
 public:
  explicit executor(installRun& run)
      : run_(run),
        r_(run.runner),
        log_(run.log),
        cfg_(run.cfg),
        progress_(ui::NewProgress(run.log.Path(), run.verbose, run.out)),
        onLine_([&log = run.log](std::string_view line) { log.Output(line); }) {}

  core::Status Run();

 private:
  using Fn = std::function<core::Status()>;

  // A step the state can skip: skipped when completed earlier, recorded
  // when it succeeds. Steps that write an answer or a secret run every time.
  core::Status step(const std::string& name, const Fn& fn) {
    const auto& always = alwaysRunInstallSteps();
    const bool rerun = std::find(always.begin(), always.end(), name) != always.end();
    return runResumableStep(progress_, run_.state, name, fn, rerun, installstate::Save);
  }
  StepRunner stepRunner() {
    return [this](const std::string& name, const Fn& fn) { return step(name, fn); };
  }

  core::Status system();
  core::Status network();
  core::Status infrastructure();
  core::Status tailscale();
  core::Status platform();
  core::Status services();
  core::Status security();
  void finish(std::chrono::steady_clock::time_point start);

  installRun& run_;
  const ssh::RemoteRunner& r_;
  const remote::Logger& log_;
  remote::InstallConfig& cfg_;
  ui::Progress progress_;
  ssh::LineFunc onLine_;
  core::Context bg_ = core::Context::Background();
  std::vector<steps::ImageFingerprint> fingerprints_;
};

core::Status executor::system() {
  progress_.StartGroup("System");
  if (cfg_.NewHostname != cfg_.CurrentHostname)
    VORL_CHECK(step("Set hostname", [&] {
      return steps::SetHostname(bg_, r_, log_, cfg_.CurrentHostname, cfg_.NewHostname);
    }));
  return runBaseSystemSteps(stepRunner(), bg_, r_, log_, onLine_, cfg_.VorlUserPassword);
}

core::Status executor::network() {
  progress_.StartGroup("Network");
  return runNetworkSteps(stepRunner(), bg_, r_, log_, cfg_.Mode);
}

core::Status executor::tailscale() {
  const std::vector<std::string> connectSteps = {"Tailscale", "Connect Tailscale", "Tailscale authentication",
                                                 "Detect Tailscale FQDN"};
  if (cfg_.TailscaleReady) {
    for (const auto& name : connectSteps) {
      progress_.SkipStep(name, "completed in wizard");
      run_.state.MarkCompleted(name);
    }
    (void)installstate::Save(run_.state);
  } else {
    VORL_CHECK(step("Tailscale", [&] { return steps::InstallTailscale(bg_, r_, log_, onLine_); }));
    if (steps::CheckTailscaleConnected(bg_, r_)) {
      for (const char* name : {"Connect Tailscale", "Tailscale authentication"}) {
        progress_.SkipStep(name, "already connected");
        run_.state.MarkCompleted(name);
      }
      (void)installstate::Save(run_.state);
    } else {
      // The login URL is printed while the step waits, so this step's line
      // is not animated.
      ui::Progress plain(log_.Path(), run_.verbose, run_.out, false);
      VORL_CHECK(plain.RunStep("Connect Tailscale", [&] {
        return interruptible([&](const core::Context& ctx) {
          return steps::ConnectTailscale(ctx, r_, log_, [&](const std::string& url) {
            run_.out.Printf("\n  {}\n  {}\n\n", ui::MutedStyle().Render("Open this URL to authenticate:"),
                            ui::HighlightStyle().Render(url));
          });
        });
      }));
      progress_.SkipStep("Tailscale authentication", "completed with Connect Tailscale");
      run_.state.MarkCompleted("Connect Tailscale");
      run_.state.MarkCompleted("Tailscale authentication");
      (void)installstate::Save(run_.state);
    }
    const Fn detectName = [&]() -> core::Status {
      auto fqdn = VORL_TRY(steps::GetTailscaleFQDN(bg_, r_));
      cfg_.TailscaleFQDN = cfg_.PlatformHost = fqdn;
      cfg_.OAuthRedirectURL = "https://" + fqdn + "/auth/github";
      run_.state.Config.TailscaleFQDN = run_.state.Config.PlatformHost = fqdn;
      run_.state.Config.OAuthRedirectURL = cfg_.OAuthRedirectURL;
      return {};
    };
    if (cfg_.TailscaleFQDN.empty()) VORL_CHECK(step("Detect Tailscale FQDN", detectName));
  }
  VORL_CHECK(
      step("Tailscale operator", [&] { return steps::SetupTailscaleOperator(bg_, r_, log_, "vorl"); }));
  return step("Tailscale serve", [&] { return steps::SetupTailscaleServe(bg_, r_, log_, kPlatformPort); });
}

core::Status executor::infrastructure() {
  progress_.StartGroup("Infrastructure");
  if (cfg_.Mode == remote::kModePublic) {
    VORL_CHECK(step("Caddy", [&] { return steps::InstallCaddy(bg_, r_, log_, onLine_); }));
    return step("Caddy configuration",
                [&] { return steps::ConfigureCaddy(bg_, r_, log_, cfg_.Domain, kPlatformPort); });
  }
  return tailscale();
}

core::Status executor::platform() {
  progress_.StartGroup("Vorl Platform");
  VORL_CHECK(step("Download release", [&] {
    return steps::DownloadRelease(bg_, r_, log_, run_.tarballURL, run_.checksumURL, run_.releaseToken,
                                  onLine_, true);
  }));
  VORL_CHECK(step("Data directory", [&] { return steps::CreateDataDirectory(bg_, r_, log_); }));
  const Fn images = [&]() -> core::Status {
    fingerprints_ = VORL_TRY(steps::DownloadIncusImages(bg_, r_, cfg_.BaseImages, log_, onLine_));
    return {};
  };
  VORL_CHECK(step("Vorl base images", images));
  VORL_CHECK(step("Environment configuration", [&] {
    steps::EnvironmentConfig env{
        .GitHubAppID = cfg_.GitHubAppID,
        .GitHubAppClientID = cfg_.GitHubAppClientID,
        .GitHubAppClientSecret = cfg_.GitHubAppClientSecret,
        .SessionPassword = cfg_.SessionPassword,
        .OAuthRedirectURL = cfg_.OAuthRedirectURL,
        .PlatformHost = cfg_.PlatformHost,
        .AdminGitHubUser = cfg_.AdminGitHubUser,
    };
    return steps::WriteEnvironment(bg_, r_, log_, fingerprints_, env);
  }));
  VORL_CHECK(step("Upload GitHub App private key",
                  [&] { return steps::UploadPrivateKey(bg_, r_, log_, cfg_.GitHubAppKeyPath); }));
  return step("File ownership", [&] { return steps::ConfigureOwnership(bg_, r_, log_); });
}

core::Status executor::services() {
  progress_.StartGroup("Services");
  VORL_CHECK(
      step("Admin SSH setup", [&] { return steps::SetupSSHGateway(bg_, r_, log_, cfg_.AdminGitHubUser); }));
  VORL_CHECK(step("Systemd service", [&] { return steps::SetupSystemdService(bg_, r_, log_, cfg_.Mode); }));
  VORL_CHECK(step("Vorl SSH gateway", [&] { return steps::SetupVorlSshd(bg_, r_, log_); }));
  // Port 22 goes to the gateway only now that it answers with keys.
  return step("SSH port redirect", [&] { return steps::SetupSshRedirect(bg_, r_, log_, cfg_.Mode); });
}

core::Status executor::security() {
  progress_.StartGroup("Security");
  VORL_CHECK(step("Unattended upgrades", [&] { return steps::ConfigureUnattendedUpgrades(bg_, r_, log_); }));
  VORL_CHECK(step("Fail2ban", [&] { return steps::ConfigureFail2ban(bg_, r_, log_); }));
  VORL_CHECK(step("UFW firewall", [&] { return steps::SetupUFW(bg_, r_, log_, cfg_.Mode); }));
  VORL_CHECK(step("Verify installation", [&]() -> core::Status {
    run_.verification = steps::VerifyInstallation(bg_, r_, log_, cfg_.Mode);
    return {};
  }));
  VORL_CHECK(step("SSH lockdown", [&] { return steps::LockdownSSH(bg_, r_, log_); }));
  return step("Installation marker",
              [&] { return steps::WriteInstallationMarker(bg_, r_, log_, run_.release.Tag, cfg_.Mode, ""); });
}

void executor::finish(std::chrono::steady_clock::time_point start) {
  releases::TrackEvent(run_.releaseToken, "ServerWasInstalled", run_.releasesBaseURL);
  auto& out = run_.out;
  const std::string url = "https://" + cfg_.PlatformHost;
  if (auto st = config::AddServer(cfg_.PlatformHost, url); !st)
    out.Printf("\n{} Could not register server in local config: {}\n", ui::WarningStyle().Render("Warning:"),
               st.error().message());

  out.Printf("\n  {}  {}\n\n", ui::SuccessStyle().Render("✓"),
             ui::BoldStyle().Render("Vorl Server installed successfully"));
  out.Printf("  {} {}\n", ui::MutedStyle().Render("URL:     "), ui::HighlightStyle().Render(url));
  out.Printf("  {} {}\n", ui::MutedStyle().Render("Duration:"),
             remote::FormatDuration(std::chrono::steady_clock::now() - start));
  out.Printf("\n  {} {}\n", ui::MutedStyle().Render("SSH:     "),
             ui::BoldStyle().Render("vorl server ssh " + cfg_.PlatformHost));
  out.Printf("  {}\n", ui::MutedStyle().Render("         For administrative access only — everything else is "
                                               "available via `vorl server` command in the CLI ..."));
  if (!run_.verification.empty()) out.Print("\n" + steps::FormatVerificationResults(run_.verification));
  if (!cfg_.LivepatchEnabled) {
    out.Print("\n" + ui::WarningStyle().Render("Reminder: Ubuntu Livepatch is not enabled.") + "\n");
    out.Print(ui::MutedStyle().Render("  Setup: sudo pro attach <token> && sudo pro enable livepatch") +
              "\n");
  }
  out.Print("\n");
  if (cfg_.Mode == "tailscale")
    out.Print(
        ui::MutedStyle().Render(
            "Note: Tailscale mode requires running the CLI from a machine connected to the same tailnet.") +
        "\n\n");
  out.Printf("Next: Run {} to authenticate.\n\n", ui::BoldStyle().Render("vorl login " + url));
  out.Print(ui::MutedStyle().Render("Hint: To install the Vorl CLI on other machines:") + "\n");
  out.Printf("  {}\n\n",
             ui::MutedStyle().Render(fmt::format("curl -fsSL {}/api/v1/apps/install | bash", url)));
  out.Printf("{} Rebooting server — it will be back in ~30 seconds.\n", ui::HighlightStyle().Render("->"));
  (void)remote::RunSudo(r_, "reboot");  // the connection usually drops with it
}

core::Status executor::Run() {
  const auto start = std::chrono::steady_clock::now();
  VORL_CHECK(system());
  VORL_CHECK(network());
  VORL_CHECK(infrastructure());
  VORL_CHECK(platform());
  VORL_CHECK(services());
  VORL_CHECK(security());
  finish(start);
  return {};
}

}  // namespace

const std::vector<std::string>& alwaysRunInstallSteps() {
  static const std::vector<std::string> names = {
      "Vorl user",                      // the vorl password
      "Caddy configuration",            // the domain
      "Vorl base images",               // fingerprints for the environment
      "Environment configuration",      // app credentials, session password, host names
      "Upload GitHub App private key",  // the app's key
      "Admin SSH setup",                // the administrator
      "Systemd service",                // the mode
  };
  return names;
}

core::Status executeInstall(installRun& run) { return executor(run).Run(); }

}  // namespace vorl::cmd
