#include "steps/ci.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "core/env.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/quote.h"
#include "steps/common.h"
#include "steps/users.h"

namespace vorl::steps {

namespace {

constexpr const char* kStagedSudoers = "/etc/sudoers.d/.vorl-ci.new";  // names with a dot are never read

bool matches(std::string_view s, const char* pattern) {
  const std::regex re(pattern);
  return std::regex_match(s.begin(), s.end(), re);
}

// `script` run by /bin/sh as vorl (from root or a user with password-less
// sudo), with vorl's own rights: root never writes through a path that vorl
// owns.
std::string asVorl(std::string_view script) {
  return "sudo -n -u vorl -- /bin/sh -c " + ssh::ShellQuote(script);
}

// `body` as one argument of sh, so that it runs whole through sudo.
std::string script(std::string_view body) { return "sh -c " + ssh::ShellQuote(body); }

// Succeeds when the runner is registered and everything root runs from it
// (svc.sh, the unit template under bin/) and the directory itself are root's
// and writable by nobody else; a missing svc.sh or bin/ fails it too.
std::string RunnerTrustedCommand() {
  return fmt::format(
      "d={0}; test -f $d/.runner && test ! -L $d && [ \"$(stat -c %U $d)\" = root ] && "
      "[ -z \"$(find $d -maxdepth 0 -perm /022 -print; "
      "find $d/svc.sh $d/bin \\( ! -user root -o ! -type l -perm /022 \\) -print 2>&1)\" ]",
      kRunnerDir);
}

// Gives the runner directory back to root after the configuring program ran
// as vorl: nothing in it stays writable by another user but the runner's
// work and log directories (vorl's, replaced when they are anything but a
// directory), and the registration files are readable by vorl's group. No
// command follows a link: chown and chmod -R change links or skip them.
std::string RunnerSealCommand() {
  return fmt::format(
      "cd {0} && chown -R root:root . && chmod -R go-w . && chmod 755 . && "
      "for x in _work _diag; do if [ -L $x ] || {{ [ -e $x ] && [ ! -d $x ]; }}; then rm -f $x; fi; "
      "mkdir -p $x && chown -R vorl:vorl $x || exit 1; done && "
      "find . -maxdepth 1 -type f -name '.*' -exec chown root:vorl {{}} + -exec chmod 640 {{}} +",
      kRunnerDir);
}

int lineCount(std::string_view text) {
  int n = 0;
  for (const auto& line : core::Lines(text))
    if (!core::TrimSpace(line).empty()) ++n;
  return n;
}

}  // namespace

std::string CISudoers(unsigned vorlUid) {
  return fmt::format(
      "# Vorl CI: what the GitHub Actions runner (user vorl) may run through sudo without a password.\n"
      "# The runner executes pull-request code, so every rule is one command with all of its\n"
      "# arguments fixed (no wildcard, no SETENV, no editor), and only the first two run as root.\n"
      "#\n"
      "# Start vorl's service manager (uid {0}) when a run finds it stopped, and stop it to end every\n"
      "# user service a run left behind, including a platform build that no longer answers.\n"
      "vorl ALL=(root) NOPASSWD: /usr/bin/systemctl start user@{0}.service\n"
      "vorl ALL=(root) NOPASSWD: /usr/bin/systemctl stop user@{0}.service\n"
      "#\n"
      "# The workflow's commands on the platform's own files and user units. /opt/vorl belongs to vorl,\n"
      "# so root would follow any link vorl planted there: these run as vorl itself, which a plain\n"
      "# `sudo <command>` does by the runas_default below, and reach nothing vorl cannot reach anyway.\n"
      "Cmnd_Alias VORL_PLATFORM = /usr/bin/rm -rf /opt/vorl/apps/platform/.output, \\\n"
      "    /usr/bin/cp -r apps/platform/.output /opt/vorl/apps/platform/.output, \\\n"
      "    /usr/bin/cp /opt/vorl/.env.base /opt/vorl/.env, \\\n"
      "    /usr/bin/cp /opt/vorl/.env /opt/vorl/.env.base, \\\n"
      "    /usr/bin/chmod 600 /opt/vorl/.env, \\\n"
      "    /usr/bin/tee -a /opt/vorl/.env\n"
      "# The platform's user unit through vorl's own service manager; only the two variables that\n"
      "# find that manager pass from the caller's environment.\n"
      "Cmnd_Alias VORL_UNITS = /usr/bin/systemctl --user daemon-reload, \\\n"
      "    /usr/bin/systemctl --user start vorl, /usr/bin/systemctl --user stop vorl, \\\n"
      "    /usr/bin/systemctl --user restart vorl, /usr/bin/systemctl --user is-active vorl, \\\n"
      "    /usr/bin/systemctl --user reset-failed vorl\n"
      "Defaults!VORL_PLATFORM, VORL_UNITS runas_default=vorl\n"
      "Defaults!VORL_UNITS env_keep += \"XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS\"\n"
      "vorl ALL=(vorl) NOPASSWD: VORL_PLATFORM, VORL_UNITS\n",
      vorlUid);
}

bool ValidRunnerRepo(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos) return false;
  const auto owner = repo.substr(0, slash);
  const auto name = repo.substr(slash + 1);
  if (owner.size() > 39 || name.size() > 100) return false;
  if (name == "." || name == "..") return false;
  return matches(owner, "^[A-Za-z0-9]+(-[A-Za-z0-9]+)*$") && matches(name, "^[A-Za-z0-9._-]+$");
}

