#include "cmd/provision_common.h"

#include "core/strings.h"
#include "steps/base.h"
#include "steps/firewall.h"
#include "steps/incus.h"
#include "steps/users.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

core::Result<bool> askYesNo(core::Output& out, const std::string& title, const std::string& description,
                            bool& abandoned, bool stockTheme, bool assumeYes) {
  abandoned = false;
  if (assumeYes) {
    out.Printf("{} {}\n", title, ui::MutedStyle().Render("yes (--yes)"));
    return true;
  }
  bool yes = true;
  auto c = tui::Confirm().Title(title).Value(&yes);
  if (!description.empty()) c.Description(description);
  if (!stockTheme) c.Affirmative("Yes").Negative("No");
  tui::Form form({c});
  if (stockTheme) form.Theme(ui::StockFormTheme());
  tui::ProgramOptions o;
  o.io = &out;
  auto st = form.Run(o);
  if (!st) {
    if (!st.error().Is(tui::ErrUserAborted())) return core::Fail(st.error());
    abandoned = true;
    return false;
  }
  return yes;
}

core::Result<ssh::Client> connectProvisionTarget(core::Output& out, const std::string& arrow,
                                                 const installTarget& target, int port,
                                                 bool repairChangedHostKey) {
  const std::string& host = target.host;
  out.Printf("{} Connecting to {}@{}...\n", arrow, target.user, host);
  auto client = ssh::Client::Connect(host, port, target.user, true, false, false);
  if (client || !repairChangedHostKey || !isHostKeyChanged(client.error())) return client;
  out.Printf("\n{} Host key for {} has changed (server was likely reinstalled).\n",
             ui::WarningStyle().Render("Warning:"), host);
  bool abandoned = false;
  auto trust = askYesNo(out, "Trust the new host key of " + host + "?",
                        "Only if you reinstalled this server: a changed key can also mean that "
                        "someone is intercepting the connection.",
                        abandoned);
  if (!trust || !*trust) return client;
  out.Print("   Removing stale known_hosts entry and retrying...\n\n");
  VORL_CHECK_CTX(removeKnownHostEntries(host), "failed to remove stale known_hosts entry");
  return ssh::Client::Connect(host, port, target.user, true, false, false);
}

void printConnected(core::Output& out, int port) {
  const std::string ok = ui::SuccessStyle().Render("OK");
  if (port > 0)
    out.Printf("{} Connected (port {})\n\n", ok, port);
  else
    out.Printf("{} Connected\n\n", ok);
}

void resetStepsWithoutVorlUser(core::Output& out, const ssh::RemoteRunner& r,
                               installstate::InstallState& state) {
  if (state.CompletedSteps.empty()) return;
  auto id = r.Run("id vorl");
  if (id && id->ExitCode == 0) return;
  out.Printf("{} Previous install state found but server has no vorl user — resetting step progress.\n\n",
             ui::WarningStyle().Render("Warning:"));
  state.CompletedSteps.clear();
}

core::Result<remote::OSInfo> checkSupportedOS(core::Output& out, const core::Context& ctx,
                                              const ssh::RemoteRunner& r, const std::string& product) {
  auto os = VORL_TRY_CTX(remote::DetectOS(ctx, r), "OS detection failed");
  if (core::ToLower(os.ID) != "ubuntu" || os.Major < 22 || (os.Major == 22 && os.Minor < 4))
    return core::Fail(core::NewError("unsupported OS: {} — {} requires Ubuntu >= 22.04",
                                     ui::Printable(os.PrettyName), product));
  out.Printf("   OS: {}\n", ui::Printable(os.PrettyName));
  return os;
}

core::Status runResumableStep(ui::Progress& progress, installstate::InstallState& state,
                              const std::string& name, const std::function<core::Status()>& fn, bool always,
                              core::Status (*save)(const installstate::InstallState&)) {
  if (!always && state.IsCompleted(name)) {
    progress.SkipStep(name, "already completed");
    return {};
  }
  VORL_CHECK(progress.RunStep(name, fn));
  state.MarkCompleted(name);
  (void)save(state);
  return {};
}

core::Status runBaseSystemSteps(const StepRunner& step, const core::Context& ctx, const ssh::RemoteRunner& r,
                                const remote::Logger& log, const ssh::LineFunc& onLine,
                                const std::string& vorlPassword) {
  VORL_CHECK(step("System dependencies", [&] { return steps::InstallSystemDeps(ctx, r, log, onLine); }));
  VORL_CHECK(step("Upgrade packages", [&] { return steps::UpgradeSystemPackages(ctx, r, log, onLine, ""); }));
  VORL_CHECK(step("Node.js", [&] { return steps::InstallNode(ctx, r, log, onLine); }));
  VORL_CHECK(step("Incus", [&] { return steps::InstallIncus(ctx, r, log, onLine); }));
  VORL_CHECK(step("Subuid ranges", [&] { return steps::ConfigureSubuidRange(ctx, r, log, ""); }));
  VORL_CHECK(step("Vorl user", [&] { return steps::SetupVorlUser(ctx, r, log, vorlPassword); }));
  return step("NSS extrausers", [&] { return steps::ConfigureNssExtrausers(ctx, r, log); });
}

core::Status runNetworkSteps(const StepRunner& step, const core::Context& ctx, const ssh::RemoteRunner& r,
                             const remote::Logger& log, const std::string& mode) {
  VORL_CHECK(step("Kernel modules", [&] { return steps::SetupBrNetfilter(ctx, r, log); }));
  VORL_CHECK(step("Network forwarding", [&] { return steps::SetupSysctl(ctx, r, log); }));
  VORL_CHECK(step("Incus bridge", [&] { return steps::SetupIncusNetwork(ctx, r, log); }));
  VORL_CHECK(step("Incus profile", [&] { return steps::SetupIncusProfile(ctx, r, log); }));
  VORL_CHECK(step("Firewall rules", [&] { return steps::SetupIptables(ctx, r, log); }));
  return step("Firewall persistence", [&] { return steps::WriteUFWBeforeRules(ctx, r, log, mode); });
}

}  // namespace vorl::cmd
