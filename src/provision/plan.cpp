/*
 * Computes what a run would go through, for display, without running a step. For a server install,
 * a fixed list of summary rows is matched by step id against the decisions of Decide(), the
 * function the runner uses too, so a row's mark agrees with what a resume skips. The CI runner's
 * plan and the id list come straight from the applicable steps of a table. GroupSteps() turns flat
 * rows into the groups shown.
 */
#include "provision/plan.h"

#include <map>
#include <optional>

namespace vorl::provision {

// Row names are also keys: BuildInstallPlan() compares them as text, so renaming a row here needs
// the same change there. The step ids must match the table's, because an id without a decision is
// passed over silently.
std::vector<PlanRow> InstallPlanRows(steps::Mode mode) {
  std::vector<PlanRow> rows = {
      {"Set hostname", "", "System", {"hostname"}},
      {"System dependencies", "apt packages", "System", {"deps", "upgrade"}},
      {"Node.js", "Node.js runtime", "System", {"node"}},
      {"Incus", "Container engine", "System", {"incus"}},
      {"Vorl user", "System user with sudo + incus-admin groups", "System", {"subuid", "user"}},
      {"NSS extrausers", "Virtual user resolution for SSH gateway", "System", {"extrausers"}},
      {"Kernel modules", "br_netfilter", "Network", {"modules"}},
      {"Network forwarding", "sysctl IP forwarding", "Network", {"sysctl"}},
      {"Incus bridge", "vorlbr0 (10.0.4.0/24)", "Network", {"bridge"}},
      {"Incus profile", "Vorl profile with eth0 on vorlbr0", "Network", {"profile"}},
      {"Firewall rules", "Transparent proxy, GitHub passthrough", "Network", {"iptables"}},
      {"Firewall persistence", "UFW before.rules integration", "Network", {"before-rules"}},
  };
  // Any mode but Public gets the Tailscale rows, which makes 12 + 3 + 14 = 29 rows against 12 + 2
  // + 14 = 28.
  if (mode == steps::Mode::Public) {
    rows.push_back({"Caddy", "Web server", "Infrastructure", {"caddy"}});
    rows.push_back({"Caddy configuration", "Reverse proxy + TLS", "Infrastructure", {"caddy-config"}});
  } else {
    rows.push_back({"Tailscale", "Mesh VPN", "Infrastructure", {"tailscale"}});
    rows.push_back({"Tailscale connect",
                    "Authenticate and join tailnet",
                    "Infrastructure",
                    {"tailscale-connect", "tailscale-auth", "tailscale-name"}});
    rows.push_back(
        {"Tailscale serve", "HTTPS serving", "Infrastructure", {"tailscale-operator", "tailscale-serve"}});
  }
  const std::vector<PlanRow> rest = {
      {"Download release", "", "Vorl Platform", {"release"}},
      {"Data directory", "", "Vorl Platform", {"data-dir"}},
      {"Vorl base images", "", "Vorl Platform", {"images"}},
      {"Environment configuration", "", "Vorl Platform", {"env"}},
      {"Upload GitHub App private key", "", "Vorl Platform", {"app-key"}},
      {"File ownership", "", "Vorl Platform", {"ownership"}},
      {"Admin SSH setup", "Admin GitHub user and key cache", "Services", {"admin-ssh"}},
      {"Systemd service", "vorl.service", "Services", {"service"}},
      {"Vorl SSH gateway", "Native OpenSSH on port 2200", "Services", {"gateway"}},
      {"Unattended upgrades", "Automatic security updates", "Security", {"unattended"}},
      {"Fail2ban", "SSH brute-force protection", "Security", {"fail2ban"}},
      {"UFW firewall", "", "Security", {"ufw"}},
      {"Verify installation", "", "Security", {"verify"}},
      {"SSH lockdown",
       "Disable system sshd (admin via vorl-sshd on port 22)",
       "Security",
       {"redirect", "lockdown", "marker"}},
  };
  rows.insert(rows.end(), rest.begin(), rest.end());
  return rows;
}

std::vector<InstallStep> BuildInstallPlan(const remote::PackageInfo& pkgs, const Inputs& in,
                                          const installstate::InstallState* state) {
  std::map<std::string, Action> action;
  for (const auto& d : Decide(InstallTable(), in, state)) action[d.step->id] = d.action;

  // A row's own rule: set when the row is skipped whatever the state says.
  auto ownRule = [&](const std::string& name) -> std::optional<std::string> {
    // Two equal names, both empty included, count as no change.
    if (name == "Set hostname" && in.cfg.NewHostname == in.cfg.CurrentHostname) return "no change";
    if (name == "Node.js" && pkgs.Node) return pkgs.NodeVersion + " installed";
    if (name == "Incus" && pkgs.Incus) return "already installed";
    if (name == "Caddy" && pkgs.Caddy) return "already installed";
    if (name == "Tailscale" && pkgs.Tailscale) return "already installed";
    return std::nullopt;
  };

  std::vector<InstallStep> plan;
  for (const auto& row : InstallPlanRows(in.mode)) {
    InstallStep s{row.name, row.description, row.group, false, ""};
    if (row.name == "Set hostname") s.Description = in.cfg.NewHostname;
    // A row is done only if all its steps found in the map are completed: with deps completed and
    // upgrade still to run, allDone turns false and the row stays open. Since allDone starts true,
    // `any` keeps a row with no step found from counting as done.
    bool any = false, allDone = true;
    for (const auto& id : row.standsFor) {
      auto it = action.find(id);
      if (it == action.end()) continue;  // not run in this install
      any = true;
      allDone = allDone && it->second == Action::SkipCompleted;
    }
    // Completion is tested first, so a Node.js row that is both completed and installed reads
    // "already completed".
    if (any && allDone) {
      s.Skip = true;
      s.SkipReason = "already completed";
    } else if (auto reason = ownRule(row.name)) {
      s.Skip = true;
      s.SkipReason = *reason;
    }
    plan.push_back(std::move(s));
  }
  return plan;
}

// The plan label, where a step has one, replaces its normal label. No state is consulted, so no
// row is marked as skipped.
std::vector<StepGroup> CIRunnerPlan(const Inputs& in) {
  std::vector<InstallStep> rows;
  for (const Step* s : Applicable(CIRunnerTable(), in))
    rows.push_back({s->planLabel ? s->planLabel(in) : s->Label(in), "", s->group, false, ""});
  return GroupSteps(rows);
}

std::vector<std::string> StepIds(Flow flow, const Inputs& in) {
  std::vector<std::string> ids;
  for (const Step* s : Applicable(TableOf(flow), in)) ids.push_back(s->id);
  return ids;
}

std::vector<StepGroup> GroupSteps(const std::vector<InstallStep>& plan) {
  std::vector<StepGroup> groups;
  for (const auto& step : plan) {
    // Looked up afresh for each row, because emplace_back may move the groups and leave an older
    // pointer dangling. Rows in groups A, B, A give two groups, A with two rows.
    StepGroup* g = nullptr;
    for (auto& existing : groups)
      if (existing.Name == step.Group) g = &existing;
    if (!g) g = &groups.emplace_back(StepGroup{step.Group, {}});
    g->Steps.push_back(step);
  }
  return groups;
}

}  // namespace vorl::provision
