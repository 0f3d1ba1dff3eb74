// vorl list, describe, start and stop.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "api/client.h"
#include "cli/json_output.h"
#include "cmd/commands.h"
#include "resolve/resolve.h"
#include "ui/palette.h"
#include "ui/printable.h"
#include "ui/spinner.h"
#include "ui/widgets.h"

namespace vorl::cmd {

namespace {

struct JSONOptions {
  bool json = false;
};

// Everything below comes from the server and is printed through
// ui::Printable; --json prints the records themselves.
std::string repoOf(const api::Vorl& v) { return ui::Printable(v.GithubRepoOwner + "/" + v.GithubRepo); }

bool hasDisplayName(const api::Vorl& v) { return v.DisplayName && !v.DisplayName->empty(); }

core::Status runList(Invocation& ctx, bool json) {
  auto client = VORL_TRY(api::NewClient());
  auto list = VORL_TRY(ui::RunWithSpinnerResult<api::PaginatedVorls>(
      "Loading vorls...", [&] { return client.ListVorls(); }, cli::SpinnerOutput(ctx.out, json)));
  if (json) {
    cli::PrintJSON(ctx.out, list.Data);
    return core::Ok();
  }
  if (list.Data.empty()) {
    ctx.out.Print(ui::MutedStyle().Render("No vorls found. Create one with: vorl create <owner/repo>") +
                  "\n");
    return core::Ok();
  }
  std::vector<std::vector<std::string>> rows;
  rows.reserve(list.Data.size());
  for (const auto& v : list.Data) {
    std::string display = hasDisplayName(v) ? ui::Printable(*v.DisplayName) : ui::MutedStyle().Render("--");
    rows.push_back({ui::Printable(v.Name), std::move(display), ui::FormatStatus(v.Status),
                    ui::MutedStyle().Render(repoOf(v))});
  }
  // On a narrow terminal the repository gives way first, then the display
  // name; the name, which commands take, stays whole.
  ctx.out.Print(ui::RenderTable({"NAME", "DISPLAY NAME", "STATUS", "REPO"}, rows,
                                ui::TableFit{.width = ctx.out.OutWidth(), .shrinkFirst = {3, 1}}));
  return core::Ok();
}

core::Status runDescribe(Invocation& ctx, bool json) {
  auto client = VORL_TRY(api::NewClient());
  auto& spin = cli::SpinnerOutput(ctx.out, json);
  auto v = VORL_TRY(resolve::resolveOrPickVorl(client, ctx.args, {}, spin));
  auto d = VORL_TRY(ui::RunWithSpinnerResult<api::VorlDetail>(
      "Loading details...", [&] { return client.GetVorl(v.ID); }, spin));
  if (json) {
    cli::PrintJSON(ctx.out, d);
    return core::Ok();
  }
  const std::string name = ui::Printable(d.Name);
  ui::PrintKeyValue("Name", name, ctx.out);
  if (hasDisplayName(d)) ui::PrintKeyValue("Display Name", ui::Printable(*d.DisplayName), ctx.out);
  ui::PrintKeyValue("Status", ui::FormatStatus(d.Status), ctx.out);
  ui::PrintKeyValue("Repository", repoOf(d), ctx.out);
  if (d.Status == "running") {
    ctx.out.Print("\n");
    ui::PrintKeyValue("Web UI", "vorl enter " + name, ctx.out);
    ui::PrintKeyValue("SSH", "vorl enter --ssh " + name, ctx.out);
    ui::PrintKeyValue("VS Code", "vorl enter --editor vscode " + name, ctx.out);
    ui::PrintKeyValue("Zed", "vorl enter --editor zed " + name, ctx.out);
  }
  return core::Ok();
}

// start and stop: the picker offers only vorls in `from`; a named vorl is
// sent whatever its state, and the server's answer is reported as is.
struct Switch {
  const char* action;    // "start" / "stop"
  const char* from;      // picker filter
  const char* progress;  // spinner title prefix
  const char* done;      // result word
};
constexpr Switch kStart{"start", "stopped", "Starting", "Started"};
constexpr Switch kStop{"stop", "running", "Stopping", "Stopped"};

core::Status runSwitch(Invocation& ctx, const Switch& s) {
  auto client = VORL_TRY(api::NewClient());
  auto v = VORL_TRY(resolve::resolveOrPickVorl(client, ctx.args, {s.from}, ctx.out));
  auto resp = VORL_TRY(ui::RunWithSpinnerResult<api::VorlActionResponse>(
      fmt::format("{} {}...", s.progress, v.Name), [&] { return client.VorlAction(v.ID, s.action); },
      ctx.out));
  ctx.out.Printf("{} {} ({})\n", ui::SuccessStyle().Render(s.done), ui::Printable(resp.Name),
                 ui::FormatStatus(resp.Status));
  return core::Ok();
}

}  // namespace

void registerList(Command& root) {
  // No long help: the short one says it all, and --json is in the flag table.
  auto& c =
      root.AddCommand({.usage = "list", .aliases = {"ls"}, .shortHelp = "List all vorls", .args = NoArgs()});
  auto& o = c.NewOptions<JSONOptions>();
  c.BoolFlag(&o.json, "json", 0, cli::kJSONFlagUsage);
  c.SetAction([&o](Invocation& ctx) { return runList(ctx, o.json); });
}

void registerDescribe(Command& root) {
  auto& c = root.AddCommand({
      .usage = "describe [vorl]",
      .aliases = {"info"},
      .shortHelp = "Show detailed vorl information",
      .longHelp = "Show detailed vorl information. If no vorl is specified, an interactive "
                  "picker is shown.\n\nUse --json to print the vorl's full record as JSON.",
      .args = MaximumNArgs(1),
  });
  auto& o = c.NewOptions<JSONOptions>();
  c.BoolFlag(&o.json, "json", 0, cli::kJSONFlagUsage);
  c.CompleteArgs({cli::Candidates::Vorls});
  c.SetAction([&o](Invocation& ctx) { return runDescribe(ctx, o.json); });
}

void registerStart(Command& root) {
  root
      .AddCommand({
          .usage = "start [vorl]",
          .shortHelp = "Start a stopped vorl",
          .longHelp = "Start a stopped vorl. If no vorl is specified, an interactive picker is shown.",
          .args = MaximumNArgs(1),
      })
      .CompleteArgs({cli::Candidates::Vorls})
      .SetAction([](Invocation& ctx) { return runSwitch(ctx, kStart); });
}

void registerStop(Command& root) {
  root
      .AddCommand({
          .usage = "stop [vorl]",
          .shortHelp = "Stop a running vorl",
          .longHelp = "Stop a running vorl. If no vorl is specified, an interactive picker is shown.",
          .args = MaximumNArgs(1),
      })
      .CompleteArgs({cli::Candidates::Vorls})
      .SetAction([](Invocation& ctx) { return runSwitch(ctx, kStop); });
}

}  // namespace vorl::cmd
