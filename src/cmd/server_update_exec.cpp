/*
 * Reads what an installed server records about itself and carries out an update that has already
 * been decided. The credentials and the installed version are read for the caller before it asks
 * its questions. executeUpdate then turns the collected updateRun into provisioning inputs and
 * runs the steps; only after they succeed does it send the usage event, update the local CLI and
 * offer a restart. If a step fails, failedUpdate works out from the run's report which release the
 * server is left with. In the two question helpers, leaving is a success with `abandoned` set, so
 * callers test that flag before using the value.
 */
#include "cmd/server_update_exec.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <nlohmann/json.hpp>

#include "cmd/provision_common.h"
#include "core/strings.h"
#include "provision/runner.h"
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
  // The "=" is part of the prefix, so looking for "HOST" does not match a line such as
  // "HOSTNAME=a".
  const std::string prefix = std::string(name) + "=";
  for (const auto& line : core::Lines(text)) {
    const std::string_view t = core::TrimSpace(line);
    // The first match wins, even when its value is empty: "NAME=" gives an empty string, not
    // nullopt. " NAME = a" does not match, because the space comes before the equals sign. Quotes
    // around a value are kept as part of it.
    if (t.starts_with(prefix)) return std::string(core::TrimSpace(t.substr(prefix.size())));
  }
  return std::nullopt;
}

bool validPlatformHost(std::string_view host) {
  // Splits at the last colon: "vorl.example.com:8443" is checked as port 8443 and host
  // "vorl.example.com". Without a colon the whole text is the host.
  const size_t colon = host.rfind(':');
  if (colon != std::string_view::npos) {
    const std::string_view port = host.substr(colon + 1);
    int n = 0;
    auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
    // from_chars stops at the first character that is not a digit, so the end pointer must be
    // compared too: "80x" parses as 80 but is refused. "host:" fails on the empty port, and
    // "host:70000" on the range.
    if (port.empty() || ec != std::errc() || end != port.data() + port.size() || n < 1 || n > 65535)
      return false;
    host = host.substr(0, colon);
  }
  return steps::ValidHostname(host);
}

// Reads the key first and the environment file second, and stops at the first problem. A failed
// read is reported with a hint about how the server was installed in place of the underlying
// error.
core::Result<serverCredentials> readServerCredentials(const core::Context& ctx, const ssh::RemoteRunner& r) {
  serverCredentials c;
  auto key = r.ReadFile(ctx, kServerKeyPath);
  if (!key)
    return core::Fail(fmt::format("could not read GitHub App private key from server — {}", kReinstallHint));
  c.privateKey = std::move(*key);
  auto env = r.ReadFile(ctx, kServerEnvPath);
  if (!env) return core::Fail(fmt::format("could not read server .env file — {}", kReinstallHint));
  // A missing line and an empty value are treated alike: without the ID no token can be signed.
  c.clientID = envFileValue(*env, "GITHUB_APP_CLIENT_ID").value_or("");
  if (c.clientID.empty())
    return core::Fail(
        "GITHUB_APP_CLIENT_ID not found in server .env — was the server installed with a GitHub App?");
  c.platformHost = envFileValue(*env, "VORL_PLATFORM_HOST").value_or("");
  // An absent name is allowed, and runServerUpdate then falls back to the host the user gave. A
  // present one must be well formed, because it becomes the host of the health check.
  if (!c.platformHost.empty() && !validPlatformHost(c.platformHost))
    return core::Fail(
        core::NewError("server .env has an invalid VORL_PLATFORM_HOST {:?}: expected a host name",
                       ui::Printable(c.platformHost)));
  return c;
}

