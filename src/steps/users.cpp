#include "steps/users.h"

#include <fmt/format.h>

#include <algorithm>
#include <regex>

#include "core/env.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "remote/detect.h"
#include "ssh/quote.h"
#include "steps/common.h"
#include "steps/gateway.h"

namespace vorl::steps {

namespace {

const std::regex& loginPattern() {
  static const std::regex re("^[a-zA-Z0-9_-]{1,39}$");
  return re;
}

constexpr const char* kKeyCacheDir = "/home/vorl/.cache/vorl";
constexpr const char* kAdminUserFile = "/usr/local/lib/vorl/admin-github-user";
constexpr const char* kProfileScript = "/etc/profile.d/vorl-xdg-runtime.sh";

// Copies `src` over `dst` unless they are equal, through a file beside `dst`
// renamed over it, so that a program running it (sshd's key program) never
// reads a half-written file and an unchanged file is left alone.
std::string copyIfChanged(std::string_view src, std::string_view dst) {
  return fmt::format("{{ cmp -s {0} {1} || {{ cp {0} {1}.vorl-new && mv -fT {1}.vorl-new {1}; }}; }}", src,
                     dst);
}

// Installs vorl's file `src` as root's `dst` with `mode` unless they are
// equal: vorl reads `src` (root never opens a path in vorl's tree, where a
// link could lead it to /etc/shadow) into a temporary file beside `dst`,
// in root's own directory, which is renamed over `dst` once complete; an
// unchanged file is left alone.
std::string installFromVorl(std::string_view src, std::string_view dst, std::string_view mode) {
  return fmt::format(
      "{{ runuser -u vorl -- cat {0} | cmp -s - {1} || {{ t=$(mktemp {1}.vorl-XXXXXX) && "
      "if runuser -u vorl -- cat {0} > \"$t\" && chmod {2} \"$t\"; then mv -fT \"$t\" {1}; "
      "else rm -f \"$t\"; false; fi; }}; }}",
      src, dst, mode);
}

// Points the link `link` at `target`, leaving a link that already does alone.
std::string linkTo(std::string_view target, std::string_view link) {
  return fmt::format("[ \"$(readlink {1})\" = {0} ] || ln -sfn {0} {1}", target, link);
}

// The user service manager of vorl, as the gateway's commands reach it.
std::string asVorl(std::string_view command) {
  return fmt::format("su - vorl -c 'export XDG_RUNTIME_DIR=/run/user/$(id -u) && {}'", command);
}

bool hasAllGroups(std::string_view idOutput) {
  const auto groups = core::Fields(idOutput);
  for (const char* want : {"sudo", "incus-admin", "systemd-journal"}) {
    if (std::find(groups.begin(), groups.end(), want) == groups.end()) return false;
  }
  return true;
}

}  // namespace

bool ValidGitHubLogin(std::string_view login) {
  return std::regex_match(login.begin(), login.end(), loginPattern());
}

std::string XdgRuntimeProfileScript() {
  return "# Vorl: set XDG_RUNTIME_DIR for systemctl --user in admin SSH sessions.\n"
         "# vorl-sshd runs with UsePAM=no (security hardening), so pam_systemd\n"
         "# never sets these. Only set them if the runtime directory exists (i.e.,\n"
         "# loginctl enable-linger created it at boot).\n"
         "if [ -z \"$XDG_RUNTIME_DIR\" ] && [ -d \"/run/user/$(id -u)\" ]; then\n"
         "    export XDG_RUNTIME_DIR=\"/run/user/$(id -u)\"\n"
         "fi\n"
         "if [ -z \"$DBUS_SESSION_BUS_ADDRESS\" ] && [ -n \"$XDG_RUNTIME_DIR\" ]; then\n"
         "    export DBUS_SESSION_BUS_ADDRESS=\"unix:path=${XDG_RUNTIME_DIR}/bus\"\n"
         "fi\n";
}

std::string AdminKeysFetchCommand(std::string_view keysURL) {
  // The answer waits in root's own temporary file: ssh-keygen -l accepts it
  // only when it holds a public key, so an empty answer or a proxy's error
  // page never replaces working keys, and an unchanged answer touches
  // nothing. The new cache is written by vorl itself (root never writes
  // through a path vorl controls) beside the old one and renamed over it.
  return fmt::format(
      "umask 077 && t=$(mktemp) || exit 1; "
      "if ! curl -sf --max-time 5 {1} > \"$t\"; then rm -f -- \"$t\"; exit 2; fi; "
      "if ! ssh-keygen -l -f \"$t\" > /dev/null 2>&1; then rm -f -- \"$t\"; exit 3; fi; "
      "if runuser -u vorl -- cmp -s - {2} < \"$t\"; then rm -f -- \"$t\"; exit 0; fi; "
      "runuser -u vorl -- sh -c 'umask 077 && n=$(mktemp {0}/.admin-keys.XXXXXXXXXX) && "
      "{{ cat > \"$n\" && mv -fT -- \"$n\" {2} || {{ rm -f -- \"$n\"; exit 1; }}; }}' < \"$t\"; "
      "r=$?; rm -f -- \"$t\"; [ $r -eq 0 ] || exit 1",
      kKeyCacheDir, ssh::ShellQuote(keysURL), kAdminKeysCache);
}

// ---- SetupVorlUser -----------------------------------------------------------------

core::Status SetupVorlUser(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           const std::string& password) {
  // chpasswd reads one "user:password" line per user: a line break would end
  // the password and name another account, and an empty password would open
  // the account to anyone.
  if (password.empty()) return core::Fail("vorl user password is empty");
  if (password.find_first_of(std::string_view("\n\r\0", 3)) != std::string::npos)
    return core::Fail("vorl user password must not contain a line break or NUL byte");

  log.Step("Create vorl user");
  auto id = r.Run(ctx, "id vorl");
  if (!id || id->ExitCode != 0) {
    VORL_CHECK(Must(ctx, r, log, "Create vorl user",
                    "useradd --system --shell /bin/bash --home-dir /home/vorl --create-home vorl",
                    {.sudo = true}, "creating vorl user"));
  } else {
    log.Info("vorl user already exists");
    if (auto pw = r.Run(ctx, "getent passwd vorl"); pw && pw->ExitCode == 0) {
      const auto fields = core::Split(core::TrimSpace(pw->Stdout), ":");
      if (fields.size() > 6) {
        if (fields[5] != "/home/vorl")
          log.Info("Warning: vorl user home is {}, expected /home/vorl", fields[5]);
        if (fields[6] != "/bin/bash")
          log.StepResult(
              remote::RunStep(ctx, r, "Fix vorl shell", "usermod --shell /bin/bash vorl", {.sudo = true}));
      }
    }
  }

  // Set on every run unless the account already has this password, so a
  // resumed install ends with the password chosen in this run without
  // rewriting /etc/shadow each time. The comparison runs as root with the
  // password on standard input; any doubt (no perl, a hash it cannot
  // compute) just sets it.
  const std::string input = password + "\n";
  const remote::StepResult same =
      RunWithInput(ctx, r, "Check vorl password",
                   "perl -e 'my $p = <STDIN>; chomp $p; my $h = (getpwnam(\"vorl\"))[1]; "
                   "exit((defined $h && $h =~ /^\\$/ && crypt($p, $h) eq $h) ? 0 : 1)'",
                   input);
  if (!same.Err && same.ExitCode == 0) {
    log.Info("vorl password already set");
  } else {
    const remote::StepResult res = RunWithInput(ctx, r, "Set vorl password", "chpasswd", "vorl:" + input);
    log.StepResult(res);
    if (!res.Succeeded()) return core::Fail(Failed("setting vorl user password", res));
  }

  if (auto groups = r.Run(ctx, "id -nG vorl");
      groups && groups->ExitCode == 0 && hasAllGroups(groups->Stdout)) {
    log.Info("vorl already in groups sudo, incus-admin, systemd-journal");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Add vorl to groups", "usermod -aG sudo,incus-admin,systemd-journal vorl",
                    {.sudo = true}, "adding vorl to groups"));
  }
  log.StepResult(remote::RunStep(ctx, r, "Set home permissions", "chmod 755 /home/vorl", {.sudo = true}));
  // Inside vorl's home root only creates and hands over (chown -h never
  // follows a link vorl planted); the mode is set by vorl itself.
  return Must(
      ctx, r, log, "Create .ssh directory",
      "mkdir -p /home/vorl/.ssh && chown -h vorl:vorl /home/vorl/.ssh && runuser -u vorl -- chmod 700 "
      "/home/vorl/.ssh",
      {.sudo = true}, "creating SSH directory");
}

