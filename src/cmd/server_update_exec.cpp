#include "cmd/server_update_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "cmd/provision_common.h"
#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/quote.h"
#include "steps/base.h"
#include "steps/deploy.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/progress.h"

namespace vorl::cmd {

namespace {

const char* const kReinstallHint = "is this a Vorl Server installed with the new auth flow?";

std::string okMark() { return ui::SuccessStyle().Render("✓"); }
std::string noteMark() { return ui::WarningStyle().Render("Note:"); }

}  // namespace

std::optional<std::string> envFileValue(std::string_view text, std::string_view name) {
  const std::string prefix = std::string(name) + "=";
  for (const auto& line : core::Lines(text)) {
    const std::string_view t = core::TrimSpace(line);
    if (t.starts_with(prefix)) return std::string(core::TrimSpace(t.substr(prefix.size())));
  }
  return std::nullopt;
}

bool validPlatformHost(std::string_view host) {
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
      return false;
    host = host.substr(0, colon);
  }
  return steps::ValidHostname(host);
}

core::Result<serverCredentials> readServerCredentials(const core::Context& ctx, const ssh::RemoteRunner& r) {
  serverCredentials c;
  auto key = r.ReadFile(ctx, kServerKeyPath);
  if (!key)
    return core::Fail(fmt::format("could not read GitHub App private key from server — {}", kReinstallHint));
  c.privateKey = std::move(*key);
  auto env = r.ReadFile(ctx, kServerEnvPath);
  if (!env) return core::Fail(fmt::format("could not read server .env file — {}", kReinstallHint));
  c.clientID = envFileValue(*env, "GITHUB_APP_CLIENT_ID").value_or("");
  if (c.clientID.empty())
    return core::Fail(
        "GITHUB_APP_CLIENT_ID not found in server .env — was the server installed with a GitHub App?");
  c.platformHost = envFileValue(*env, "VORL_PLATFORM_HOST").value_or("");
  if (!c.platformHost.empty() && !validPlatformHost(c.platformHost))
    return core::Fail(
        core::NewError("server .env has an invalid VORL_PLATFORM_HOST {:?}: expected a host name",
                       ui::Printable(c.platformHost)));
  return c;
}

std::string readRemoteVersion(const core::Context& ctx, const ssh::RemoteRunner& r) {
  auto versionOf = [](const std::string& text) -> std::optional<std::string> {
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("version");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto f = r.ReadFile(ctx, "/opt/vorl/version.json"))
    if (auto v = versionOf(*f); v && !v->empty()) return *v;
  if (auto f = r.ReadFile(ctx, "/opt/vorl/package.json"))
    if (auto v = versionOf(*f)) return *v;
  return "unknown";
}

std::string healthURL(std::string_view host) { return fmt::format("https://{}/api/v1/health", host); }

bool healthReportsVersion(std::string_view body, std::string_view version) {
  auto j = nlohmann::json::parse(core::TrimSpace(body), nullptr, false);
  if (j.is_discarded() || !j.is_object()) return false;
  auto d = j.find("data");
  if (d == j.end() || !d->is_object()) return false;
  auto st = d->find("status");
  auto v = d->find("version");
  return st != d->end() && st->is_string() && *st == "ok" && v != d->end() && v->is_string() &&
         v->get<std::string>() == version;
}

core::Result<bool> askUpdateQuestion(core::Output& out, const std::string& title,
                                     const std::string& description, bool& abandoned) {
  return askYesNo(out, title, description, abandoned);
}

core::Result<std::string> askVorlPassword(core::Output& out, const std::string& description,
                                          bool& abandoned) {
  std::string pw;
  auto in = tui::Input().Title("Vorl user password").Echo(tui::EchoMode::Password).Value(&pw);
  if (!description.empty()) in.Description(description);
  tui::ProgramOptions o;
  o.io = &out;
  auto st = tui::Form({in}).Run(o);
  abandoned = false;
  if (!st) {
    if (!st.error().Is(tui::ErrUserAborted())) return core::Fail(st.error());
    abandoned = true;
    return std::string();
  }
  return pw;
}