std::string readRemoteVersion(const core::Context& ctx, const ssh::RemoteRunner& r) {
  // Has three outcomes: nullopt when the text is not a JSON object, an empty string when the
  // object has no string "version", and otherwise that string.
  auto versionOf = [](const std::string& text) -> std::optional<std::string> {
    // The last argument turns exceptions off, so malformed JSON comes back as a discarded value.
    // This is what lets the function promise not to fail on a damaged file.
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    auto it = j.find("version");
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  if (auto f = r.ReadFile(ctx, "/opt/vorl/version.json"))
    if (auto v = versionOf(*f); v && !v->empty()) return *v;
  // Here an empty version is accepted, unlike above: a package.json holding "{}" yields an empty
  // string. "unknown" is left for a file that cannot be read or is not a JSON object.
  if (auto f = r.ReadFile(ctx, "/opt/vorl/package.json"))
    if (auto v = versionOf(*f)) return *v;
  return "unknown";
}

std::string healthURL(std::string_view host) { return fmt::format("https://{}/api/v1/health", host); }

core::Result<bool> askUpdateQuestion(core::Output& out, const std::string& title,
                                     const std::string& description, bool& abandoned, bool defaultNo) {
  return askYesNo(out, title, description, abandoned, false, false, defaultNo);
}

core::Result<std::string> askVorlPassword(core::Output& out, const std::string& description,
                                          bool& abandoned) {
  std::string pw;
  // The form writes through the pointer to pw while it runs, so pw has to be declared before the
  // form and outlive it.
  auto in = tui::Input().Title("Vorl user password").Echo(tui::EchoMode::Password).Value(&pw);
  if (!description.empty()) in.Description(description);
  tui::ProgramOptions o;
  o.io = &out;
  auto st = tui::Form({in}).Run(o);
  // Callers reuse one flag for several questions, so it is reset here before the outcome is
  // examined.
  abandoned = false;
  if (!st) {
    if (!st.error().Is(tui::ErrUserAborted())) return core::Fail(st.error());
    abandoned = true;
    return std::string();
  }
  return pw;
}

namespace {

// The error of a failed update, with what the server runs now.
core::Error failedUpdate(const core::Error& cause, const provision::RunReport& report, const updateRun& run,
                         const std::string& logPath) {
  const std::string installed = ui::Printable(run.installedVersion);
  // These ids have to match those of the provisioning steps. An id not listed below falls into the
  // last branch, which says the service was already restarted, so a new step that runs before the
  // restart needs a branch of its own.
  const std::string& step = report.failedId;
  std::string now;
  // Tested before the step id: after a rollback the id still names the step that failed, and the
  // id alone would describe the wrong release as running.
  if (report.undone)
    now = fmt::format(
        "The release {} did not come up healthy, so the previous release ({}) was put back and restarted.",
        run.release.Tag, installed);
  else if (step == "drop-previous")
    now = fmt::format("The server runs {}; only removing the previous build failed.", run.release.Tag);
  else if (step == "subuid" || step == "upgrade" || step == "release")
    now = fmt::format("The server still runs its previous release ({}): the new release was not installed.",
                      installed);
  else if (step == "restart")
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
  // The server has been updated by the time this runs, so a failure is printed as a warning and
  // does not change the result of the command.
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
  // Created before the first step, so failing to open the log leaves the server untouched.
  auto log = VORL_TRY_CTX(remote::NewUpdateLogger(run.host, run.verbose), "creating update log");
  out.Printf("\n  {} {}\n", ui::MutedStyle().Render("Log:"), log.Path());
  // A monotonic clock, so that adjusting the system time during the update cannot distort the
  // duration shown at the end.
  const auto start = std::chrono::steady_clock::now();
  const core::Context& bg = run.ctx;
  provision::Inputs in;
  in.mode = steps::Mode::Public;
  in.release = run.release;
  in.tarballURL = run.tarballURL;
  in.checksumURL = run.checksumURL;
  in.releaseToken = run.releaseToken;
  in.updatePassword = run.password;
  in.repairSubuid = run.repairSubuid;
  in.deploy = run.deploy;
  in.healthHost = run.healthHost;
  // The order is first wait, interval, number of probes. The first two share a type, so swapping
  // them would still compile. The defaults are 3 s, 2 s and 15.
  in.health = {run.env.healthFirstWait, run.env.healthInterval, run.env.healthProbes};
  provision::RunReport report;
  provision::RunOptions ro{
      .flow = provision::Flow::Update, .verbose = run.verbose, .quiet = run.json != nullptr};
  if (run.json) ro.events = run.json->events.Hooks();
  if (auto st = provision::Run(bg, run.runner, log, out, in, ro, &report); !st) {
    // Checked first because an interrupted run can stop at different points: the message names the
    // step and the log and makes no claim about which release is running.
    if (report.interrupted)
      return core::Fail(core::Errorf(st.error(), "update interrupted during {:?}\n\n  Log: {}",
                                     report.failedLabel, log.Path()));
    return core::Fail(failedUpdate(st.error(), report, run, log.Path()));
  }
  if (run.deploy) releases::TrackEvent(run.releaseToken, "ServerWasUpdated", run.env.releasesBaseURL);
  // Filled in before the restart question, so the early returns below keep it. Going from 0.2.0 to
  // 0.3.0 gives version 0.3.0 and previousVersion 0.2.0; without a deploy both are 0.2.0.
  if (run.json) {
    run.json->summary["deployed"] = run.deploy;
    run.json->summary["version"] = run.deploy ? run.release.Version : run.installedVersion;
    run.json->summary["previousVersion"] = run.installedVersion;
  }

  const std::string what = run.deploy ? fmt::format("Vorl Server updated to {}", run.release.Version)
                                      : std::string("OS packages upgraded");
  out.Printf("\n  {}  {}  {}\n", okMark(), ui::BoldStyle().Render(what),
             ui::MutedStyle().Render(remote::FormatDuration(std::chrono::steady_clock::now() - start)));
  // The CLI follows the server to the same release, and only when one was deployed. It comes
  // before the restart question so that leaving that question does not skip it.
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
  // A password given for the earlier sudo steps is reused. It is asked for now only if the update
  // needed none, for example when just the release was replaced.
  if (run.password.empty()) {
    auto pw = askVorlPassword(out, "Required for sudo to restart the server", abandoned);
    if (!pw) return leaveRestart(pw.error());
    if (abandoned) return {};
    run.password = *pw;
  }
  out.Printf("  {}  Restarting server...\n", ui::AccentStyle().Render("->"));
  // Nothing after this checks that the host has come back; the command ends with the message that
  // it is restarting.
  steps::RebootServer(bg, run.runner, log, run.password);
  out.Printf("  {}  {}\n", okMark(), ui::BoldStyle().Render("Server is restarting"));
  return {};
}

}  // namespace vorl::cmd