bool ValidRunnerTag(std::string_view tag) { return matches(tag, "^v[0-9]{1,9}\\.[0-9]{1,9}\\.[0-9]{1,9}$"); }

core::Result<RunnerDownload> BuildRunnerDownloadURL(std::string_view releaseJSON, std::string_view arch) {
  nlohmann::json j;
  try {
    j = nlohmann::json::parse(releaseJSON);
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Error(fmt::format("parsing release response: {}", e.what())));
  }
  std::string tag;
  if (j.is_object() && j.contains("tag_name")) {
    if (!j["tag_name"].is_string())
      return core::Fail(core::Error("parsing release response: tag_name is not a string"));
    tag = j["tag_name"].get<std::string>();
  } else if (!j.is_object()) {
    return core::Fail(core::Error("parsing release response: not a JSON object"));
  }
  if (tag.empty()) return core::Fail(core::Error("no tag_name in release response"));
  // The tag becomes part of a URL that a root shell downloads.
  if (!ValidRunnerTag(tag))
    return core::Fail(core::Error(fmt::format("unexpected runner release tag {}", core::Quote(tag))));
  const std::string base = fmt::format("{}/actions/runner/releases/download/{}/actions-runner-linux-{}-{}",
                                       core::GitHubWebURL(), tag, arch, tag.substr(1));
  return RunnerDownload{base + ".tar.gz", base + "-sha256sum.txt"};
}

core::Result<std::string> RunnerArch(std::string_view unameMachine) {
  const auto m = core::TrimSpace(unameMachine);
  if (m == "x86_64") return std::string("x64");
  if (m == "aarch64") return std::string("arm64");
  return core::Fail(core::Error(fmt::format("unsupported architecture: {} (expected x86_64 or aarch64)", m)));
}