// ---- ConfigureNssExtrausers ----------------------------------------------------------

core::Status ConfigureNssExtrausers(const core::Context& ctx, const ssh::RemoteRunner& r,
                                    const remote::Logger& log) {
  log.Step("Configure libnss-extrausers");
  // Only the passwd line counts: "extrausers" on the group line or in a
  // comment does not make virtual users resolvable.
  const std::string listed = "grep -q '^passwd:.*extrausers' /etc/nsswitch.conf";
  if (remote::CheckSudo(ctx, r, listed)) {
    log.Info("nsswitch.conf already resolves passwd through extrausers");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Update nsswitch.conf",
                    "sed -i 's/^\\(passwd:.*files\\)\\( systemd\\)/\\1 extrausers\\2/' /etc/nsswitch.conf",
                    {.sudo = true}, "updating /etc/nsswitch.conf"));
    if (!remote::CheckSudo(ctx, r, listed)) {
      VORL_CHECK(Must(ctx, r, log, "Set passwd in nsswitch.conf (fallback)",
                      "sed -i 's/^passwd:.*/passwd: files extrausers systemd/' /etc/nsswitch.conf",
                      {.sudo = true}, "setting passwd in /etc/nsswitch.conf"));
    }
  }
  // The directory belongs to vorl, so its files are created and given
  // their mode by vorl: root never opens or changes a file through a link
  // planted there (chown -h and find change links, not their targets).
  // Missing files are created empty; existing ones keep content and times.
  return Must(
      ctx, r, log, "Create /var/lib/extrausers/",
      "mkdir -p /var/lib/extrausers && chown -h vorl:vorl /var/lib/extrausers && chmod 755 "
      "/var/lib/extrausers && find /var/lib/extrausers -maxdepth 1 \\( -name passwd -o -name group \\) "
      "-exec chown -h vorl:vorl {} + && runuser -u vorl -- sh -c 'cd /var/lib/extrausers && for f in "
      "passwd group; do [ -e $f ] || : > $f; done && chmod 644 passwd group'",
      {.sudo = true}, "creating /var/lib/extrausers/");
}