namespace {

class updater {
 public:
  explicit updater(updateRun& run, const remote::Logger& log)
      : run_(run),
        r_(run.runner),
        log_(log),
        progress_(ui::NewProgress(log.Path(), run.verbose, run.out)),
        onLine_([&log](std::string_view line) { log.Output(line); }) {}

  core::Status system() {
    if (run_.password.empty() && !run_.repairSubuid) return {};
    progress_.StartGroup("System");
    if (run_.repairSubuid)
      VORL_CHECK(progress_.RunStep(
          "Subuid ranges", [&] { return steps::ConfigureSubuidRange(bg_, r_, log_, run_.password); }));
    // A password is only ever asked for with a reason that needs root; the
    // package upgrade runs whenever one was given.
    if (!run_.password.empty())
      VORL_CHECK(progress_.RunStep("Upgrade packages", [&] {
        return steps::UpgradeSystemPackages(bg_, r_, log_, onLine_, run_.password);
      }));
    return {};
  }

  core::Status download() {
    progress_.StartGroup("Update");
    return progress_.RunStep("Download release", [&] {
      return steps::DownloadRelease(bg_, r_, log_, run_.tarballURL, run_.checksumURL, run_.releaseToken,
                                    onLine_, false);
    });
  }

  core::Status restart() {
    progress_.StartGroup("Deploy");
    return progress_.RunStep("Restart service", [&]() -> core::Status {
      // The streamed lines are all the error text there is: a streaming
      // command collects no output of its own.
      std::mutex mu;
      std::string said;
      auto res = remote::RunStepStream(bg_, r_, "Restart vorl",
                                       "XDG_RUNTIME_DIR=/run/user/$(id -u) systemctl --user restart vorl",
                                       false, false, [&](std::string_view line) {
                                         onLine_(line);
                                         std::lock_guard lock(mu);
                                         said.append(line).append("\n");
                                       });
      log_.StepResult(res);
      if (!res.Succeeded()) {
        if (res.Err) return core::Fail(core::Wrap("service restart failed", *res.Err));
        const std::string text = res.Stderr.empty() ? said : res.Stderr;
        return core::Fail(
            core::NewError("service restart failed: exit code {}: {}", res.ExitCode, core::TrimSpace(text)));
      }
      return {};
    });
  }

  core::Status verifyHealth() {
    return progress_.RunStep("Verify health", [&]() -> core::Status {
      const std::string url = healthURL(run_.healthHost);
      const std::string cmd = "curl -sf --max-time 5 " + ssh::ShellQuote(url) + " 2>/dev/null";
      log_.Info("Waiting for {} to report version {}", url, run_.release.Version);
      std::this_thread::sleep_for(run_.env.healthFirstWait);
      for (int i = 0; i < run_.env.healthProbes; ++i) {
        auto res = remote::RunStep(bg_, r_, "Health check", cmd, false, true);
        if (res.ExitCode == 0 && !res.Err && healthReportsVersion(res.Stdout, run_.release.Version)) {
          log_.Info("Health endpoint reports version {}", run_.release.Version);
          return {};
        }
        if (i + 1 < run_.env.healthProbes) std::this_thread::sleep_for(run_.env.healthInterval);
      }
      const auto waited =
          std::chrono::duration_cast<std::chrono::seconds>(run_.env.healthInterval * run_.env.healthProbes);
      return core::Fail(core::NewError("health endpoint not responding with version {} after {}s",
                                       run_.release.Version, waited.count()));
    });
  }

