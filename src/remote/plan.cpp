/*
 * Builds the rows of the install plan and sorts them into display groups. BuildInstallPlan appends
 * the rows in order through the local add, which settles whether a row is skipped, while when
 * turns a condition into an optional reason. GroupSteps then gathers the finished rows by their
 * Group text. Neither contacts the host: probe results, answers and completed names all arrive as
 * arguments.
 */
#include "remote/plan.h"

#include <optional>
#include <set>

namespace vorl::remote {

std::vector<InstallStep> BuildInstallPlan(const PackageInfo& pkgs, const PlanConfig& cfg,
                                          const std::vector<std::string>& completed) {
  // Duplicates collapse here, and a completed name that matches no row has no effect, so renaming
  // a row makes its earlier completion go unnoticed.
  const std::set<std::string> done(completed.begin(), completed.end());
  std::vector<InstallStep> plan;
  // `skipReason` is the row's own rule: set when the row is skipped anyway.
  auto add = [&](const char* name, std::string description, const char* group,
                 std::optional<std::string> skipReason = std::nullopt) {
    InstallStep s{name, std::move(description), group, false, ""};
    // With "Node.js" completed and Node also detected, the reason reads "already completed", not
    // "v22.11.0 installed".
    if (done.contains(s.Name)) {
      s.Skip = true;
      s.SkipReason = "already completed";
    } else if (skipReason) {
      s.Skip = true;
      s.SkipReason = *skipReason;
    }
    plan.push_back(std::move(s));
  };
  // The reason text is built by the caller even when the condition is false, so it must be valid
  // to compute then; an empty NodeVersion merely gives a string that is dropped.
  auto when = [](bool cond, std::string reason) {
    return cond ? std::optional<std::string>(std::move(reason)) : std::nullopt;
  };

  // The comparison is exact, including case; two empty names also count as no change.
  add("Set hostname", cfg.NewHostname, "System", when(cfg.NewHostname == cfg.CurrentHostname, "no change"));
  add("System dependencies", "apt packages", "System");
  add("Node.js", "Node.js runtime", "System", when(pkgs.Node, pkgs.NodeVersion + " installed"));
  add("Incus", "Container engine", "System", when(pkgs.Incus, "already installed"));
  add("Vorl user", "System user with sudo + incus-admin groups", "System");
  add("NSS extrausers", "Virtual user resolution for SSH gateway", "System");

  add("Kernel modules", "br_netfilter", "Network");
  add("Network forwarding", "sysctl IP forwarding", "Network");
  add("Incus bridge", "vorlbr0 (10.0.4.0/24)", "Network");
  add("Incus profile", "Vorl profile with eth0 on vorlbr0", "Network");
  add("Firewall rules", "Transparent proxy, GitHub passthrough", "Network");
  add("Firewall persistence", "UFW before.rules integration", "Network");

  // The other groups hold 26 rows; this branch adds 2 for a total of 28, the other adds 3 for 29.
  if (cfg.Mode == kModePublic) {
    // Only the installation row is skipped for a detected package. Being installed says nothing
    // about being configured, so the configuration row stays, as do the connect and serve rows in
    // the other branch.
    add("Caddy", "Web server", "Infrastructure", when(pkgs.Caddy, "already installed"));
    add("Caddy configuration", "Reverse proxy + TLS", "Infrastructure");
  } else {
    add("Tailscale", "Mesh VPN", "Infrastructure", when(pkgs.Tailscale, "already installed"));
    add("Tailscale connect", "Authenticate and join tailnet", "Infrastructure");
    add("Tailscale serve", "HTTPS serving", "Infrastructure");
  }

  add("Download release", "", "Vorl Platform");
  add("Data directory", "", "Vorl Platform");
  add("Vorl base images", "", "Vorl Platform");
  add("Environment configuration", "", "Vorl Platform");
  add("Upload GitHub App private key", "", "Vorl Platform");
  add("File ownership", "", "Vorl Platform");

  add("Admin SSH setup", "Admin GitHub user and key cache", "Services");
  add("Systemd service", "vorl.service", "Services");
  add("Vorl SSH gateway", "Native OpenSSH on port 2200", "Services");

  add("Unattended upgrades", "Automatic security updates", "Security");
  add("Fail2ban", "SSH brute-force protection", "Security");
  add("UFW firewall", "", "Security");
  add("Verify installation", "", "Security");
  add("SSH lockdown", "Disable system sshd (admin via vorl-sshd on port 22)", "Security");
  return plan;
}

std::vector<StepGroup> GroupSteps(const std::vector<InstallStep>& plan) {
  std::vector<StepGroup> groups;
  for (const auto& step : plan) {
    // Looked up afresh for each row, because emplace_back may move the groups and leave an older
    // pointer dangling.
    StepGroup* g = nullptr;
    for (auto& existing : groups)
      if (existing.Name == step.Group) g = &existing;
    // The first row of a group opens it; a later row joins it even when other groups came between.
    if (!g) g = &groups.emplace_back(StepGroup{step.Group, {}});
    g->Steps.push_back(step);
  }
  return groups;
}

}  // namespace vorl::remote