// ---- SetupSSHGateway ---------------------------------------------------------------

core::Status SetupSSHGateway(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                             const std::string& login) {
  if (!ValidGitHubLogin(login))
    return core::Fail(
        fmt::format("invalid GitHub username {}: must match [a-zA-Z0-9_-]{{1,39}}", core::Quote(login)));
  log.Step("Setup SSH gateway");
  VORL_CHECK(Must(
      ctx, r, log, "Create /usr/local/lib/vorl/",
      "mkdir -p /usr/local/lib/vorl && chown root:root /usr/local/lib/vorl && chmod 755 /usr/local/lib/vorl",
      {.sudo = true}, "creating /usr/local/lib/vorl/", FailedCode));
  VORL_CHECK(EnsureRootFile(ctx, r, log, "Deploy admin-github-user", kAdminUserFile, login + "\n", 0644,
                            "root:root", "deploying admin-github-user", FailedCode));
  VORL_CHECK(
      Must(ctx, r, log, "Create admin key cache dir",
           "runuser -u vorl -- sh -c 'mkdir -p /home/vorl/.cache/vorl && chmod 700 /home/vorl/.cache/vorl'",
           {.sudo = true}, "creating admin key cache dir", FailedCode));

  const std::string keysURL = fmt::format("{}/{}.keys", core::GitHubWebURL(), login);
  const remote::StepResult fetch =
      remote::RunStep(ctx, r, "Pre-seed admin key cache", AdminKeysFetchCommand(keysURL), {.sudo = true});
  log.StepResult(fetch);
  const bool noKeys = !fetch.Err && fetch.ExitCode == 3;
  if (noKeys) {
    log.Info("Warning: GitHub lists no public SSH keys for {} — admin key cache left as it was", login);
  } else if (!fetch.Succeeded()) {
    log.Info("Warning: failed to pre-seed admin key cache (GitHub may be unreachable)");
  }

  VORL_CHECK(EnsureRootFile(ctx, r, log, "Deploy XDG_RUNTIME_DIR profile script", kProfileScript,
                            XdgRuntimeProfileScript(), 0644, "root:root",
                            "deploying /etc/profile.d/vorl-xdg-runtime.sh", FailedCode));

  // Without keys the gateway admits no administrator and the lockdown must
  // refuse; failing here keeps the step from being recorded as done, so the
  // next run fetches the keys again.
  if (!remote::CheckSudo(ctx, r, fmt::format("test -s {}", kAdminKeysCache))) {
    if (noKeys)
      return core::Fail(fmt::format(
          "admin key cache is empty: GitHub lists no public SSH keys for {}; add one and run again", login));
    return core::Fail(
        fmt::format("admin key cache is empty: could not fetch {} (GitHub may be unreachable); run again "
                    "once the host can reach it",
                    keysURL));
  }
  log.Info("Admin SSH config deployed — admin-github-user and key cache ready");
  return {};
}

