#include "steps/base.h"

#include <cctype>
#include <charconv>
#include <sstream>

#include "core/gofmt.h"
#include "core/strings.h"
#include "remote/run_step.h"
#include "ssh/quote.h"
#include "steps/common.h"

namespace vorl::steps {
namespace {

// dpkg asks whether to keep a configuration file the administrator changed;
// debconf's non-interactive frontend does not answer that question, so an
// unattended run would stop at it (or fail without a terminal). confdef takes
// the package's default where there is one, confold keeps the file otherwise.
constexpr const char* kKeepConfig = "-o Dpkg::Options::=--force-confdef -o Dpkg::Options::=--force-confold";

constexpr const char* kNodeKeyUrl = "https://deb.nodesource.com/gpgkey/nodesource-repo.gpg.key";
constexpr const char* kNodeKeyring = "/etc/apt/keyrings/nodesource.gpg";
constexpr const char* kNodeSourceList = "/etc/apt/sources.list.d/nodesource.list";
constexpr const char* kAutoUpgradesPath = "/etc/apt/apt.conf.d/20auto-upgrades";
constexpr const char* kJailPath = "/etc/fail2ban/jail.local";
constexpr const char* kRootIdRange = "root:100000:1000000000";

// A callback that may be called even when the caller gave none.
ssh::LineFunc orDiscard(const ssh::LineFunc& onLine) {
  if (onLine) return onLine;
  return [](std::string_view) {};
}

// Runs `command` (as root, or under "sudo -S" with the password on standard
// input when there is one), streaming its output to `onLine`.
remote::StepResult runAsRoot(const core::Context& ctx, const ssh::RemoteRunner& r, const std::string& name,
                             const std::string& command, const std::string& password,
                             const ssh::LineFunc& onLine) {
  if (password.empty())
    return remote::RunStepStream(ctx, r, name, command, {.sudo = true}, orDiscard(onLine));
  std::istringstream in(password + "\n");
  return remote::RunStepStreamWithStdin(ctx, r, name, SudoWithPassword(command), {}, in, orDiscard(onLine));
}

// The major version of a "v24.11.1" text, or -1.
int nodeMajor(std::string_view v) {
  if (!v.starts_with('v')) return -1;
  v.remove_prefix(1);
  int major = -1;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), major);
  if (ec != std::errc() || end == v.data()) return -1;
  if (end != v.data() + v.size() && *end != '.') return -1;
  return major;
}