core::Status WriteCISudoers(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log) {
  log.Step("Write CI sudoers drop-in");
  auto uid = remote::RunStep(ctx, r, "Read vorl uid", "id -u vorl");
  log.StepResult(uid);
  if (!uid.Succeeded()) return core::Fail(Failed("reading vorl's uid", uid));
  const auto uidText = std::string(core::TrimSpace(uid.Stdout));
  if (!matches(uidText, "^[0-9]{1,9}$"))
    return core::Fail(
        core::Error(fmt::format("reading vorl's uid: unexpected answer {}", core::Quote(uidText))));
  const std::string content = CISudoers(static_cast<unsigned>(std::stoul(uidText)));

  if (ReadRootFile(ctx, r, kCISudoersPath) != content) {
    // Staged under a name sudo never reads, and installed only once visudo
    // accepts it: a broken drop-in would lock every user out of sudo.
    VORL_CHECK(WriteRootFile(ctx, r, log, "Stage CI sudoers", kStagedSudoers, content, 0440, "root:root",
                             "writing CI sudoers"));
    auto check = remote::RunStep(ctx, r, "Validate CI sudoers", fmt::format("visudo -cf {}", kStagedSudoers),
                                 {.sudo = true});
    log.StepResult(check);
    if (!check.Succeeded()) {
      (void)remote::RunStep(ctx, r, "Remove rejected CI sudoers", fmt::format("rm -f {}", kStagedSudoers),
                            {.sudo = true, .allowFailure = true});
      return core::Fail(Failed("sudoers validation failed", check));
    }
    VORL_CHECK(Must(ctx, r, log, "Deploy CI sudoers",
                    fmt::format("mv -fT {} {}", kStagedSudoers, kCISudoersPath), {.sudo = true},
                    "deploying CI sudoers"));
  } else {
    log.Info("CI sudoers drop-in already in place");
  }

  auto groups = remote::RunStep(ctx, r, "Read vorl groups", "id -nG vorl");
  log.StepResult(groups);
  if (!groups.Succeeded()) return core::Fail(Failed("reading vorl's groups", groups));
  const auto names = core::Fields(groups.Stdout);
  if (std::find(names.begin(), names.end(), "sudo") != names.end())
    VORL_CHECK(Must(ctx, r, log, "Remove vorl from the sudo group", "gpasswd -d vorl sudo", {.sudo = true},
                    "removing vorl from the sudo group"));
  return {};
}

core::Status DeployAdminSSHKeys(const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log, const std::string& user,
                                const std::string& login) {
  log.Step("Deploy admin SSH keys for " + user);
  if (!ValidGitHubLogin(login)) return core::Fail(core::Error("invalid GitHub username"));
  if (!matches(user, "^[a-z_][a-z0-9_-]{0,31}$"))
    return core::Fail(core::Error(fmt::format("invalid user name {}", core::Quote(user))));

  const std::string url = core::GitHubWebURL() + "/" + login + ".keys";
  auto fetch =
      remote::RunStep(ctx, r, "Fetch admin SSH keys", "curl -sf --max-time 10 " + ssh::ShellQuote(url));
  log.StepResult(fetch);
  if (!fetch.Succeeded() || core::TrimSpace(fetch.Stdout).empty())
    return core::Fail(core::Error(
        fmt::format("failed to fetch SSH keys for GitHub user {} — check internet connectivity and username",
                    core::Quote(login))));
  log.Info("Fetched {} SSH key(s) for {}", lineCount(fetch.Stdout), login);

  std::string home = "/root";
  if (user != "root") {
    auto h = remote::RunStep(ctx, r, "Resolve home of " + user,
                             fmt::format("getent passwd {} | cut -d: -f6", user));
    log.StepResult(h);
    home = std::string(core::TrimSpace(h.Stdout));
    if (!h.Succeeded() || home.empty() || home.front() != '/')
      return core::Fail(
          core::Error(fmt::format("failed to resolve home directory for user {}", core::Quote(user))));
  }

  // Runs as the user itself, so root never writes through a path the user
  // controls; keys arrive on standard input and only whole lines not yet
  // present are appended.
  const std::string dir = home + "/.ssh";
  const std::string keys = dir + "/authorized_keys";
  const std::string script = fmt::format(
      "set -e\n"
      "umask 077\n"
      "mkdir -p {0}\n"
      "chmod 700 {0}\n"
      "touch {1}\n"
      "while IFS= read -r key; do\n"
      "  if [ -n \"$key\" ] && ! grep -qxF -- \"$key\" {1}; then printf '%s\\n' \"$key\" >> {1}; fi\n"
      "done\n"
      "chmod 600 {1}\n",
      ssh::ShellQuote(dir), ssh::ShellQuote(keys));
  const std::string command = "sudo -n -u " + user + " -- /bin/sh -c " + ssh::ShellQuote(script);
  std::istringstream in(fetch.Stdout);
  auto merge = remote::RunStepStreamWithStdin(ctx, r, "Merge admin keys into " + user + " authorized_keys",
                                              command, {}, in, [](std::string_view) {});
  log.StepResult(merge);
  if (!merge.Succeeded()) return core::Fail(Failed("merging admin keys", merge));
  log.Info("Admin SSH keys deployed — ssh {}@<host> will work", user);
  return {};
}

