/*
 * Builds the list of read-only checks for a finished install, runs them on the host and turns the
 * results into log lines, a tally or a text report. Apart from the live patching check, each one
 * pairs a name with a probe, a stored function that asks the host and answers yes or no. Nothing
 * runs while the list is built; VerifyInstallation calls the checks one after another. The mode
 * decides what enters the list, so a check that does not apply is absent rather than failed.
 */
#include "steps/verify.h"

#include <fmt/format.h>

#include <functional>

#include "core/strings.h"
#include "remote/detect.h"
#include "remote/run_step.h"
#include "steps/base.h"

namespace vorl::steps {

namespace {

// Starts with a space because both printers put Detail straight after the name with no separator
// of their own.
constexpr const char* kLivepatchAdvice =
    " (advisory: enable via 'sudo pro attach <token> && sudo pro enable livepatch')";

using Probe = std::function<bool(const core::Context&, const ssh::RemoteRunner&)>;

// A command "succeeds" when it ran and exited with 0; an output check also
// needs the command to succeed, then compares its trimmed standard output.
Probe plain(std::string cmd) {
  // Captured by value: the probe is stored in the check list and runs after this function and its
  // argument are gone.
  return [cmd](const core::Context& ctx, const ssh::RemoteRunner& r) { return remote::Check(ctx, r, cmd); };
}
Probe sudo(std::string cmd) {
  return
      [cmd](const core::Context& ctx, const ssh::RemoteRunner& r) { return remote::CheckSudo(ctx, r, cmd); };
}
Probe plainOutput(std::string cmd, std::string want) {
  return [cmd, want](const core::Context& ctx, const ssh::RemoteRunner& r) {
    auto out = r.Run(ctx, cmd);
    // `out` is tested first because a run that failed holds no result to look into. Trimming drops
    // the newline that tools such as stat print, so "vorl\n" equals "vorl".
    return out && out->ExitCode == 0 && core::TrimSpace(out->Stdout) == want;
  };
}
Probe sudoOutput(std::string cmd, std::string want) {
  return [cmd, want](const core::Context& ctx, const ssh::RemoteRunner& r) {
    auto out = remote::RunSudo(ctx, r, cmd);
    return out && out->ExitCode == 0 && core::TrimSpace(out->Stdout) == want;
  };
}

// Sets just Name and Passed, so a failure made here is a plain one without detail. The name is
// kept twice: in the check itself and in the closure, which needs it for the result.
VerificationCheck check(const std::string& name, Probe probe) {
  return {name, [name, probe = std::move(probe)](const core::Context& ctx, const ssh::RemoteRunner& r) {
            return VerificationResult{.Name = name, .Passed = probe(ctx, r)};
          }};
}

}  // namespace

// Only assembles the list and contacts no host. The order of the calls below is the order in which
// the checks run and are reported.
std::vector<VerificationCheck> VerificationChecks(Mode mode) {
  const bool ci = mode == Mode::CI;
  std::vector<VerificationCheck> checks;
  // Checks of what a ci runner does not have: the platform service, the SSH
  // gateway and its redirect.
  auto notCI = [&](VerificationCheck c) {
    // Both helpers hold `checks` by reference, so they must not outlive this function or be
    // captured by a check.
    if (!ci) checks.push_back(std::move(c));
  };
  auto all = [&](VerificationCheck c) { checks.push_back(std::move(c)); };

  notCI(check("vorl service running", plain("curl -sf -o /dev/null http://localhost:31225/ 2>/dev/null")));
  // With -f curl exits non-zero for a status of 400 or above, so a 200 passes, and so does a 302,
  // which is not followed without -L. "000" is what curl prints when no HTTP response came.
  notCI(check("health endpoint responds", [](const core::Context& ctx, const ssh::RemoteRunner& r) {
    auto out = r.Run(ctx, "curl -sf -o /dev/null -w '%{http_code}' http://localhost:31225/ 2>/dev/null");
    return out && out->ExitCode == 0 && core::TrimSpace(out->Stdout) != "000";
  }));
  all(check("vorlbr0 network exists", sudo("incus network show vorlbr0 2>/dev/null")));
  all(check("vorlbr0 IP is 10.0.4.1/24",
            sudoOutput("incus network get vorlbr0 ipv4.address", "10.0.4.1/24")));
  all(check("vorl Incus profile exists", sudo("incus profile show vorl 2>/dev/null")));
  all(check("subuid range for idmap isolation",
            [](const core::Context& ctx, const ssh::RemoteRunner& r) { return CheckSubuidRange(ctx, r); }));
  // -C only asks whether a rule exists and adds nothing. The rule must match in full, so changing
  // the subnet or a port where the rule is installed needs the same change here.
  all(check("NAT PREROUTING proxy redirect",
            sudo("iptables -t nat -C PREROUTING -s 10.0.4.0/24 -p tcp -j REDIRECT --to-ports 3128")));
  all(check(
      "NAT PREROUTING DNS redirect (53->5353)",
      sudo("iptables -t nat -C PREROUTING -s 10.0.4.0/24 -p udp --dport 53 -j REDIRECT --to-ports 5353")));
  notCI(check("NAT PREROUTING SSH redirect (22->2200)",
              sudo("iptables -t nat -C PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200")));
  // The drop rule may sit in FORWARD itself or in ufw's chain, and either passes. The second
  // command runs only when the first fails; on a host without the ufw chain it fails as well.
  all(check("FORWARD DROP for vorl subnet", [](const core::Context& ctx, const ssh::RemoteRunner& r) {
    return remote::CheckSudo(ctx, r, "iptables -C FORWARD -s 10.0.4.0/24 -j DROP") ||
           remote::CheckSudo(ctx, r, "iptables -C ufw-before-forward -s 10.0.4.0/24 -j DROP");
  }));
  all(check("admin-github-user file exists", plain("test -f /usr/local/lib/vorl/admin-github-user")));
  // The key cache lies in a directory private to vorl (0700): only root can
  // look at it when the install logs in as another sudo user.
  notCI(check("admin-keys-cache exists and non-empty",
              sudo("test -s /home/vorl/.cache/vorl/admin-keys-cache")));
  // Mode and owner are compared as one string, so "640:vorl" and "600:root" both fail.
  notCI(check("admin-keys-cache permissions (600:vorl)",
              sudoOutput("stat -c '%a:%U' /home/vorl/.cache/vorl/admin-keys-cache 2>/dev/null", "600:vorl")));
  // Runs the key program instead of just testing that it exists. grep ends the pipeline and
  // decides its exit status, so an answer without a key fails even when the program exits with 0.
  notCI(check("vorl-auth returns keys for admin user",
              sudo("/usr/local/lib/vorl/vorl-auth vorl | grep -q 'ssh-'")));
  notCI(check("sshd_config_vorl allows system user fallthrough",
              sudo("grep -q 'AuthorizedKeysFile .ssh/authorized_keys' /etc/ssh/sshd_config_vorl")));
  // dpkg -l also lists removed packages whose configuration remains, marked "rc"; "ii" means
  // installed.
  all(check("libnss-extrausers installed", sudo("dpkg -l libnss-extrausers 2>/dev/null | grep -q '^ii'")));
  all(check("nsswitch.conf has extrausers", plain("grep -q 'extrausers' /etc/nsswitch.conf")));
  all(check("/var/lib/extrausers/passwd owned by vorl",
            plainOutput("stat -c '%U' /var/lib/extrausers/passwd 2>/dev/null", "vorl")));
  notCI(check("vorl-auth exists and executable", plain("test -x /usr/local/lib/vorl/vorl-auth")));
  notCI(check("vorl-connect exists and executable", plain("test -x /usr/local/lib/vorl/vorl-connect")));
  // The service belongs to vorl's own systemd manager, so systemctl runs as vorl. `su -` starts
  // with a fresh environment, hence the variable is set inside the quoted command, where $(id -u)
  // is left to vorl's shell and gives vorl's id, not root's.
  notCI(check("vorl-sshd service active",
              sudo("su - vorl -c 'XDG_RUNTIME_DIR=/run/user/$(id -u) systemctl --user is-active vorl-sshd' "
                   "2>/dev/null")));
  // The space after the port keeps a listener on :22000 and the like from
  // passing for the gateway.
  notCI(check("vorl-sshd listening on port 2200", sudo("ss -tlnp | grep -q ':2200 '")));
  all(check(
      "br_netfilter active",
      plain("test -d /sys/module/br_netfilter || test -f /proc/sys/net/bridge/bridge-nf-call-iptables")));
  all(check("net.ipv4.ip_forward = 1", sudoOutput("sysctl -n net.ipv4.ip_forward", "1")));
  // This key exists only while br_netfilter is present; without it sysctl itself fails and so does
  // the check.
  all(check("net.bridge.bridge-nf-call-iptables = 1",
            sudoOutput("sysctl -n net.bridge.bridge-nf-call-iptables", "1")));
  // The mode must be exactly 600: a set-id or sticky bit (1600, 4600) is not
  // a private file.
  all(check(".env file exists (mode 600)",
            sudo("test -f /opt/vorl/.env && stat -c '%a' /opt/vorl/.env | grep -qx '600'")));
  all(check("/opt/vorl owned by vorl", plainOutput("stat -c '%U' /opt/vorl", "vorl")));
  all(check(".data directory exists", sudo("test -d /opt/vorl/apps/platform/.data")));
  all(check("unattended-upgrades enabled", plain("test -f /etc/apt/apt.conf.d/20auto-upgrades")));
  all(check("fail2ban running", sudo("systemctl is-active fail2ban")));
  if (mode == Mode::Public) all(check("Caddy service running", plain("systemctl is-active caddy")));
  if (mode == Mode::Tailscale) all(check("Tailscale connected", plain("tailscale status 2>/dev/null")));
  // Built without check(), which has no way to mark a failure as advisory.
  all({"Ubuntu Livepatch", [](const core::Context& ctx, const ssh::RemoteRunner& r) {
         if (remote::DetectLivepatch(ctx, r))
           return VerificationResult{.Name = "Ubuntu Livepatch", .Passed = true};
         return VerificationResult{.Name = "Ubuntu Livepatch", .Advisory = true, .Detail = kLivepatchAdvice};
       }});
  return checks;
}

std::vector<VerificationResult> VerifyInstallation(const core::Context& ctx, const ssh::RemoteRunner& r,
                                                   const remote::Logger& log, Mode mode) {
  log.Step("Verify installation");
  std::vector<VerificationResult> results;
  // Everything runs before the first result is logged, and a failed check does not stop the ones
  // after it.
  for (const auto& c : VerificationChecks(mode)) results.push_back(c.Run(ctx, r));
  for (const auto& res : results) {
    if (res.Passed)
      log.Info("  PASS: {}", res.Name);
    else if (res.Advisory)
      log.Info("  NOTE: {}{}", res.Name, res.Detail);
    else
      log.Info("  FAIL: {}{}", res.Name, res.Detail);
  }
  const VerificationTally t = TallyVerification(results);
  log.Info("Verification: {} passed, {} failed", t.Passed, t.Failed);
  return results;
}

// The counts can add up to less than the number of results: 30 passes, one plain failure and
// missing live patching give 30 passed, 1 failed.
VerificationTally TallyVerification(const std::vector<VerificationResult>& results) {
  VerificationTally t;
  for (const auto& res : results) {
    if (res.Passed)
      ++t.Passed;
    else if (!res.Advisory)
      ++t.Failed;
  }
  return t;
}

// Tests Passed before Advisory, as the log does, so both give the same verdicts. An empty list
// still yields the closing line with two zeros.
std::string FormatVerificationResults(const std::vector<VerificationResult>& results) {
  std::string out;
  for (const auto& res : results) {
    if (res.Passed)
      out += fmt::format("  OK {}\n", res.Name);
    else
      out += fmt::format("  {} {}{}\n", res.Advisory ? "NOTE" : "FAIL", res.Name, res.Detail);
  }
  const VerificationTally t = TallyVerification(results);
  out += fmt::format("\n  {} passed, {} failed\n", t.Passed, t.Failed);
  return out;
}

}  // namespace vorl::steps