// ---- SetupVorlSshd -------------------------------------------------------------------

core::Status SetupVorlSshd(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                           std::chrono::milliseconds listenWait) {
  log.Step("Setup vorl sshd (native OpenSSH gateway)");
  constexpr const char* kUnitSrc = "/opt/vorl/apps/platform/config/vorl-sshd.service";
  constexpr const char* kUnit = "/home/vorl/.config/systemd/user/vorl-sshd.service";
  // Read before the unit file is replaced: a running gateway is left alone
  // only when its unit file stays the same.
  const bool unitUnchanged =
      remote::CheckSudo(ctx, r, fmt::format("runuser -u vorl -- cmp -s {} {}", kUnitSrc, kUnit));

  struct Cmd {
    const char* name;
    std::string command;
    const char* what;
  };
  const Cmd cmds[] = {
      {"Deploy vorl-auth and vorl-connect",
       installFromVorl("/opt/vorl/apps/platform/scripts/vorl-auth", "/usr/local/lib/vorl/vorl-auth", "755") +
           " && " +
           installFromVorl("/opt/vorl/apps/platform/scripts/vorl-connect", "/usr/local/lib/vorl/vorl-connect",
                           "755") +
           " && chown root:root /usr/local/lib/vorl/vorl-auth /usr/local/lib/vorl/vorl-connect && chmod 755 "
           "/usr/local/lib/vorl/vorl-auth /usr/local/lib/vorl/vorl-connect",
       "deploying gateway scripts"},
      {"Deploy sshd_config_vorl",
       installFromVorl("/opt/vorl/apps/platform/config/sshd_config_vorl", "/etc/ssh/sshd_config_vorl",
                       "644") +
           " && chown root:root /etc/ssh/sshd_config_vorl && chmod 644 /etc/ssh/sshd_config_vorl",
       "deploying sshd_config_vorl"},
      {"Create systemd user service dir", "runuser -u vorl -- mkdir -p /home/vorl/.config/systemd/user",
       "creating systemd user service dir"},
      {"Deploy vorl-sshd.service",
       fmt::format("runuser -u vorl -- sh -c '{} && chmod 644 {}'", copyIfChanged(kUnitSrc, kUnit), kUnit),
       "deploying vorl-sshd.service"},
      {"Symlink service_key",
       linkTo("/opt/vorl/apps/platform/.data/ssh-gateway/service_key", "/usr/local/lib/vorl/service_key"),
       "symlinking service_key"},
      {"Symlink host_key",
       linkTo("/opt/vorl/apps/platform/.data/ssh-gateway/host_key", "/usr/local/lib/vorl/host_key"),
       "symlinking host_key"},
  };
  for (const Cmd& c : cmds)
    VORL_CHECK(Must(ctx, r, log, c.name, c.command, {.sudo = true}, c.what, FailedCode));

  const remote::StepResult pid = remote::RunStep(
      ctx, r, "Create vorl PID dir", "su - vorl -c 'mkdir -p /home/vorl/.local/run'", {.sudo = true});
  log.StepResult(pid);
  if (!pid.Succeeded())
    log.Info("PID dir creation returned {} (service will create it on start)", pid.ExitCode);

  const bool running =
      unitUnchanged && remote::CheckSudo(ctx, r,
                                         asVorl("systemctl --user is-enabled --quiet vorl-sshd && systemctl "
                                                "--user is-active --quiet vorl-sshd"));
  if (running) {
    log.Info("vorl-sshd already enabled and running");
  } else {
    VORL_CHECK(Must(ctx, r, log, "Enable and start vorl-sshd",
                    asVorl("systemctl --user daemon-reload && systemctl --user enable vorl-sshd && "
                           "systemctl --user start vorl-sshd"),
                    {.sudo = true}, "enabling/starting vorl-sshd"));
  }

  // The service manager returns before sshd has bound its port: poll on the
  // host for a bounded time. The space after the port keeps :22000 from
  // counting.
  const long tenths = std::max<long>(1, listenWait.count() / 100);
  if (!remote::CheckSudo(ctx, r,
                         fmt::format("i=0; while ! ss -tlnp | grep -q ':2200 '; do i=$((i+1)); "
                                     "[ $i -ge {} ] && exit 1; sleep 0.1; done",
                                     tenths)))
    return core::Fail("vorl-sshd not listening on port 2200 after start");
  log.Info("vorl-sshd listening on port 2200 (iptables redirects :22 -> :2200)");
  return {};
}

