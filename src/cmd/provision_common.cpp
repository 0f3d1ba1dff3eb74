/*
 * Gathers the steps that provisioning commands share: yes/no questions, the SSH connection with
 * its host key repair, checks of the remote machine, and the reporting of a run's end. The
 * functions print to an Output handed in by the caller, which lets withJsonEvents move the human
 * text elsewhere by giving its body a different one. Failures are returned as results for the
 * caller to act on.
 */
#include "cmd/provision_common.h"

#include <fmt/format.h>

#include <chrono>

#include "core/strings.h"
#include "provision/runner.h"
#include "tui/forms.h"
#include "ui/palette.h"
#include "ui/printable.h"

namespace vorl::cmd {

// Tells three endings apart: an answer, an abort by the user (false with abandoned set) and a real
// form failure (an error). assumeYes wins over defaultNo and returns true without opening a form.
core::Result<bool> askYesNo(core::Output& out, const std::string& title, const std::string& description,
                            bool& abandoned, bool stockTheme, bool assumeYes, bool defaultNo) {
  abandoned = false;
  if (assumeYes) {
    out.Printf("{} {}\n", title, ui::MutedStyle().Render("yes (--yes)"));
    return true;
  }
  bool yes = !defaultNo;
  // The form writes the choice through this pointer, so yes must live until Run returns. Its
  // starting value is the preselected answer.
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
                                                 bool repairChangedHostKey, bool forwardAgent) {
  const std::string& host = target.host;
  out.Printf("{} Connecting to {}@{}...\n", arrow, target.user, host);
  auto client = ssh::Client::Connect(host, port, target.user, forwardAgent, false, false);
  if (client || !repairChangedHostKey || !isHostKeyChanged(client.error())) return client;
  out.Printf("\n{} Host key for {} has changed (server was likely reinstalled).\n",
             ui::WarningStyle().Render("Warning:"), host);
  bool abandoned = false;
  // The last two arguments keep assumeYes off and preselect No, so trusting a new key takes a
  // deliberate answer.
  auto trust = askYesNo(out, "Trust the new host key of " + host + "?",
                        "Only if you reinstalled this server: a changed key can also mean that "
                        "someone is intercepting the connection.",
                        abandoned, false, false, true);
  // A refusal, an abort and a failed prompt all return the original connection error, not the
  // prompt's.
  if (!trust || !*trust) return client;
  out.Print("   Removing stale known_hosts entry and retrying...\n\n");
  // Must precede the retry, which would otherwise meet the same stale entry and fail again.
  VORL_CHECK_CTX(removeKnownHostEntries(host), "failed to remove stale known_hosts entry");
  return ssh::Client::Connect(host, port, target.user, forwardAgent, false, false);
}

void printConnected(core::Output& out, int port) {
  const std::string ok = ui::SuccessStyle().Render("OK");
  if (port > 0)
    out.Printf("{} Connected (port {})\n\n", ok, port);
  else
    out.Printf("{} Connected\n\n", ok);
}

// A check that could not be run counts like a missing user, so the steps are done again rather
// than wrongly skipped. Only the state in memory is changed here.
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
  // 22.04 and 24.04 pass; 21.10 fails on the major number, and a 22 release with a minor below 4
  // fails on the second test.
  if (core::ToLower(os.ID) != "ubuntu" || os.Major < 22 || (os.Major == 22 && os.Minor < 4))
    return core::Fail(core::NewError("unsupported OS: {} — {} requires Ubuntu >= 22.04",
                                     ui::Printable(os.PrettyName), product));
  out.Printf("   OS: {}\n", ui::Printable(os.PrettyName));
  return os;
}

core::Status withJsonEvents(cli::Invocation& inv, provision::Flow flow,
                            const std::function<core::Status(core::Output& out, jsonMode& json)>& body) {
  // Events go to the output descriptor, or 1 if there is none. The body's Output sends both of its
  // streams to the error descriptor, or 2, so text printed through it does not mix with the JSON.
  const int eventsFd = inv.out.OutFd() >= 0 ? inv.out.OutFd() : 1;
  core::Output human(inv.out.InFd(), inv.out.ErrFd() >= 0 ? inv.out.ErrFd() : 2,
                     inv.out.ErrFd() >= 0 ? inv.out.ErrFd() : 2);
  jsonMode json{provision::JsonEvents(eventsFd, provision::FlowName(flow))};
  const auto start = std::chrono::steady_clock::now();
  auto st = body(human, json);
  // Sent after the body on success and failure alike, so that json.summary holds what the body
  // filled in. The body's status is then returned unchanged.
  json.events.Done(st.has_value(), std::chrono::steady_clock::now() - start, json.summary,
                   st ? "" : st.error().message());
  return st;
}

// Only an interruption gets the resume hint; other errors pass through as they are. For user root,
// host h and port 2222 the hint ends in "root@h --port 2222", and a port of 0 is left out.
core::Error interruptedOr(const core::Error& err, const std::string& command, const std::string& user,
                          const std::string& host, int port) {
  if (!err.Is(provision::ErrInterrupted())) return err;
  std::string again = fmt::format("{} {}@{}", command, user, host);
  if (port > 0) again += fmt::format(" --port {}", port);
  return core::Errorf(err, "{} — the steps that finished are saved.\n\n  Resume with:\n    {}", err.message(),
                      again);
}

}  // namespace vorl::cmd