core::Status InstallActionsRunner(const core::Context& ctx, const ssh::RemoteRunner& r,
                                  const std::string& repo, const std::string& token,
                                  const std::string& labels, const remote::Logger& log,
                                  const ssh::LineFunc& onLine) {
  log.Step("Install GitHub Actions runner");
  if (!ValidRunnerRepo(repo))
    return core::Fail(core::Error(fmt::format("invalid runner repository {}", core::Quote(repo))));
  const std::string lbl = labels.empty() ? kRunnerLabels : labels;
  if (!matches(lbl, "^[A-Za-z0-9._-]+(,[A-Za-z0-9._-]+)*$"))
    return core::Fail(core::Error(fmt::format("invalid runner labels {}", core::Quote(lbl))));
  if (token.empty() || token.find_first_of("\r\n") != std::string::npos)
    return core::Fail(core::Error("registration token must be one non-empty line"));

  auto un = remote::RunStep(ctx, r, "Detect architecture", "uname -m");
  log.StepResult(un);
  if (!un.Succeeded()) return core::Fail(core::Error("failed to detect remote architecture"));
  const std::string arch = VORL_TRY(RunnerArch(un.Stdout));
  log.Info("Remote architecture: {} (runner: {})", core::TrimSpace(un.Stdout), arch);

  const std::string dir = kRunnerDir;
  // Root runs svc.sh and reads bin/ (the unit's template), so the runner is
  // reused only when those and the directory itself are root's and nobody
  // else may write them. A tree vorl could change (as an older install left
  // it) is removed and installed again: pull-request code may have edited it.
  auto trusted = remote::RunStep(ctx, r, "Check runner registration", RunnerTrustedCommand(), {.sudo = true});
  log.StepResult(trusted);
  bool replaced = false;
  if (trusted.Succeeded() && !trusted.Err) {
    log.Info("Runner already registered — not downloading or registering again");
  } else {
    auto exists = remote::RunStep(ctx, r, "Check runner directory",
                                  fmt::format("test -e {0} || test -L {0}", dir), {.sudo = true});
    log.StepResult(exists);
    if (exists.Succeeded() && !exists.Err) {
      // A service installed from the old tree is uninstalled by the new one's
      // svc.sh (the same runner name) before it installs its own.
      replaced = remote::CheckSudo(ctx, r, fmt::format("test -f {}/.service", dir));
      log.Info("Removing {}: not registered, or not root's alone", dir);
      VORL_CHECK(Must(ctx, r, log, "Remove untrusted runner directory", fmt::format("rm -rf {}", dir),
                      {.sudo = true}, "removing runner directory"));
    }
    log.Info("Fetching latest runner release from actions/runner...");
    auto rel =
        remote::RunStep(ctx, r, "Fetch latest runner release",
                        "curl -sf -H 'Accept: application/vnd.github+json' " +
                            ssh::ShellQuote(core::GitHubAPIURL() + "/repos/actions/runner/releases/latest"));
    log.StepResult(rel);
    if (!rel.Succeeded() || core::TrimSpace(rel.Stdout).empty())
      return core::Fail(
          core::Error("failed to fetch latest runner release from GitHub API. Check internet connectivity on "
                      "the remote host"));
    const auto dl = VORL_TRY_CTX(BuildRunnerDownloadURL(rel.Stdout, arch), "determining runner download URL");
    log.Info("Runner download URL: {}", dl.TarballURL);

    // Root's own directory: download, verification and unpacking happen
    // where no other user can swap a file; the archive is unpacked only once
    // its digest matches.
    VORL_CHECK(Must(ctx, r, log, "Create runner directory",
                    fmt::format("mkdir -p {0} && chown root:root {0} && chmod 755 {0}", dir), {.sudo = true},
                    "creating runner directory"));
    log.Info("Downloading and verifying runner tarball...");
    const std::string fetchScript = fmt::format(
        "set -e\n"
        "cd {0}\n"
        "rm -f .download.tar.gz .download.sha256\n"
        "curl -sfL {1} -o .download.tar.gz\n"
        "curl -sfL {2} -o .download.sha256\n"
        "expected=$(awk 'NR==1 {{print $1}}' .download.sha256)\n"
        "actual=$(sha256sum .download.tar.gz | awk '{{print $1}}')\n"
        "if [ -z \"$expected\" ] || [ \"$expected\" != \"$actual\" ]; then\n"
        "  echo \"checksum mismatch: expected $expected got $actual\" >&2; rm -f .download.*; exit 3\n"
        "fi\n"
        "tar xzf .download.tar.gz --no-same-owner\n"
        "rm -f .download.tar.gz .download.sha256\n",
        dir, ssh::ShellQuote(dl.TarballURL), ssh::ShellQuote(dl.ChecksumURL));
    auto got = remote::RunStepStream(ctx, r, "Download runner", script(fetchScript), {.sudo = true}, onLine);
    log.StepResult(got);
    if (!got.Succeeded()) return core::Fail(Failed("downloading runner", got));

    // The configuring program runs as vorl and writes its registration into
    // the directory, which vorl may write only while it runs (no runner of
    // this tree runs yet). The token is read from standard input into its
    // environment, where the runner takes its --token option from; it is in
    // no argument list, file or log line. Updates of its own would need a
    // directory vorl can write, so the runner does not update itself.
    log.Info("Configuring runner...");
    VORL_CHECK(Must(ctx, r, log, "Open runner directory to vorl",
                    fmt::format("chown root:vorl {0} && chmod 775 {0}", dir), {.sudo = true},
                    "configuring runner"));
    const std::string configScript = fmt::format(
        "IFS= read -r ACTIONS_RUNNER_INPUT_TOKEN || exit 64\n"
        "export ACTIONS_RUNNER_INPUT_TOKEN\n"
        "cd {} && exec ./config.sh --url {} --labels {} --name {} --unattended --replace --disableupdate\n",
        dir, ssh::ShellQuote(core::GitHubWebURL() + "/" + repo), lbl, kRunnerName);
    std::istringstream in(token + "\n");
    auto cfg =
        remote::RunStepStreamWithStdin(ctx, r, "Configure runner", asVorl(configScript), {}, in, onLine);
    log.StepResult(cfg);
    // Closed again whatever the outcome; then everything is root's but the
    // registration (readable by vorl's group only: it holds the runner's key)
    // and the runner's work and log directories.
    VORL_CHECK(Must(ctx, r, log, "Close runner directory", RunnerSealCommand(), {.sudo = true},
                    "sealing runner directory"));
    if (!cfg.Succeeded())
      return core::Fail(core::Error(fmt::format(
          "configuring runner: exit code {}. Check that the registration token is valid and not expired. "
          "Generate a new one from GitHub → Settings → Actions → Runners → New self-hosted runner",
          cfg.ExitCode)));
  }

  auto linger =
      remote::RunStep(ctx, r, "Enable linger for vorl", "loginctl enable-linger vorl", {.sudo = true});
  log.StepResult(linger);
  if (!linger.Succeeded()) log.Info("Warning: loginctl enable-linger returned {}", linger.ExitCode);

  log.Info("Installing runner as systemd service...");
  auto svc =
      remote::RunStepStream(ctx, r, "Install runner service",
                            fmt::format("cd {} && {{ test -f .service || {{ {}./svc.sh install vorl; }}; }}",
                                        dir, replaced ? "./svc.sh uninstall >/dev/null 2>&1; " : ""),
                            {.sudo = true}, onLine);
  log.StepResult(svc);
  if (!svc.Succeeded())
    return core::Fail(core::Error(fmt::format(
        "installing runner service: exit code {}. Check that no other runner service is already installed. "
        "Run `sudo /opt/actions-runner/svc.sh uninstall` first",
        svc.ExitCode)));
  auto start = remote::RunStepStream(ctx, r, "Start runner service",
                                     fmt::format("cd {} && ./svc.sh start", dir), {.sudo = true}, onLine);
  log.StepResult(start);
  if (!start.Succeeded())
    return core::Fail(core::Error(fmt::format("starting runner service: exit code {}", start.ExitCode)));
  auto status = remote::RunStepStream(ctx, r, "Verify runner status",
                                      fmt::format("cd {} && ./svc.sh status", dir), {.sudo = true}, onLine);
  log.StepResult(status);
  if (!status.Succeeded())
    return core::Fail(
        core::Error(fmt::format("runner service is not running: exit code {}", status.ExitCode)));
  log.Info("GitHub Actions runner installed and running");
  return {};
}

}  // namespace vorl::steps