// ---- LockdownSSH ---------------------------------------------------------------------

core::Status LockdownSSH(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         std::vector<std::string>* stopped) {
  log.Step("SSH lockdown");
  const GatewayChecks c = CheckGateway(ctx, r);
  if (!c.Listening || !c.AuthWorks || !c.KeyCache)
    return core::Fail(
        fmt::format("admin auth verification failed (sshd={}, auth={}, cache={}) — refusing to disable "
                    "system sshd; vorl-sshd "
                    "must be listening, vorl-auth must return keys, and key cache must exist before lockdown",
                    c.Listening, c.AuthWorks, c.KeyCache));

  // A unit already stopped and disabled is left alone, so a second run
  // makes no call that could change anything.
  auto stillOn = [&](std::string_view unit) {
    auto o =
        r.Run(ctx, fmt::format("systemctl is-active --quiet {0} || systemctl is-enabled --quiet {0}", unit));
    return !o || o->ExitCode == 0;
  };
  auto turnOff = [&](const std::string& unit, const std::string& name) {
    if (stopped) stopped->push_back(unit);  // before: a part done is undone too
    log.StepResult(remote::RunStep(
        ctx, r, name, fmt::format("systemctl stop {0} && systemctl disable {0}", unit), {.sudo = true}));
  };
  if (remote::DetectSSHSocket(ctx, r)) {
    if (stillOn("ssh.socket"))
      turnOff("ssh.socket", "Stop system SSH socket");
    else
      log.Info("ssh.socket already stopped and disabled");
  }
  if (stillOn("ssh.service"))
    turnOff("ssh.service", "Stop system sshd");
  else
    log.Info("ssh.service already stopped and disabled");
  log.Info("System sshd disabled — admin access via vorl-sshd on port 22");
  return {};
}

core::Status RestoreSystemSSH(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                              const std::vector<std::string>& stopped) {
  log.Step("Restore system sshd");
  const bool socket = std::find(stopped.begin(), stopped.end(), "ssh.socket") != stopped.end();
  const bool service =
      stopped.empty() || std::find(stopped.begin(), stopped.end(), "ssh.service") != stopped.end();
  if (socket)
    VORL_CHECK(Must(ctx, r, log, "Start system SSH socket",
                    "systemctl enable ssh.socket && systemctl start ssh.socket", {.sudo = true},
                    "restoring the system SSH socket"));
  if (service)
    VORL_CHECK(Must(ctx, r, log, "Start system sshd",
                    "systemctl enable ssh.service && systemctl start ssh.service", {.sudo = true},
                    "restoring the system sshd"));
  return {};
}

}  // namespace vorl::steps