 private:
  updateRun& run_;
  const ssh::RemoteRunner& r_;
  const remote::Logger& log_;
  ui::Progress progress_;
  ssh::LineFunc onLine_;
  core::Context bg_ = core::Context::Background();
};

// The error of a failed update, with what the server runs now.
core::Error failedUpdate(const core::Error& cause, std::string_view stage, const updateRun& run,
                         const std::string& logPath) {
  const std::string installed = ui::Printable(run.installedVersion);
  std::string now;
  if (stage == "system" || stage == "download")
    now = fmt::format("The server still runs its previous release ({}): the new release was not installed.",
                      installed);
  else if (stage == "restart")
    now = fmt::format(
        "The release {} is unpacked but the service did not restart, so the server may still run {}.\n"
        "  Re-run `vorl server update` to try again.",
        run.release.Tag, installed);
  else
    now = fmt::format("The service was restarted with {} but did not report that version as healthy.",
                      run.release.Tag);
  return core::Errorf(cause, "update failed: {}\n\n  {}\n  Log: {}", cause.message(), now, logPath);
}

}  // namespace

void selfUpdateCLI(core::Output& out, const releases::Release& release, const std::string& token,
                   const std::string& version, const updateEnv& env) {
  auto st = update::SelfUpdate(release, token, env.runningVersion, env.selfUpdate);
  if (!st) {
    out.Errorf("\n  {} CLI self-update failed: {}\n", ui::WarningStyle().Render("Warning:"),
               st.error().message());
    return;
  }
  out.Printf("  {}  {}\n", okMark(), ui::BoldStyle().Render(fmt::format("Vorl CLI updated to {}", version)));
}

core::Status executeUpdate(updateRun& run) {
  auto& out = run.out;
  auto log = VORL_TRY_CTX(remote::NewUpdateLogger(run.host, run.verbose), "creating update log");
  out.Printf("\n  {} {}\n", ui::MutedStyle().Render("Log:"), log.Path());
  const auto start = std::chrono::steady_clock::now();
  const core::Context bg = core::Context::Background();
  {
    updater u(run, log);
    if (auto st = u.system(); !st) return core::Fail(failedUpdate(st.error(), "system", run, log.Path()));
    if (run.deploy) {
      if (auto st = u.download(); !st)
        return core::Fail(failedUpdate(st.error(), "download", run, log.Path()));
      if (auto st = u.restart(); !st) return core::Fail(failedUpdate(st.error(), "restart", run, log.Path()));
      if (auto st = u.verifyHealth(); !st)
        return core::Fail(failedUpdate(st.error(), "health", run, log.Path()));
    }
  }
  if (run.deploy) releases::TrackEvent(run.releaseToken, "ServerWasUpdated", run.env.releasesBaseURL);

  const std::string what = run.deploy ? fmt::format("Vorl Server updated to {}", run.release.Version)
                                      : std::string("OS packages upgraded");
  out.Printf("\n  {}  {}  {}\n", okMark(), ui::BoldStyle().Render(what),
             ui::MutedStyle().Render(remote::FormatDuration(std::chrono::steady_clock::now() - start)));
  if (run.deploy) selfUpdateCLI(out, run.release, run.releaseToken, run.release.Version, run.env);

  if (!steps::CheckRebootRequired(bg, run.runner)) return {};
  out.Printf("\n  {} A system restart is required to complete the update.\n", noteMark());
  // The update is done: a question that cannot be asked leaves the restart
  // to the administrator instead of failing the command.
  auto leaveRestart = [&](const core::Error& e) {
    out.Errorf("\n  {} Could not ask about the restart ({}): restart the server when convenient.\n",
               ui::WarningStyle().Render("Warning:"), e.message());
    return core::Status{};
  };
  bool abandoned = false;
  auto reboot = askUpdateQuestion(out, "Restart the server now?",
                                  "The server will be briefly unavailable during restart", abandoned);
  if (!reboot) return leaveRestart(reboot.error());
  if (abandoned || !*reboot) return {};
  if (run.password.empty()) {
    auto pw = askVorlPassword(out, "Required for sudo to restart the server", abandoned);
    if (!pw) return leaveRestart(pw.error());
    if (abandoned) return {};
    run.password = *pw;
  }
  out.Printf("  {}  Restarting server...\n", ui::AccentStyle().Render("->"));
  steps::RebootServer(bg, run.runner, log, run.password);
  out.Printf("  {}  {}\n", okMark(), ui::BoldStyle().Render("Server is restarting"));
  return {};
}

}  // namespace vorl::cmd
