#include "steps/verify.h"

#include <fmt/format.h>

#include <functional>

#include "core/strings.h"
#include "remote/detect.h"
#include "remote/run_step.h"
#include "steps/base.h"

namespace vorl::steps {

namespace {

constexpr const char* kLivepatchAdvice =
    " (advisory: enable via 'sudo pro attach <token> && sudo pro enable livepatch')";

// One check: its name, whether it applies in "ci" mode, and the probe.
struct Check {
  const char* name;
  bool inCI;
  std::function<bool()> passes;
};

}  // namespace

std::vector<VerificationResult> VerifyInstallation(const core::Context& ctx, const ssh::RemoteRunner& r,
                                                   const remote::Logger& log, std::string_view mode) {
  log.Step("Verify installation");

  // A command "succeeds" when it ran and exited with 0; an output check also
  // needs the command to succeed, then compares its trimmed standard output.
  auto plain = [&](const std::string& cmd) {
    auto out = r.Run(ctx, cmd);
    return out && out->ExitCode == 0;
  };
  auto sudo = [&](const std::string& cmd) { return remote::CheckSudo(ctx, r, cmd); };
  auto plainOutput = [&](const std::string& cmd, std::string_view want) {
    auto out = r.Run(ctx, cmd);
    return out && out->ExitCode == 0 && core::TrimSpace(out->Stdout) == want;
  };
  auto sudoOutput = [&](const std::string& cmd, std::string_view want) {
    auto out = remote::RunSudoContext(ctx, r, cmd);
    return out && out->ExitCode == 0 && core::TrimSpace(out->Stdout) == want;
  };

  const std::vector<Check> checks = {
      {"vorl service running", false,
       [&] { return plain("curl -sf -o /dev/null http://localhost:31225/ 2>/dev/null"); }},
      {"health endpoint responds", false,
       [&] {
         auto out = r.Run(ctx, "curl -sf -o /dev/null -w '%{http_code}' http://localhost:31225/ 2>/dev/null");
         return out && out->ExitCode == 0 && core::TrimSpace(out->Stdout) != "000";
       }},
      {"vorlbr0 network exists", true, [&] { return sudo("incus network show vorlbr0 2>/dev/null"); }},
      {"vorlbr0 IP is 10.0.4.1/24", true,
       [&] { return sudoOutput("incus network get vorlbr0 ipv4.address", "10.0.4.1/24"); }},
      {"vorl Incus profile exists", true, [&] { return sudo("incus profile show vorl 2>/dev/null"); }},
      {"subuid range for idmap isolation", true, [&] { return CheckSubuidRange(ctx, r); }},
      {"NAT PREROUTING proxy redirect", true,
       [&] {
         return sudo("iptables -t nat -C PREROUTING -s 10.0.4.0/24 -p tcp -j REDIRECT --to-ports 3128");
       }},
      {"NAT PREROUTING DNS redirect (53->5353)", true,
       [&] {
         return sudo(
             "iptables -t nat -C PREROUTING -s 10.0.4.0/24 -p udp --dport 53 -j REDIRECT --to-ports 5353");
       }},
      {"NAT PREROUTING SSH redirect (22->2200)", false,
       [&] { return sudo("iptables -t nat -C PREROUTING -p tcp --dport 22 -j REDIRECT --to-ports 2200"); }},
      {"FORWARD DROP for vorl subnet", true,
       [&] {
         return sudo("iptables -C FORWARD -s 10.0.4.0/24 -j DROP") ||
                sudo("iptables -C ufw-before-forward -s 10.0.4.0/24 -j DROP");
       }},
      {"admin-github-user file exists", true,
       [&] { return plain("test -f /usr/local/lib/vorl/admin-github-user"); }},
      // The key cache lies in a directory private to vorl (0700): only root
      // can look at it when the install logs in as another sudo user.
      {"admin-keys-cache exists and non-empty", false,
       [&] { return sudo("test -s /home/vorl/.cache/vorl/admin-keys-cache"); }},
      {"admin-keys-cache permissions (600:vorl)", false,
       [&] {
         return sudoOutput("stat -c '%a:%U' /home/vorl/.cache/vorl/admin-keys-cache 2>/dev/null", "600:vorl");
       }},
      {"vorl-auth returns keys for admin user", false,
       [&] { return sudo("/usr/local/lib/vorl/vorl-auth vorl | grep -q 'ssh-'"); }},
      {"sshd_config_vorl allows system user fallthrough", false,
       [&] { return sudo("grep -q 'AuthorizedKeysFile .ssh/authorized_keys' /etc/ssh/sshd_config_vorl"); }},
      {"libnss-extrausers installed", true,
       [&] { return sudo("dpkg -l libnss-extrausers 2>/dev/null | grep -q '^ii'"); }},
      {"nsswitch.conf has extrausers", true,
       [&] { return plain("grep -q 'extrausers' /etc/nsswitch.conf"); }},
      {"/var/lib/extrausers/passwd owned by vorl", true,
       [&] { return plainOutput("stat -c '%U' /var/lib/extrausers/passwd 2>/dev/null", "vorl"); }},
      {"vorl-auth exists and executable", false,
       [&] { return plain("test -x /usr/local/lib/vorl/vorl-auth"); }},
      {"vorl-connect exists and executable", false,
       [&] { return plain("test -x /usr/local/lib/vorl/vorl-connect"); }},
      {"vorl-sshd service active", false,
       [&] {
         return sudo(
             "su - vorl -c 'XDG_RUNTIME_DIR=/run/user/$(id -u) systemctl --user is-active vorl-sshd' "
             "2>/dev/null");
       }},
      // The space after the port keeps a listener on :22000 and the like
      // from passing for the gateway.
      {"vorl-sshd listening on port 2200", false, [&] { return sudo("ss -tlnp | grep -q ':2200 '"); }},
      {"br_netfilter active", true,
       [&] {
         return plain(
             "test -d /sys/module/br_netfilter || test -f /proc/sys/net/bridge/bridge-nf-call-iptables");
       }},
      {"net.ipv4.ip_forward = 1", true, [&] { return sudoOutput("sysctl -n net.ipv4.ip_forward", "1"); }},
      {"net.bridge.bridge-nf-call-iptables = 1", true,
       [&] { return sudoOutput("sysctl -n net.bridge.bridge-nf-call-iptables", "1"); }},
      // The mode must be exactly 600: a set-id or sticky bit (1600, 4600)
      // is not a private file.
      {".env file exists (mode 600)", true,
       [&] { return sudo("test -f /opt/vorl/.env && stat -c '%a' /opt/vorl/.env | grep -qx '600'"); }},
      {"/opt/vorl owned by vorl", true, [&] { return plainOutput("stat -c '%U' /opt/vorl", "vorl"); }},
      {".data directory exists", true, [&] { return sudo("test -d /opt/vorl/apps/platform/.data"); }},
      {"unattended-upgrades enabled", true,
       [&] { return plain("test -f /etc/apt/apt.conf.d/20auto-upgrades"); }},
      {"fail2ban running", true, [&] { return sudo("systemctl is-active fail2ban"); }},
  };

  const bool ci = mode == kVerifyModeCI;
  std::vector<VerificationResult> results;
  for (const Check& c : checks) {
    if (ci && !c.inCI) continue;
    results.push_back({.Name = c.name, .Passed = c.passes()});
  }
  if (mode == kVerifyModePublic)
    results.push_back({.Name = "Caddy service running", .Passed = plain("systemctl is-active caddy")});
  else if (mode == kVerifyModeTailscale)
    results.push_back({.Name = "Tailscale connected", .Passed = plain("tailscale status 2>/dev/null")});
  if (remote::DetectLivepatch(ctx, r))
    results.push_back({.Name = "Ubuntu Livepatch", .Passed = true});
  else
    results.push_back(
        {.Name = "Ubuntu Livepatch", .Passed = false, .Advisory = true, .Detail = kLivepatchAdvice});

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