// `s` as a literal in a sed basic regular expression between slashes.
std::string sedLiteral(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (std::string_view("\\/.[]*^$").find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

// ---- Text builders ----------------------------------------------------------------

const std::vector<std::string>& SystemPackages() {
  static const std::vector<std::string> kPackages = {
      "curl",          "git",   "jq",  "build-essential",     "iptables", "ca-certificates",
      "gnupg",         "incus", "ufw", "unattended-upgrades", "fail2ban", "libnss-extrausers",
      "zfsutils-linux"};
  return kPackages;
}

std::string SudoWithPassword(std::string_view command) {
  return "sudo -S -p '' sh -c '" + core::ReplaceAll(command, "'", "'\\''") + "'";
}

std::string JailLocal() {
  return "# Vorl Server fail2ban configuration\n"
         "# Single jail — all SSH traffic flows through vorl-sshd (port 2200, redirected from port 22)\n"
         "\n"
         "# Vorl SSH gateway (native OpenSSH sshd, port 2200 — external port 22 redirected via iptables "
         "NAT)\n"
         "# Uses the standard sshd filter scoped to vorl-sshd journal entries.\n"
         "[vorl-ssh]\n"
         "enabled = true\n"
         "port = 2200\n"
         "filter = sshd\n"
         "backend = systemd\n"
         "journalmatch = SYSLOG_IDENTIFIER=vorl-sshd\n"
         "maxretry = 5\n"
         "bantime = 3600\n"
         "findtime = 600\n"
         "\n"
         "# The distribution's sshd jail reads the journal too: without a syslog daemon\n"
         "# there is no auth.log, and a jail with no log keeps fail2ban from starting.\n"
         "[sshd]\n"
         "backend = systemd\n";
}

std::string AutoUpgradesConfig() {
  return "APT::Periodic::Update-Package-Lists \"1\";\n"
         "APT::Periodic::Unattended-Upgrade \"1\";\n"
         "APT::Periodic::AutocleanInterval \"7\";\n";
}

std::string SetRootIdRangeCommand(std::string_view file) {
  const std::string f(file);
  // grep -v exits 1 when root's line was the only one: that is no failure.
  return fmt::format(
      "t=$(mktemp {0}.vorl-XXXXXX) && {{ [ ! -e {0} ] || grep -v '^root:' {0}; [ $? -le 1 ]; }} > \"$t\" && "
      "echo '{1}' >> \"$t\" && chmod 644 \"$t\" && mv -f \"$t\" {0} || {{ rm -f \"$t\"; false; }}",
      f, kRootIdRange);
}

bool ValidHostname(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  for (const auto& label : core::Split(name, ".")) {
    if (label.empty() || label.size() > 63) return false;
    if (label.front() == '-' || label.back() == '-') return false;
    for (unsigned char c : label) {
      if (!std::isalnum(c) && c != '-') return false;
    }
  }
  return true;
}

// ---- Steps ------------------------------------------------------------------------

core::Status SetHostname(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         const std::string& current, const std::string& name) {
  log.Step("Set hostname to " + name);
  // The name goes into a command line unquoted, so it is checked first.
  if (!ValidHostname(name)) return core::Fail(core::NewError("invalid hostname {}", core::Quote(name)));
  if (current == name) {
    log.Info("Hostname is already {}, skipping", name);
    return {};
  }
  VORL_CHECK(Must(ctx, r, log, "Set hostname", "hostnamectl set-hostname " + name, {.sudo = true},
                  "setting hostname"));
  if (current.empty()) return {};
  // Whole-word occurrences of the old name; its dots match only dots.
  const std::string script = "s/\\b" + sedLiteral(current) + "\\b/" + name + "/g";
  return Must(ctx, r, log, "Update /etc/hosts", "sed -i " + ssh::ShellQuote(script) + " /etc/hosts",
              {.sudo = true}, "updating /etc/hosts");
}

core::Status InstallSystemDeps(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log, const ssh::LineFunc& onLine) {
  log.Step("Install system dependencies");
  const std::string list = core::Join(SystemPackages(), " ");
  // Counts the packages dpkg has fully installed (a removed package keeps a
  // status paragraph with "deinstall ok config-files").
  auto have = r.Run(ctx, "dpkg -s " + list + " 2>/dev/null | grep -c '^Status: install ok installed$'");
  if (have && core::TrimSpace(have->Stdout) == std::to_string(SystemPackages().size())) {
    log.Info("System dependencies already installed, skipping");
    return {};
  }
  const remote::StepResult res = remote::RunStepStream(
      ctx, r, "Install system dependencies",
      std::string("DEBIAN_FRONTEND=noninteractive apt-get update && DEBIAN_FRONTEND=noninteractive apt-get "
                  "install -y ") +
          kKeepConfig + " " + list,
      {.sudo = true}, orDiscard(onLine));
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(Failed("installing system dependencies", res));
  return {};
}

core::Result<int> CheckSystemUpdates(const core::Context& ctx, const ssh::RemoteRunner& r) {
  auto out = r.Run(ctx, "apt list --upgradable 2>/dev/null | tail -n +2 | wc -l");
  if (!out) return core::Fail(core::Wrap("checking system updates", out.error()));
  if (out->ExitCode != 0) return 0;
  const std::string_view text = core::TrimSpace(out->Stdout);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return 0;
  return n;
}

core::Status UpgradeSystemPackages(const core::Context& ctx, const ssh::RemoteRunner& r,
                                   const remote::Logger& log, const ssh::LineFunc& onLine,
                                   const std::string& password) {
  log.Step("Upgrade system packages");
  const remote::StepResult res = runAsRoot(
      ctx, r, "Upgrade system packages",
      std::string("DEBIAN_FRONTEND=noninteractive apt-get update && DEBIAN_FRONTEND=noninteractive apt-get "
                  "dist-upgrade -y ") +
          kKeepConfig,
      password, onLine);
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(Failed("upgrading system packages", res));
  return {};
}

bool CheckRebootRequired(const core::Context& ctx, const ssh::RemoteRunner& r) {
  return remote::Check(ctx, r, "test -f /var/run/reboot-required");
}

void RebootServer(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                  const std::string& password) {
  log.Step("Reboot server");
  if (password.empty()) {
    log.StepResult(remote::RunStep(ctx, r, "Reboot server", "reboot", {.sudo = true}));
    return;
  }
  std::istringstream in(password + "\n");
  log.StepResult(remote::RunStepStreamWithStdin(ctx, r, "Reboot server", "sudo -S -p '' reboot", {}, in,
                                                [](std::string_view) {}));
}

core::Status InstallNode(const core::Context& ctx, const ssh::RemoteRunner& r, const remote::Logger& log,
                         const ssh::LineFunc& onLine) {
  log.Step("Install Node.js");
  if (auto v = r.Run(ctx, "node --version"); v && v->ExitCode == 0) {
    const std::string version(core::TrimSpace(v->Stdout));
    const int major = nodeMajor(version);
    if (major >= 24 && major <= 26) {
      log.Info("Node.js {} already installed, skipping", version);
      return {};
    }
  }
  const std::string what = "installing Node.js";
  const ssh::LineFunc out = orDiscard(onLine);
  auto step = [&](const std::string& command) {
    return MustStream(ctx, r, log, "Install Node.js", command, {.sudo = true}, out, what);
  };
  VORL_CHECK(step("mkdir -p /etc/apt/keyrings"));
  // The key is downloaded to a file first: a download that fails or brings
  // nothing fails the step instead of leaving an empty keyring behind (a
  // pipe into gpg would report only gpg's status). The keyring is written
  // beside its place and renamed over it.
  VORL_CHECK(step(
      fmt::format("k=$(mktemp) || exit 1; if curl -fsSL {0} -o \"$k\" && test -s \"$k\" && "
                  "gpg --batch --yes --dearmor -o {1}.new \"$k\" && test -s {1}.new && chmod 644 {1}.new && "
                  "mv -f {1}.new {1}; then rm -f \"$k\"; else rc=$?; rm -f \"$k\" {1}.new; exit $rc; fi",
                  kNodeKeyUrl, kNodeKeyring)));
  VORL_CHECK(WriteRootFile(
      ctx, r, log, "Install Node.js", kNodeSourceList,
      fmt::format("deb [signed-by={}] https://deb.nodesource.com/node_24.x nodistro main\n", kNodeKeyring),
      0644, "root:root", what, FailedCode));
  VORL_CHECK(step("apt-get update"));
  return step(std::string("DEBIAN_FRONTEND=noninteractive apt-get install -y ") + kKeepConfig + " nodejs");
}

core::Status ConfigureUnattendedUpgrades(const core::Context& ctx, const ssh::RemoteRunner& r,
                                         const remote::Logger& log) {
  log.Step("Configure unattended-upgrades");
  if (auto t = r.Run(ctx, std::string("test -f ") + kAutoUpgradesPath); t && t->ExitCode == 0) {
    log.Info("Auto-upgrades already configured, skipping");
    return {};
  }
  return WriteRootFile(ctx, r, log, "Enable auto-upgrades", kAutoUpgradesPath, AutoUpgradesConfig(), 0644,
                       "root:root", "writing auto-upgrades config");
}

core::Status ConfigureFail2ban(const core::Context& ctx, const ssh::RemoteRunner& r,
                               const remote::Logger& log) {
  log.Step("Configure fail2ban");
  const std::string jail = JailLocal();
  const bool current = InPlace(ctx, r, kJailPath, jail, 0644);
  if (current) {
    log.Info("fail2ban jail config up to date");
  } else {
    VORL_CHECK(WriteRootFile(ctx, r, log, "Deploy fail2ban jail config", kJailPath, jail, 0644, "root:root",
                             "writing fail2ban jail config"));
  }
  // A filter file left by earlier versions; its absence is the goal.
  (void)remote::RunStep(ctx, r, "Remove old vorl-ssh filter", "rm -f /etc/fail2ban/filter.d/vorl-ssh.conf",
                        {.sudo = true, .allowFailure = true});
  // A running fail2ban reads jail.local only when it starts: after a change
  // it is restarted, or the old jails would stay in force until a reboot.
  std::string enable;
  if (!current) {
    enable = "systemctl enable fail2ban && systemctl restart fail2ban";
  } else if (auto s =
                 r.Run(ctx, "systemctl is-enabled --quiet fail2ban && systemctl is-active --quiet fail2ban");
             !s || s->ExitCode != 0) {
    enable = "systemctl enable --now fail2ban";
  }
  if (enable.empty()) {
    log.Info("fail2ban already enabled and running, skipping");
    return {};
  }
  return Must(ctx, r, log, "Enable fail2ban", enable, {.sudo = true}, "enabling fail2ban");
}

bool CheckSubuidRange(const core::Context& ctx, const ssh::RemoteRunner& r) {
  // Both maps: a range for user ids alone still leaves Incus without
  // isolated group ids.
  const std::string awk =
      "awk -F: '$1 == \"root\" && $2 <= 100000 && $3 >= 1000000 { found=1 } END { exit !found }' ";
  return remote::Check(ctx, r, awk + "/etc/subuid && " + awk + "/etc/subgid");
}

core::Status ConfigureSubuidRange(const core::Context& ctx, const ssh::RemoteRunner& r,
                                  const remote::Logger& log, const std::string& password) {
  log.Step("Configure subuid/subgid ranges for idmap isolation");
  if (CheckSubuidRange(ctx, r)) {
    log.Info("subuid/subgid ranges already sufficient, skipping");
    return {};
  }
  const std::string command = SetRootIdRangeCommand("/etc/subuid") + " && " +
                              SetRootIdRangeCommand("/etc/subgid") +
                              " && systemctl restart incus.socket incus.service";
  const remote::StepResult res =
      runAsRoot(ctx, r, "Configure subuid/subgid ranges", command, password, [](std::string_view) {});
  log.StepResult(res);
  if (!res.Succeeded()) return core::Fail(Failed("configuring subuid/subgid", res));
  log.Info("Expanded subuid/subgid to {} and restarted Incus", kRootIdRange);
  return {};
}

}  // namespace vorl::steps
